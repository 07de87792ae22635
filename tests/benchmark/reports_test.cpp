// Outcome and progress payloads, failure outcomes and engine log classification.
#include <gtest/gtest.h>

#include "benchmark/classify.hpp"
#include "benchmark/outcome.hpp"
#include "gpu/error_report.hpp"

namespace quorvel::benchmark {
namespace {

using Json = base::json::Json;
using std::chrono::milliseconds;

// The ids 5 and 50 come back as benchmarkId and resultId in the exact JSON text that
// TelemetryAndNotRun compares, so changing them here breaks that string.
BenchRun run() { return BenchRun{5, 50, "chat", std::nullopt, std::nullopt}; }

// Keys come out in the order Json iterates them and the tests compare whole vectors, so the order
// of a payload's keys is checked as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(BenchReports, DurationSecondsRoundsHundredths) {
  // 12.345 s rounds up to 12.35 and 0.005 s to 0.01, but 1005 ms gives 1.0, because the double
  // nearest to 1.005 lies just below the half. Integer rounding, (1005 + 5) / 10 = 101, would give
  // 1.01 and fail.
  const std::vector<std::pair<int, double>> cases = {{12345, 12.35}, {5, 0.01}, {4, 0.0}, {1005, 1.0}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(duration_seconds(milliseconds(ms)), want) << ms;
}

TEST(BenchReports, CompletePayloadKeysByOutcome) {
  // slo_version and pruned_bar_metric hold numbers here, which the payload reports as null further
  // down, and "other" gets no top-level key.
  const Json columns = {{"ttft_ms", 12}, {"slo_version", 3}, {"pruned_bar_metric", 1}, {"other", 1}};
  // Without a pattern id, the recipe case that uses this match expects failureClass and
  // failureEvidenceLine but no failurePatternId; the BenchOom case, whose id is cuda-oom, expects
  // all three.
  const FailureMatch match{std::nullopt, "oom", "CUDA out of memory"};
  struct Case {
    BenchOutcome outcome;
    std::optional<std::string> logs;
    std::vector<std::string> keys;
  };
  // Optional keys are left out rather than written as null: errorLogs appears just in the case
  // that passes logs, and envWarnings just in the one with a warning. The order also depends on
  // the outcome, since BenchOom puts failureClass before failureKind and a recipe failure puts it
  // after.
  const std::vector<Case> cases = {
      {BenchSuccess{columns, Json::object(), {"w"}}, std::nullopt,
       {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "metrics", "ttftMs", "sloVersion",
        "prunedBarMetric", "loadProfile", "envWarnings"}},
      {BenchDisqualified{Json(nullptr), Json(nullptr), std::nullopt}, std::nullopt,
       {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "metrics", "loadProfile"}},
      {BenchFailed{BenchFailureKind::recipe, std::nullopt, "x"}, std::string("log"),
       {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "error", "errorLogs"}},
      {BenchFailed{BenchFailureKind::recipe, match, "x"}, std::nullopt,
       {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "failureClass",
        "failureEvidenceLine", "error"}},
      {BenchOom{FailureMatch{"cuda-oom", "oom", "line"}, "x"}, std::nullopt,
       {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureClass", "failureKind", "error",
        "failurePatternId", "failureEvidenceLine"}},
  };
  for (const auto& c : cases) {
    const Json p = benchmark_complete_json(c.outcome, run(), "n", milliseconds(10), std::nullopt, c.logs);
    EXPECT_EQ(keys(p), c.keys) << p.dump();
  }
  const Json success = benchmark_complete_json(cases[0].outcome, run(), "n", milliseconds(0), std::nullopt, std::nullopt);
  EXPECT_EQ(success["ttftMs"], 12);
  EXPECT_EQ(success["sloVersion"], nullptr);
  EXPECT_EQ(success["prunedBarMetric"], nullptr);
  // A text slo_version passes through unchanged, in contrast to the number 3 above, which became
  // null.
  const Json text = benchmark_complete_json(BenchSuccess{{{"slo_version", "beta"}}, Json(nullptr), {}}, run(), "n",
                                            milliseconds(0), std::nullopt, std::nullopt);
  EXPECT_EQ(text["sloVersion"], "beta");
}

TEST(BenchReports, TelemetryAndNotRun) {
  core::GpuClockPowerState s;
  s.driver_version = "550";
  s.power_limit_w = 300;
  s.power_max_limit_w = 350;
  s.sm_clock_max_mhz = 2100;
  const Json t = gpu_telemetry_json(s);
  // Four fields were set, yet seven keys are expected: a reading without a value keeps its key, as
  // the null smClockLockedMhz shows.
  EXPECT_EQ(keys(t), (std::vector<std::string>{"driverVersion", "powerLimitW", "powerMaxLimitW", "smClockLockedMhz",
                                              "smClockMaxMhz", "memClockLockedMhz", "nvlinkPresent"}));
  EXPECT_EQ(t["smClockLockedMhz"], nullptr);
  const Json with = benchmark_complete_json(cancelled_outcome(), run(), "n", milliseconds(0), t, std::nullopt);
  EXPECT_EQ(with["gpuTelemetry"], t);
  const Json not_run = not_run_json(run(), "n", "the engine container is gone");
  EXPECT_EQ(not_run.dump(),
            R"({"nodeId":"n","benchmarkId":5,"resultId":50,"status":"failed","failureKind":"infrastructure","notRun":true,)"
            R"("durationSeconds":0.0,"error":"engine session ended before this profile ran: the engine container is gone"})");
  // Of the two absent optionals, one is written as a null concurrency and the other leaves no key
  // at all.
  EXPECT_EQ(benchmark_progress_json("n", 1, 2, "sweep", std::nullopt, std::nullopt).dump(),
            R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"sweep","concurrency":null})");
}

TEST(BenchReports, LaunchErrorsByForm) {
  // Error reports collect outside this test, so leftovers from earlier tests in the same process
  // would upset the count of two below.
  gpu::reset_error_reports_for_tests();
  const std::vector<FailurePattern> patterns = {{"flash-attn", staging::FailureClass::engine_arg, "unknown flag --flash"}};
  using F = staging::RecipeLaunchFailure;
  auto infra = std::get<BenchFailed>(launch_error_outcome(F::infrastructure("disk full", "storage.disk"), patterns));
  EXPECT_EQ(infra.kind, BenchFailureKind::infrastructure);
  EXPECT_EQ(infra.error, "disk full");
  auto bad = std::get<BenchFailed>(launch_error_outcome(F::bad_payload("no engine"), patterns));
  EXPECT_EQ(bad.error, "no engine");
  // The pattern matches inside the second line, and the evidence is that whole line without its
  // newline, not the matched part or the full text.
  auto matched = std::get<BenchFailed>(launch_error_outcome(F::plain("boot\nerror: unknown flag --flash here\n"), patterns));
  EXPECT_EQ(matched.kind, BenchFailureKind::recipe);
  ASSERT_TRUE(matched.match);
  EXPECT_EQ(matched.match->pattern_id, "flash-attn");
  EXPECT_EQ(matched.match->evidence_line, "error: unknown flag --flash here");
  // The configured list has no memory pattern, so this outcome comes from a built-in rule that
  // accepts mixed case. That is why the match carries no pattern id.
  auto oom = launch_error_outcome(F::plain("torch: CUDA Out Of Memory"), patterns);
  ASSERT_TRUE(std::holds_alternative<BenchOom>(oom));
  EXPECT_FALSE(std::get<BenchOom>(oom).match->pattern_id);
  auto reports = gpu::drain_error_reports();
  ASSERT_TRUE(reports);
  // Four launch errors were turned into outcomes above, but just two reports are queued, with the
  // storage one first.
  ASSERT_EQ(reports->reports.size(), 2u);
  EXPECT_EQ(reports->reports[0].message, "GPU Quorvel could not prepare local benchmark storage");
  EXPECT_EQ(reports->reports[1].message, "GPU Quorvel could not launch the benchmark workload");
}

TEST(BenchReports, ErrorLogTailStartsOnACharacter) {
  std::string text = "a" + std::string(4095, 'b');
  EXPECT_EQ(error_log_tail(text), text);
  const std::string wide = "\xC3\xA9" + std::string(4095, 'x');  // 4097 bytes, cut inside "é"
  // The last 4096 bytes would begin with \xA9, the second half of the character. That byte is
  // dropped too, which leaves 4095 bytes of valid UTF-8.
  EXPECT_EQ(error_log_tail(wide), std::string(4095, 'x'));
}

TEST(BenchReports, PatternNamesAndValidation) {
  EXPECT_TRUE(is_valid_pattern_name("cuda.oom-1_x"));
  EXPECT_FALSE(is_valid_pattern_name("-x"));
  EXPECT_FALSE(is_valid_pattern_name("Cuda"));
  EXPECT_FALSE(is_valid_pattern_name(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_pattern_name(std::string(64, 'a')));
  constexpr auto oom = staging::FailureClass::oom;
  // All 33 entries share one id, so the expected text also shows that the size limit is checked
  // before duplicates.
  std::vector<FailurePattern> many(33, FailurePattern{"a", oom, "x"});
  EXPECT_EQ(compile_failure_patterns(many), "failurePatterns exceeds 32 entries");
  EXPECT_EQ(compile_failure_patterns({{"a", oom, "x"}, {"a", oom, "y"}}), "failurePatterns[1] duplicates id a");
  EXPECT_EQ(compile_failure_patterns({{"a", oom, ""}}), "failurePatterns[0] has an invalid length");
  // The rest of the message is the reason the expression was rejected, so just the prefix is
  // compared.
  EXPECT_TRUE(compile_failure_patterns({{"a", oom, "("}})->starts_with("failurePatterns[0] is invalid: "));
  EXPECT_EQ(compile_failure_patterns({{"a", oom, "x+"}}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::benchmark
