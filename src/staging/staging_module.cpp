// The staging module and its dispatcher.
#include "staging/staging_module.hpp"

#include <array>

#include "base/async_task.hpp"
#include "base/log.hpp"
#include "cache/current_roots.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "cache/status.hpp"
#include "cache/watch.hpp"
#include "link/process_facts.hpp"
#include "staging/cache_deletions.hpp"
#include "staging/cache_queries.hpp"
#include "staging/recipe_launch.hpp"
#include "staging/stage_commands.hpp"
#include "staging/stale_sweeps.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

using core::CommandError;
using core::CommandResult;

namespace {

// Maps each "cmd:" name the staging module owns to the function that carries it out, and starts
// the module's two background tasks. A command enters through the module's handle, which passes it
// to stage_dispatch with a copy of the services; the dispatcher compares the type with one name
// after another and awaits or calls the match. The shared origin is the state that ties the parts
// together: commands, the cache watch and the status refresh are given the same object. Process
// workloads left by an earlier worker are cleared before the cache watch begins.
constexpr std::string_view kProcessRuntimeTarget = "gpu_quorvel_worker::staging::process_runtime";

// The names announced to the worker, kept in step by hand with the comparisons in stage_dispatch:
// a name listed here without a branch there is answered as unavailable. The size is part of the
// type, so adding a name means raising the 19 or the array does not compile. Static storage keeps
// the spans handed out by commands() and staging_command_types() valid.
constexpr std::array<std::string_view, 19> kCommands = {
    "cmd:stage_resources",        "cmd:cancel_stage_resources", "cmd:list_stage_operations",
    "cmd:update_stage_limits",    "cmd:extend_stage_sources",   "cmd:update_inference_pressure",
    "cmd:launch_recipe",          "cmd:refresh_cache_status",   "cmd:describe_model_files",
    "cmd:probe_origin",           "cmd:scan_model_caches",      "cmd:list_unowned_models",
    "cmd:delete_unowned_model",   "cmd:delete_cached_model",    "cmd:delete_cached_model_files",
    "cmd:delete_origin_model",    "cmd:evict_stale",            "cmd:seed_model_to_origin",
    "cmd:pull_inventory",
};

class StagingModule final : public core::WorkerModule {
 public:
  StagingModule(asio::any_io_executor executor, StagingServices services)
      : executor_(std::move(executor)), services_(std::move(services)) {}

  std::string_view name() const override { return "staging"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  // A plain function that returns the dispatcher's awaitable, not a coroutine itself. The payload
  // and a copy of the services move into that coroutine, but `type` and `ctx` are only referred
  // to, so the caller must keep both alive until the command completes.
  asio::awaitable<CommandResult> handle(std::string_view type, core::Json payload,
                                        const core::ModuleContext& ctx) override {
    return stage_dispatch(type, std::move(payload), ctx, services_);
  }

  // Both tasks take their own share of the context and the origin, so neither depends on this
  // module object staying alive. Their handles go to the caller and are not kept here.
  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override {
    std::vector<base::TaskHandle> tasks;
    tasks.push_back(base::spawn(executor_, staging_cache_watch_task(ctx, services_.origin, services_.workload_hooks)));
    tasks.push_back(base::spawn(executor_, cache::cache_status_refresh_task(ctx, services_.origin)));
    return tasks;
  }

  core::ModuleStatus status(const core::ModuleContext& ctx) override {
    // Holding the shared pointer keeps this set of roots alive while the detail text is built from
    // it.
    const std::shared_ptr<const cache::CacheRoots> roots = cache::current_cache_roots(ctx.manifest_path);
    return core::ModuleStatus{cache::primary_cache_status_detail(*roots), "staging", true};
  }

 private:
  asio::any_io_executor executor_;
  StagingServices services_;
};

}  // namespace

// The launcher of a worker whose services were left as constructed: it ignores the payload and
// answers that the launch is unavailable.
asio::awaitable<CommandResult> RecipeLauncher::launch_recipe(base::json::Json, const core::ModuleContext&) {
  co_return std::unexpected(CommandError::unavailable(std::string(kRecipeLaunchUnavailable)));
}

std::span<const std::string_view> staging_command_types() { return kCommands; }

asio::awaitable<CommandResult> stage_dispatch(std::string_view type, base::json::Json payload,
                                              const core::ModuleContext& ctx, StagingServices services) {
  // Bound before any comparison, so `origin` must not be null even for commands that do not use
  // it. The reference stays valid across the awaits because `services` is a by-value parameter and
  // lives in this coroutine.
  cache::OriginServices& origin = *services.origin;
  if (type == "cmd:stage_resources")
    co_return co_await stage_resources(ctx, origin, *services.stagers, std::move(payload));
  if (type == "cmd:cancel_stage_resources") co_return co_await cancel_stage_resources(ctx, origin, std::move(payload));
  if (type == "cmd:list_stage_operations") co_return list_stage_operations();
  if (type == "cmd:update_stage_limits") co_return co_await update_stage_limits(std::move(payload));
  if (type == "cmd:extend_stage_sources") co_return extend_stage_sources(std::move(payload));
  if (type == "cmd:update_inference_pressure") co_return update_inference_pressure(std::move(payload));
  if (type == "cmd:launch_recipe") co_return co_await services.launcher->launch_recipe(std::move(payload), ctx);
  if (type == cache::kRefreshCacheStatusCommand) co_return co_await cache::refresh_cache_status(ctx, origin);
  if (type == "cmd:describe_model_files") co_return co_await describe_model_files(ctx, std::move(payload));
  if (type == "cmd:probe_origin") co_return co_await probe_origin(ctx, origin, std::move(payload));
  if (type == "cmd:scan_model_caches") co_return co_await scan_model_caches(ctx);
  if (type == "cmd:list_unowned_models") co_return co_await list_unowned_models(ctx);
  if (type == "cmd:delete_unowned_model") co_return co_await delete_unowned_model(ctx, origin, std::move(payload));
  if (type == "cmd:delete_cached_model") co_return co_await delete_cached_model(ctx, origin, std::move(payload));
  if (type == "cmd:delete_cached_model_files")
    co_return co_await delete_cached_model_files(ctx, origin, std::move(payload));
  if (type == "cmd:delete_origin_model") co_return co_await delete_origin_model(ctx, origin, std::move(payload));
  if (type == "cmd:evict_stale") co_return co_await evict_stale(ctx, origin, std::move(payload));
  if (type == "cmd:seed_model_to_origin") co_return co_await origin.seed_model_to_origin(std::move(payload), ctx);
  if (type == "cmd:pull_inventory") co_return pull_inventory(payload);
  co_return std::unexpected(CommandError::unavailable("staging owns no command " + std::string(type)));
}

asio::awaitable<void> staging_cache_watch_task(core::SharedModuleContext ctx,
                                               std::shared_ptr<cache::OriginServices> origin,
                                               workload::SharedWorkloadHooks workload_hooks) {
  if (link::engine_runtime_kind() == "process") {
    // Finished before the watch starts below. A failure is only logged, so leftover workloads do
    // not keep the cache from being watched.
    auto cleared = co_await workload::clear_stale_process_workloads(ctx->runtime_dir, std::move(workload_hooks));
    if (!cleared)
      base::log::warn(kProcessRuntimeTarget, "could not reap process-runtime workloads from a previous worker",
                      {{"error", cleared.error().text}});
  }
  // `ctx` is given away only here, after its runtime_dir was read above.
  co_await cache::cache_watch_task(std::move(ctx), std::move(origin));
}

std::shared_ptr<core::WorkerModule> make_staging_module(asio::any_io_executor executor, StagingServices services) {
  return std::make_shared<StagingModule>(std::move(executor), std::move(services));
}

}  // namespace quorvel::staging
