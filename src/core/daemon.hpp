// Daemon mode: owns the node through the node lock, then runs the daemon's run sequence
// until SIGTERM or SIGINT. The run sequence and the enroll and apply modes live above the
// core (they reach the controller link); the composition root hands them to async_main.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cli.hpp"
#include "core/node_lock.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

using RunWorkerFn = std::function<boost::asio::awaitable<std::expected<void, WorkerError>>()>;
using ModeFn = std::function<boost::asio::awaitable<ModeResult>(std::vector<std::string> args)>;

// What the daemon's start-up needs of self-update and handover. Empty members: a process
// that is never a handover replacement and has no crash-loop check.
struct DaemonHandover {
  // Read once, first: this process's handover hand-off, if it is a replacement.
  std::function<std::optional<HandoverEnv>()> read_handover_env;
  std::shared_ptr<HandoverRecords> records;
  // False when a crash-looping update was rolled back and the process must end with 70.
  std::function<bool(const boost::asio::any_io_executor&)> crash_loop_check;
};

// The modes the composition root provides (app::worker_modes); an empty member keeps this
// build's fallback (the run sequence idles awaiting enrollment, enroll and apply answer that
// they are not available).
struct ModeHandlers {
  RunWorkerFn run_worker;
  ModeFn enroll;
  ModeFn apply;
  DaemonHandover handover;
};

// The mode for "run" or no subcommand; `args` are read by nothing yet (extra arguments
// are ignored). Another worker holding the node lock gives AlreadyRunning, unless this
// process is the handover replacement of that worker: then it claims the handover, runs at
// once and takes the lock over when its predecessor exits. `handlers` outlive the mode.
boost::asio::awaitable<ModeResult> run_daemon_mode(const std::vector<std::string>& args, const ModeHandlers& handlers);

// The daemon's body once it owns the node: `run` (the handlers' run sequence), else the
// fallback that reports "awaiting_enrollment" and idles until a shutdown signal.
boost::asio::awaitable<std::expected<void, WorkerError>> run_worker(const RunWorkerFn& run);

}  // namespace quorvel::core
