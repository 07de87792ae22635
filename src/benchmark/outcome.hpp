// What one benchmark run ended with, and how the controller hears of it: the outcome record,
// the "worker:benchmark_complete" and "worker:benchmark_progress" payloads, the constructors
// of failure outcomes with the error reports they record, and the shared progress state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "benchmark/payloads.hpp"
#include "core/gpu_provider.hpp"
#include "core/module.hpp"
#include "gpu/error_report.hpp"
#include "staging/engine_launch.hpp"

namespace quorvel::benchmark {

enum class BenchFailureKind : std::uint8_t { recipe, infrastructure, canceled };
std::string_view failure_kind_wire(BenchFailureKind kind);

struct FailureMatch {
  std::optional<std::string> pattern_id;  // none for the built-in out-of-memory pattern
  std::string failure_class;
  std::string evidence_line;
  bool operator==(const FailureMatch&) const = default;
};

struct BenchSuccess {
  Json columns;
  Json metrics;
  std::vector<std::string> env_warnings;
  bool operator==(const BenchSuccess&) const = default;
};
struct BenchDisqualified {
  Json columns;
  Json metrics;
  std::optional<std::string> reason;
  bool operator==(const BenchDisqualified&) const = default;
};
struct BenchDominated {
  Json columns;
  Json metrics;
  bool operator==(const BenchDominated&) const = default;
};
struct BenchFailed {
  BenchFailureKind kind = BenchFailureKind::infrastructure;
  std::optional<FailureMatch> match;
  std::string error;
  bool operator==(const BenchFailed&) const = default;
};
struct BenchOom {
  std::optional<FailureMatch> match;
  std::string error;
  bool operator==(const BenchOom&) const = default;
};
using BenchOutcome = std::variant<BenchSuccess, BenchDisqualified, BenchDominated, BenchFailed, BenchOom>;

// The "gpuTelemetry" object of an outcome, from the first GPU's clock and power record.
Json gpu_telemetry_json(const core::GpuClockPowerState& state);

// "durationSeconds": whole milliseconds / 1000, rounded to hundredths.
double duration_seconds(std::chrono::steady_clock::duration elapsed);

// The last 4096 bytes of `text`, started on a UTF-8 character boundary.
std::string error_log_tail(std::string_view text);
inline constexpr std::size_t kErrorLogTailBytes = 4096;

Json benchmark_complete_json(const BenchOutcome& outcome, const BenchRun& run, std::string_view node_id,
                             std::chrono::steady_clock::duration elapsed, const std::optional<Json>& telemetry,
                             const std::optional<std::string>& error_logs);
Json not_run_json(const BenchRun& run, std::string_view node_id, std::string_view session_error);

// Queues the outcome as a terminal event.
boost::asio::awaitable<void> benchmark_complete_payload(const core::ModuleContext& ctx, BenchOutcome outcome,
                                                        BenchRun run, std::chrono::steady_clock::duration elapsed,
                                                        std::optional<Json> telemetry,
                                                        std::optional<std::string> error_logs);

using OutcomeConstructor = std::function<BenchOutcome()>;
// One outcome per run, each computed and queued in turn (the launch failed for all of them).
boost::asio::awaitable<void> report_outcome_for_all_runs(const core::ModuleContext& ctx, std::vector<BenchRun> runs,
                                                         OutcomeConstructor make,
                                                         std::chrono::steady_clock::time_point start,
                                                         std::optional<Json> telemetry);

// ---- failure outcomes ----
BenchOutcome cancelled_outcome();
// Records the report named `name` of `kind` and yields Failed/Infrastructure with `text`.
BenchOutcome infrastructure_outcome(gpu::ErrorReportKind kind, std::string_view name, std::string text);
// The report message of a kind: a fixed sentence, or the text itself for "bench.artifact".
std::string infrastructure_report_message(gpu::ErrorReportKind kind, std::string_view text);
BenchOutcome missing_engine_endpoint_outcome();
BenchOutcome launch_error_outcome(const staging::RecipeLaunchFailure& failure,
                                  const std::vector<FailurePattern>& patterns);
// Records the "bench.artifact" report of a tool that cannot be obtained, verified or started.
void bench_artifact_error(std::string_view text);

// ---- progress ----
struct BenchEngineInfo {
  std::string docker_container_id;
  std::uint16_t api_port = 0;
  bool operator==(const BenchEngineInfo&) const = default;
};

Json benchmark_progress_json(std::string_view node_id, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine);
void emit_benchmark_progress(const core::ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine);

class BenchProgressState {
 public:
  BenchProgressState(std::int64_t benchmark_id, std::int64_t result_id, std::string phase)
      : benchmark_id_(benchmark_id), result_id_(result_id), phase_(std::move(phase)) {}

  // Sets phase and concurrency and emits a progress event while holding the state.
  void set_phase(const core::ModuleContext& ctx, std::string phase, std::optional<std::uint64_t> concurrency);
  // The run being measured, its phase "launching", without an event.
  void begin_run(std::int64_t benchmark_id, std::int64_t result_id);
  // Stores the engine and emits a progress event.
  void set_engine(const core::ModuleContext& ctx, BenchEngineInfo engine);
  // Emits the current state.
  void emit(const core::ModuleContext& ctx) const;

 private:
  mutable std::mutex mu_;
  std::int64_t benchmark_id_;
  std::int64_t result_id_;
  std::string phase_;
  std::optional<std::uint64_t> concurrency_;
  std::optional<BenchEngineInfo> engine_;
};

inline void set_benchmark_phase(BenchProgressState& state, const core::ModuleContext& ctx, std::string phase,
                                std::optional<std::uint64_t> concurrency) {
  state.set_phase(ctx, std::move(phase), concurrency);
}

inline constexpr std::chrono::seconds kProgressInterval{30};
// Repeats the state every period, the first time one period after it starts; runs until aborted.
boost::asio::awaitable<void> benchmark_progress_ticker(core::SharedModuleContext ctx,
                                                       std::shared_ptr<BenchProgressState> state,
                                                       std::chrono::steady_clock::duration period = kProgressInterval);

}  // namespace quorvel::benchmark
