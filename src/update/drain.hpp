// The old generation's side of a handover once its replacement runs: wait for the
// controller's drain authorization, stop admitting relayed engine streams and wait for the
// open ones, commit, hand systemd's main process over and exit; give up as soon as the
// replacement dies or an operator aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/gateway_stream_gate.hpp"
#include "update/handover.hpp"
#include "update/successor.hpp"

namespace quorvel::update {

struct OldGenerationHandover {
  PreparedHandover prepared;
  std::shared_ptr<Successor> replacement;
  std::uint32_t replacement_pid = 0;
  std::filesystem::path executable;
  std::filesystem::path marker;
};

struct DrainOptions {
  std::chrono::milliseconds wait_timeout{300'000};
  std::chrono::milliseconds poll_step{250};
  std::chrono::milliseconds pass{100};
  std::chrono::milliseconds transfer_retry{1000};
  std::chrono::milliseconds stop_grace{10'000};  // SIGTERM to SIGKILL of an abandoned replacement
  core::GatewayStreamGate* gate = nullptr;                  // null: the process's gate
  std::function<HandoverResult<>(std::uint32_t)> transfer;  // empty: transfer_main_pid
  std::function<void()> exit_process;                       // empty: end the process with status 0
};

HandoverResult<> mark_old_draining(const PreparedHandover& prepared, std::uint64_t count);
HandoverResult<> record_barrier_failure(const PreparedHandover& prepared);
// An operator abort resumes this generation; any other error stops the replacement, waits for
// it, then abandons the handover.
boost::asio::awaitable<void> fail_old_handover(const OldGenerationHandover& handover, const HandoverError& error,
                                               std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(10));

// Returns only when the handover was given up; on success the process ends inside it.
boost::asio::awaitable<void> handover_drain(OldGenerationHandover handover, DrainOptions options = {});

}  // namespace quorvel::update
