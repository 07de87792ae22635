// The engine a run list measures: launched once through staging's recipe launch, then
// watched, inspected, read, stopped and removed through the handle of the runtime that
// launched it (the process-workload table for process engines, the Docker API otherwise).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "benchmark/payloads.hpp"
#include "core/module.hpp"
#include "staging/engine_handle.hpp"
#include "staging/engine_launch.hpp"

namespace quorvel::benchmark {

using EngineLauncher =
    std::function<boost::asio::awaitable<staging::RecipeLaunchResult>(Json payload, core::SharedModuleContext ctx)>;

// The daemon's launcher: staging's launch_recipe_payload, staging through `stagers`, a
// process engine followed by `workload_hooks`.
EngineLauncher staging_engine_launcher(std::shared_ptr<staging::ResourceStagers> stagers,
                                       workload::SharedWorkloadHooks workload_hooks);

}  // namespace quorvel::benchmark
