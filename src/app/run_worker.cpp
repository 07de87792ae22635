// The run sequence.
#include "app/run_worker.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/led_startup.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/cli.hpp"
#include "core/config.hpp"
#include "core/local_state.hpp"
#include "core/logging.hpp"
#include "core/manifest_file.hpp"
#include "core/worker_start.hpp"
#include "docker/docker_module.hpp"
#include "gpu/hwctl.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "gpu/xid_journal.hpp"
#include "identity/enroll_token.hpp"
#include "identity/identity.hpp"
#include "link/registration.hpp"

namespace quorvel::app {

using core::WorkerError;

namespace {

constexpr std::string_view kRunWorkerLog = "gpu_quorvel_worker";

struct LocalStateOutcome {
  std::optional<std::string> folder_error;
  std::expected<std::vector<core::GpuInventoryEntry>, std::string> inventory;
};

LocalStateOutcome local_state_job(const std::filesystem::path& manifest_path, const core::SharedGpuProvider& gpu,
                                  const CacheRoots& roots) {
  LocalStateOutcome out;
  std::optional<core::Manifest> manifest;
  if (auto read = core::read_manifest(manifest_path)) manifest = std::move(*read);
  if (auto root = roots.primary_host_path(manifest)) {
    if (auto saved = core::set_local_models_path(manifest_path, root->string()); !saved) {
      out.folder_error = saved.error().message();
    }
  }
  out.inventory = gpu->list_gpu_inventory();
  return out;
}

// A start-up job that throws has been reported by the blocking pool already; the run goes on
// without its result. Only the run's own cancellation travels on.
asio::awaitable<void> rethrow_if_cancelled(std::exception_ptr error) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(error);
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "panic";
  }
}

}  // namespace

bool is_effective_root(const std::filesystem::path& proc_status) {
  auto uid = gpu::read_proc_status_field("Uid:", proc_status);
  if (!uid) return false;
  std::string_view rest = *uid;
  // The second whitespace-separated field is the effective id.
  auto skip_blank = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blank();
  const auto first_end = rest.find_first_of(" \t");
  if (first_end == std::string_view::npos) return false;
  rest.remove_prefix(first_end);
  skip_blank();
  const auto second_end = rest.find_first_of(" \t");
  return rest.substr(0, second_end) == "0";
}

asio::awaitable<std::expected<void, WorkerError>> run_worker(RunOptions options) {
  // 1-2. Build information and the panic hook.
  if (auto started = core::announce_worker_start(); !started) co_return std::unexpected(std::move(started.error()));

  // 3-4. Configuration (may create the node-id file) and its controller URLs.
  core::WorkerConfig config = co_await base::run_blocking([] { return core::read_worker_config(); });
  for (const auto& url : config.controller_urls) {
    if (auto checked = identity::check_controller_url(url); !checked) co_return std::unexpected(std::move(checked.error()));
  }

  // 5-6. GPU probe and privileges.
  auto make_gpu = options.make_gpu_provider;
  // Jobs with captured state are named locals: g++ 12 destroys such temporaries inside a
  // co_await expression too early.
  auto open_gpu = [make_gpu]() -> core::SharedGpuProvider {
    if (make_gpu) return make_gpu();
    return std::make_shared<gpu::NvmlGpuProvider>();
  };
  core::SharedGpuProvider gpu = co_await base::run_blocking(std::move(open_gpu));
  auto count_gpus = [gpu] { return gpu->count_gpus(); };
  const core::GpuCount probe = co_await base::run_blocking(std::move(count_gpus));
  const std::uint64_t gpu_count = probe.gpu_error ? 0 : probe.gpu_count;
  const std::string gpu_error = probe.gpu_error ? fmt::format("Some({:?})", *probe.gpu_error) : std::string("None");
  log::info(kRunWorkerLog, "gpu probe", {{"node_id", config.node_id}, {"gpu_count", gpu_count}, {"gpu_error", gpu_error}});
  if (!is_effective_root()) {
    log::warn(kRunWorkerLog,
              "not running as root (euid != 0) — GPU clock/power control (NVML writes) and native LED locate are DISABLED. "
              "Run the worker as root to pin NVIDIA clock frequency; monitoring and model serving still work.");
  }

  // 7. Local state.
  const std::filesystem::path manifest_path = core::manifest_path();
  std::shared_ptr<CacheRoots> roots = options.cache_roots ? options.cache_roots : std::make_shared<CacheRoots>();
  auto read_local = [manifest_path, gpu, roots] { return local_state_job(manifest_path, gpu, *roots); };
  std::optional<LocalStateOutcome> local;
  std::exception_ptr local_failure;
  try {
    local = co_await base::run_blocking(std::move(read_local));
  } catch (...) {
    local_failure = std::current_exception();
  }
  std::vector<core::GpuInventoryEntry> inventory;
  if (!local) {
    co_await rethrow_if_cancelled(local_failure);
    log::warn(kRunWorkerLog, "worker local-state startup task failed; continuing without LED replay",
              {{"error", exception_text(local_failure)}});
  } else {
    if (local->folder_error) {
      log::warn(kRunWorkerLog, "could not save local models folder; continuing with resolved configuration",
                {{"error", *local->folder_error}});
    }
    if (local->inventory) {
      inventory = std::move(*local->inventory);
    } else {
      log::warn(kRunWorkerLog, "could not inventory GPUs for durable LED replay", {{"error", local->inventory.error()}});
    }
  }

  // 8. Durable LED effects, then (only when they could be read) the default preset without
  // waiting, so that it sees the replayed effects and leaves those boards alone.
  std::shared_ptr<LedEffects> led = options.led ? options.led : make_led_startup(manifest_path);
  auto replay = [led, inventory] { return led->replay_durable_effects(inventory); };
  std::optional<std::expected<std::size_t, std::string>> replayed;
  std::exception_ptr replay_failure;
  try {
    replayed = co_await base::run_blocking(std::move(replay));
  } catch (...) {
    replay_failure = std::current_exception();
  }
  if (!replayed) {
    co_await rethrow_if_cancelled(replay_failure);
    log::warn(kRunWorkerLog, "durable LED replay task failed", {{"error", exception_text(replay_failure)}});
  }
  auto executor = co_await asio::this_coro::executor;
  if (replayed && *replayed) {
    log::info(kRunWorkerLog, "durable LED effects replayed", {{"count", **replayed}});
    auto preset = base::run_blocking([led, inventory] { led->apply_default_preset(inventory); });
    (void)base::spawn(executor, std::move(preset));
  } else if (replayed) {
    log::warn(kRunWorkerLog, "could not read durable LED state; continuing without replay", {{"error", replayed->error()}});
  }

  // 9-10. Xid journal listener and the health endpoint.
  gpu::start_xid_journal(manifest_path);
  {
    core::HealthEndpointOptions health;
    health.handover = options.health_handover;
    auto endpoint = core::serve_health(config.health_bind, config.health_port, std::move(health));
    (void)base::spawn(executor, std::move(endpoint));
  }

  // Engines an earlier worker process left running are reaped before anything can launch:
  // nothing adopts them, and the first launch would overwrite their only record.
  co_await docker::reap_orphaned_process_workloads(core::runtime_dir(), options.workload_hooks);

  // 11-12. Identity, or the enrollment phase. SIGTERM and SIGINT are watched from here on,
  // so a daemon still waiting for its enrollment also stops cleanly.
  core::ShutdownSignal shutdown(executor);
  const std::filesystem::path dir =
      options.connect.identity_dir.empty() ? identity::identity_dir() : options.connect.identity_dir;
  auto identity = identity::load_identity(dir);
  if (!identity) {
    if (identity.error().kind() != WorkerError::Kind::NotEnrolled) co_return std::unexpected(std::move(identity.error()));
    core::WorkerConfig phase_config = config;
    core::SharedGpuProvider phase_gpu = gpu;
    auto phase = enrollment_phase(std::move(phase_config), std::move(phase_gpu), gpu_count, std::move(options.enrollment));
    auto stop = shutdown.wait();
    auto first = co_await base::select(std::move(phase), std::move(stop));
    if (first.index() == 1) {
      // After a tokenless refusal the phase idles for exactly this signal: a quiet stop.
      if (core::health_state().mode() != core::HealthMode::ExplicitTokenRequired) log::info(kRunWorkerLog, "shutting down");
      co_return std::expected<void, WorkerError>{};
    }
    auto& outcome = std::get<0>(first);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == EnrollmentOutcome::Stopped) co_return std::expected<void, WorkerError>{};
  }

  // 13. The connect loop against the shutdown signal.
  auto loop = link::controller_connect_loop(std::move(config), std::move(gpu), std::move(options.connect));
  auto stop = shutdown.wait();
  auto winner = co_await base::select(std::move(loop), std::move(stop));
  if (winner.index() == 1) {
    log::info(kRunWorkerLog, "shutting down");
    co_return std::expected<void, WorkerError>{};
  }
  co_return std::move(std::get<0>(winner));
}

}  // namespace quorvel::app
