// Decoders of the launch recipe payload.
#include "staging/launch_payload.hpp"

namespace quorvel::staging {

using json::Record;
using json::Tagged;
using json::Words;

namespace {

// Failure class words are matched in both directions: the pattern decoder reads them and
// failure_class_name writes them back. No other() fallback is set, so "unknown" is a word of its
// own here and an unlisted word is not folded into it. The table lives in a function-local static,
// built once on first use, which keeps it clear of initialisation order between source files.
const Words<FailureClass>& failure_class_words() {
  static const Words<FailureClass> w{
      {"oom", FailureClass::oom},
      {"engine_arg", FailureClass::engine_arg},
      {"unsupported_quant", FailureClass::unsupported_quant},
      {"model_load", FailureClass::model_load},
      {"image_pull", FailureClass::image_pull},
      {"driver_mismatch", FailureClass::driver_mismatch},
      {"boot_timeout", FailureClass::boot_timeout},
      {"preflight", FailureClass::preflight},
      {"runtime_timeout", FailureClass::runtime_timeout},
      {"no_progress", FailureClass::no_progress},
      {"unknown", FailureClass::unknown},
  };
  return w;
}

// Unlike the failure classes, this table is open: a source word outside the seven listed ones
// becomes ArgSource::other, so a mapping with a newer word still decodes.
const Words<ArgSource>& arg_source_words() {
  // The lambda exists because other() has to be called on a mutable table before the static
  // becomes const.
  static const Words<ArgSource> w = [] {
    Words<ArgSource> words{
        {"model.hfRepo", ArgSource::model_hf_repo}, {"model.localFile", ArgSource::model_local_file},
        {"runtime.port", ArgSource::runtime_port},  {"gpu.count", ArgSource::gpu_count},
        {"recipe.params", ArgSource::recipe_params}, {"fixed", ArgSource::fixed},
        {"default", ArgSource::default_value},
    };
    words.other(ArgSource::other);
    return words;
  }();
  return w;
}

const Words<CudaDeviceOrderValue>& device_order_words() {
  static const Words<CudaDeviceOrderValue> w{{"pci_bus_id", CudaDeviceOrderValue::pci_bus_id}};
  return w;
}

const Words<EngineRuntimeName>& runtime_words() {
  static const Words<EngineRuntimeName> w{{"docker", EngineRuntimeName::docker}, {"process", EngineRuntimeName::process}};
  return w;
}

// All three fields must be present, so the FailureClass::unknown initialiser in the struct never
// stands in for a missing failure_class.
const Record<FailurePattern>& failure_pattern_record() {
  static const auto r = Record<FailurePattern>("FailurePattern")
                            .required("id", &FailurePattern::id)
                            .required("failure_class", &FailurePattern::failure_class, failure_class_words())
                            .required("pattern", &FailurePattern::pattern)
                            .ignore_unknown();
  return r;
}

// The two fields declared optional() may be left out of an object, but going by how the peer
// source's field is described in payloads.cpp, the array form must still carry them, with null for
// none. Changing them to defaulted() would also accept a shortened array.
const Record<ArgMapping>& arg_mapping_record() {
  static const auto r = Record<ArgMapping>("ArgMapping")
                            .required("flag", &ArgMapping::flag)
                            .required("source", &ArgMapping::source, arg_source_words())
                            .optional("value", &ArgMapping::value)
                            .optional("negative_flag", &ArgMapping::negative_flag)
                            .ignore_unknown();
  return r;
}

const Record<HealthCheckConfig>& health_check_record() {
  static const auto r = Record<HealthCheckConfig>("HealthCheckConfig")
                            .required("path", &HealthCheckConfig::path)
                            .required("port_source", &HealthCheckConfig::port_source)
                            .defaulted("port", &HealthCheckConfig::port)
                            .ignore_unknown();
  return r;
}

// The "type" key picks the alternative, and its word is snake_case while the name used in messages
// is CudaDeviceOrder. This is the one record in the file declared without ignore_unknown(), so a
// stray key inside an action is an error rather than skipped. A new action needs both a variant()
// here and an alternative in EnginePolicyAction.
const Tagged<EnginePolicyAction>& policy_action_tagged() {
  static const auto t = Tagged<EnginePolicyAction>("EnginePolicyAction", "type")
                            .variant("cuda_device_order",
                                     Record<CudaDeviceOrder>::struct_variant("EnginePolicyAction", "CudaDeviceOrder")
                                         .required("value", &CudaDeviceOrder::value, device_order_words())
                                         .required("engine_families", &CudaDeviceOrder::engine_families)
                                         .required("runtimes", &CudaDeviceOrder::runtimes,
                                                   json::vector_of(runtime_words())));
  return t;
}

// The recipe may omit vram altogether, but once the object is there both figures are needed:
// {"physical_per_gpu_gb": 24} on its own fails the payload.
const Record<VramClass>& vram_record() {
  static const auto r = Record<VramClass>("VramClass")
                            .required("physical_per_gpu_gb", &VramClass::physical_per_gpu_gb)
                            .required("reserved_per_gpu_gb", &VramClass::reserved_per_gpu_gb)
                            .ignore_unknown();
  return r;
}

// argsMap and healthCheck are taken as plain strings and their JSON text is not parsed here, so
// malformed text inside them still passes this record. The failure patterns, by contrast, are
// decoded in place, and a bad one fails the engine.
const Record<LaunchEngine>& launch_engine_record() {
  static const auto r =
      Record<LaunchEngine>("LaunchEngine")
          .defaulted("name", &LaunchEngine::name)
          .required("dockerImage", &LaunchEngine::docker_image)
          .defaulted("argsMap", &LaunchEngine::args_map)
          .defaulted("processCommand", &LaunchEngine::process_command)
          .defaulted("healthCheck", &LaunchEngine::health_check)
          .defaulted("failurePatterns", &LaunchEngine::failure_patterns, json::vector_of(failure_pattern_record()))
          .defaulted("source", &LaunchEngine::source, json::optional_of(decode_lan_registry_source))
          .ignore_unknown();
  return r;
}

// Json can hold a value of any kind, so the object check has to come first: without it a list such
// as [1, 2] would be accepted as recipe parameters.
PayloadResult<Json> decode_params(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  return json::decode<Json>(v);
}

// The order of these calls is the order of the array form, so moving a line changes which position
// feeds which member. The first four are required and the rest may be cut off at the end. Building
// this static also builds the engine, policy action and vram records it refers to; that dependency
// must stay one way, since a record reaching back here during its own construction would re-enter
// the static's initialisation, which is undefined.
const Record<LaunchRecipePayload>& launch_recipe_record() {
  static const auto r =
      Record<LaunchRecipePayload>("LaunchRecipePayload")
          .required("name", &LaunchRecipePayload::name)
          .required("gpuIds", &LaunchRecipePayload::gpu_ids)
          .required("engine", &LaunchRecipePayload::engine, launch_engine_record())
          .required("model", &LaunchRecipePayload::model, decode_model_ref)
          .defaulted("recipeParams", &LaunchRecipePayload::recipe_params, decode_params)
          .defaulted("fixedArgs", &LaunchRecipePayload::fixed_args)
          .defaulted("engineActions", &LaunchRecipePayload::engine_actions, json::vector_of(policy_action_tagged()))
          .defaulted("vram", &LaunchRecipePayload::vram, json::optional_of(vram_record()))
          .defaulted("hfToken", &LaunchRecipePayload::hf_token)
          .defaulted("sourcePlan", &LaunchRecipePayload::source_plan, json::optional_of(decode_model_source_plan))
          .ignore_unknown();
  return r;
}

}  // namespace

// Looks the class up in the same table the decoder uses, so the word written out is the word that
// would be read in.
std::string_view failure_class_name(FailureClass c) { return failure_class_words().name(c); }

PayloadResult<LaunchRecipePayload> decode_launch_recipe_payload(const Json& v) { return launch_recipe_record().decode(v); }
PayloadResult<LaunchEngine> decode_launch_engine(const Json& v) { return launch_engine_record().decode(v); }
// launch_recipe_record does not reach this decoder or the health check one; both take a Json value
// that has already been parsed, not the text held in LaunchEngine.
PayloadResult<ArgMapping> decode_arg_mapping(const Json& v) { return arg_mapping_record().decode(v); }
PayloadResult<HealthCheckConfig> decode_health_check_config(const Json& v) { return health_check_record().decode(v); }
PayloadResult<FailurePattern> decode_failure_pattern(const Json& v) { return failure_pattern_record().decode(v); }
// Decodes a bare list with the same element rules as failurePatterns inside an engine.
PayloadResult<std::vector<FailurePattern>> decode_failure_patterns(const Json& v) {
  return json::vector_of(failure_pattern_record())(v);
}
PayloadResult<EnginePolicyAction> decode_engine_policy_action(const Json& v) { return policy_action_tagged().decode(v); }
PayloadResult<std::vector<EnginePolicyAction>> decode_engine_policy_actions(const Json& v) {
  return json::vector_of(policy_action_tagged())(v);
}
PayloadResult<VramClass> decode_vram_class(const Json& v) { return vram_record().decode(v); }

}  // namespace quorvel::staging
