// Engines run as plain host processes: how one is spawned (own process group, cleaned
// environment, captured output), the process-wide table of these workloads, its mirror file
// "process-workloads.json" (so a later worker can reap groups an earlier one left behind),
// and the stop / start-again / supervision operations the container commands map onto.
//
// The GPU registry, the engine route table and the engine-metrics targets live in higher
// libraries; they follow this one through the hooks below (WorkloadHooks), which the
// composition root puts together and hands to whoever starts or reaps a workload.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "core/module.hpp"

namespace quorvel::workload {

inline constexpr std::size_t kEngineOutputLimit = 262144;
inline constexpr std::string_view kProcessWorkloadsFile = "process-workloads.json";

// The error of table and spawn operations; `report_kind` is the error-report tag it carries.
struct ProcessRuntimeError {
  enum class Form : std::uint8_t { state, encode, spawn };
  Form form = Form::state;
  std::string text;

  std::string_view report_kind() const;
  bool operator==(const ProcessRuntimeError&) const = default;
};

template <class T>
using RuntimeResult = std::expected<T, ProcessRuntimeError>;

struct SpawnRecipe {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string gpu_ids;  // indices joined by ","

  bool operator==(const SpawnRecipe&) const = default;
};

// The most recent output of an engine (stdout and stderr interleaved), at most 256 KiB.
class EngineOutputBuffer {
 public:
  void append(std::string_view bytes);
  std::string bytes() const;

  // The readers of the engine's pipes. Its exit can be seen before they have read the last
  // bytes, so a failure text that quotes the output waits for them first.
  void reader_started();
  void reader_ended();
  // Completes once every started reader has reached the end of its pipe.
  boost::asio::awaitable<void> readers_ended();

 private:
  mutable std::mutex mu_;
  std::deque<char> data_;
  int readers_ = 0;
  base::Broadcast reader_ends_;
};

// The whole buffer as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string read_output_text(const EngineOutputBuffer& buffer);

struct ExitRecord {
  bool exited_normally = false;  // false when a signal ended it
  int code = 0;                  // 0..255; 0 for a signal
  int signal = 0;                // the signal that ended it, when one did
  bool core_dumped = false;

  bool operator==(const ExitRecord&) const = default;
};

// A spawned child the worker may reap. Thread-safe.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid, std::optional<std::uint64_t> start_time = std::nullopt)
      : pid_(pid), start_time_(start_time) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its start time in clock ticks since boot, read when it was spawned (none if unreadable).
  std::optional<std::uint64_t> start_time() const { return start_time_; }
  // Non-blocking: the exit once the child has ended (reaping it), nullopt while it runs.
  // An error of waitpid is reported as std::unexpected.
  std::expected<std::optional<ExitRecord>, int> try_wait();

 private:
  std::mutex mu_;
  pid_t pid_;
  std::optional<std::uint64_t> start_time_;
  std::optional<ExitRecord> exit_;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<EngineOutputBuffer> output;
};

struct WorkloadHooks;
using SharedWorkloadHooks = std::shared_ptr<const WorkloadHooks>;

struct ProcessWorkload {
  std::shared_ptr<ChildProcess> child;  // null once reaped or stopped
  std::optional<std::int32_t> pgid;
  // The group leader's start time: a later worker signals the group only while the process
  // holding the id is still this leader (pids are reused).
  std::optional<std::uint64_t> leader_start_time;
  SpawnRecipe recipe;
  std::string launch_name;
  std::string engine;
  std::string engine_image;
  std::optional<std::filesystem::path> state_file;
  std::optional<ExitRecord> exit;
  bool finished = false;
  std::shared_ptr<EngineOutputBuffer> output;
  std::uint16_t port = 0;
  core::SharedModuleContext context;
  // The registries that follow this workload, as it was started with them (null: none).
  SharedWorkloadHooks hooks;
};

// The process-wide table, behind an asynchronous lock that is held only for lookups,
// inserts, removals and non-blocking exit checks.
class ProcessWorkloadTable {
 public:
  struct Locked {
    base::AsyncMutex::Guard guard;
    std::map<std::string, ProcessWorkload>& records;
  };

  static ProcessWorkloadTable& process();
  asio::awaitable<Locked> lock();

 private:
  base::AsyncMutex mu_;
  std::map<std::string, ProcessWorkload> records_;
};

// ---- the registries of higher libraries that follow process workloads ----
// The GPU registry and the engine route table (docker) and the engine-metrics targets (gpu),
// put together by the composition root and handed to whoever starts or reaps workloads. A
// record keeps the hooks it was started with: its stop, exit and start again reach the same
// registries. An empty member does nothing.
struct WorkloadHooks {
  std::function<void(std::string key, std::vector<std::uint32_t> gpus)> register_host_gpus;
  std::function<void(std::string_view key)> mark_released;
  std::function<void(std::string_view owner)> remove_routes;
  std::function<void(std::string_view workload)> remove_metrics_target;
  // After a start again: register the workload's engine-metrics target when its build is known.
  std::function<void(std::string_view workload, const ProcessWorkload& record)> register_metrics_target;
};

// ---- spawning ----

// The engine's environment: PATH, HOME, LD_LIBRARY_PATH and the CUDA_ / NVIDIA_ / NCCL_ /
// HF_ / TRANSFORMERS_ variables of `host` (entries "NAME=value"; not valid UTF-8: skipped),
// then the recipe's pairs except VREL_ ones (later wins), then CUDA_VISIBLE_DEVICES.
std::vector<std::string> engine_environment(const std::vector<std::string>& host, const SpawnRecipe& recipe);

// Starts the program as the leader of a new process group with stdout/stderr captured into
// a new output buffer by reader tasks on `ex`. Error: "spawn engine process: {}".
RuntimeResult<SpawnedProcess> spawn_engine_process(const asio::any_io_executor& ex, const SpawnRecipe& recipe);

// Signals the group -pgid. Group ids <= 1 and the worker's own group are never signalled.
void signal_process_group(std::int32_t pgid, int signal);

// Comma-separated indices, trimmed, unparsable pieces skipped.
std::vector<std::uint32_t> parse_gpu_id_text(std::string_view text);
// Registers the GPUs of `gpu_id_text` for the workload through `hooks` (null: nothing).
void claim_workload_gpus(const SharedWorkloadHooks& hooks, const std::string& workload_id, std::string_view gpu_id_text);

// A workload to start from scratch.
struct NewProcessWorkload {
  SpawnRecipe recipe;
  std::string id_prefix;  // the workload id is this followed by the engine's pid
  std::string launch_name;
  std::string engine;
  std::string engine_image;
  std::uint16_t port = 0;
  core::SharedModuleContext context;  // none: the record is not persisted
  SharedWorkloadHooks hooks;          // the registries that follow it (null: none)
};
// Spawns the engine, claims its GPUs, records it and persists the table; a failed persist
// stops and removes it again. The workload id, or the spawn or persist error.
asio::awaitable<RuntimeResult<std::string>> start_new_process_workload(NewProcessWorkload workload);

// ---- the mirror file ----

std::filesystem::path process_workloads_path(const std::filesystem::path& runtime_dir);
// pid ":" start time of this worker process, computed once.
const std::string& current_instance_token();
// Rewrites `path` atomically from the live records that persist to it.
asio::awaitable<RuntimeResult<void>> persist_process_workloads(std::filesystem::path path);
// Reaps the groups recorded by an earlier worker process; a file of this process is left alone.
// The file is trusted only as a regular file of the worker's own user (root for the daemon)
// with mode 0600, opened without following a link, that parses; any other is logged, renamed
// to "process-workloads.json.untrusted-<unix seconds>" beside it and nothing is signalled
// (only a failed rename is an error). A group is signalled only while its leader, as recorded
// with its start time, still holds the id: records without a start time are dropped
// unsignalled. The reaped workloads' GPUs are registered and released again through `hooks`
// (null: nothing). The cleared table replaces the old one by an atomic rename.
asio::awaitable<RuntimeResult<void>> clear_stale_process_workloads(std::filesystem::path runtime_dir,
                                                                   SharedWorkloadHooks hooks);

// ---- workload operations ----

// Never fails; an unknown id does nothing.
asio::awaitable<void> stop_process_workload(std::string workload_id, bool keep_record);

// A workload as a wait for its exit sees it. An exit seen here that nobody has handled yet is
// handled now, as supervision would (group kill, routes, metrics target, GPUs, "died" event).
struct WorkloadProgress {
  enum class State : std::uint8_t { unknown, running, ended };
  State state = State::unknown;
  std::optional<ExitRecord> exit;  // when ended: the collected exit, if any
};
asio::awaitable<WorkloadProgress> check_process_workload(std::string workload_id);
// Error texts: "process workload not found", "process workload was removed", spawn/persist texts.
// An earlier exit nobody handled yet is handled first, once.
asio::awaitable<std::expected<void, std::string>> start_process_workload(std::string workload_id);
// Starts the supervision task of the workload unless one already runs for its id: there is at
// most one per workload, and it carries on across a start again.
void spawn_process_supervisor(const asio::any_io_executor& ex, std::string workload_id, core::SharedModuleContext ctx);
// The supervision tasks of this workload that exist now (0 or 1).
std::size_t process_supervisor_count(const std::string& workload_id);
// One text per workload whose engine still runs: program, args, env pairs joined by spaces.
asio::awaitable<std::vector<std::string>> process_workload_census();

// The "worker:container_event" of a process workload or container.
void emit_container_event(const core::OutboundSender& outbound, std::string_view node_id, std::string_view event,
                          std::string_view container_id, std::string_view container_name);

// How long a stop waits for the process group leader before SIGKILL (tests shorten it).
void set_stop_grace_for_testing(std::chrono::milliseconds grace);
// How long the reap at start waits between SIGTERM and SIGKILL (500 ms; tests change it).
void set_reap_grace_for_testing(std::chrono::milliseconds grace);

}  // namespace quorvel::workload
