// BenchModule: the run registry, the three commands and the wind-down at disconnect.
#include "benchmark/module.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async_oneshot.hpp"
#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/log.hpp"
#include "benchmark/classify.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/pipeline.hpp"
#include "benchmark/run_state.hpp"
#include "update/signed_release.hpp"

namespace quorvel::benchmark {

using core::CommandError;
using core::CommandResult;

namespace {

// Turns the benchmark commands into registry operations and background pipeline tasks. A run
// command is decoded and checked, reserves its GPUs, spawns a task that waits behind a one-shot
// gate, and opens that gate only once the run list is in the mutex-guarded registry. Cancel
// commands find entries there by id and signal their shared cancel state, and a finished task
// removes its own entry before setting its done signal. At disconnect the whole registry is taken,
// every list is cancelled, and the tasks get a bounded time to end.
constexpr std::string_view kModuleLog = "gpu_quorvel_worker::benchmark::module";
// Each name here needs a matching branch in handle(), where an unmatched name ends in the
// unavailable error.
constexpr std::array<std::string_view, 3> kCommands = {"cmd:run_benchmark", "cmd:cancel_benchmark",
                                                       "cmd:cancel_benchmark_session"};
constexpr std::string_view kRegistryUnavailable = "benchmark run registry is unavailable";
// One limit shared by all tasks at disconnect, not a limit for each of them.
constexpr std::chrono::seconds kDisconnectWait{35};

// One accepted run list. The task, the registry and a waiting canceller share cancel and done, so
// both stay valid after the entry is erased.
struct BenchRunEntry {
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // (benchmarkId, resultId)
  std::shared_ptr<BenchCancelState> cancel;
  std::shared_ptr<BenchDoneSignal> done;
  base::TaskHandle task;
};

// The key is the result id of the list's first run. Hold mu for every access to entries, and never
// across a co_await: a finishing task needs the same mutex to erase itself.
struct BenchRunRegistry {
  std::mutex mu;
  std::map<std::int64_t, BenchRunEntry> entries;
};

using StartReceiver = base::Oneshot<bool>::Receiver;

// Everything the task needs is taken by value or shared pointer, because it outlives the command
// that spawned it. The gate keeps the pipeline from starting before the list is registered or
// after it was refused.
asio::awaitable<void> bench_run_task(PipelineInputs inputs, StartReceiver start,
                                     std::shared_ptr<BenchRunRegistry> registry, std::shared_ptr<BenchDoneSignal> done,
                                     std::int64_t key) {
  const std::optional<bool> go = co_await start.recv();
  if (!go) co_return;  // refused after the spawn: nothing ran, the reservation goes with `inputs`
  try {
    co_await bench_pipeline_run(std::move(inputs));
  } catch (const std::exception& e) {
    // The exception stops here so that the cleanup below still runs. Otherwise the entry would
    // stay registered and a session cancel would wait on done without end.
    log::error(kModuleLog, "benchmark pipeline ended abnormally", {{"error", e.what()}, {"key", key}});
  }
  {
    std::lock_guard lock(registry->mu);
    const auto it = registry->entries.find(key);
    // A later run list may have been registered under the same key after a disconnect.
    if (it != registry->entries.end() && it->second.done == done) registry->entries.erase(it);
  }
  // Set after the erase, so whoever wakes from wait() no longer finds this list in the registry.
  done->set();
}

// Busy GPUs are a normal reply with started false and a reason, not a command error.
Json started_reply(bool started) {
  Json out = Json::object();
  out["started"] = started;
  if (!started) out["reason"] = "gpu_busy";
  return out;
}

Json cancelled_reply(bool cancelled) {
  Json out = Json::object();
  out["cancelled"] = cancelled;
  return out;
}

class BenchModule final : public core::WorkerModule {
 public:
  BenchModule(asio::any_io_executor executor, EngineLauncher launch, std::optional<std::string> key)
      : executor_(std::move(executor)),
        launch_(std::move(launch)),
        key_(std::move(key)),
        registry_(std::make_shared<BenchRunRegistry>()) {}

  std::string_view name() const override { return kBenchModuleName; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  core::ModuleStatus status(const core::ModuleContext&) override {
    if (key_) return core::ModuleStatus{"signing key present; bench binary verified before every exec", name(), true};
    return core::ModuleStatus{"unavailable: no VREL_UPDATE_PUBKEY embedded — cannot verify the bench binary", name(),
                              false};
  }

  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    if (type == "cmd:run_benchmark") co_return run_benchmark(payload, ctx);
    if (type == "cmd:cancel_benchmark") co_return cancel_benchmark(payload);
    if (type == "cmd:cancel_benchmark_session") co_return co_await cancel_session(payload);
    co_return std::unexpected(CommandError::unavailable("bench owns no command " + std::string(type)));
  }

  // The swap empties the registry under the lock, and cancelling and waiting happen without it. A
  // task that ends later finds no entry of its own to erase but still sets its done signal.
  asio::awaitable<void> on_disconnect() override {
    std::map<std::int64_t, BenchRunEntry> taken;
    {
      std::lock_guard lock(registry_->mu);
      taken.swap(registry_->entries);
    }
    if (taken.empty()) co_return;
    // All lists are cancelled before the first join, so they wind down side by side and the joins
    // together take about as long as the slowest one.
    for (auto& [key, entry] : taken) entry.cancel->cancel_all();
    const auto deadline = std::chrono::steady_clock::now() + kDisconnectWait;
    std::vector<base::TaskHandle> tasks;
    for (auto& [key, entry] : taken) tasks.push_back(entry.task);
    // The handles are a by-value parameter, so the coroutine frame owns them while it is
    // suspended.
    auto wait_all = [](std::vector<base::TaskHandle> handles) -> asio::awaitable<void> {
      for (const auto& h : handles) co_await h.join();
    };
    const bool ended = co_await base::with_deadline(deadline, wait_all(std::move(tasks)));
    if (!ended) log::warn(kModuleLog, "benchmark tasks still winding down after the session ended");
  }

 private:
  CommandResult run_benchmark(const Json& raw, const core::ModuleContext& ctx) {
    auto decoded = decode_run_benchmark(raw);
    if (!decoded) return std::unexpected(CommandError::bad_payload(std::move(decoded.error())));
    // Patterns are compiled before any GPU is reserved, so an invalid one is answered as a bad
    // payload without touching the reservation.
    if (auto invalid = compile_failure_patterns(decoded->engine.failure_patterns)) {
      return std::unexpected(CommandError::bad_payload(std::move(*invalid)));
    }
    if (decoded->runs.empty()) {
      return std::unexpected(CommandError::bad_payload("cmd:run_benchmark carries no run to measure"));
    }
    // The guard owns the reservation and moves into the pipeline inputs below, so the GPUs stay
    // taken for as long as those inputs hold it.
    auto reservation = GpuReservationGuard::try_reserve(run_list_gpus(*decoded));
    if (!reservation) return started_reply(false);

    const std::int64_t key = decoded->runs.front().result_id;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    // The ids are copied now because decoded is moved into the inputs a few lines further down,
    // while the registry entry still needs them.
    for (const BenchRun& r : decoded->runs) pairs.emplace_back(r.benchmark_id, r.result_id);
    auto cancel = std::make_shared<BenchCancelState>();
    auto done = std::make_shared<BenchDoneSignal>();
    auto [start_tx, start_rx] = base::Oneshot<bool>::channel();
    core::SharedModuleContext shared_ctx = context_of(ctx);
    PipelineInputs inputs{std::move(*decoded), key_, shared_ctx, cancel, std::move(*reservation), launch_};
    // Spawned before registration because the entry stores the task handle. Until the gate opens,
    // the task only waits.
    base::TaskHandle task =
        base::spawn(executor_, bench_run_task(std::move(inputs), std::move(start_rx), registry_, done, key));

    // Held from the duplicate check through the send. Two commands cannot both pass the check with
    // the same result id, and no canceller can see an entry whose start then fails.
    std::lock_guard lock(registry_->mu);
    std::set<std::int64_t> running;
    for (const auto& [k, entry] : registry_->entries) {
      for (const auto& p : entry.runs) running.insert(p.second);
    }
    // One running result refuses the whole list. With 101 and 102 running, a list of 102 and 103
    // fails on 102, and 103 does not start either. Returning drops the sender, which ends the
    // waiting task.
    for (const auto& p : pairs) {
      if (running.contains(p.second)) return std::unexpected(CommandError::failed(fmt::format("result {} is already running", p.second)));
    }
    // This cannot overwrite a live entry: a key is always one of its list's own result ids, and
    // the check above found none of the new ids running.
    registry_->entries[key] = BenchRunEntry{std::move(pairs), cancel, done, task};
    if (!start_tx.send(true)) {
      registry_->entries.erase(key);
      return std::unexpected(CommandError::failed(fmt::format("result {} task stopped before launch", key)));
    }
    return started_reply(true);
  }

  // Signals a single run and replies without waiting for it to end, so cancelled true means that
  // the run was found and told to stop.
  CommandResult cancel_benchmark(const Json& raw) {
    auto decoded = decode_cancel_benchmark(raw);
    if (!decoded) {
      log::warn(kModuleLog, "rejected benchmark cancellation", {{"command", "cmd:cancel_benchmark"}, {"error", decoded.error()}});
      return std::unexpected(CommandError::bad_payload(std::move(decoded.error())));
    }
    // A benchmark id of 0 is accepted here, while cancel_session requires a positive one.
    if (decoded->benchmark_id < 0 || decoded->result_id <= 0) {
      log::warn(kModuleLog, "rejected benchmark cancellation",
                {{"command", "cmd:cancel_benchmark"},
                 {"benchmark_id", decoded->benchmark_id},
                 {"result_id", decoded->result_id}});
      return std::unexpected(
          CommandError::bad_payload("benchmarkId must be non-negative and resultId must be positive"));
    }
    bool matched = false;
    std::lock_guard lock(registry_->mu);
    for (auto& [key, entry] : registry_->entries) {
      for (const auto& p : entry.runs) {
        if (p.first == decoded->benchmark_id && p.second == decoded->result_id) {
          entry.cancel->cancel_run(p.second);
          matched = true;
        }
      }
    }
    return cancelled_reply(matched);
  }

  // Replies only after every matching list has ended. A list matches if any of its runs has the
  // benchmark id, and then all of it is cancelled: for benchmark 7, a list holding (7, 101) and
  // (8, 102) loses both runs.
  asio::awaitable<CommandResult> cancel_session(const Json& raw) {
    auto decoded = decode_cancel_benchmark_session(raw);
    if (!decoded) {
      log::warn(kModuleLog, "rejected benchmark session cancellation",
                {{"command", "cmd:cancel_benchmark_session"}, {"error", decoded.error()}});
      co_return std::unexpected(CommandError::bad_payload(std::move(decoded.error())));
    }
    if (decoded->benchmark_id <= 0) {
      log::warn(kModuleLog, "rejected benchmark session cancellation",
                {{"command", "cmd:cancel_benchmark_session"}, {"benchmark_id", decoded->benchmark_id}});
      co_return std::unexpected(CommandError::bad_payload("benchmarkId must identify a managed benchmark session"));
    }
    // Shared pointers are collected under the lock and used after it is released. Waiting with the
    // lock held would block the tasks from erasing their entries, and done would never be set.
    std::vector<std::pair<std::shared_ptr<BenchCancelState>, std::shared_ptr<BenchDoneSignal>>> collected;
    {
      std::lock_guard lock(registry_->mu);
      for (const auto& [key, entry] : registry_->entries) {
        const bool hit = std::any_of(entry.runs.begin(), entry.runs.end(),
                                     [&](const auto& p) { return p.first == decoded->benchmark_id; });
        if (hit) collected.emplace_back(entry.cancel, entry.done);
      }
    }
    if (collected.empty()) co_return cancelled_reply(false);
    for (auto& [cancel, done] : collected) cancel->cancel_all();
    for (auto& [cancel, done] : collected) co_await done->wait();
    co_return cancelled_reply(true);
  }

  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override {
    std::lock_guard lock(ctx_mu_);
    session_ctx_ = std::move(ctx);
    return {};
  }

  // The session's shared context, which every run list's task keeps; a copy of it when the
  // module was not started with this one.
  core::SharedModuleContext context_of(const core::ModuleContext& ctx) {
    // The address comparison tells whether ctx is the session's own object. The copy is needed
    // because a task may outlive the reference passed to the command.
    std::lock_guard lock(ctx_mu_);
    if (session_ctx_ && session_ctx_.get() == &ctx) return session_ctx_;
    return std::make_shared<const core::ModuleContext>(ctx);
  }

  asio::any_io_executor executor_;
  EngineLauncher launch_;
  std::optional<std::string> key_;
  // Shared with each spawned task, so a task that is still winding down can erase its entry even
  // after the module is gone.
  std::shared_ptr<BenchRunRegistry> registry_;
  std::mutex ctx_mu_;
  core::SharedModuleContext session_ctx_;
};

}  // namespace

std::shared_ptr<core::WorkerModule> make_bench_module(asio::any_io_executor executor,
                                                      EngineLauncher launch,
                                                      std::optional<std::optional<std::string>> key) {
  // The outer optional says whether the caller chose a key at all. An outer value holding nullopt
  // therefore means no key, and does not fall back to the embedded one.
  std::optional<std::string> k = key ? *key : update::embedded_update_key();
  return std::make_shared<BenchModule>(std::move(executor), std::move(launch), std::move(k));
}

}  // namespace quorvel::benchmark
