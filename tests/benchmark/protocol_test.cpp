// Payload decoding, the job file, tool output lines, result outcomes, bounded line and stderr
// buffers, the tool's environment and the AER totals.
#include <gtest/gtest.h>

#include "benchmark/host_facts.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/protocol.hpp"
#include "benchmark/tool_process.hpp"

namespace quorvel::benchmark {
namespace {

using Json = base::json::Json;

// Leaves out gpuIds, maxParallelRequests and other optional keys so that the tests see their
// defaults. "quant" stands for a model key that the decoder does not know.
Json minimal() {
  return {{"runs", Json::array({{{"benchmarkId", 1}, {"resultId", 2}, {"loadProfile", "chat"}}})},
          {"recipeId", 9},
          {"engine", {{"dockerImage", "img"}}},
          {"model", {{"hfRepo", "o/m"}, {"quant", "q4"}}}};
}

TEST(BenchPayloads, DefaultsAndRefusals) {
  auto p = decode_run_benchmark(minimal());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->max_parallel_requests, 4u);
  // A missing gpuIds means GPU 0, while an explicit empty array, further down, means no GPU at
  // all.
  EXPECT_EQ(run_list_gpus(*p), std::vector<std::int64_t>{0});
  // Model keys without a field of their own are kept here and return in the launch request.
  EXPECT_EQ(p->model.rest, Json({{"quant", "q4"}}));

  struct Case {
    const char* key;
    Json value;
  };
  // An explicit null is not the same as a missing key: maxParallelRequests and recipeParams may be
  // left out but not be null. A fractional id and a run without its resultId and loadProfile are
  // refused too.
  const std::vector<Case> refused = {{"maxParallelRequests", nullptr}, {"recipeParams", nullptr},
                                     {"recipeId", 1.5}, {"runs", Json::array({{{"benchmarkId", 1}}})}};
  for (const auto& c : refused) {
    Json j = minimal();
    j[c.key] = c.value;
    EXPECT_FALSE(decode_run_benchmark(j)) << c.key;
  }
  // A corpus size, when given, must be above zero and no more than kMaxCorpusBytes; these values
  // lie just outside that range.
  for (const Json& size : {Json(0), Json(kMaxCorpusBytes + 1), Json(-1)}) {
    Json j = minimal();
    j["runs"][0]["corpus"] = {{"sha256", "ab"}, {"size", size}};
    EXPECT_FALSE(decode_run_benchmark(j)) << size;
  }
  Json sized = minimal();
  sized["runs"][0]["corpus"] = {{"sha256", "ab"}, {"size", 10}};
  sized["gpuIds"] = Json::array();
  auto ok = decode_run_benchmark(sized);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->runs[0].corpus->size, 10u);
  EXPECT_TRUE(run_list_gpus(*ok).empty());
}

TEST(BenchPayloads, LaunchRequestCarriesEveryKeyInOrder) {
  Json j = minimal();
  j["gpuIds"] = Json::array({2, 3});
  j["engineActions"] = Json::array({{{"type", "cuda_device_order"}, {"value", "pci_bus_id"},
                                     {"engine_families", {"vllm"}}, {"runtimes", {"process"}}}});
  auto p = decode_run_benchmark(j);
  ASSERT_TRUE(p) << p.error();
  const Json launch = launch_recipe_payload(*p);
  // Comparing the text pins the order of the keys and the form of absent values: null for most, []
  // for failurePatterns and {} for recipeParams. The name joins recipeId 9 and the first run's
  // benchmarkId 1.
  EXPECT_EQ(launch.dump(),
            R"({"name":"bench-infer-9-1","gpuIds":[2,3],"engine":{"name":null,"dockerImage":"img","argsMap":null,)"
            R"("processCommand":null,"healthCheck":null,"failurePatterns":[],"source":null},"model":{"hfRepo":"o/m",)"
            R"("quant":"q4"},"recipeParams":{},"fixedArgs":null,"engineActions":[{"type":"cuda_device_order",)"
            R"("value":"pci_bus_id","engine_families":["vllm"],"runtimes":["process"]}],"vram":null,"hfToken":null})");
}

TEST(BenchProtocol, JobFileAndBaseUrl) {
  EXPECT_EQ(engine_base_url("127.0.0.1", 8000), "http://127.0.0.1:8000");
  // An IPv6 address needs brackets to keep its colons apart from the port; one that already has
  // them is not wrapped again.
  EXPECT_EQ(engine_base_url("fe80::1", 80), "http://[fe80::1]:80");
  EXPECT_EQ(engine_base_url("[::1]", 80), "http://[::1]:80");
  auto p = decode_run_benchmark(minimal());
  BenchHostFacts facts;
  facts.cpu_physical_cores = 16;
  facts.pcie_min_gen = 4;
  // The facts left unset, such as the link width, leave no key in the job, whereas the run's
  // missing objective and pruning are written as null.
  const Json job = job_file_json(*p, p->runs[0], std::filesystem::path("/c/abc"), facts, "10.0.0.2", 9000);
  EXPECT_EQ(job.dump(),
            R"({"baseUrl":"http://10.0.0.2:9000","model":"o/m","profile":"chat","objective":null,"pruning":null,)"
            R"("maxParallel":4,"gpuIds":[0],"cpuPhysicalCores":16,"pcieMinGen":4,"corpusDir":"/c/abc"})");
}

TEST(BenchProtocol, ToolLines) {
  EXPECT_EQ(parse_tool_line("  {\"event\":\"phase\",\"phase\":\"warm\"}  "), ToolEvent(ToolPhase{"warm", std::nullopt}));
  EXPECT_EQ(parse_tool_line(R"({"event":"point","phase":"s","concurrency":8})"), ToolEvent(ToolPhase{"s", 8}));
  // A concurrency that is not a number is dropped, but the phase is still reported.
  EXPECT_EQ(parse_tool_line(R"({"event":"point","phase":"s","concurrency":"8"})"), ToolEvent(ToolPhase{"s", std::nullopt}));
  // Lines that are no known event are passed over without an error, as a tool may print other text
  // between its events.
  for (const char* skipped : {"", "not json", "[1]", R"({"event":1})", R"({"event":"phase","phase":2})",
                              R"({"event":"other"})", R"({"phase":"x"})"}) {
    EXPECT_EQ(parse_tool_line(skipped), std::nullopt) << skipped;
  }
  auto result = parse_tool_line(R"({"event":"result","status":"ok"})");
  ASSERT_TRUE(result && std::holds_alternative<ToolResult>(*result));
}

// The totals are correctable, nonfatal and fatal, in that order. Correctable rises from 3 to 5 and
// adds 2; nonfatal falls from 1 to 0 and adds nothing; fatal has no earlier value to compare with
// and adds nothing either. The 2 new errors add the "pcie_errors" warning.
TEST(BenchProtocol, ResultOutcomes) {
  const AerTotals before{3, 1, std::nullopt};
  const AerTotals after{5, 0, 2};
  auto success = outcome_from_result(Json::parse(R"({"metrics":{"env_warnings":["a",1]},"columns":{"x":1}})"), before, after);
  const auto& s = std::get<BenchSuccess>(success);
  EXPECT_EQ(s.env_warnings, (std::vector<std::string>{"a", "pcie_errors"}));
  EXPECT_EQ(s.metrics["env_quality"],
            Json::parse(R"({"pcie_errors":{"correctable":5,"nonfatal":0,"fatal":2},"pcie_new_errors":2})"));

  // A counter that fell from 9 to 1 was reset in between. It counts as no new errors instead of
  // minus 8, so no warning is added.
  auto reset = std::get<BenchSuccess>(outcome_from_result(Json::parse(R"({"metrics":{}})"), AerTotals{9, std::nullopt, std::nullopt},
                                                          AerTotals{1, std::nullopt, std::nullopt}));
  EXPECT_TRUE(reset.env_warnings.empty());
  EXPECT_EQ(reset.metrics["env_quality"], Json::parse(R"({"pcie_errors":{"correctable":1},"pcie_new_errors":0})"));

  // The status is matched by case, so "DOMINATED" is taken as a success. Without a metrics object
  // there is nowhere to put env_quality, and metrics stays null despite the totals.
  auto bare = std::get<BenchSuccess>(outcome_from_result(Json::parse(R"({"status":"DOMINATED"})"), before, after));
  EXPECT_EQ(bare.metrics, nullptr);

  auto dq = std::get<BenchDisqualified>(
      outcome_from_result(Json::parse(R"({"status":"disqualified","disqualified_reason":"no","metrics":{"disqualified_reason":"slow"}})"),
                          std::nullopt, std::nullopt));
  // The reason inside metrics wins over the one at the top level.
  EXPECT_EQ(dq.reason, "slow");
  EXPECT_TRUE(std::holds_alternative<BenchDominated>(outcome_from_result(Json::parse(R"({"status":"dominated"})"),
                                                                         std::nullopt, std::nullopt)));
}

// With a limit of 8 the 18-byte line is dropped whole and counted, and the carriage return before
// a newline is removed. "ok" gets its newline only from the second feed, so a line may span feeds.
// "rest" never gets one: next() holds it back and finish() hands it out.
TEST(BenchProtocol, LinesAreBoundedAndStderrKeepsItsTail) {
  LineSplitter lines(8);
  lines.feed("short\r\nmuch-too-long-line\nok");
  lines.feed("\nrest");
  EXPECT_EQ(lines.next(), "short");
  EXPECT_EQ(lines.next(), "ok");
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_EQ(lines.finish(), "rest");
  EXPECT_EQ(lines.dropped(), 1u);

  // With the second argument set, a line that is too long is cut into pieces of the limit instead
  // of being dropped.
  LineSplitter split(4, true);
  split.feed("abcdefghij\n");
  EXPECT_EQ(split.next(), "abcd");
  EXPECT_EQ(split.next(), "efgh");
  EXPECT_EQ(split.next(), "ij");

  StderrTail tail;
  // The lines come to 48890 bytes with their newlines. Whatever is trimmed must go from the front
  // and leave at least kKeep bytes.
  for (int i = 0; i < 5000; ++i) tail.add_line("line " + std::to_string(i));
  EXPECT_LE(tail.text().size(), StderrTail::kHigh);
  EXPECT_GE(tail.text().size(), StderrTail::kKeep);
  EXPECT_TRUE(tail.text().ends_with("line 4999\n"));
}

// The environment is built from names that are let through, not by removing known secrets:
// AWS_SECRET is dropped although nothing ties it to this program.
TEST(BenchProtocol, ToolEnvironmentCarriesNoSecrets) {
  const std::vector<std::string> host = {"PATH=/bin", "HOME=/root", "LANG=C.UTF-8", "LC_ALL=C",
                                         "VREL_HANDOVER_TOKEN=t", "HF_TOKEN=h", "VREL_UPDATE_PUBKEY=k", "AWS_SECRET=x"};
  EXPECT_EQ(bench_tool_environment(host), (std::vector<std::string>{"PATH=/bin", "HOME=/root", "LANG=C.UTF-8", "LC_ALL=C"}));
  // Even an empty host environment yields one entry.
  EXPECT_EQ(bench_tool_environment({}).size(), 1u);
}

TEST(BenchHostFacts, AerTotalsOverTheListedGpus) {
  const Json collected = Json::parse(R"({"available":true,"gpus":[
    {"index":0,"bdf":"0000:01:00.0","exists":true,"correctable":{"total":3},"nonfatal":{"error":"x"},"fatal":{"total":0}},
    {"index":1,"bdf":"0000:02:00.0","exists":true,"correctable":{"total":4}},
    {"index":2,"bdf":"0000:03:00.0","exists":false,"correctable":{"total":100}},
    {"index":3,"bdf":"0000:04:00.0","exists":true,"correctable":{"total":5000000000}}]})");
  // Correctable is 3 + 4. Nonfatal has no total on either GPU and stays unset, which is not the
  // same as zero; fatal is the 0 that GPU 0 reports.
  EXPECT_EQ(aer_totals_from(collected, {0, 1}), (AerTotals{7, std::nullopt, 0}));
  // An empty list means every GPU that exists, so GPU 2 with its 100 is left out. The sum of
  // 5000000007 does not fit 32 bits and stops at the largest value.
  EXPECT_EQ(aer_totals_from(collected, {}), (AerTotals{4294967295u, std::nullopt, 0}));
  EXPECT_EQ(aer_totals_from(collected, {2}), std::nullopt);
  EXPECT_EQ(aer_totals_from(Json::parse(R"({"gpus":{}})"), {}), std::nullopt);

  BenchHostFacts facts;
  std::vector<gpu::cuda::BandwidthResult> results(3);
  results[0].h2d_gbps = 20.0;
  results[0].d2h_gbps = 18.0;
  results[0].link_gen_under_load = 4;
  results[0].link_width_under_load = 16;
  results[1].d2h_gbps = 25.0;
  results[1].link_gen_under_load = 3;
  results[1].link_width_under_load = 8;
  // Takes the lowest value of each kind over all results: generation 3 of 4 and 3, width 8 of 16
  // and 8, bandwidth 18 of 20, 18 and 25 with both directions counted. The third result has no
  // values and must not pull a minimum down to zero.
  apply_bandwidth_results(facts, results);
  EXPECT_EQ(facts.pcie_min_gen, 3u);
  EXPECT_EQ(facts.pcie_min_width, 8u);
  EXPECT_EQ(facts.pcie_bandwidth_gbps, 18.0);
}

}  // namespace
}  // namespace quorvel::benchmark
