// What the process-workload files share among themselves and no other folder calls: the log
// channel, the polling wait for a child, and the calls through a record's hooks.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "workload/process_workloads.hpp"

namespace quorvel::workload {

inline constexpr std::string_view kProcessWorkloadsLog = "gpu_quorvel_worker::staging::process_runtime";

// Polls the child until it ends or `limit` passes; nullopt on time-out or a failed wait.
asio::awaitable<std::optional<ExitRecord>> wait_child(ChildProcess& child,
                                                      std::optional<std::chrono::steady_clock::duration> limit);

// The two calls every end of a workload makes through its hooks (null: nothing).
void release_gpus(const SharedWorkloadHooks& hooks, std::string_view id);
void remove_routes_and_metrics(const SharedWorkloadHooks& hooks, std::string_view id);

}  // namespace quorvel::workload
