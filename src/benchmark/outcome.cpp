// Outcome and progress payloads of benchmark runs, failure outcomes and the progress ticker.
#include "benchmark/outcome.hpp"

#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "base/async_time.hpp"
#include "benchmark/classify.hpp"
#include "core/events.hpp"

namespace quorvel::benchmark {

namespace {

// Turns the end of a benchmark run, and its progress until then, into JSON events for the
// controller. Launch failures are first sorted into outcomes, with an error report recorded for
// infrastructure causes; an outcome is then combined with its run's ids, duration and telemetry
// and queued as a terminal event. Progress takes another path: a mutex-guarded state holds the
// current run, phase and engine, and sends an event when the phase or engine is set and again at
// each tick of a repeating coroutine.
constexpr std::string_view kCompleteEvent = "worker:benchmark_complete";
constexpr std::string_view kProgressEvent = "worker:benchmark_progress";
constexpr std::string_view kCanceled = "Benchmark canceled";

// Maps a key of the tool's columns object to its key in the event. With text set the value must be
// a string, otherwise a number.
struct ColumnName {
  std::string_view tool;
  std::string_view wire;
  bool text = false;
};

// The wire names land at the top level of the complete event, next to fixed keys such as status
// and error, so a new name must not equal one of those.
constexpr ColumnName kColumns[] = {
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion", true},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric", true},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
};

// A missing column is left out, while one of the wrong type becomes null. For example, ttft_ms
// 12.5 with slo_version 3 gives ttftMs 12.5 and sloVersion null, because slo_version must be text.
// Columns that are not an object add nothing.
void copy_column_metrics(const Json& columns, Json& out) {
  if (!columns.is_object()) return;
  for (const ColumnName& c : kColumns) {
    const auto it = columns.find(c.tool);
    if (it == columns.end()) continue;
    const bool keep = c.text ? it->is_string() : it->is_number();
    out[std::string(c.wire)] = keep ? *it : Json(nullptr);
  }
}

// The pattern id is written only when the match has one, the evidence line for every match. The
// failure class is left to the caller, since the oom status sets its own.
void put_match_tail(Json& out, const std::optional<FailureMatch>& match) {
  if (!match) return;
  if (match->pattern_id) out["failurePatternId"] = *match->pattern_id;
  out["failureEvidenceLine"] = match->evidence_line;
}

// JSON has no form for NaN or infinity, so such readings are sent as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

std::string_view failure_kind_wire(BenchFailureKind kind) {
  switch (kind) {
    case BenchFailureKind::recipe:
      return "recipe";
    case BenchFailureKind::infrastructure:
      return "infrastructure";
    // The wire spelling has a double l, unlike the enumerator.
    case BenchFailureKind::canceled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator is not handled.
  return "infrastructure";
}

// Every key is present in the result. A limit that is not finite or a locked clock that is not set
// shows as null instead of being dropped.
Json gpu_telemetry_json(const core::GpuClockPowerState& s) {
  Json out = Json::object();
  out["driverVersion"] = s.driver_version;
  out["powerLimitW"] = finite_or_null(s.power_limit_w);
  out["powerMaxLimitW"] = finite_or_null(s.power_max_limit_w);
  out["smClockLockedMhz"] = s.sm_clock_locked_mhz ? Json(*s.sm_clock_locked_mhz) : Json(nullptr);
  out["smClockMaxMhz"] = s.sm_clock_max_mhz;
  out["memClockLockedMhz"] = s.mem_clock_locked_mhz ? Json(*s.mem_clock_locked_mhz) : Json(nullptr);
  out["nvlinkPresent"] = s.nvlink_present;
  return out;
}

double duration_seconds(std::chrono::steady_clock::duration elapsed) {
  // The cast drops fractions of a millisecond before rounding. For example, 1234.9 ms becomes
  // 1234, then 123.4 hundredths, which rounds to 123 and gives 1.23.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const double hundredths = static_cast<double>(ms) / 1000.0 * 100.0;
  return std::round(hundredths) / 100.0;
}

std::string error_log_tail(std::string_view text) {
  if (text.size() <= kErrorLogTailBytes) return std::string(text);
  // For 5000 bytes the cut starts at 904. The loop then skips UTF-8 continuation bytes, those of
  // the form 10xxxxxx: if 904 is the second byte of a three-byte character, the start moves to 906
  // and 4094 bytes remain. The result can be shorter than the limit but never longer.
  std::size_t start = text.size() - kErrorLogTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Ids, duration and telemetry are common to all outcomes, and the rest depends on the alternative
// held. Error logs are written only for failed and oom and are ignored for the others.
Json benchmark_complete_json(const BenchOutcome& outcome, const BenchRun& run, std::string_view node_id,
                             std::chrono::steady_clock::duration elapsed, const std::optional<Json>& telemetry,
                             const std::optional<std::string>& error_logs) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["benchmarkId"] = run.benchmark_id;
  out["resultId"] = run.result_id;
  out["durationSeconds"] = duration_seconds(elapsed);
  if (telemetry) out["gpuTelemetry"] = *telemetry;
  // The final else stands for BenchOom by elimination. A new alternative of BenchOutcome needs its
  // own branch, or it would be reported as oom wherever its fields happen to fit.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, BenchSuccess>) {
          out["status"] = "success";
          out["metrics"] = o.metrics;
          copy_column_metrics(o.columns, out);
          out["loadProfile"] = run.load_profile;
          out["envWarnings"] = o.env_warnings;
        } else if constexpr (std::is_same_v<T, BenchDisqualified>) {
          out["status"] = "disqualified";
          // Disqualification counts against the recipe, yet the measured metrics and columns are
          // still sent. The error key appears only when a reason was given.
          out["failureKind"] = "recipe";
          out["metrics"] = o.metrics;
          copy_column_metrics(o.columns, out);
          out["loadProfile"] = run.load_profile;
          if (o.reason) out["error"] = *o.reason;
        } else if constexpr (std::is_same_v<T, BenchDominated>) {
          out["status"] = "dominated";
          out["metrics"] = o.metrics;
          copy_column_metrics(o.columns, out);
          out["loadProfile"] = run.load_profile;
        } else if constexpr (std::is_same_v<T, BenchFailed>) {
          out["status"] = "failed";
          out["failureKind"] = failure_kind_wire(o.kind);
          // Without a match the key is absent, so the event has a failure kind but no class.
          if (o.match) out["failureClass"] = o.match->failure_class;
          put_match_tail(out, o.match);
          out["error"] = o.error;
          if (error_logs) out["errorLogs"] = *error_logs;
        } else {
          out["status"] = "oom";
          // Class and kind are fixed for this status, so they are present even without a match,
          // which adds only the pattern id and evidence line.
          out["failureClass"] = "oom";
          out["failureKind"] = "recipe";
          out["error"] = o.error;
          put_match_tail(out, o.match);
          if (error_logs) out["errorLogs"] = *error_logs;
        }
      },
      outcome);
  return out;
}

// Describes a run that never started because its engine session ended first. It shares the failed
// status with real failures; notRun and the zero duration tell it apart. Nothing is queued here.
Json not_run_json(const BenchRun& run, std::string_view node_id, std::string_view session_error) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["benchmarkId"] = run.benchmark_id;
  out["resultId"] = run.result_id;
  out["status"] = "failed";
  out["failureKind"] = "infrastructure";
  out["notRun"] = true;
  out["durationSeconds"] = 0.0;
  out["error"] = "engine session ended before this profile ran: " + std::string(session_error);
  return out;
}

// The context is held by reference and must outlive the awaited call. The other arguments are
// taken by value, so they live in the coroutine frame.
asio::awaitable<void> benchmark_complete_payload(const core::ModuleContext& ctx, BenchOutcome outcome, BenchRun run,
                                                 std::chrono::steady_clock::duration elapsed,
                                                 std::optional<Json> telemetry,
                                                 std::optional<std::string> error_logs) {
  Json payload = benchmark_complete_json(outcome, run, ctx.node_id, elapsed, telemetry, error_logs);
  std::optional<Json> value(std::move(payload));
  co_await core::queue_terminal_event_value(ctx, std::string(kCompleteEvent), std::move(value));
}

asio::awaitable<void> report_outcome_for_all_runs(const core::ModuleContext& ctx, std::vector<BenchRun> runs,
                                                  OutcomeConstructor make, std::chrono::steady_clock::time_point start,
                                                  std::optional<Json> telemetry) {
  for (BenchRun& run : runs) {
    // Measured anew for each run from the same start, so a later run's duration also includes the
    // time spent queueing the earlier ones.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Called once per run, so a constructor built on infrastructure_outcome also records one error
    // report per run.
    BenchOutcome outcome = make();
    co_await benchmark_complete_payload(ctx, std::move(outcome), std::move(run), elapsed, telemetry, std::nullopt);
  }
}

// Cancellation has no status of its own: the event says failed with failureKind cancelled, and no
// failure class because there is no match.
BenchOutcome cancelled_outcome() { return BenchFailed{BenchFailureKind::canceled, std::nullopt, std::string(kCanceled)}; }

// Apart from bench_artifact, the text is not used and the report gets a fixed sentence. The
// detailed text still reaches the controller through the outcome's error field.
std::string infrastructure_report_message(gpu::ErrorReportKind kind, std::string_view text) {
  switch (kind) {
    case gpu::ErrorReportKind::docker:
      return "GPU Quorvel could not access Docker for a benchmark";
    case gpu::ErrorReportKind::engine_launch:
      return "GPU Quorvel could not launch the benchmark workload";
    case gpu::ErrorReportKind::bench_artifact:
      return std::string(text);
    case gpu::ErrorReportKind::model_transfer:
      return "GPU Quorvel could not stage the benchmark model";
    case gpu::ErrorReportKind::storage_disk:
      return "GPU Quorvel could not prepare local benchmark storage";
    default:
      return "GPU Quorvel could not prepare benchmark infrastructure";
  }
}

BenchOutcome infrastructure_outcome(gpu::ErrorReportKind kind, std::string_view name, std::string text) {
  // The report has to come first, because the next line moves text away.
  gpu::report_error(kind, name, infrastructure_report_message(kind, text));
  return BenchFailed{BenchFailureKind::infrastructure, std::nullopt, std::move(text)};
}

BenchOutcome missing_engine_endpoint_outcome() {
  return infrastructure_outcome(gpu::ErrorReportKind::engine_launch, "BenchEngineLaunchError",
                                "engine launch returned no container id / port");
}

// Only the plain form is matched against the failure patterns and can count against the recipe.
// All other forms become infrastructure failures, whatever their text says.
BenchOutcome launch_error_outcome(const staging::RecipeLaunchFailure& failure,
                                  const std::vector<FailurePattern>& patterns) {
  using Form = staging::RecipeLaunchFailure::Form;
  switch (failure.form) {
    // A launch request that was refused or could not be served says nothing about the recipe, so
    // both forms are reported as engine launch trouble.
    case Form::bad_payload:
    case Form::unavailable:
      return infrastructure_outcome(gpu::ErrorReportKind::engine_launch, "BenchEngineLaunchError", failure.text);
    case Form::infrastructure: {
      // A kind this build does not know still fails as infrastructure, under the catch-all sentence.
      const auto kind = core::error_report_kind_of_tag(failure.report_kind).value_or(gpu::ErrorReportKind::unhandled);
      return infrastructure_outcome(kind, "BenchInfrastructureError", failure.text);
    }
    case Form::plain:
      break;
  }
  auto match = classify_engine_failure(patterns, failure.text);
  // The class decides, not which pattern matched, so a supplied pattern with class oom gives the
  // same status as the built-in one. Any other class, or no match at all, is a recipe failure.
  if (match && match->failure_class == "oom") return BenchOom{std::move(match), failure.text};
  return BenchFailed{BenchFailureKind::recipe, std::move(match), failure.text};
}

// Records the report only; the caller has to produce the outcome of the affected runs itself.
void bench_artifact_error(std::string_view text) {
  gpu::report_error(gpu::ErrorReportKind::bench_artifact, "BenchArtifactError", text);
}

Json benchmark_progress_json(std::string_view node_id, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["benchmarkId"] = benchmark_id;
  out["resultId"] = result_id;
  out["phase"] = phase;
  // Concurrency is always present, as null when unknown, while the engine object is left out until
  // an engine has been set.
  out["concurrency"] = concurrency ? Json(*concurrency) : Json(nullptr);
  if (engine) {
    Json e = Json::object();
    e["dockerContainerId"] = engine->docker_container_id;
    e["apiPort"] = engine->api_port;
    out["engine"] = std::move(e);
  }
  return out;
}

void emit_benchmark_progress(const core::ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine) {
  core::emit_event_value(ctx.outbound, kProgressEvent,
                         benchmark_progress_json(ctx.node_id, benchmark_id, result_id, phase, concurrency, engine));
}

// Change and event happen under one lock, so two callers cannot interleave and send their events
// in a different order from their changes.
void BenchProgressState::set_phase(const core::ModuleContext& ctx, std::string phase,
                                   std::optional<std::uint64_t> concurrency) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
  concurrency_ = concurrency;
  emit_benchmark_progress(ctx, benchmark_id_, result_id_, phase_, concurrency_, engine_);
}

// The engine is kept on purpose of the state's lifetime: later runs go on reporting the one
// already set. Concurrency is cleared so that the previous run's level is not shown for the new
// one.
void BenchProgressState::begin_run(std::int64_t benchmark_id, std::int64_t result_id) {
  std::lock_guard lock(mu_);
  benchmark_id_ = benchmark_id;
  result_id_ = result_id;
  phase_ = "launching";
  concurrency_.reset();
}

// Phase and concurrency stay as they are, so the event repeats the current phase with the
// container id and port added.
void BenchProgressState::set_engine(const core::ModuleContext& ctx, BenchEngineInfo engine) {
  std::lock_guard lock(mu_);
  engine_ = std::move(engine);
  emit_benchmark_progress(ctx, benchmark_id_, result_id_, phase_, concurrency_, engine_);
}

// Copies all fields under one lock, so ids, phase and engine belong to the same moment, and builds
// the event after releasing it.
void BenchProgressState::emit(const core::ModuleContext& ctx) const {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  std::optional<BenchEngineInfo> engine;
  {
    std::lock_guard lock(mu_);
    benchmark_id = benchmark_id_;
    result_id = result_id_;
    phase = phase_;
    concurrency = concurrency_;
    engine = engine_;
  }
  emit_benchmark_progress(ctx, benchmark_id, result_id, phase, concurrency, engine);
}

// Holds shared pointers to both context and state, so they stay alive for as long as the coroutine
// does. The loop has no exit, so whoever starts it must also abort it.
asio::awaitable<void> benchmark_progress_ticker(core::SharedModuleContext ctx, std::shared_ptr<BenchProgressState> state,
                                                std::chrono::steady_clock::duration period) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  base::Interval interval(ex, period);
  for (;;) {
    // The wait comes before the emit, so with the default period the state is repeated at about
    // 30, 60 and 90 seconds. The events in between come from set_phase and set_engine.
    co_await interval.tick();
    state->emit(*ctx);
  }
}

}  // namespace quorvel::benchmark
