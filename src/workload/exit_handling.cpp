// The exit of an engine, handled once: taken under the table lock by whoever sees it first,
// cleaned up after the lock, and counted by workload id while the clean-up runs.
#include "workload/exit_handling.hpp"

#include <signal.h>

#include <map>
#include <mutex>

#include "base/async_time.hpp"
#include "base/log.hpp"
#include "workload/process_internal.hpp"

namespace quorvel::workload {
namespace {

// Exit clean-ups that run (outside the table lock) by workload id: a wait answers, and a start
// again spawns, only after the clean-up of the previous exit is complete, so that a late GPU
// release or route removal can never hit the next run.
class ExitCleanups {
 public:
  static ExitCleanups& process() {
    static ExitCleanups* c = new ExitCleanups();
    return *c;
  }
  void begin(const std::string& id) {
    std::lock_guard lock(mu_);
    ++running_[id];
  }
  void end(const std::string& id) {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end() && --it->second <= 0) running_.erase(it);
  }
  bool running(const std::string& id) {
    std::lock_guard lock(mu_);
    return running_.contains(id);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> running_;
};

}  // namespace

class CleanupRunning {
 public:
  explicit CleanupRunning(std::string id) : id_(std::move(id)) { ExitCleanups::process().begin(id_); }
  ~CleanupRunning() { ExitCleanups::process().end(id_); }
  CleanupRunning(const CleanupRunning&) = delete;
  CleanupRunning& operator=(const CleanupRunning&) = delete;

 private:
  std::string id_;
};

asio::awaitable<void> settle_exit(const std::string& workload_id) {
  while (ExitCleanups::process().running(workload_id)) co_await base::sleep_for(std::chrono::milliseconds(10));
}

std::optional<ExitCleanup> take_exit(const std::string& workload_id, ProcessWorkload& r) {
  if (r.finished) return std::nullopt;
  std::optional<ExitRecord> exit = r.exit;
  if (r.child) {
    auto status = r.child->try_wait();
    if (!status || !*status) return std::nullopt;
    exit = **status;
  }
  if (r.pgid) signal_process_group(*r.pgid, SIGKILL);
  r.exit = exit.value_or(ExitRecord{false, 0});
  r.child.reset();
  r.pgid.reset();
  r.leader_start_time.reset();
  r.finished = true;
  return ExitCleanup{workload_id, r.state_file, r.launch_name, r.context, r.hooks,
                     std::make_shared<CleanupRunning>(workload_id)};
}

asio::awaitable<void> finish_exit(ExitCleanup cleanup) {
  remove_routes_and_metrics(cleanup.hooks, cleanup.workload_id);
  release_gpus(cleanup.hooks, cleanup.workload_id);
  if (cleanup.state_file) {
    auto persisted = co_await persist_process_workloads(*cleanup.state_file);
    if (!persisted)
      log::warn(kProcessWorkloadsLog, "could not persist exited process workload",
                {{"error", persisted.error().text}, {"workload_id", cleanup.workload_id}});
  }
  if (cleanup.context)
    emit_container_event(cleanup.context->outbound, cleanup.context->node_id, "died", cleanup.workload_id,
                         cleanup.launch_name);
}

}  // namespace quorvel::workload
