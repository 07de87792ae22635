// The worker's connected phase: starts the long-lived network services once, then runs
// controller sessions one after another, choosing the controller before each one and
// deciding after it how to go on (retry with back-off, follow a leader redirect, enroll
// again after a refused certificate or a replaced controller CA, self-heal a protocol
// mismatch, pause while a handover to a successor process is in progress).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "core/config.hpp"
#include "core/gpu_provider.hpp"
#include "core/worker_error.hpp"
#include "identity/identity.hpp"
#include "link/reenroll.hpp"
#include "link/renewal.hpp"
#include "link/self_heal.hpp"
#include "link/session.hpp"

namespace quorvel::link {

// Seconds to wait after a session outcome.
std::uint64_t reconnect_delay(const SessionOutcome& outcome);

// The next back-off after waiting `current`: 2 × current + jitter, at most 30 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::int64_t unix_ms);

// The listeners that live beside the sessions (data gateway, model-transfer listener). The
// composition root supplies them; the defaults run nothing.
class LinkListeners {
 public:
  virtual ~LinkListeners() = default;
  virtual void start_data_gateway() {}
  // The running model-transfer listener; an invalid handle when there is none.
  virtual base::TaskHandle start_model_transfer_listener() { return {}; }
};

// The handover state of self-update as the loop sees it; the defaults are a process that
// is never part of a handover.
class LinkHandover {
 public:
  virtual ~LinkHandover() = default;
  // This process was started as a handover replacement and the handover is not finished:
  // wait for its data gateway and mark the replacement ready. The error ends the loop.
  virtual boost::asio::awaitable<std::expected<void, core::WorkerError>> replacement_readiness() {
    co_return std::expected<void, core::WorkerError>{};
  }
  virtual bool replacement_abort_requested() const { return false; }
  virtual bool handover_in_progress() const { return false; }
  // Asks the health endpoint and the gateway to give their ports to the replacement.
  virtual void signal_yield_to_replacement() {}
  // Completes once no handover is in progress.
  virtual boost::asio::awaitable<void> wait_handover_idle() { co_return; }
  // Waits for the old generation to finalize an aborted handover, drains the gateway and
  // ends the process with status 0; returns only with the error that ends the loop.
  virtual boost::asio::awaitable<core::WorkerError> finish_replacement_abort() {
    co_return core::WorkerError::config("replacement cannot finish the handover abort: no handover support");
  }
};

using SessionRunner = std::function<boost::asio::awaitable<SessionResult>(
    std::string url, identity::WorkerIdentity identity, core::WorkerConfig config, core::SharedGpuProvider gpu)>;

struct ConnectLoopOptions {
  std::filesystem::path identity_dir;                        // empty: identity::identity_dir()
  std::shared_ptr<const SessionServices> session_services;   // handed to every session
  std::shared_ptr<LinkListeners> listeners;                  // null: none
  std::shared_ptr<LinkHandover> handover;                    // null: never a handover
  std::shared_ptr<SelfUpdater> self_update;                  // null: self-heal always fails
  EnrollmentOps enrollment;                                  // re-enrollment and the broadcast search
  Sleeper sleep;                                             // empty: steady_sleep
  std::function<std::int64_t()> now_unix_ms;                 // empty: unix_time_ms (the jitter)
  // Test seams; empty: the real operations.
  SessionRunner session;
  std::function<void(std::filesystem::path identity_dir)> start_renewal;  // empty: spawn the watchdog
  std::function<boost::asio::awaitable<bool>(core::WorkerConfig, std::string, std::optional<std::string>)>
      local_reenroll;
  std::function<boost::asio::awaitable<LanReenrollResult>(std::string, std::string, core::WorkerConfig,
                                                          core::SharedGpuProvider)>
      lan_reenroll;
  // Told each attempt's URL before its session (tests).
  std::function<void(const std::string&)> on_attempt;
};

// Runs until the caller drops it; returns only with an error (identity unreadable, a
// handover replacement that cannot become ready or finish its abort).
boost::asio::awaitable<std::expected<void, core::WorkerError>> controller_connect_loop(core::WorkerConfig config,
                                                                                       core::SharedGpuProvider gpu,
                                                                                       ConnectLoopOptions options = {});

}  // namespace quorvel::link
