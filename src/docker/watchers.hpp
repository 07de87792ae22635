// The "docker" module's background tasks: the 60-second poll (GPU registrations of running
// engine containers, inventory republication, Docker's return when it was down) and the
// events watch (releases, republication, "worker:container_event").
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_task.hpp"
#include "core/module.hpp"
#include "docker/docker_client.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::docker {

// One GPU registration pass over the running engine containers.
boost::asio::awaitable<void> register_running_containers(DockerClient client);

// Handles one decoded event of the engine's stream; an engine container's end also removes its
// engine-metrics target through `hooks` (null: nothing).
boost::asio::awaitable<void> handle_docker_event(const DockerClient& client, const core::ModuleContext& ctx,
                                                 const core::Json& event, const workload::SharedWorkloadHooks& hooks);

// The reported event of a Docker action ("started", ...); empty for one not reported.
std::string_view container_event_name(std::string_view action);

// The poll's period, 60 seconds unless a test shortens it (for watchers started afterwards).
void set_docker_poll_period_for_testing(std::chrono::milliseconds period);

// The poll always, the events watch only with a client (its metrics-target removals go
// through `hooks`).
std::vector<base::TaskHandle> start_docker_watchers(const boost::asio::any_io_executor& ex,
                                                   std::optional<DockerClient> client, core::SharedModuleContext ctx,
                                                   workload::SharedWorkloadHooks hooks);

}  // namespace quorvel::docker
