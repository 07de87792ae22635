// The stop of a process workload: its record taken out of the table, its group ended (SIGTERM,
// then SIGKILL after the grace), and the record put back when it is to be kept.
#include "workload/process_internal.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>

#include "base/log.hpp"

namespace quorvel::workload {
namespace {

// Ends a workload by first moving its record out of the table, so that the long wait runs without
// the table lock and other lookups no longer find it. The record returns only on request, with
// child and pgid cleared and its exit noted.
std::atomic<std::int64_t> g_stop_grace_ms{30000};

}  // namespace

void set_stop_grace_for_testing(std::chrono::milliseconds grace) { g_stop_grace_ms = grace.count(); }

asio::awaitable<void> stop_process_workload(std::string workload_id, bool keep_record) {
  std::optional<ProcessWorkload> record;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) co_return;
    record.emplace(std::move(it->second));
    table.records.erase(it);
  }
  release_gpus(record->hooks, workload_id);
  if (record->pgid) signal_process_group(*record->pgid, SIGTERM);
  if (record->child) {
    auto exited = co_await wait_child(*record->child, std::chrono::milliseconds(g_stop_grace_ms.load()));
    if (!exited) {
      if (record->pgid) signal_process_group(*record->pgid, SIGKILL);
      // After SIGKILL the wait has no time limit; if it still yields no exit, a placeholder record
      // is stored.
      exited = co_await wait_child(*record->child, std::nullopt);
      record->exit = exited.value_or(ExitRecord{false, 0});
    } else {
      record->exit = *exited;
    }
  }
  // The leader's exit does not end the rest of its group, so members that outlived SIGTERM are
  // killed here.
  if (record->pgid) signal_process_group(*record->pgid, SIGKILL);
  record->child.reset();
  record->pgid.reset();
  record->finished = true;
  remove_routes_and_metrics(record->hooks, workload_id);
  const auto state_file = record->state_file;
  if (keep_record) {
    auto table = co_await ProcessWorkloadTable::process().lock();
    table.records.insert_or_assign(workload_id, std::move(*record));
  }
  // Comes after the record is removed or cleared, so the rewritten file no longer lists this
  // group.
  if (state_file) {
    auto persisted = co_await persist_process_workloads(*state_file);
    if (!persisted)
      log::warn(kProcessWorkloadsLog, "could not persist stopped process workload",
                {{"error", persisted.error().text}, {"workload_id", workload_id}});
  }
}

}  // namespace quorvel::workload
