// A start again of a process workload: the earlier exit handled and settled first, then a new
// engine under the same record and the same supervision.
#include "workload/exit_handling.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "workload/process_internal.hpp"

namespace quorvel::workload {
namespace {

// A workload spawned by a start whose record vanished must not run on untracked.
asio::awaitable<void> dispose(std::shared_ptr<ChildProcess> child) {
  signal_process_group(child->pid(), SIGKILL);
  (void)co_await wait_child(*child, std::chrono::seconds(5));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> start_process_workload(std::string workload_id) {
  SpawnRecipe recipe;
  SharedWorkloadHooks hooks;
  std::optional<ExitCleanup> earlier;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) co_return std::unexpected(std::string("process workload not found"));
    if (it->second.child) {
      auto status = it->second.child->try_wait();
      if (!status || !*status) co_return std::expected<void, std::string>{};
    }
    earlier = take_exit(workload_id, it->second);
    recipe = it->second.recipe;
    hooks = it->second.hooks;
  }
  // The previous run's exit is announced and cleaned up before the next run claims anything.
  if (earlier) co_await finish_exit(std::move(*earlier));
  co_await settle_exit(workload_id);
  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(ex, recipe);
  if (!spawned) co_return std::unexpected(spawned.error().text);
  claim_workload_gpus(hooks, workload_id, recipe.gpu_ids);
  const auto pid = static_cast<std::int32_t>(spawned->child->pid());
  std::optional<std::filesystem::path> state_file;
  std::optional<ProcessWorkload> snapshot;
  bool vanished = false;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) {
      vanished = true;
    } else {
      auto& r = it->second;
      r.child = spawned->child;
      r.pgid = pid;
      r.leader_start_time = spawned->child->start_time();
      r.exit.reset();
      r.finished = false;
      r.output = spawned->output;
      state_file = r.state_file;
      snapshot.emplace(r);
      // Under the lock, so that a supervision task deciding to end and this start agree.
      spawn_process_supervisor(ex, workload_id, r.context);
    }
  }
  if (vanished) {
    release_gpus(hooks, workload_id);
    co_await dispose(spawned->child);
    co_return std::unexpected(std::string("process workload was removed"));
  }
  if (state_file) {
    auto persisted = co_await persist_process_workloads(*state_file);
    if (!persisted) co_return std::unexpected(persisted.error().text);
  }
  if (hooks && hooks->register_metrics_target) hooks->register_metrics_target(workload_id, *snapshot);
  co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::workload
