// The mirror file of the table, "process-workloads.json", as records: what a worker writes
// and what a later one reads back to reap the groups left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::workload {

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<std::uint64_t> leader_start_time;
};
struct PersistedState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;
};

const base::json::Record<PersistedState>& state_record();
// The file's text for `workloads`, with this worker process as their supervisor.
std::string state_text(const std::vector<PersistedProcess>& workloads);
ProcessRuntimeError state_error(std::string text);

}  // namespace quorvel::workload
