// The ends of a handover: a failed replacement abandoned, an operator abort resumed and later
// cleaned up, and the replacement's reports of completion and of failed MainPID transfers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "update/handover.hpp"

namespace quorvel::update {

struct HandoverSummary {
  std::string generation;
  HandoverState state = HandoverState::prepared;
  std::uint32_t old_pid = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::uint16_t old_gateway_port = 0;
  std::uint16_t gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::int64_t created_at_ms = 0;
};

// The record in runtime_dir() read without the state lock; none when unreadable.
std::optional<HandoverSummary> handover_record_summary();
core::Json summary_value(const HandoverSummary& summary);

void abandon_failed_replacement(const std::filesystem::path& executable, const std::filesystem::path& marker,
                                const PreparedHandover& prepared, const std::string& reason);
void finalize_operator_abort(const std::filesystem::path& executable, const std::filesystem::path& marker,
                             const PreparedHandover& prepared);
void remove_aborted_record(const PreparedHandover& prepared);

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
};

struct FinalizeInputs {
  core::SharedModuleContext ctx;
  std::string generation;
  std::optional<ProcessIdentity> replacement;
  std::uint64_t systemd_barrier_failures = 0;
  std::chrono::milliseconds timeout{300'000};
  std::chrono::milliseconds step{250};
};

boost::asio::awaitable<void> finalize_handover_replacement(FinalizeInputs inputs);

struct HandoverCompletePayload {
  std::string node_id;
  std::string generation;
  std::optional<bool> aborted;
  std::uint64_t systemd_barrier_failures = 0;
};

core::Json handover_complete_value(const HandoverCompletePayload& payload);
// Holds the completion process-wide, then offers it to the session's queue, waiting a bounded
// time for room; when it cannot be queued it stays held for the next session (and this one is
// asked to reconnect).
boost::asio::awaitable<void> queue_handover_complete(const core::ModuleContext& ctx, HandoverCompletePayload payload);
// Offers the held completion, if any, to this session's queue; the node id is the session's.
boost::asio::awaitable<void> send_pending_handover_complete(const core::ModuleContext& ctx);
// A new session's part: a committed replacement's success is held (once per process), then
// whatever completion is held is sent.
boost::asio::awaitable<void> deliver_handover_complete(core::SharedModuleContext ctx);
// Something for deliver_handover_complete to send.
bool handover_complete_pending();

boost::asio::awaitable<void> report_handover_metric(std::string generation, core::SharedModuleContext ctx);

}  // namespace quorvel::update
