// Supervision of process workloads: at most one polling task per workload, which handles its
// engine's exit and carries on across a start again.
#include "workload/exit_handling.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/async_task.hpp"
#include "base/async_time.hpp"

namespace quorvel::workload {
namespace {

// The supervision tasks by workload id: a start again finds the one still running and leaves
// the new engine to it instead of starting a second. The claim is changed together with the
// record decisions under the table lock; the serial keeps a task that is torn down from
// dropping the claim of a later one. `tasks_` counts the tasks that exist.
class Supervisors {
 public:
  static Supervisors& process() {
    static Supervisors* s = new Supervisors();
    return *s;
  }
  std::optional<std::uint64_t> claim(const std::string& id) {
    std::lock_guard lock(mu_);
    if (claims_.contains(id)) return std::nullopt;
    const std::uint64_t serial = next_++;
    claims_.emplace(id, serial);
    ++tasks_[id];
    return serial;
  }
  void release(const std::string& id, std::uint64_t serial) {
    std::lock_guard lock(mu_);
    if (auto it = claims_.find(id); it != claims_.end() && it->second == serial) claims_.erase(it);
  }
  void ended(const std::string& id, std::uint64_t serial) {
    release(id, serial);
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end() && --it->second <= 0) tasks_.erase(it);
  }
  std::size_t tasks(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? 0 : static_cast<std::size_t>(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> claims_;
  std::map<std::string, int> tasks_;
  std::uint64_t next_ = 1;
};

// Owned by the task's frame, so that a task torn down before it ends still counts as ended.
struct SupervisorTask {
  std::string workload_id;
  std::uint64_t serial;
  SupervisorTask(std::string id, std::uint64_t s) : workload_id(std::move(id)), serial(s) {}
  SupervisorTask(const SupervisorTask&) = delete;
  SupervisorTask& operator=(const SupervisorTask&) = delete;
  ~SupervisorTask() { Supervisors::process().ended(workload_id, serial); }
};

asio::awaitable<void> supervise(std::unique_ptr<SupervisorTask> task, core::SharedModuleContext ctx) {
  const std::string workload_id = task->workload_id;
  const std::uint64_t serial = task->serial;
  for (;;) {
    co_await base::sleep_for(std::chrono::milliseconds(250));
    std::optional<ExitCleanup> cleanup;
    {
      auto table = co_await ProcessWorkloadTable::process().lock();
      // Ending is decided and made known under the lock: a start again that finds this task
      // registered relies on it to take the new engine over.
      auto it = table.records.find(workload_id);
      if (it == table.records.end()) {  // stopped and removed
        Supervisors::process().release(workload_id, serial);
        co_return;
      }
      auto& r = it->second;
      if (r.finished) {
        // Handled by a stop, a wait or a start; a start again keeps this task.
        if (!r.child) {
          Supervisors::process().release(workload_id, serial);
          co_return;
        }
        continue;
      }
      cleanup = take_exit(workload_id, r);
      if (!cleanup) continue;
      Supervisors::process().release(workload_id, serial);
    }
    if (!cleanup->context) cleanup->context = ctx;
    co_await finish_exit(std::move(*cleanup));
    co_return;
  }
}

}  // namespace

void spawn_process_supervisor(const asio::any_io_executor& ex, std::string workload_id, core::SharedModuleContext ctx) {
  const auto serial = Supervisors::process().claim(workload_id);
  if (!serial) return;
  auto task = std::make_unique<SupervisorTask>(std::move(workload_id), *serial);
  base::spawn(ex, supervise(std::move(task), std::move(ctx)));
}

std::size_t process_supervisor_count(const std::string& workload_id) { return Supervisors::process().tasks(workload_id); }

}  // namespace quorvel::workload
