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
#include "workload/process_workloads.hpp"

namespace quorvel::docker {

// The module's command types, in the order of its command list.
std::span<const std::string_view> docker_command_types();

// The time limit of a command type; none for a type outside the module's list.
std::optional<std::chrono::milliseconds> docker_command_deadline(std::string_view type);

// Builds the module for one controller session. Its commands' and background tasks run on
// `ex`; the process workloads it launches are followed by `workload_hooks` (the daemon's are
// this folder's process_workload_hooks with the engine-metrics targets added).
std::shared_ptr<core::WorkerModule> make_docker_module(core::SharedModuleContext ctx, boost::asio::any_io_executor ex,
                                                       DockerModuleSetup setup,
                                                       workload::SharedWorkloadHooks workload_hooks);

// The hooks through which process workloads reach this folder's GPU registry (as host-process
// owners) and engine route table; the metrics-target members are left empty.
workload::WorkloadHooks process_workload_hooks();

// Kills the engine process groups an earlier worker process left running (as recorded in
// "process-workloads.json" under `runtime_dir`) and frees their GPUs in the registry through
// `workload_hooks`; the daemon runs it before anything can launch. A failure is logged as a
// warning.
boost::asio::awaitable<void> reap_orphaned_process_workloads(std::filesystem::path runtime_dir,
                                                             workload::SharedWorkloadHooks workload_hooks);

}  // namespace quorvel::docker
