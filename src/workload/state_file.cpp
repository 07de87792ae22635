// The mirror file of the process-workload table: its path, this worker's instance token, its
// text, and its rewrite from the live records.
#include "workload/state_file.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/async_sync.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/runtime.hpp"

namespace quorvel::workload {
namespace {

// Mirrors the live process workloads into a file that tells a later worker which groups were left
// running. A rewrite takes the persist lock, copies the matching records under the table lock,
// lets the table go, and then encodes and writes on a blocking thread. Since the persist lock is
// held from the copy to the finished write, an older list cannot land on top of a newer one. The
// lock order is persist, then table, so callers let go of the table lock before they ask for a
// rewrite.
base::AsyncMutex& persist_lock() {
  static base::AsyncMutex* mu = new base::AsyncMutex();
  return *mu;
}

const base::json::Record<PersistedProcess>& process_record() {
  static const auto r = base::json::Record<PersistedProcess>("PersistedProcess")
                            .required("workload_id", &PersistedProcess::workload_id)
                            .required("pgid", &PersistedProcess::pgid)
                            .required("host", &PersistedProcess::host)
                            .required("port", &PersistedProcess::port)
                            .required("engine", &PersistedProcess::engine)
                            .required("engine_image", &PersistedProcess::engine_image)
                            .defaulted("gpu_ids", &PersistedProcess::gpu_ids)
                            .defaulted("leader_start_time", &PersistedProcess::leader_start_time).omit_null()
                            .ignore_unknown();
  return r;
}

}  // namespace

const base::json::Record<PersistedState>& state_record() {
  static const auto r = base::json::Record<PersistedState>("PersistedProcessState")
                            .required("supervisor_pid", &PersistedState::supervisor_pid)
                            .optional("supervisor_instance_token", &PersistedState::supervisor_instance_token)
                            .required("workloads", &PersistedState::workloads,
                                      base::json::vector_of(std::cref(process_record())))
                            .ignore_unknown();
  return r;
}

std::string state_text(const std::vector<PersistedProcess>& workloads) {
  // Filled by position, so the values must follow the order in which PersistedState declares its
  // fields.
  const PersistedState state{static_cast<std::uint32_t>(::getpid()), current_instance_token(), workloads};
  // The replace handler turns invalid UTF-8 in a string into U+FFFD; the default handler would
  // throw and the rewrite would be lost.
  return state_record().encode(state).dump(-1, ' ', false, Json::error_handler_t::replace);
}

ProcessRuntimeError state_error(std::string text) { return {ProcessRuntimeError::Form::state, std::move(text)}; }

std::filesystem::path process_workloads_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kProcessWorkloadsFile;
}

// Pid and start ticks, such as "4120:98765", tell this process from a later one that gets the same
// pid. Being static, the token stays the same for every rewrite.
const std::string& current_instance_token() {
  static const std::string token = [] {
    std::string start_time;
    if (auto ticks = base::proc::process_start_ticks(::getpid())) start_time = std::to_string(*ticks);
    // Without start ticks the wall clock in nanoseconds takes their place, with 0 for a clock set
    // before 1970.
    if (start_time.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      start_time = std::to_string(ns < 0 ? 0 : ns);
    }
    return std::to_string(::getpid()) + ":" + start_time;
  }();
  return token;
}

asio::awaitable<RuntimeResult<void>> persist_process_workloads(std::filesystem::path path) {
  auto persist_guard = co_await persist_lock().lock();
  std::vector<PersistedProcess> live;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    for (const auto& [id, record] : table.records) {
      // A record counts only if it mirrors to this very path and still has a group. A stop clears
      // pgid, so a stopped record that is kept in the table drops out here.
      if (!record.state_file || *record.state_file != path || !record.pgid) continue;
      live.push_back(PersistedProcess{id, *record.pgid, "127.0.0.1", record.port, record.engine, record.engine_image,
                                      parse_gpu_id_text(record.recipe.gpu_ids), record.leader_start_time});
    }
  }
  const std::string text = state_text(live);
  // The lambda borrows path and text, which live in this coroutine's frame until the awaited write
  // is done.
  auto written = co_await base::run_blocking([&path, &text]() -> RuntimeResult<void> {
    std::error_code ec;
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return std::unexpected(state_error("create process state directory: " + ec.message()));
    }
    // 0600: a later worker trusts only a file nobody else could have written.
    auto replaced = base::fs::replace_file_atomically(path, text, 0600);
    if (!replaced) {
      // Failures at the rename or at a directory step are reported as a failed commit, earlier
      // ones as a failed write.
      const bool renaming = replaced.error().step == "rename" || replaced.error().step.ends_with("directory");
      return std::unexpected(state_error((renaming ? "commit process state: " : "write process state: ") +
                                         replaced.error().message()));
    }
    return {};
  });
  co_return written;
}

}  // namespace quorvel::workload
