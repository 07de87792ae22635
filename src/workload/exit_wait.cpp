// The wait for a process workload's exit, one look at a time: running, ended (an exit nobody
// has handled is handled first) or unknown.
#include "workload/exit_handling.hpp"

namespace quorvel::workload {

asio::awaitable<WorkloadProgress> check_process_workload(std::string workload_id) {
  WorkloadProgress progress;
  std::optional<ExitCleanup> cleanup;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) co_return progress;
    auto& r = it->second;
    if (r.child) {
      auto status = r.child->try_wait();
      if (!status || !*status) {
        progress.state = WorkloadProgress::State::running;
        co_return progress;
      }
    }
    cleanup = take_exit(workload_id, r);
    progress.state = WorkloadProgress::State::ended;
    progress.exit = r.exit;
  }
  if (cleanup) co_await finish_exit(std::move(*cleanup));
  co_await settle_exit(workload_id);  // one supervision is running
  co_return progress;
}

}  // namespace quorvel::workload
