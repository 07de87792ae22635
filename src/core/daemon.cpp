// Daemon mode: the node lock, then the run sequence it is handed (or, without one, build
// information, configuration, health endpoint and idling until SIGTERM or SIGINT).
#include "core/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/health.hpp"
#include "core/logging.hpp"
#include "core/node_lock.hpp"
#include "core/worker_start.hpp"

namespace quorvel::core {

namespace {
constexpr std::string_view kDaemonLog = "gpu_quorvel_worker";

asio::awaitable<std::expected<void, WorkerError>> idle_worker();
}  // namespace

asio::awaitable<ModeResult> run_daemon_mode(const std::vector<std::string>& /*args*/, const ModeHandlers& handlers) {
  const DaemonHandover& handover = handlers.handover;
  const std::optional<HandoverEnv> env =
      handover.read_handover_env ? handover.read_handover_env() : std::optional<HandoverEnv>{};
  const std::filesystem::path path = node_lock_path();
  // Held until run_worker returns; dropping the handle releases the flock.
  auto lock = acquire_node_lock(path);
  std::optional<NodeLockHandle> handle;
  if (lock) {
    if (env) {
      lock = std::unexpected(WorkerError::config(""));  // releases the lock just taken
      co_return std::unexpected(WorkerError::node_lock(
          path, IoError::invalid_data("handover replacement started without a live lock holder")));
    }
    handle = std::move(*lock);
  } else if (lock.error().kind() == WorkerError::Kind::AlreadyRunning && env && handover.records) {
    if (auto claimed = claim_handover(path, *env, *handover.records); !claimed) {
      co_return std::unexpected(std::move(claimed.error()));
    }
    handle.emplace(path);
    asio::co_spawn(co_await asio::this_coro::executor, wait_for_node_lock(*handle, handover.records), asio::detached);
  } else {
    co_return std::unexpected(std::move(lock.error()));
  }
  if (handover.crash_loop_check && !handover.crash_loop_check(co_await asio::this_coro::executor)) {
    co_return kExitRolledBack;
  }
  auto outcome = co_await run_worker(handlers.run_worker);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return kExitSuccess;
}

asio::awaitable<std::expected<void, WorkerError>> run_worker(const RunWorkerFn& run) {
  if (run) co_return co_await run();
  co_return co_await idle_worker();
}

namespace {
asio::awaitable<std::expected<void, WorkerError>> idle_worker() {
  if (auto started = announce_worker_start(); !started) co_return std::unexpected(std::move(started.error()));

  // May create the node-id file.
  const WorkerConfig config = co_await base::run_blocking([] { return read_worker_config(); });

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, serve_health(config.health_bind, config.health_port), asio::detached);

  // No identity can be obtained in this build: the node waits for enrollment until it is
  // told to stop. The signals are watched before the health endpoint says so.
  ShutdownSignal shutdown(executor);
  set_health_awaiting_enrollment(true);
  co_await shutdown.wait();
  log::info(kDaemonLog, "shutting down");
  co_return std::expected<void, WorkerError>{};
}
}  // namespace

}  // namespace quorvel::core
