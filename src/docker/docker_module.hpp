// The "docker" command module: container lifecycle, logs and log streams, HTTP health checks
// and forwarding, answered from the Docker engine or, under the process runtime, from the
// table of process workloads; plus the module's background watchers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "docker/docker_module_setup.hpp"

namespace quorvel::docker {

// The module's command types, in the order of its command list.
std::span<const std::string_view> docker_command_types();

// The time limit of a command type; none for a type outside the module's list.
std::optional<std::chrono::milliseconds> docker_command_deadline(std::string_view type);

// Builds the module for one controller session. Also installs, once per process, the hooks
// through which process workloads reach the GPU registry and the engine route table.
// Its commands' and background tasks run on `ex`.
std::shared_ptr<core::WorkerModule> make_docker_module(core::SharedModuleContext ctx, boost::asio::any_io_executor ex,
                                                       DockerModuleSetup setup);

// Installs, once per process, the hooks through which process workloads reach the GPU registry
// and the engine route table (the module and the recipe launch both call it).
void install_process_workload_hooks();

// Kills the engine process groups an earlier worker process left running (as recorded in
// "process-workloads.json" under `runtime_dir`) and frees their GPUs in the registry; the
// daemon runs it before anything can launch. A failure is logged as a warning.
boost::asio::awaitable<void> reap_orphaned_process_workloads(std::filesystem::path runtime_dir);

}  // namespace quorvel::docker
