// Engine metrics: build classification, Prometheus line parsing, and probes against loopback
// HTTP servers (good bodies, error statuses, oversize and non-UTF-8 bodies, a stalled engine).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu_module_support.hpp"

namespace quorvel::gpu {
namespace {

using testing::MetricsServer;
namespace log = base::log;

// Follows engine metrics from an image reference to the published sample. An engine name and tag
// give a build, the build's text key goes into a target, and probing that target over loopback
// HTTP turns the returned body into cache use and counts of running and waiting requests. The
// plain text functions are checked first, without a server. The EngineProbe tests then send real
// requests and read the captured log. The last test works on registries shared by the whole
// process, so it ends by publishing an empty target list.
TEST(ClassifyEngineBuild, TagsAndEngineNames) {
  struct Case {
    const char* engine;
    const char* image;
    std::optional<KnownEngineBuild> expected;
  };
  // The engine name matches in either case, the tag only exactly: VLLM is accepted, V0.8.5 and
  // v0.8.5-extra are not. A digest after @ is ignored, and the colon in registry.local:5000
  // belongs to a port, so that image has no tag.
  const Case cases[] = {
      {"vllm", "vllm/vllm-openai:v0.8.5", KnownEngineBuild::vllm_v0_8_5},
      {"VLLM", "vllm/vllm-openai:v0.8.5", KnownEngineBuild::vllm_v0_8_5},
      {"vllm", "vllm/vllm-openai:v0.8.5@sha256:abcd", KnownEngineBuild::vllm_v0_8_5},
      {"vllm", "registry.local:5000/vllm-openai", std::nullopt},
      {"vllm", "vllm-openai", std::nullopt},
      {"sglang", "lmsysorg/sglang:v0.4.5-cu124", KnownEngineBuild::sglang_v0_4_5_cu124},
      {"vllm", "vllm/vllm-openai:v0.8.5-extra", std::nullopt},
      {"vllm", "vllm/vllm-openai:V0.8.5", std::nullopt},
      {"tgi", "vllm/vllm-openai:v0.8.5", std::nullopt},
      {"vllm", "registry.local:5000/vllm:v0.26.0", KnownEngineBuild::vllm_v0_26_0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_engine_build(c.engine, c.image), c.expected) << c.engine << " " << c.image;
  }
  EXPECT_EQ(classify_engine_build_key("sglang", "x/sglang:v0.5.17-cu129"), "sglang:v0.5.17-cu129");
  // Parsing wants a known build as well as the right shape, so sglang:v9 gives nothing.
  EXPECT_EQ(parse_engine_build_key("sglang:v0.5.17-cu129"), KnownEngineBuild::sglang_v0_5_17_cu129);
  EXPECT_EQ(parse_engine_build_key("sglang:v9"), std::nullopt);
}

TEST(ParseMetricLine, LabelsCommentsAndValues) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, double>> expected;
  };
  // A closing brace or an escaped quote inside a label value does not end the label set, and a
  // timestamp after the value is dropped, so the second case gives 7. NaN and +Inf are refused
  // like abc, although the text format allows them as values.
  const std::vector<Case> cases = {
      {"vllm:num_requests_running 3", std::pair{std::string("vllm:num_requests_running"), 3.0}},
      {"  m{a=\"x}y\",b=\"q\\\"}\"} 7 1700000000000  ", std::pair{std::string("m"), 7.0}},
      {"m{a=\"unterminated} 7", std::nullopt},
      {"# HELP m something", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"only_a_name", std::nullopt},
      {"m NaN", std::nullopt},
      {"m +Inf", std::nullopt},
      {"m abc", std::nullopt},
      {"m{}", std::nullopt},
      {"m 2.5e1", std::pair{std::string("m"), 25.0}},
      {"m{le=\"0.5\"} -1", std::pair{std::string("m"), -1.0}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_metric_line(c.line);
    if (!c.expected) {
      EXPECT_FALSE(parsed) << c.line;
      continue;
    }
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->first, c.expected->first) << c.line;
    EXPECT_EQ(parsed->second, c.expected->second) << c.line;
  }
}

TEST(LookupMetric, LargestSeriesWinsAndPrefixesDoNotMatch) {
  // The total series with 99 would win if names matched by prefix. The 5 stands between 2 and 1,
  // so taking the first or the last series would fail too, and its line ends in a carriage return
  // that must not spoil the number.
  const std::string body =
      "# TYPE vllm:num_requests_running gauge\n"
      "vllm:num_requests_running_total 99\n"
      "vllm:num_requests_running{model=\"a\"} 2\n"
      "\n"
      "vllm:num_requests_running{model=\"b\"} 5\r\n"
      "vllm:num_requests_running{model=\"c\"} 1\n";
  EXPECT_EQ(lookup_metric(body, "vllm:num_requests_running"), 5.0);
  EXPECT_EQ(lookup_metric(body, "vllm:num_requests_waiting"), std::nullopt);
  EXPECT_EQ(metric_count(3), 3u);
  // Counts stop at 2^53 - 1. From 2^53 on a double no longer tells neighbouring integers apart
  // (2^53 + 1 rounds to 2^53), so such a value cannot be taken as exact.
  EXPECT_EQ(metric_count(9007199254740991.0), 9007199254740991u);
  EXPECT_EQ(metric_count(9007199254740992.0), std::nullopt);
  EXPECT_EQ(metric_count(2.5), std::nullopt);
  EXPECT_EQ(metric_count(-1), std::nullopt);
}

// The default build is a vLLM key, so bodies served to it need the vllm: names; a test with
// sglang: names has to pass its own build.
EngineMetricsTarget target_on(std::uint16_t port, std::string id = "w1",
                              std::string build = "vllm:v0.26.0") {
  return EngineMetricsTarget{std::move(id), "127.0.0.1", {0, 1}, port, std::move(build)};
}

class EngineProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_for_tests(log::Config{});
    // Set before the runtime starts, so no early line is missed. It locks because lines may arrive
    // from the runtime's threads while the test reads them.
    log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    runtime_.start();
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be gone before lines_ and mutex_ are destroyed.
    log::set_sink_for_tests({});
    log::uninstall_for_tests();
  }

  // The outcome has two layers: an error when the request failed, and an empty optional when the
  // engine answered without any usable metric. Tests check the outer layer before they dereference
  // it.
  ProbeOutcome probe(const EngineMetricsTarget& target, std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
    return runtime_.block_on(probe_engine_metrics(target, 1234, timeout));
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find("engine metrics probe omitted") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  base::Runtime runtime_{2};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(EngineProbe, GoodBodyGivesTheSample) {
  MetricsServer server({200, "OK",
                        "vllm:kv_cache_usage_perc 0.25\nvllm:num_requests_running 3\nvllm:num_requests_waiting 0\n"});
  const auto outcome = probe(target_on(server.port()));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  // The body gives cache use as a fraction and the sample holds a percentage, so 0.25 becomes
  // 25.0. The waiting count of 0 is a measured value and stays in the sample.
  const EngineSample expected{25.0, 3, 0, "w1", {0, 1}, 1234};
  EXPECT_EQ(**outcome, expected);
  EXPECT_EQ(engine_sample_json(**outcome).dump(),
            R"({"ts":1234,"workloadId":"w1","gpuIds":[0,1],"kvCachePct":25.0,"numRunning":3,"numWaiting":0})");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(EngineProbe, OutOfRangeValuesAreLeftOutAndNoneAtAllGivesNothing) {
  // Each value is judged alone: 1.2 is more than a full cache and 2.5 is not a whole count, but
  // the valid 4 is still enough for a sample.
  MetricsServer partial({200, "OK", "vllm:kv_cache_usage_perc 1.2\nvllm:num_requests_running 2.5\nvllm:num_requests_waiting 4\n"});
  auto outcome = probe(target_on(partial.port()));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->kv_cache_pct, std::nullopt);
  EXPECT_EQ((*outcome)->num_running, std::nullopt);
  EXPECT_EQ((*outcome)->num_waiting, 4u);

  MetricsServer foreign({200, "OK", "sglang:token_usage 0.5\nprocess_cpu_seconds_total 12\n"});
  outcome = probe(target_on(foreign.port()));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(warnings().empty()) << "a body without the metrics is not a failure";
}

TEST_F(EngineProbe, FailuresAreNamedAndLogged) {
  const std::string prefix = "vllm:num_requests_running 7\n";
  // Padded to exactly the limit, which is still accepted; one byte more is refused. The run of x
  // has no value after it, so it parses as no metric and the 7 in front is still found.
  const std::string exact = prefix + std::string(kMetricsBodyLimit - prefix.size(), 'x');
  std::string over = exact + "x";

  MetricsServer missing({404, "Not Found", "no"});
  MetricsServer unavailable({503, "Service Unavailable", ""});
  MetricsServer big({200, "OK", over});
  // The bytes FF and FE never occur in UTF-8. The whole body is refused for them, even though its
  // first line is a good metric.
  MetricsServer binary({200, "OK", std::string("vllm:num_requests_running 1\n\xff\xfe\n")});
  // Answers after 800 ms while the probe below waits 200 ms, so the timeout comes well before the
  // body.
  MetricsServer slow({200, "OK", "vllm:num_requests_running 1\n", std::chrono::milliseconds(800)});
  MetricsServer at_limit({200, "OK", exact});

  EXPECT_EQ(probe(target_on(missing.port())), ProbeOutcome(std::unexpected(std::string("HTTP 404 Not Found"))));
  EXPECT_EQ(probe(target_on(unavailable.port())),
            ProbeOutcome(std::unexpected(std::string("HTTP 503 Service Unavailable"))));
  EXPECT_EQ(probe(target_on(big.port())), ProbeOutcome(std::unexpected(std::string("response exceeded 1 MiB"))));
  EXPECT_EQ(probe(target_on(binary.port())), ProbeOutcome(std::unexpected(std::string("response is not UTF-8"))));
  const auto timed_out = probe(target_on(slow.port()), std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "request timed out");

  const auto accepted = probe(target_on(at_limit.port()));
  ASSERT_TRUE(accepted && *accepted) << (accepted ? "no sample" : accepted.error());
  EXPECT_EQ((*accepted)->num_running, 7u);

  // Five probes have failed so far and the one at the limit logged nothing. Each probe finished
  // before the next began, so the first warning belongs to the 404.
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_NE(logged[0].find("HTTP 404 Not Found"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("w1"), std::string::npos) << logged[0];

  // Nobody listening: the client's own error text.
  std::uint16_t closed_port = 0;
  {
    // The server lives only for this block, which leaves a port number that was just released.
    MetricsServer gone({200, "OK", ""});
    closed_port = gone.port();
  }
  const auto refused = probe(target_on(closed_port));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(EngineProbe, RoundKeepsOnlyWorkingEnginesAndBoundsTheSlowOnes) {
  MetricsServer good({200, "OK", "sglang:token_usage 0.5\nsglang:num_running_reqs 1\nsglang:num_queue_reqs 2\n"});
  MetricsServer bad({500, "Internal Server Error", ""});
  std::vector<EngineMetricsTarget> targets;
  // Ten targets share one server and differ only in their ids, so the set below shows that no
  // target's sample was returned twice in place of another's.
  for (int i = 0; i < 10; ++i) targets.push_back(target_on(good.port(), "good-" + std::to_string(i), "sglang:v0.4.5-cu124"));
  targets.push_back(target_on(bad.port(), "bad"));
  const auto samples = runtime_.block_on(probe_engine_round(targets, 99, std::chrono::seconds(1)));
  ASSERT_EQ(samples.size(), 10u);
  std::set<std::string> ids;
  for (const auto& sample : samples) {
    ids.insert(sample.workload_id);
    EXPECT_EQ(sample.kv_cache_pct, 50.0);
    EXPECT_EQ(sample.ts, 99);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_FALSE(ids.contains("bad"));
}

TEST(EngineRegistries, RemoveDropsTargetAndSamplePublishPrunesSamples) {
  auto& targets = EngineMetricsTargets::process();
  auto& latest = LatestEngineSamples::process();
  // The snapshot is ordered by id, so a comes first although b was given first.
  targets.replace({target_on(1, "b"), target_on(2, "a"), target_on(3, "unknown", "tgi:1")});
  auto snap = targets.snapshot();
  ASSERT_EQ(snap.size(), 2u) << "an unknown build is not measured";
  EXPECT_EQ(snap[0].container_id, "a");
  std::map<std::string, EngineSample, std::less<>> samples;
  samples["a"] = EngineSample{std::nullopt, 1, std::nullopt, "a", {}, 1};
  samples["b"] = EngineSample{std::nullopt, 2, std::nullopt, "b", {}, 1};
  samples["c"] = EngineSample{std::nullopt, 3, std::nullopt, "c", {}, 1};
  latest.replace(samples);
  // Takes b out of both registries, leaving target a and samples a and c. Removing an id that is
  // not there changes nothing.
  remove_engine_metrics_target("b");
  remove_engine_metrics_target("nothing");
  ASSERT_EQ(targets.snapshot().size(), 1u);
  ASSERT_EQ(latest.values().size(), 2u);
  // Publishing replaces the target list and drops samples whose id is not in it: a goes, and c
  // stays because it is now a target.
  publish_engine_metrics_targets({target_on(4, "c")});
  const auto values = latest.values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].workload_id, "c");
  EXPECT_EQ(targets.snapshot().at(0).container_id, "c");
  publish_engine_metrics_targets({});
}

}  // namespace
}  // namespace quorvel::gpu
