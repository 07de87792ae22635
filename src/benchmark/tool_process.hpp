// The benchmark tool as a child process: its environment, its start from the verified copy,
// and its process group, killed and reaped however the run ends.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/proc.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::benchmark {

// The benchmark tool's environment: PATH, HOME and the locale of `host` ("NAME=value"
// entries), nothing else of the worker's.
std::vector<std::string> bench_tool_environment(const std::vector<std::string>& host);

// Starts the tool from the descriptor that was checked to hold the verified bytes (not by its
// path) with "--job <job_path>", as the leader of a process group of its own; the started
// child or the errno of the last try.
boost::asio::awaitable<std::expected<base::proc::SpawnedChild, int>> spawn_bench_tool(const std::filesystem::path& program,
                                                                                       int exec_fd,
                                                                                       const std::filesystem::path& job_path);

// The tool as a child: the leader of its own process group, killed with its group and
// reaped when dropped before it was seen to exit.
class ToolProcess {
 public:
  explicit ToolProcess(pid_t pid);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  pid_t pid() const { return child_->pid(); }
  void kill_group();
  // Once the run is over: whatever the tool left in its group ends too, however the leader
  // ended (the group outlives a collected leader while it has members).
  void end_group();
  // True once the exit was collected (or waiting failed for good).
  bool exited();
  std::optional<workload::ExitRecord> exit_record();

 private:
  std::shared_ptr<workload::ChildProcess> child_;
  std::mutex mu_;
  std::optional<workload::ExitRecord> exit_;
  bool wait_failed_ = false;
};

}  // namespace quorvel::benchmark
