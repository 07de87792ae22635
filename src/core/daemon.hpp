// Daemon mode: owns the node through the node lock, then runs the daemon's run sequence
// until SIGTERM or SIGINT. Enrollment and the controller link come with later builds, so
// for now the daemon reports "awaiting_enrollment" on its health endpoint and idles.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cli.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

// The mode for "run" or no subcommand; `args` are read by nothing yet (extra arguments
// are ignored). Another worker holding the node lock gives AlreadyRunning.
boost::asio::awaitable<ModeResult> run_daemon_mode(const std::vector<std::string>& args);

// The daemon's body once it owns the node: success after a shutdown signal, or the error
// of a fatal start-up step.
boost::asio::awaitable<std::expected<void, WorkerError>> run_worker();

}  // namespace quorvel::core
