// Command line of gpu-quorvel-worker: informational flags, refused flags, mode dispatch
// and the exit mapping; plus the shutdown signal and the small shared helpers.
#include "core/cli.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/build_info.hpp"
#include "core/daemon.hpp"
#include "core/install_manifest.hpp"
#include "core/logging.hpp"

namespace quorvel::core {

namespace {

// Takes the worker from raw arguments to an exit status. async_main checks the text, answers the
// informational flags, starts logging, turns down the refused flags and hands the rest to
// run_mode, where the first argument picks the daemon, the manifest installer or a supplied
// handler. The result then passes through exit_status, which prints an error before mapping it to
// a number. ShutdownSignal stands apart from this path and lets a coroutine wait for SIGTERM or
// SIGINT.
constexpr std::string_view kCliLog = "gpu_quorvel_worker";
constexpr std::string_view kRefusedFlags[] = {"--insecure", "--no-verify", "--allow-plaintext"};

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // Flushed at once, so a reader at the other end of a pipe gets the line without waiting for the
  // buffer to fill.
  std::fflush(stream);
}

void worker_line(std::string_view text) { write_line(stderr, fmt::format("[worker] {}", text)); }

bool has_arg(std::span<const std::string> args, std::string_view wanted) {
  for (const auto& a : args) {
    if (a == wanted) return true;
  }
  return false;
}

int print_build_info() {
  auto info = build_info();
  if (!info) {
    // async_main answers this flag before it starts logging, so the failure path starts it here,
    // ahead of the error record.
    init_logging();
    log::error(kCliLog, "cannot inspect the running executable", {{"error", info.error().message()}});
    return kExitFailure;
  }
  write_line(stdout, build_info_json(*info));
  return kExitSuccess;
}

// The modes that later builds provide answer with a configuration error for now.
ModeResult mode_not_available(std::string_view mode) {
  return std::unexpected(WorkerError::config(fmt::format("the {} mode is not available in this build", mode)));
}

asio::awaitable<ModeResult> run_mode(const std::vector<std::string>& args, const ModeHandlers& handlers) {
  // The mode is strictly the first argument: "--x run" looks up "--x" and ends as an unknown
  // subcommand.
  const std::string_view mode = args.empty() ? std::string_view("run") : std::string_view(args.front());
  if (mode == "run") co_return co_await run_daemon_mode(args, handlers);
  if (mode == "install-manifest") {
    // Skipping one element is valid because this mode name can only have come from args.front().
    auto installed = run_install_manifest(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return kExitSuccess;
  }
  if (mode == "enroll" || mode == "apply") {
    const ModeFn& handler = mode == "enroll" ? handlers.enroll : handlers.apply;
    // A handler left unset becomes a configuration error, which exit_status prints and maps to 1.
    if (!handler) co_return mode_not_available(mode);
    std::vector<std::string> copy = args;
    co_return co_await handler(std::move(copy));
  }
  worker_line(fmt::format("unknown subcommand '{}' (expected: enroll | apply | install-manifest | run)", mode));
  // A plain status rather than an error, so exit_status adds no second line.
  co_return kExitFailure;
}

}  // namespace

int exit_status(const ModeResult& outcome) {
  if (outcome) return *outcome;
  worker_line(outcome.error().message());
  return outcome.error().kind() == WorkerError::Kind::AlreadyRunning ? kExitAlreadyRunning : kExitFailure;
}

asio::awaitable<int> async_main(std::vector<std::string> args, ModeHandlers handlers) {
  // Checked before any flag is looked at, because later messages echo arguments back as text.
  for (const auto& a : args) {
    if (!base::is_valid_utf8(a)) {
      worker_line("arguments must be valid UTF-8");
      co_return kExitFailure;
    }
  }
  // Informational flags win wherever they stand, even over a refused one: "run --insecure
  // --version" prints the version and returns 0.
  if (has_arg(args, "--build-info")) co_return print_build_info();
  if (has_arg(args, "--version") || has_arg(args, "-V")) {
    write_line(stdout, fmt::format("gpu-quorvel-worker {}", build_id()));
    co_return kExitSuccess;
  }

  init_logging();
  for (const auto& a : args) {
    for (std::string_view refused : kRefusedFlags) {
      if (a == refused) {
        worker_line(fmt::format(
            "refused: {} does not exist. The worker↔controller channel is always wss+mTLS with an "
            "SPKI-pinned CA — there is no degraded mode.",
            a));
        co_return kExitFailure;
      }
    }
  }
  co_return exit_status(co_await run_mode(args, handlers));
}

std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    // The size test keeps the index in range. For "--port", "--port=80" gives "80", "--port="
    // gives an empty string and "--portal=1" does not match.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return base::crypto::hex_lower(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& executor) : signals_(executor) {
  boost::system::error_code term_error, int_error;
  signals_.add(SIGTERM, term_error);
  // SIGINT is tried only once SIGTERM is in place, and registered_ needs both, so one failure
  // makes wait() ignore the set altogether.
  if (!term_error) signals_.add(SIGINT, int_error);
  registered_ = !term_error && !int_error;
}

asio::awaitable<void> ShutdownSignal::wait() {
  if (!registered_) {
    // Without the signal streams the daemon runs until it is killed.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  co_await signals_.async_wait(asio::use_awaitable);
}

asio::awaitable<void> shutdown_signal() {
  // The set lives in this coroutine's frame, so the signals stay watched until the wait ends.
  ShutdownSignal signal(co_await asio::this_coro::executor);
  co_await signal.wait();
}

}  // namespace quorvel::core
