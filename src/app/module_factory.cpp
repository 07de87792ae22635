// Which services the daemon is made of, which command modules a session gets, and what the
// session and the listeners are handed.
#include "app/module_factory.hpp"

#include "app/led_startup.hpp"
#include "app/seed_hooks.hpp"

#include <charconv>

#include "apps/appcontainer_module.hpp"
#include "apps/apps_module.hpp"
#include "apps/host_app.hpp"
#include "apps/host_module.hpp"
#include "base/runtime.hpp"
#include "benchmark/module.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/status.hpp"
#include "core/manifest_file.hpp"
#include "docker/docker_module.hpp"
#include "gateway/listeners.hpp"
#include "gateway/model_transfer_module.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/hwctl.hpp"
#include "gpu/monitor.hpp"
#include "gpu/pcie.hpp"
#include "gpu/reintegration_module.hpp"
#include "identity/discovery_relay.hpp"
#include "nfs/services.hpp"
#include "registry/mirror.hpp"
#include "registry/registry_module.hpp"
#include "import/module.hpp"
#include "link/registration.hpp"
#include "staging/engine_launch.hpp"
#include "staging/staging_module.hpp"
#include "staging/traffic_gate.hpp"
#include "transfer/model_stage.hpp"
#include "workload/process_workloads.hpp"
#include "update/adapters.hpp"
#include "update/module.hpp"

namespace quorvel::app {
namespace {

// "0,2,3" as indices; pieces that are not 32-bit indices are left out.
std::vector<std::uint32_t> gpu_indices(std::string_view joined) {
  // Order and duplicates are kept: "0,x,3" gives 0 and 3, "2,2" gives 2 twice, and an empty string
  // gives an empty list.
  std::vector<std::uint32_t> out;
  while (!joined.empty()) {
    const auto comma = joined.find(',');
    const std::string_view piece = joined.substr(0, comma);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Both tests are needed: from_chars reads 2 from "2a" without an error but stops short of the
    // end. " 3" fails because blanks are not skipped, and 4294967296 fails as out of range.
    if (ec == std::errc{} && end == piece.data() + piece.size()) out.push_back(value);
    // Must leave before the removal below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return out;
}

// Process workloads reach the docker folder's registries and the engine-metrics targets.
workload::SharedWorkloadHooks worker_workload_hooks() {
  // Starts from the docker hooks and assigns the two metrics members on top, so whatever else
  // docker set stays in effect.
  workload::WorkloadHooks hooks = docker::process_workload_hooks();
  hooks.remove_metrics_target = [](std::string_view workload) { gpu::remove_engine_metrics_target(workload); };
  hooks.register_metrics_target = [](std::string_view workload, const workload::ProcessWorkload& record) {
    auto build = gpu::classify_engine_build_key(record.engine, record.engine_image);
    // A workload whose engine and image give no build key gets no metrics target; it is skipped
    // silently.
    if (!build) return;
    // The target points at loopback with the workload's own port, and the workload name is copied
    // because the view may not outlive the call.
    gpu::EngineMetricsTargets::process().upsert(gpu::EngineMetricsTarget{
        std::string(workload), "127.0.0.1", gpu_indices(record.recipe.gpu_ids), record.port, std::move(*build)});
  };
  return std::make_shared<const workload::WorkloadHooks>(std::move(hooks));
}

}  // namespace

core::ModuleList WorkerModuleFactory::build_modules(const link::SessionModuleInputs& inputs) {
  const core::SharedModuleContext& ctx = inputs.context;
  // The session's order, one module per subsystem, each with the services it uses.
  core::ModuleList modules;
  // Each call builds new module objects, while the services passed to them are shared pointers, so
  // state held there carries over from one session to the next.
  modules.push_back(std::make_shared<identity::DiscoveryRelayModule>(executor_));
  gpu::MonitorOptions monitor;
  // Passed as a callable so that the fingerprint is computed whenever it is asked for, not once
  // when the session starts.
  monitor.cache_digest = [] { return std::optional<std::string>(cache::cache_status_fingerprint()); };
  modules.push_back(gpu::make_monitor_module(ctx, executor_, std::move(monitor)));
  modules.push_back(gpu::make_gpu_reintegration_module(ctx));
  modules.push_back(gateway::make_model_transfer_module());
  // Staging and the bench module below receive this same hooks object, so all three act on one set
  // of workload callbacks.
  modules.push_back(docker::make_docker_module(ctx, executor_, inputs.docker, services_.workload_hooks));
  gpu::HwctlEnvironment hwctl;
  hwctl.engine_runtime_kind = [] { return std::string(link::engine_runtime_kind()); };
  modules.push_back(gpu::make_hwctl_module(ctx, std::move(hwctl)));
  modules.push_back(gpu::make_pcie_module(ctx));
  modules.push_back(led::make_led_module(led_module_environment()));
  modules.push_back(apps::make_host_module());
  modules.push_back(import::make_model_import_module(executor_, services_.origin));
  modules.push_back(registry::make_registry_module());
  modules.push_back(apps::make_appcontainer_module(services_.origin, services_.gateway_port));
  modules.push_back(apps::make_apps_module());
  modules.push_back(update::make_self_update_module(executor_, services_.gateway_port));
  modules.push_back(staging::make_staging_module(
      executor_,
      staging::StagingServices{services_.origin, services_.stagers, services_.launcher, services_.workload_hooks}));
  modules.push_back(benchmark::make_bench_module(
      executor_, benchmark::staging_engine_launcher(services_.stagers, services_.workload_hooks)));
  return modules;
}

WorkerServices make_worker_services() {
  WorkerServices services;
  // Seeding borrows staging's bandwidth limiter and activity phases.
  services.origin = std::make_shared<nfs::NfsOriginServices>(staging_seed_hooks());
  // Creation order matters from here: the launcher takes copies of the stagers and hooks pointers,
  // so both must be set before it is made.
  services.workload_hooks = worker_workload_hooks();
  services.stagers = std::make_shared<transfer::TransferStagers>(services.origin);
  services.launcher = staging::make_engine_launcher(services.stagers, services.workload_hooks);
  // Only the shared holder is created here. The listeners must be given this same object, or the
  // modules and session services would look at a different port holder.
  services.gateway_port = std::make_shared<link::GatewayBoundPort>();
  return services;
}

std::shared_ptr<const link::SessionServices> worker_session_services(boost::asio::any_io_executor executor,
                                                                     WorkerServices worker) {
  auto services = std::make_shared<link::SessionServices>();
  // Copied out, like gateway_port, before worker is moved into the factory below; reading
  // worker.origin after that move would give a null pointer.
  const std::shared_ptr<cache::OriginServices> origin = worker.origin;
  services->gateway_port = worker.gateway_port;
  services->modules = std::make_shared<WorkerModuleFactory>(std::move(executor), std::move(worker));
  services->classify_engine_build = [](std::string_view engine, std::string_view image) {
    return gpu::classify_engine_build_key(engine, image);
  };
  // The captured origin lives in the closure, not in the coroutine frame, so the services object
  // must outlive a refresh that is still running.
  services->refresh_model_inventory = [origin]() -> boost::asio::awaitable<void> {
    // The roots are resolved on the blocking pool, which keeps file work off the executor that
    // awaits the refresh.
    cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(core::manifest_path());
    co_await cache::refresh_model_inventory(std::move(roots), *origin);
  };
  services->check_containerd_image_store = []() -> boost::asio::awaitable<bool> {
    auto check = co_await registry::check_containerd_image_store();
    // Reduces the result to yes or no; the reason for a failed check is dropped here.
    co_return check.has_value();
  };
  services->handover = update::make_handover_view();
  services->mark_inference_pressure_unknown = [] { staging::forget_inference_pressure(); };
  services->replace_engine_metrics_targets = [](std::vector<link::EngineMetricsTarget> targets) {
    gpu::publish_engine_metrics_targets(std::move(targets));
  };
  services->gpu_write_gate = [](const core::GpuProvider& gpu) { return gpu::require_root_admin(gpu); };
  return services;
}

std::expected<nlohmann::ordered_json, std::string> WorkerHostAppApplier::apply_host_app_manifest(
    const core::Manifest& manifest, const std::filesystem::path& runtime_dir) {
  return apps::apply_host_app_manifest(manifest, runtime_dir);
}

std::optional<std::filesystem::path> WorkerCacheRoots::primary_host_path(
    const std::optional<core::Manifest>& manifest) const {
  // Resolves the roots from the manifest on each call and always returns a value, even though the
  // interface allows none.
  return std::filesystem::path(cache::cache_roots(manifest).primary.host_path);
}

std::shared_ptr<link::LinkListeners> worker_link_listeners(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<link::GatewayBoundPort> gateway_port) {
  gateway::GatewayServices services;
  // The caller should pass the holder from WorkerServices, since that is the one the session side
  // was given.
  services.bound_port = std::move(gateway_port);
  // The registry mirror and the staging traffic gate are layers above the gateway.
  services.registry_routes = registry::registry_v2_handler;
  services.transfer_clearance = []() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    const staging::TransferClearance clearance = co_await staging::await_transfer_clearance();
    // No value means the transfer is not throttled; otherwise the caller receives the floor rate
    // in bytes per second. The wait itself happens inside await_transfer_clearance.
    if (!clearance.throttled) co_return std::nullopt;
    co_return clearance.floor_bytes_per_second;
  };
  return std::make_shared<gateway::GatewayListeners>(std::move(executor), std::move(services));
}

}  // namespace quorvel::app
