// The payloads of the benchmark commands and their strict decoders, and the engine launch
// request a run list sends to staging. Decoding failures are the text after "bad payload: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "staging/launch_payload.hpp"

namespace quorvel::benchmark {

template <class T>
using PayloadResult = base::json::Result<T>;

// The largest corpus a controller may announce with `size`; 0 and anything above are refused.
inline constexpr std::uint64_t kMaxCorpusBytes = 1'073'741'824;
inline constexpr std::uint32_t kDefaultMaxParallelRequests = 4;

struct CorpusSpec {
  std::string sha256;
  std::optional<std::uint64_t> size;
  bool operator==(const CorpusSpec&) const = default;
};

struct BenchRun {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string load_profile;
  std::optional<Json> pruning;
  std::optional<CorpusSpec> corpus;
  bool operator==(const BenchRun&) const = default;
};

// Failure patterns and policy actions are read exactly as the recipe launch reads them.
using FailurePattern = staging::FailurePattern;
using EnginePolicyAction = staging::EnginePolicyAction;

struct EnginePayload {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;
  std::vector<FailurePattern> failure_patterns;
  std::optional<Json> source;
  bool operator==(const EnginePayload&) const = default;
};

// `hfRepo` and every other key of the model object, in payload order.
struct ModelPayload {
  std::string hf_repo;
  Json rest = Json::object();
  bool operator==(const ModelPayload&) const = default;
};

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipe_id = 0;
  EnginePayload engine;
  ModelPayload model;
  Json recipe_params = Json::object();
  std::optional<std::string> fixed_args;
  std::uint32_t max_parallel_requests = kDefaultMaxParallelRequests;
  std::optional<std::vector<std::int64_t>> gpu_ids;
  std::vector<EnginePolicyAction> engine_actions;
  std::optional<std::string> objective;
  std::optional<Json> vram;
  std::optional<std::string> hf_token;  // handed to the launch only; never logged
};

struct CancelBenchmarkPayload {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
};

struct CancelBenchmarkSessionPayload {
  std::int64_t benchmark_id = 0;
};

PayloadResult<RunBenchmarkPayload> decode_run_benchmark(const Json& payload);
PayloadResult<CancelBenchmarkPayload> decode_cancel_benchmark(const Json& payload);
PayloadResult<CancelBenchmarkSessionPayload> decode_cancel_benchmark_session(const Json& payload);

// `gpuIds` as sent, or [0] when absent or null.
std::vector<std::int64_t> run_list_gpus(const RunBenchmarkPayload& payload);
Json gpu_ids_json(const std::vector<std::int64_t>& gpus);

// The "cmd:launch_recipe" payload of a run list (keys in order, null where absent).
Json launch_recipe_payload(const RunBenchmarkPayload& payload);

}  // namespace quorvel::benchmark
