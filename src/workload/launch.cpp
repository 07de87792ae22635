// The first start of a process workload: its engine spawned, its GPUs claimed, its record
// entered and the mirror file rewritten.
#include "workload/process_workloads.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvel::workload {

// Brings a workload up in the order spawn, GPU claim, table record, mirror file, because the id
// used by the later steps contains the engine's pid. A spawn error returns before anything is
// claimed or recorded; a persist error undoes the start through a stop that drops the record.
asio::awaitable<RuntimeResult<std::string>> start_new_process_workload(NewProcessWorkload w) {
  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(ex, w.recipe);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  const auto pid = spawned->child->pid();
  std::string id = w.id_prefix + std::to_string(pid > 0 ? pid : 0);
  // Must come before the recipe is moved into the record below, which would leave gpu_ids
  // unspecified.
  claim_workload_gpus(w.hooks, id, w.recipe.gpu_ids);
  std::optional<std::filesystem::path> state_file;
  if (w.context) state_file = process_workloads_path(w.context->runtime_dir);
  {
    // The block ends the table lock before the persist and the stop, since the stop takes the
    // record out under that same lock.
    auto table = co_await ProcessWorkloadTable::process().lock();
    ProcessWorkload record;
    record.child = spawned->child;
    record.pgid = static_cast<std::int32_t>(pid);
    record.leader_start_time = spawned->child->start_time();
    record.recipe = std::move(w.recipe);
    record.launch_name = std::move(w.launch_name);
    record.engine = std::move(w.engine);
    record.engine_image = std::move(w.engine_image);
    record.state_file = state_file;
    record.output = spawned->output;
    record.port = w.port;
    record.context = w.context;
    record.hooks = w.hooks;
    table.records.insert_or_assign(id, std::move(record));
  }
  if (state_file) {
    auto persisted = co_await persist_process_workloads(*state_file);
    if (!persisted) {
      co_await stop_process_workload(id, false);
      co_return std::unexpected(std::move(persisted.error()));
    }
  }
  co_return id;
}

}  // namespace quorvel::workload
