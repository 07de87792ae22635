// The "staging" command module: stage operations, inference pressure, the recipe launch,
// seeding into the shared origin and the model-cache commands, plus the session's cache
// watch and cache-status refresh tasks.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"
#include "staging/staging_services.hpp"

namespace quorvel::staging {

// The 19 command types, in the module's order.
std::span<const std::string_view> staging_command_types();

// One staging command; a type outside the list answers "capability unavailable: staging
// owns no command <type>".
boost::asio::awaitable<core::CommandResult> stage_dispatch(std::string_view type, base::json::Json payload,
                                                           const core::ModuleContext& ctx, StagingServices services);

// The session's module; its background tasks run on `executor`, its commands reach the shared
// origin and the recipe launch through `services`.
std::shared_ptr<core::WorkerModule> make_staging_module(boost::asio::any_io_executor executor,
                                                        StagingServices services);

// The cache-watch task: reaps a previous worker's process workloads first on the process
// runtime (their GPUs released through `workload_hooks`), then rebuilds the inventory and
// watches the primary hub.
boost::asio::awaitable<void> staging_cache_watch_task(core::SharedModuleContext ctx,
                                                      std::shared_ptr<cache::OriginServices> origin,
                                                      workload::SharedWorkloadHooks workload_hooks);

}  // namespace quorvel::staging
