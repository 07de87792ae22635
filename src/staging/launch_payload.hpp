// The records of a "cmd:launch_recipe" payload and their strict decoders (camelCase outer
// keys, snake_case engine-detail records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "staging/payloads.hpp"

namespace quorvel::staging {

// An enumerator added here also needs its word in failure_class_words, which the compiler does not
// check; without it the class can be neither read nor named.
enum class FailureClass : std::uint8_t {
  oom,
  engine_arg,
  unsupported_quant,
  model_load,
  image_pull,
  driver_mismatch,
  boot_timeout,
  preflight,
  runtime_timeout,
  no_progress,
  unknown,
};
std::string_view failure_class_name(FailureClass c);

// Equality compares the pattern as text, so two differently written expressions that match the
// same output are unequal.
struct FailurePattern {
  std::string id;
  FailureClass failure_class = FailureClass::unknown;
  std::string pattern;

  bool operator==(const FailurePattern&) const = default;
};

// default_value carries the word "default", which is a C++ keyword and cannot be an enumerator.
// other has no word of its own: it collects the ones the decoder does not list.
enum class ArgSource : std::uint8_t { model_hf_repo, model_local_file, runtime_port, gpu_count, recipe_params, fixed, default_value, other };

struct ArgMapping {
  std::string flag;
  ArgSource source = ArgSource::other;
  std::optional<Json> value;  // null counts as none
  std::optional<std::string> negative_flag;

  bool operator==(const ArgMapping&) const = default;
};

// port_source is mandatory while port may be none, so code using this must cope with a missing
// number.
struct HealthCheckConfig {
  std::string path;
  std::string port_source;
  std::optional<std::uint16_t> port;

  bool operator==(const HealthCheckConfig&) const = default;
};

enum class EngineRuntimeName : std::uint8_t { docker, process };

enum class CudaDeviceOrderValue : std::uint8_t { pci_bus_id };

// Both lists keep the order in which they arrived, and equality depends on it: docker, process
// differs from process, docker.
struct CudaDeviceOrder {
  CudaDeviceOrderValue value = CudaDeviceOrderValue::pci_bus_id;
  std::vector<std::string> engine_families;
  std::vector<EngineRuntimeName> runtimes;

  bool operator==(const CudaDeviceOrder&) const = default;
};
using EnginePolicyAction = std::variant<CudaDeviceOrder>;

struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;

  bool operator==(const VramClass&) const = default;
};

// Just docker_image is required to decode an engine; an absent failure pattern list leaves an
// empty vector, not an optional.
struct LaunchEngine {
  std::optional<std::string> name;
  std::string docker_image;
  // Held undecoded; the entry type for mappings is ArgMapping, read separately through
  // decode_arg_mapping.
  std::optional<std::string> args_map;      // JSON text
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;  // JSON text
  std::vector<FailurePattern> failure_patterns;
  std::optional<LanRegistrySource> source;

  bool operator==(const LaunchEngine&) const = default;
};

// Has no operator==, unlike the other structs in this header, so tests and callers have to compare
// members.
struct LaunchRecipePayload {
  std::string name;
  std::vector<std::uint64_t> gpu_ids;
  LaunchEngine engine;
  ModelRef model;
  // Starts as an empty object rather than null, so code that walks the parameters needs no special
  // case when the key was absent.
  Json recipe_params = Json::object();  // member order kept
  std::optional<std::string> fixed_args;
  std::vector<EnginePolicyAction> engine_actions;
  std::optional<VramClass> vram;
  std::optional<std::string> hf_token;  // never logged
  std::optional<ModelSourcePlan> source_plan;
};

PayloadResult<LaunchRecipePayload> decode_launch_recipe_payload(const Json& v);
PayloadResult<LaunchEngine> decode_launch_engine(const Json& v);
PayloadResult<ArgMapping> decode_arg_mapping(const Json& v);
PayloadResult<HealthCheckConfig> decode_health_check_config(const Json& v);
PayloadResult<FailurePattern> decode_failure_pattern(const Json& v);
PayloadResult<std::vector<FailurePattern>> decode_failure_patterns(const Json& v);
PayloadResult<EnginePolicyAction> decode_engine_policy_action(const Json& v);
PayloadResult<std::vector<EnginePolicyAction>> decode_engine_policy_actions(const Json& v);
PayloadResult<VramClass> decode_vram_class(const Json& v);

}  // namespace quorvel::staging
