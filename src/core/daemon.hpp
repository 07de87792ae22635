// Daemon mode: owns the node through the node lock, then runs the daemon's run sequence
// until SIGTERM or SIGINT. The run sequence and the enroll and apply modes live above the
// core (they reach the controller link); the composition root installs them here.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cli.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

using RunWorkerFn = std::function<boost::asio::awaitable<std::expected<void, WorkerError>>()>;
using ModeFn = std::function<boost::asio::awaitable<ModeResult>(std::vector<std::string> args)>;

// What the composition root provides; an empty member keeps this build's fallback (the run
// sequence idles awaiting enrollment, enroll and apply answer that they are not available).
struct ModeHandlers {
  RunWorkerFn run_worker;
  ModeFn enroll;
  ModeFn apply;
};
// Call once, before async_main.
void install_mode_handlers(ModeHandlers handlers);
const ModeHandlers& mode_handlers();

// The mode for "run" or no subcommand; `args` are read by nothing yet (extra arguments
// are ignored). Another worker holding the node lock gives AlreadyRunning.
boost::asio::awaitable<ModeResult> run_daemon_mode(const std::vector<std::string>& args);

// The daemon's body once it owns the node: the installed run sequence, else the fallback
// that reports "awaiting_enrollment" and idles until a shutdown signal.
boost::asio::awaitable<std::expected<void, WorkerError>> run_worker();

}  // namespace quorvel::core
