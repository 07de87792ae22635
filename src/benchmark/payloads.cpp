// Decoders of the benchmark command payloads and the launch request of a run list.
#include "benchmark/payloads.hpp"

#include <fmt/format.h>

namespace quorvel::benchmark {

namespace json = base::json;
using json::Record;
using json::Tagged;
using json::Words;

namespace {

enum class DeviceOrder : std::uint8_t { pci_bus_id };
enum class RuntimeName : std::uint8_t { docker, process };

const Words<RuntimeName>& runtime_words() {
  static const Words<RuntimeName> words{{"docker", RuntimeName::docker}, {"process", RuntimeName::process}};
  return words;
}

PayloadResult<std::vector<std::string>> decode_runtimes(const Json& v) {
  auto names = json::vector_of(runtime_words())(v);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::string> out;
  for (RuntimeName n : *names) out.emplace_back(runtime_words().name(n));
  return out;
}

PayloadResult<std::string> decode_failure_class(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "string or map"));
  const std::string& word = v.get_ref<const std::string&>();
  for (const std::string& name : failure_class_names()) {
    if (name == word) return word;
  }
  return std::unexpected(json::unknown_variant(word, failure_class_names()));
}

const Record<FailurePattern>& failure_pattern_record() {
  static const Record<FailurePattern> record = Record<FailurePattern>("FailurePattern")
                                                   .required("id", &FailurePattern::id)
                                                   .required("failure_class", &FailurePattern::failure_class,
                                                             decode_failure_class)
                                                   .required("pattern", &FailurePattern::pattern);
  return record;
}

struct CudaDeviceOrderFields {
  DeviceOrder value = DeviceOrder::pci_bus_id;
  std::vector<std::string> engine_families;
  std::vector<std::string> runtimes;
};

const Tagged<EnginePolicyAction>& policy_action_tagged() {
  static const Words<DeviceOrder> order{{"pci_bus_id", DeviceOrder::pci_bus_id}};
  static const Tagged<EnginePolicyAction> tagged = [] {
    Tagged<EnginePolicyAction> t("EnginePolicyAction", "type");
    t.variant_with("cuda_device_order", [](const Json& rest) -> PayloadResult<EnginePolicyAction> {
      static const Record<CudaDeviceOrderFields> record =
          Record<CudaDeviceOrderFields>::struct_variant("EnginePolicyAction", "CudaDeviceOrder")
              .required("value", &CudaDeviceOrderFields::value, order)
              .defaulted("engine_families", &CudaDeviceOrderFields::engine_families)
              .defaulted("runtimes", &CudaDeviceOrderFields::runtimes, decode_runtimes);
      auto fields = record.decode(rest);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return EnginePolicyAction{std::move(fields->engine_families), std::move(fields->runtimes)};
    });
    return t;
  }();
  return tagged;
}

PayloadResult<Json> decode_any_present(const Json& v) { return json::decode<Json>(v); }

const Record<EnginePayload>& engine_record() {
  static const Record<EnginePayload> record =
      Record<EnginePayload>("EnginePayload")
          .optional("name", &EnginePayload::name)
          .required("dockerImage", &EnginePayload::docker_image)
          .optional("argsMap", &EnginePayload::args_map)
          .optional("processCommand", &EnginePayload::process_command)
          .optional("healthCheck", &EnginePayload::health_check)
          .defaulted("failurePatterns", &EnginePayload::failure_patterns, json::vector_of(failure_pattern_record()))
          .optional("source", &EnginePayload::source, decode_any_present)
          .ignore_unknown();
  return record;
}

PayloadResult<ModelPayload> decode_model(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ModelPayload"));
  ModelPayload out;
  bool seen_repo = false;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    if (key == "hfRepo") {
      if (seen_repo) return std::unexpected(json::duplicate_field("hfRepo"));
      auto repo = json::decode<std::string>(value);
      if (!repo) return std::unexpected(std::move(repo.error()));
      out.hf_repo = std::move(*repo);
      seen_repo = true;
      continue;
    }
    if (out.rest.contains(key)) return std::unexpected(json::duplicate_field(key));
    out.rest[key] = json::decode<Json>(value).value_or(Json());
  }
  if (!seen_repo) return std::unexpected(json::missing_field("hfRepo"));
  return out;
}

PayloadResult<Json> decode_object(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  return json::decode<Json>(v);
}

PayloadResult<std::optional<std::uint64_t>> decode_corpus_size(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto size = json::decode<std::uint64_t>(v);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0 || *size > kMaxCorpusBytes) {
    return std::unexpected(json::invalid_value(v, fmt::format("a corpus size of 1 to {} bytes", kMaxCorpusBytes)));
  }
  return std::optional<std::uint64_t>(*size);
}

const Record<CorpusSpec>& corpus_record() {
  static const Record<CorpusSpec> record = Record<CorpusSpec>("CorpusSpec")
                                               .required("sha256", &CorpusSpec::sha256)
                                               .defaulted("size", &CorpusSpec::size, decode_corpus_size)
                                               .ignore_unknown();
  return record;
}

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

const Record<RunBenchmarkPayload>& run_benchmark_record() {
  using P = RunBenchmarkPayload;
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
                                                 json::vector_of(policy_action_tagged()))
                                      .optional("objective", &P::objective)
                                      .optional("vram", &P::vram, decode_any_present)
                                      .optional("hfToken", &P::hf_token)
                                      .ignore_unknown();
  return record;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

const std::vector<std::string>& failure_class_names() {
  static const std::vector<std::string> names = {"oom",          "engine_arg",      "unsupported_quant", "model_load",
                                                 "image_pull",   "driver_mismatch", "boot_timeout",      "preflight",
                                                 "runtime_timeout", "no_progress",  "unknown"};
  return names;
}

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

PayloadResult<CancelBenchmarkSessionPayload> decode_cancel_benchmark_session(const Json& payload) {
  static const Record<CancelBenchmarkSessionPayload> record =
      Record<CancelBenchmarkSessionPayload>("CancelBenchmarkSessionPayload")
          .required("benchmarkId", &CancelBenchmarkSessionPayload::benchmark_id)
          .ignore_unknown();
  return record.decode(payload);
}

std::vector<std::int64_t> run_list_gpus(const RunBenchmarkPayload& payload) {
  return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

Json gpu_ids_json(const std::vector<std::int64_t>& gpus) {
  Json out = Json::array();
  for (std::int64_t g : gpus) out.push_back(g);
  return out;
}

Json launch_recipe_payload(const RunBenchmarkPayload& payload) {
  Json engine = Json::object();
  engine["name"] = optional_text(payload.engine.name);
  engine["dockerImage"] = payload.engine.docker_image;
  engine["argsMap"] = optional_text(payload.engine.args_map);
  engine["processCommand"] = optional_text(payload.engine.process_command);
  engine["healthCheck"] = optional_text(payload.engine.health_check);
  Json patterns = Json::array();
  for (const FailurePattern& p : payload.engine.failure_patterns) {
    Json item = Json::object();
    item["id"] = p.id;
    item["failure_class"] = p.failure_class;
    item["pattern"] = p.pattern;
    patterns.push_back(std::move(item));
  }
  engine["failurePatterns"] = std::move(patterns);
  engine["source"] = payload.engine.source.value_or(Json(nullptr));

  Json model = Json::object();
  model["hfRepo"] = payload.model.hf_repo;
  for (const auto& [key, value] : payload.model.rest.items()) model[key] = value;

  Json actions = Json::array();
  for (const EnginePolicyAction& a : payload.engine_actions) {
    Json item = Json::object();
    item["type"] = "cuda_device_order";
    item["value"] = "pci_bus_id";
    item["engine_families"] = a.engine_families;
    item["runtimes"] = a.runtimes;
    actions.push_back(std::move(item));
  }

  const std::int64_t first_benchmark = payload.runs.empty() ? 0 : payload.runs.front().benchmark_id;
  Json out = Json::object();
  out["name"] = fmt::format("bench-infer-{}-{}", payload.recipe_id, first_benchmark);
  out["gpuIds"] = gpu_ids_json(run_list_gpus(payload));
  out["engine"] = std::move(engine);
  out["model"] = std::move(model);
  out["recipeParams"] = payload.recipe_params;
  out["fixedArgs"] = optional_text(payload.fixed_args);
  out["engineActions"] = std::move(actions);
  out["vram"] = payload.vram.value_or(Json(nullptr));
  out["hfToken"] = optional_text(payload.hf_token);
  return out;
}

}  // namespace quorvel::benchmark
