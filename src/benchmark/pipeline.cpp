// The benchmark pipeline: from the engine launch to one outcome per run.
#include "benchmark/pipeline.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/async_oneshot.hpp"
#include "base/async_queue.hpp"
#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "benchmark/artifacts.hpp"
#include "benchmark/classify.hpp"
#include "benchmark/engine.hpp"
#include "benchmark/host_facts.hpp"
#include "benchmark/outcome.hpp"
#include "benchmark/protocol.hpp"
#include "benchmark/tool_output.hpp"
#include "benchmark/tool_process.hpp"
#include "core/events.hpp"

namespace quorvel::benchmark {

using Clock = std::chrono::steady_clock;

namespace {

// Prepares a list of benchmark runs, launches one engine for all of them and drives the bench tool
// against it one run at a time. PipelineState is shared by reference between the steps and gains
// its engine only after a usable launch. Runs that are cancelled or whose corpus fails are
// reported at once and left out of the later steps. For the others, run_tool turns what
// follow_tool observed into an outcome, attach_error_logs may refine it with the engine log, and
// then it is reported. EngineCleanup must exist from the launch onward, so that early exits also
// stop the engine.
constexpr unsigned kEngineLogLines = 200;

// Guards both the timings and the tool start hook, which are process-wide. Use the accessors
// below, since the slot functions take no lock themselves.
std::mutex timings_mu;
PipelineTimings& timings_slot() {
  static PipelineTimings t;
  return t;
}
// Returns a copy, so a reader keeps one consistent set of values even if a test replaces them
// meanwhile.
PipelineTimings timings() {
  std::lock_guard lock(timings_mu);
  return timings_slot();
}
std::function<void(const fs::path&)>& tool_start_hook_slot() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}
// The hook is copied out under the lock and called without it, so a slow hook does not block other
// users of the mutex.
std::function<void(const fs::path&)> tool_start_hook() {
  std::lock_guard lock(timings_mu);
  return tool_start_hook_slot();
}

// A run that got past the corpus step. An empty corpus_dir means that the run asked for no corpus,
// as a failed corpus never gets this far.
struct PreparedRun {
  BenchRun run;
  std::optional<fs::path> corpus_dir;
};

// Owned by the frame of bench_pipeline_run and lent by reference to the coroutines it awaits.
// Detached work gets shared pointers or copies instead, since it may outlive this object.
struct PipelineState {
  PipelineInputs in;
  core::SharedModuleContext ctx;
  std::vector<std::int64_t> gpus;
  std::shared_ptr<BenchProgressState> progress;
  BenchHostFacts facts;
  std::optional<Json> telemetry;
  std::optional<staging::LaunchedRecipe> engine;
  std::shared_ptr<staging::EngineHandle> handle;
};

// A time already past completes at once, so a caller may pass a deadline without checking it
// first.
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// The error code overload reports a failed removal instead of throwing, so clean-up cannot replace
// the outcome of a run with an exception.
void remove_if_present(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The parameters are taken by value because this may run after the pipeline frame is gone. The
// reservation is released last, so the GPUs are not offered while the container still holds them.
asio::awaitable<void> stop_engine(std::shared_ptr<staging::EngineHandle> handle, std::string workload_id,
                                  GpuReservationGuard gpus) {
  co_await handle->stop(workload_id);
  co_await handle->remove(workload_id);
  gpus.release();
}

// Stops and removes the launched engine on every way out of the pipeline. A way out by an
// exception or an abort cannot wait, so a task of its own stops the engine then, and the GPUs
// stay reserved until the engine is gone.
class EngineCleanup {
 public:
  EngineCleanup(asio::any_io_executor ex, std::shared_ptr<staging::EngineHandle> handle, std::string workload_id,
                GpuReservationGuard& gpus)
      : ex_(std::move(ex)), handle_(std::move(handle)), workload_id_(std::move(workload_id)), gpus_(gpus) {}
  EngineCleanup(const EngineCleanup&) = delete;
  EngineCleanup& operator=(const EngineCleanup&) = delete;
  // A destructor cannot await, so everything the stop needs is moved into the new task. A null
  // handle means disarmed: stop_now leaves that state behind, and the engine is not stopped twice.
  ~EngineCleanup() {
    if (!handle_) return;
    base::spawn(ex_, stop_engine(std::move(handle_), std::move(workload_id_), std::move(gpus_)));
  }
  // The orderly way out: the engine is stopped before the pipeline goes on.
  asio::awaitable<void> stop_now() {
    if (!handle_) co_return;
    // Left armed until done: an abort in the middle still ends the engine.
    co_await handle_->stop(workload_id_);
    co_await handle_->remove(workload_id_);
    handle_.reset();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<staging::EngineHandle> handle_;
  std::string workload_id_;
  // A reference, so the orderly way out leaves the reservation with the pipeline inputs; only the
  // destructor moves it away. The guard must therefore outlive this object.
  GpuReservationGuard& gpus_;
};

asio::awaitable<void> watch_engine(std::shared_ptr<staging::EngineHandle> handle, std::string workload_id,
                                   std::chrono::milliseconds period, base::Oneshot<staging::EngineExitNotice>::Sender tx,
                                   std::shared_ptr<ToolOutput> output) {
  staging::EngineExitNotice notice = co_await handle->watch(std::move(workload_id), period);
  // Sent before the wake-up, so the loop in follow_tool finds the notice when it wakes.
  tx.send(notice);
  output->wake.notify_all();
}

// What was seen of one tool process, not yet judged. Several fields can be set together, for
// example cancelled and notice, and run_tool decides which one counts.
struct ToolRun {
  std::optional<Json> result;
  bool cancelled = false;
  bool overlong = false;
  std::optional<staging::EngineExitNotice> notice;
  std::optional<workload::ExitRecord> exit;
  std::string stderr_text;
};

// One loop merges tool output, cancellation, engine exit and process exit. It ends when the output
// is closed and the tool has exited, or when the grace time runs out. Both pipes are taken out of
// spawned, so the caller cannot read them afterwards.
asio::awaitable<ToolRun> follow_tool(PipelineState& st, const BenchRun& run, std::shared_ptr<ToolProcess> child,
                                     base::proc::SpawnedChild& spawned) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const PipelineTimings t = timings();
  ToolRun out;

  auto output = std::make_shared<ToolOutput>();
  base::ScopedTask reader(base::spawn(ex, read_tool_stdout(spawned.out.release(), output)));
  auto tail = std::make_shared<StderrTail>();
  base::ScopedTask errors(base::spawn(ex, collect_bench_stderr(spawned.err.release(), tail)));
  auto [notice_tx, notice_rx] = base::Oneshot<staging::EngineExitNotice>::channel();
  base::ScopedTask watcher;
  // Without a handle or an engine no watcher starts and notice stays empty; the rest of the loop
  // works the same.
  if (st.handle && st.engine) {
    watcher = base::ScopedTask(base::spawn(
        ex, watch_engine(st.handle, st.engine->workload_id, t.engine_watch, std::move(notice_tx), output)));
  }

  // Reading ends with the output; the tool is then still waited for, while cancellation and
  // the engine watch stay heard. Once the group was killed or the leader exited, what is left
  // of the output gets `output_grace`: a descendant that left the group may hold it open.
  std::optional<Clock::time_point> grace;
  // The first call fixes the deadline and later ones change nothing. With a grace of 2 s, a kill
  // at 10 s and an exit at 11 s still end reading at 12 s.
  auto start_grace = [&] {
    if (!grace) grace = Clock::now() + t.output_grace;
  };
  bool lines_open = true;
  bool exited = false;
  for (;;) {
    // Both generations are read before the state they stand for. A change that comes in after the
    // checks then makes wait_changed return at once; read later, it would be missed until the next
    // poll.
    const std::uint64_t seen_output = output->wake.generation();
    const std::uint64_t seen_cancel = st.in.cancel->generation();
    // The flag makes the kill happen once. The loop goes on afterwards to collect the remaining
    // output and the exit record.
    if (!out.cancelled && st.in.cancel->is_run_cancelled(run.result_id)) {
      child->kill_group();
      out.cancelled = true;
      start_grace();
    }
    if (!out.notice) {
      if (auto notice = notice_rx.try_recv()) {
        out.notice = *notice;
        child->kill_group();
        start_grace();
      }
    }
    std::deque<std::string> lines;
    {
      // The lines and the closed flag are taken under one lock, so they belong to the same moment.
      // Parsing and progress events happen after it, so the reader is not held up.
      std::lock_guard lock(output->mu);
      lines.swap(output->lines);
      lines_open = !output->closed;
    }
    for (const std::string& line : lines) {
      auto event = parse_tool_line(line);
      // Lines that are not events are skipped. If several results arrive, the last one replaces
      // the earlier ones.
      if (!event) continue;
      if (auto* phase = std::get_if<ToolPhase>(&*event)) {
        st.progress->set_phase(*st.ctx, phase->phase, phase->concurrency);
      } else {
        out.result = std::move(std::get<ToolResult>(*event).result);
      }
    }
    if (!exited && child->exited()) {
      exited = true;
      start_grace();
    }
    // Tested after the lines were handled, so a result in the final batch is not lost. Closed
    // output alone is not enough, since the exit code is still needed.
    if (!lines_open && exited) break;
    if (grace && Clock::now() >= *grace) {
      log::warn(kPipelineLog, "bench tool output still open after its end; no longer reading it",
                {{"result_id", run.result_id}});
      break;
    }
    if (!lines.empty()) continue;  // the reader may have handed over more meanwhile
    auto output_wake = output->wake.wait_changed(seen_output);
    auto cancel_wake = st.in.cancel->wait_changed(seen_cancel);
    // Process exit gives no wake-up here, so it is polled every 50 ms. Once exited is set, grace
    // is set too, which makes the dereference valid, and the deadline is the only timer needed.
    auto poll = exited ? sleep_until(*grace) : base::sleep_for(std::chrono::milliseconds(50));
    co_await base::select(std::move(output_wake), std::move(cancel_wake), std::move(poll));
  }
  // Drops the reader before overlong is read. After an expired grace time it could otherwise go on
  // waiting for the open pipe.
  reader = base::ScopedTask();
  {
    std::lock_guard lock(output->mu);
    out.overlong = output->overlong;
  }
  out.exit = child->exit_record();
  watcher = base::ScopedTask();
  // Standard error shares the deadline of the output, so a descendant that holds both pipes open
  // costs one grace period, not two.
  const Clock::time_point stderr_deadline = grace.value_or(Clock::now() + t.output_grace);
  auto join_errors = errors.handle().join();
  const auto joined = co_await base::with_deadline(stderr_deadline, std::move(join_errors));
  // The collector is given up when it misses the deadline; the text gathered so far is still used,
  // as the tail is shared with it.
  if (!joined) errors = base::ScopedTask();
  out.stderr_text = tail->text();
  co_return out;
}

// Needs st.engine to be set. Steps run in a fixed order: job file, tool, error counters, spawn,
// follow, counters again, removal of the files. Each early return removes what was created before
// it.
asio::awaitable<BenchOutcome> run_tool(PipelineState& st, const PreparedRun& prepared) {
  const BenchRun& run = prepared.run;
  const core::ModuleContext& ctx = *st.ctx;
  const Json job = job_file_json(st.in.payload, run, prepared.corpus_dir, st.facts, st.engine->engine_host,
                                 st.engine->port);
  const fs::path runtime_dir = ctx.runtime_dir;
  const std::int64_t result_id = run.result_id;
  // The values are captured by copy because the write runs on the blocking pool and not on this
  // coroutine's executor.
  auto write = [runtime_dir, result_id, job] { return write_job_file(runtime_dir, result_id, job); };
  auto job_path = co_await base::run_blocking(std::move(write));
  if (!job_path) {
    co_return infrastructure_outcome(gpu::ErrorReportKind::storage_disk, "BenchJobFileError", job_path.error());
  }
  auto tool = co_await resolve_bench_tool(st.in.key, ctx);
  if (!tool) {
    bench_artifact_error(tool.error());
    remove_if_present(*job_path);
    co_return BenchFailed{BenchFailureKind::infrastructure, std::nullopt, tool.error()};
  }
  const core::SharedGpuProvider provider = ctx.gpu;
  const std::vector<std::int64_t> gpus = st.gpus;
  // Called before and after the tool so that outcome_from_result gets both totals. Without a GPU
  // provider both are empty, and the run still goes ahead.
  auto aer = [provider, gpus]() -> std::optional<AerTotals> {
    if (!provider) return std::nullopt;
    return pcie_aer_totals(*provider, gpus);
  };
  const std::optional<AerTotals> before = co_await base::run_blocking(aer);

  // Runs after the tool copy is resolved and before it is spawned, which lets a test act on the
  // file at exactly that point.
  if (auto hook = tool_start_hook()) {
    auto call = [hook, copy = tool->path] { hook(copy); };
    co_await base::run_blocking(std::move(call));
  }
  auto spawned = co_await spawn_bench_tool(tool->path, tool->fd.get(), *job_path);
  tool->fd.reset();  // the child holds its own
  if (!spawned) {
    const std::string text = "cannot spawn bench: " + base::fs::errno_text(spawned.error());
    remove_if_present(tool->path);
    remove_if_present(*job_path);
    bench_artifact_error(text);
    co_return BenchFailed{BenchFailureKind::infrastructure, std::nullopt, text};
  }
  auto child = std::make_shared<ToolProcess>(spawned->pid);
  ToolRun ran = co_await follow_tool(st, run, child, *spawned);
  // Ends what may be left of the process group before the second counter reading and before the
  // tool file is removed.
  child->end_group();
  const std::optional<AerTotals> after = co_await base::run_blocking(aer);
  remove_if_present(tool->path);
  remove_if_present(*job_path);

  // An engine exit is judged first, even if the run was also cancelled, because the tool was then
  // killed and its own exit code says nothing about the cause.
  if (ran.notice) {
    if (ran.notice->oom_killed) {
      co_return BenchOom{std::nullopt, "Inference container ran out of memory (OOM) during the benchmark"};
    }
    if (ran.notice->exit_code) {
      co_return BenchFailed{BenchFailureKind::recipe, std::nullopt,
                            "Inference container exited during benchmark (exit code " +
                                std::to_string(*ran.notice->exit_code) + ")"};
    }
    co_return BenchFailed{BenchFailureKind::recipe, std::nullopt, "Inference container exited during benchmark"};
  }
  if (ran.cancelled) co_return cancelled_outcome();
  // A dropped line may have been the result: no outcome is read from a partial output.
  if (ran.overlong) {
    co_return infrastructure_outcome(gpu::ErrorReportKind::bench_artifact, "BenchHarnessError",
                                     fmt::format("bench emitted an output line over {} bytes", kMaxToolLineBytes));
  }
  // A missing exit record counts as not clean. Such a run falls through to the harness failure at
  // the end, even if a result event was seen.
  const bool clean_exit = ran.exit && ran.exit->exited_normally && ran.exit->code == 0;
  if (clean_exit && ran.result) co_return outcome_from_result(*ran.result, before, after);
  if (clean_exit) {
    co_return infrastructure_outcome(gpu::ErrorReportKind::bench_artifact, "BenchHarnessError",
                                     "bench exited 0 but emitted no result event");
  }
  co_return infrastructure_outcome(gpu::ErrorReportKind::bench_artifact, "BenchHarnessError",
                                   "bench harness failed\n--- bench stderr ---\n" + error_log_tail(ran.stderr_text));
}

// For Failed and Oom: the engine's recent log, and a pattern match when none is known yet.
asio::awaitable<std::optional<std::string>> attach_error_logs(PipelineState& st, BenchOutcome& outcome) {
  if (!std::holds_alternative<BenchFailed>(outcome) && !std::holds_alternative<BenchOom>(outcome)) co_return std::nullopt;
  if (!st.handle || !st.engine) co_return std::nullopt;
  auto logs = co_await st.handle->logs(st.engine->workload_id, kEngineLogLines);
  if (!logs || logs->empty()) co_return std::nullopt;
  std::string tail = error_log_tail(*logs);
  auto* failed = std::get_if<BenchFailed>(&outcome);
  // Only recipe failures without a known pattern are classified, so an earlier match is kept and
  // infrastructure failures are not blamed on the engine log.
  if (failed && failed->kind == BenchFailureKind::recipe && !(failed->match && failed->match->pattern_id)) {
    if (auto match = classify_engine_failure(st.in.payload.engine.failure_patterns, tail)) {
      if (match->failure_class == "oom") {
        // The new value is built from failed->error before the assignment destroys the BenchFailed
        // that failed points to. Do not use failed after this line.
        outcome = BenchOom{std::move(match), failed->error};
      } else {
        failed->match = std::move(match);
      }
    }
  }
  // The tail is returned even if no pattern matched, so the report carries the log in both cases.
  co_return tail;
}

// A run's corpus, abandoned when the run is cancelled meanwhile.
struct CorpusSlot {
  std::mutex mu;
  std::optional<std::expected<fs::path, std::string>> result;
  base::Broadcast wake;
  // Atomic because it is set on the pipeline side and read by the download on the blocking pool
  // without taking mu.
  std::atomic<bool> abandoned{false};
};

asio::awaitable<void> corpus_work(core::SharedModuleContext ctx, std::string profile, CorpusSpec spec,
                                  std::shared_ptr<CorpusSlot> slot) {
  // The download runs on the blocking pool, where an abort of this task does not reach it.
  auto cancelled = [slot] { return slot->abandoned.load(std::memory_order_acquire); };
  // The callback holds the slot by shared pointer, so it stays valid for a download that goes on
  // after the waiting coroutine has ended.
  auto dir = co_await prepare_corpus(*ctx, std::move(profile), std::move(spec), std::move(cancelled));
  {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(dir);
  }
  // Sent after the result is stored and the lock released, so the waiter can take the lock at once
  // and finds the result.
  slot->wake.notify_all();
}

// The outer optional is empty when the run was cancelled; the inner value is the directory or an
// error text. The run must have a corpus, which the caller checks.
asio::awaitable<std::optional<std::expected<fs::path, std::string>>> corpus_unless_cancelled(PipelineState& st,
                                                                                           const BenchRun& run) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<CorpusSlot>();
  // However this ends, a download still under way is told to give up.
  struct Abandon {
    std::shared_ptr<CorpusSlot> slot;
    ~Abandon() { slot->abandoned.store(true, std::memory_order_release); }
  } abandon{slot};
  base::ScopedTask task(base::spawn(ex, corpus_work(st.ctx, run.load_profile, *run.corpus, slot)));
  for (;;) {
    const std::uint64_t seen_slot = slot->wake.generation();
    const std::uint64_t seen_cancel = st.in.cancel->generation();
    // Cancellation is tested before the result, so a run cancelled just as its download finishes
    // is still reported as cancelled.
    if (st.in.cancel->is_run_cancelled(run.result_id)) co_return std::nullopt;
    {
      std::lock_guard lock(slot->mu);
      if (slot->result) co_return std::move(*slot->result);
    }
    if (task.handle().is_finished()) {
      co_return std::expected<fs::path, std::string>(std::unexpected(std::string("corpus task ended")));
    }
    auto done = slot->wake.wait_changed(seen_slot);
    auto woke = st.in.cancel->wait_changed(seen_cancel);
    co_await base::select(std::move(done), std::move(woke));
  }
}

asio::awaitable<void> send_not_run(const core::ModuleContext& ctx, const BenchRun& run, const std::string& error) {
  std::optional<Json> payload(not_run_json(run, ctx.node_id, error));
  co_await core::queue_terminal_event_value(ctx, "worker:benchmark_complete", std::move(payload));
}

}  // namespace

void set_pipeline_timings_for_testing(PipelineTimings t) {
  std::lock_guard lock(timings_mu);
  timings_slot() = t;
}

void set_tool_start_hook_for_testing(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(timings_mu);
  tool_start_hook_slot() = std::move(hook);
}

// Takes the inputs by value and moves them into st, to which ctx and payload then refer, so st
// must stay in place until the end.
asio::awaitable<void> bench_pipeline_run(PipelineInputs inputs) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  PipelineState st{std::move(inputs), nullptr, {}, nullptr, {}, std::nullopt, std::nullopt, nullptr};
  st.ctx = st.in.ctx;
  const core::ModuleContext& ctx = *st.ctx;
  const RunBenchmarkPayload& payload = st.in.payload;
  st.gpus = run_list_gpus(payload);
  const PipelineTimings t = timings();

  // 1. progress
  const BenchRun& first = payload.runs.front();
  st.progress = std::make_shared<BenchProgressState>(first.benchmark_id, first.result_id, "launching");
  // The ticker sends progress alongside the steps below and is tied to this scope, so it ends with
  // the pipeline on early returns too.
  base::ScopedTask ticker(base::spawn(ex, benchmark_progress_ticker(st.ctx, st.progress, t.progress)));
  st.progress->set_phase(ctx, "launching", std::nullopt);

  // 2. host facts
  HostFactsResult facts = co_await compute_host_facts(ctx, st.gpus);
  st.facts = facts.facts;
  if (facts.clock_power) st.telemetry = gpu_telemetry_json(*facts.clock_power);

  // 3. corpora
  std::vector<PreparedRun> prepared;
  for (const BenchRun& run : payload.runs) {
    // Taken anew for each run, so the time reported for a failed corpus leaves out the downloads
    // of the runs before it.
    const Clock::time_point started = Clock::now();
    if (st.in.cancel->is_run_cancelled(run.result_id)) {
      co_await benchmark_complete_payload(ctx, cancelled_outcome(), run, Clock::now() - started, st.telemetry,
                                          std::nullopt);
      continue;
    }
    if (!run.corpus) {
      prepared.push_back(PreparedRun{run, std::nullopt});
      continue;
    }
    auto dir = co_await corpus_unless_cancelled(st, run);
    if (!dir) {
      co_await benchmark_complete_payload(ctx, cancelled_outcome(), run, Clock::now() - started, st.telemetry,
                                          std::nullopt);
      continue;
    }
    if (!*dir) {
      BenchOutcome failed = infrastructure_outcome(gpu::ErrorReportKind::model_transfer, "BenchCorpusError",
                                                   "corpus staging: " + dir->error());
      co_await benchmark_complete_payload(ctx, std::move(failed), run, Clock::now() - started, st.telemetry,
                                          std::nullopt);
      continue;
    }
    prepared.push_back(PreparedRun{run, std::move(**dir)});
  }
  // With no run left the engine is not launched, and each run has already been reported above.
  if (prepared.empty()) co_return;

  // 5-6. engine
  std::vector<BenchRun> prepared_runs;
  for (const PreparedRun& p : prepared) prepared_runs.push_back(p.run);
  const Clock::time_point launch_start = Clock::now();
  const EngineLauncher& launch = st.in.launch;
  Json launch_payload = launch_recipe_payload(payload);
  auto launched = co_await launch(std::move(launch_payload), st.ctx);
  if (!launched) {
    const staging::RecipeLaunchFailure failure = launched.error();
    const std::vector<FailurePattern> patterns = payload.engine.failure_patterns;
    // A builder is passed instead of a finished outcome, so a separate one can be made for each
    // run. It captures copies and does not depend on launched.
    OutcomeConstructor make = [failure, patterns] { return launch_error_outcome(failure, patterns); };
    co_await report_outcome_for_all_runs(ctx, std::move(prepared_runs), std::move(make), launch_start, st.telemetry);
    co_return;
  }
  auto handle = staging::engine_handle(launched->runtime);
  if (handle) st.handle = std::move(*handle);
  // Built before the port is checked, so the unusable engine is covered too. Being declared after
  // st, it is destroyed first, while the reservation it refers to still exists.
  EngineCleanup engine_cleanup(ex, st.handle, launched->workload_id, st.in.reservation);
  if (launched->port == 0) {
    // Stop what came up, since no run can reach it.
    co_await engine_cleanup.stop_now();
    OutcomeConstructor make = [] { return missing_engine_endpoint_outcome(); };
    co_await report_outcome_for_all_runs(ctx, std::move(prepared_runs), std::move(make), launch_start, st.telemetry);
    co_return;
  }
  if (launched->engine_host.empty()) launched->engine_host = "127.0.0.1";
  // Set only after the port and host are known to be filled in, because run_tool writes both into
  // the job file.
  st.engine = *launched;
  BenchEngineInfo info{launched->workload_id, launched->port};
  st.progress->set_engine(ctx, std::move(info));

  // 7. runs
  std::optional<std::string> session_error;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const BenchRun& run = prepared[i].run;
    // Once the session is broken the remaining runs are not tried, but each still gets its final
    // event.
    if (session_error) {
      co_await send_not_run(ctx, run, *session_error);
      continue;
    }
    // Asked again because the cancellation may have come during the launch or an earlier run. No
    // tool was started, so the duration is zero.
    if (st.in.cancel->is_run_cancelled(run.result_id)) {
      co_await benchmark_complete_payload(ctx, cancelled_outcome(), run, Clock::duration::zero(), st.telemetry,
                                          std::nullopt);
      continue;
    }
    // Settling separates a run from the one before it in the list, so the first one starts right
    // after the launch.
    if (i != 0) {
      st.progress->set_phase(ctx, "settling", std::nullopt);
      co_await base::sleep_for(t.settle);
    }
    st.progress->begin_run(run.benchmark_id, run.result_id);
    // The first run also carries the launch time. With a launch of 60 s and a tool time of 30 s it
    // reports about 90 s, while later runs count from after their settling pause.
    const Clock::time_point run_start = i == 0 ? launch_start : Clock::now();
    BenchOutcome outcome = co_await run_tool(st, prepared[i]);
    std::optional<std::string> error_logs = co_await attach_error_logs(st, outcome);
    co_await benchmark_complete_payload(ctx, std::move(outcome), run, Clock::now() - run_start, st.telemetry,
                                        std::move(error_logs));
    // Checked after the run is reported, so its own outcome is still sent. The reason found here
    // applies to the runs that follow.
    if (st.in.cancel->all_cancelled()) {
      session_error = "the controller connection was lost";
    } else if (st.handle) {
      auto state = co_await st.handle->inspect(st.engine->workload_id);
      // A failed inspect is treated like a stopped container, since later runs would need an
      // engine that can be reached.
      if (!state || !state->running) session_error = "the engine container is gone";
    }
  }

  // 8-9. clean-up
  st.progress->set_phase(ctx, "cleanup", std::nullopt);
  // Waits for the engine to be removed before returning, so the reservation held in st outlasts
  // the container.
  co_await engine_cleanup.stop_now();
}

}  // namespace quorvel::benchmark
