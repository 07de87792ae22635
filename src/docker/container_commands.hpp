// What every command of the "docker" module reads of the module (`DockerCommandEnv`), and
// `run_docker_command`, which routes one command to the engine or the process runtime.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "docker/docker_client.hpp"
#include "docker/forward_host.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::docker {

class LogStreamRegistry;

struct DockerCommandEnv {
  std::optional<DockerClient> client;
  std::vector<ForwardHostEntry> allow_list;
  std::shared_ptr<LogStreamRegistry> streams;
  bool process_runtime = false;
  // The registries that follow the process workloads the module launches (null: none).
  workload::SharedWorkloadHooks workload_hooks;
};

// Answers one command (without the dispatcher's deadline). `ctx` is kept by the tasks a
// command leaves behind (log streams, process supervisors).
boost::asio::awaitable<core::CommandResult> run_docker_command(std::string_view type, core::Json payload,
                                                               const DockerCommandEnv& env,
                                                               core::SharedModuleContext ctx);

// The Engine API create body of a launch payload (query `name` is sent apart).
core::Json container_create_body(const struct LaunchPayload& payload);

// The "state" object of an inspect reply from the engine's inspect answer.
core::Json inspect_state_reply(const core::Json& inspect);

// now + d, saturating at the clock's maximum.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::milliseconds d);
std::chrono::steady_clock::time_point saturating_deadline_ms(std::uint64_t ms);

}  // namespace quorvel::docker
