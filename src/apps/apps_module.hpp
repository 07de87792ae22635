// The "apps" command module: companion application containers ("vrel-app-<slug>") with their
// preflight, image pull, launch, network removal and data purge through the Engine API.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/app_payloads.hpp"
#include "core/module.hpp"

namespace quorvel::apps {

std::shared_ptr<core::WorkerModule> make_apps_module();

// The commands themselves (the module routes to them).
boost::asio::awaitable<core::CommandResult> app_preflight(core::Json payload, const core::ModuleContext& ctx);
boost::asio::awaitable<core::CommandResult> app_pull(core::Json payload, const core::ModuleContext& ctx);
boost::asio::awaitable<core::CommandResult> app_launch(core::Json payload, const core::ModuleContext& ctx);
boost::asio::awaitable<core::CommandResult> app_network_remove(core::Json payload, const core::ModuleContext& ctx);
core::CommandResult app_purge_data(const core::Json& payload, const core::ModuleContext& ctx);

// The Engine API create body of a launch (the data directory already resolved).
core::Json app_container_spec(const LaunchPayload& payload, const std::string& data_dir);

}  // namespace quorvel::apps
