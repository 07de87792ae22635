// Decoders of the benchmark command payloads and the launch request of a run list.
#include "benchmark/payloads.hpp"

#include <fmt/format.h>

namespace quorvel::benchmark {

using json::Record;

namespace {

// Turns command JSON into typed payloads, and a run payload back into the JSON that launches its
// engine. Decoding is table driven: a Record for each struct binds keys to members, and the run
// record nests those for runs and engine, with small hand-written decoders where a field needs its
// own check. The first failing field ends decoding with an error value. launch_recipe_payload goes
// the other way and relies on what the decoders ensured, such as a model remainder without hfRepo.
PayloadResult<Json> decode_any_present(const Json& v) { return json::decode<Json>(v); }

// The table is built on the first call and shared from then on. Returning a reference is sound
// because the static lives until the program ends.
const Record<EnginePayload>& engine_record() {
  static const Record<EnginePayload> record =
      Record<EnginePayload>("EnginePayload")
          .optional("name", &EnginePayload::name)
          .required("dockerImage", &EnginePayload::docker_image)
          .optional("argsMap", &EnginePayload::args_map)
          .optional("processCommand", &EnginePayload::process_command)
          .optional("healthCheck", &EnginePayload::health_check)
          .defaulted("failurePatterns", &EnginePayload::failure_patterns, staging::decode_failure_patterns)
          .optional("source", &EnginePayload::source, decode_any_present)
          .ignore_unknown();
  return record;
}

// Splits the object in one walk: hfRepo goes to its own member, other keys go to rest. For example
// {"hfRepo":"a/b","revision":"main"} gives hf_repo "a/b" and rest {"revision":"main"}.
PayloadResult<ModelPayload> decode_model(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ModelPayload"));
  ModelPayload out;
  bool seen_repo = false;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    if (key == "hfRepo") {
      // A flag records the key, not a non-empty hf_repo, so an empty string still counts as given
      // and a second hfRepo is still refused.
      if (seen_repo) return std::unexpected(json::duplicate_field("hfRepo"));
      auto repo = json::decode<std::string>(value);
      if (!repo) return std::unexpected(std::move(repo.error()));
      out.hf_repo = std::move(*repo);
      seen_repo = true;
      continue;
    }
    // This test must come before the assignment below, which would silently overwrite the earlier
    // value.
    if (out.rest.contains(key)) return std::unexpected(json::duplicate_field(key));
    out.rest[key] = json::decode<Json>(value).value_or(Json());
  }
  // Checked only after the walk, since hfRepo may stand anywhere in the object.
  if (!seen_repo) return std::unexpected(json::missing_field("hfRepo"));
  return out;
}

// Null, arrays and scalars are refused here, so recipe_params stays an object, as its initial
// value is.
PayloadResult<Json> decode_object(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  return json::decode<Json>(v);
}

// The outer result carries a failure, the inner optional an unknown size. Null gives an empty
// optional. 1 and 1073741824 pass, while 0 and 1073741825 are refused.
PayloadResult<std::optional<std::uint64_t>> decode_corpus_size(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto size = json::decode<std::uint64_t>(v);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0 || *size > kMaxCorpusBytes) {
    return std::unexpected(json::invalid_value(v, fmt::format("a corpus size of 1 to {} bytes", kMaxCorpusBytes)));
  }
  return std::optional<std::uint64_t>(*size);
}

// Without a size key the member keeps its initial empty optional, the same state that an explicit
// null produces.
const Record<CorpusSpec>& corpus_record() {
  static const Record<CorpusSpec> record = Record<CorpusSpec>("CorpusSpec")
                                               .required("sha256", &CorpusSpec::sha256)
                                               .defaulted("size", &CorpusSpec::size, decode_corpus_size)
                                               .ignore_unknown();
  return record;
}

// A corpus is checked by its own record as part of the run, so a bad corpus fails the whole
// command before a run starts.
const Record<BenchRun>& run_record() {
  static const Record<BenchRun> record = Record<BenchRun>("BenchRun")
                                             .required("benchmarkId", &BenchRun::benchmark_id)
                                             .required("resultId", &BenchRun::result_id)
                                             .required("loadProfile", &BenchRun::load_profile)
                                             .optional("pruning", &BenchRun::pruning, decode_any_present)
                                             .optional("corpus", &BenchRun::corpus, corpus_record())
                                             .ignore_unknown();
  return record;
}

// Building this table calls run_record and engine_record, which set up their own statics first, so
// the order of the definitions at start-up does not matter.
const Record<RunBenchmarkPayload>& run_benchmark_record() {
  using P = RunBenchmarkPayload;
  // Defaulted fields keep the initial values of the struct when their key is absent: 4 parallel
  // requests, an empty object for recipeParams, no engine actions.
  static const Record<P> record = Record<P>("RunBenchmarkPayload")
                                      .required("runs", &P::runs, json::vector_of(run_record()))
                                      .required("recipeId", &P::recipe_id)
                                      .required("engine", &P::engine, engine_record())
                                      .required("model", &P::model, decode_model)
                                      .defaulted("recipeParams", &P::recipe_params, decode_object)
                                      .optional("fixedArgs", &P::fixed_args)
                                      .defaulted("maxParallelRequests", &P::max_parallel_requests)
                                      .optional("gpuIds", &P::gpu_ids)
                                      .defaulted("engineActions", &P::engine_actions,
                                                 json::vector_of(staging::decode_engine_policy_action))
                                      .optional("objective", &P::objective)
                                      .optional("vram", &P::vram, decode_any_present)
                                      .optional("hfToken", &P::hf_token)
                                      .ignore_unknown();
  return record;
}

// An absent text becomes null and not a missing key, so the launch request has the same keys
// whatever the payload left out.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

PayloadResult<RunBenchmarkPayload> decode_run_benchmark(const Json& payload) {
  return run_benchmark_record().decode(payload);
}

PayloadResult<CancelBenchmarkPayload> decode_cancel_benchmark(const Json& payload) {
  static const Record<CancelBenchmarkPayload> record = Record<CancelBenchmarkPayload>("CancelBenchmarkPayload")
                                                           .required("benchmarkId", &CancelBenchmarkPayload::benchmark_id)
                                                           .required("resultId", &CancelBenchmarkPayload::result_id)
                                                           .ignore_unknown();
  return record.decode(payload);
}

// Only benchmarkId is read. A resultId sent along is ignored as an unknown key, so it does not
// narrow the cancellation to one run.
PayloadResult<CancelBenchmarkSessionPayload> decode_cancel_benchmark_session(const Json& payload) {
  static const Record<CancelBenchmarkSessionPayload> record =
      Record<CancelBenchmarkSessionPayload>("CancelBenchmarkSessionPayload")
          .required("benchmarkId", &CancelBenchmarkSessionPayload::benchmark_id)
          .ignore_unknown();
  return record.decode(payload);
}

// An explicit empty list is kept as it is; the fallback to GPU 0 applies only when the optional
// holds nothing.
std::vector<std::int64_t> run_list_gpus(const RunBenchmarkPayload& payload) {
  return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

// Starts from an array value so that an empty list is written as [] and not as null.
Json gpu_ids_json(const std::vector<std::int64_t>& gpus) {
  Json out = Json::array();
  for (std::int64_t g : gpus) out.push_back(g);
  return out;
}

// Builds the nested parts first and joins them at the end. The runs serve only for the name;
// objective and maxParallelRequests are not passed on.
Json launch_recipe_payload(const RunBenchmarkPayload& payload) {
  Json engine = Json::object();
  engine["name"] = optional_text(payload.engine.name);
  engine["dockerImage"] = payload.engine.docker_image;
  engine["argsMap"] = optional_text(payload.engine.args_map);
  engine["processCommand"] = optional_text(payload.engine.process_command);
  engine["healthCheck"] = optional_text(payload.engine.health_check);
  // Made an array up front, so an engine without patterns sends [] here.
  Json patterns = Json::array();
  for (const FailurePattern& p : payload.engine.failure_patterns) {
    Json item = Json::object();
    item["id"] = p.id;
    item["failure_class"] = staging::failure_class_name(p.failure_class);
    item["pattern"] = p.pattern;
    patterns.push_back(std::move(item));
  }
  engine["failurePatterns"] = std::move(patterns);
  engine["source"] = payload.engine.source.value_or(Json(nullptr));

  Json model = Json::object();
  model["hfRepo"] = payload.model.hf_repo;
  // Cannot overwrite the hfRepo set above, because decode_model never puts that key into rest.
  for (const auto& [key, value] : payload.model.rest.items()) model[key] = value;

  Json actions = Json::array();
  for (const EnginePolicyAction& a : payload.engine_actions) {
    // std::get throws std::bad_variant_access for another alternative, so a new kind of policy
    // action needs its own branch here. The type and value texts below are fixed for this one
    // kind.
    const auto& order = std::get<staging::CudaDeviceOrder>(a);
    Json runtimes = Json::array();
    // Whatever is not process is written as docker, so a further runtime name needs its own case
    // here.
    for (staging::EngineRuntimeName r : order.runtimes) runtimes.push_back(r == staging::EngineRuntimeName::process ? "process" : "docker");
    Json item = Json::object();
    item["type"] = "cuda_device_order";
    item["value"] = "pci_bus_id";
    item["engine_families"] = order.engine_families;
    item["runtimes"] = std::move(runtimes);
    actions.push_back(std::move(item));
  }

  // An empty run list gives 0 instead of reading front(). Recipe 7 with a first benchmark 42 gives
  // the name bench-infer-7-42.
  const std::int64_t first_benchmark = payload.runs.empty() ? 0 : payload.runs.front().benchmark_id;
  Json out = Json::object();
  out["name"] = fmt::format("bench-infer-{}-{}", payload.recipe_id, first_benchmark);
  // The pipeline takes its own GPU list from the same function, so the launch and the host facts
  // refer to the same devices.
  out["gpuIds"] = gpu_ids_json(run_list_gpus(payload));
  out["engine"] = std::move(engine);
  out["model"] = std::move(model);
  out["recipeParams"] = payload.recipe_params;
  out["fixedArgs"] = optional_text(payload.fixed_args);
  out["engineActions"] = std::move(actions);
  out["vram"] = payload.vram.value_or(Json(nullptr));
  // The token is in clear text in the returned object, so the rule against logging it holds for
  // the whole request.
  out["hfToken"] = optional_text(payload.hf_token);
  return out;
}

}  // namespace quorvel::benchmark
