// Engine argument mapping: a recipe's argument mappings, parameters and extra argument lines
// become the engine's argument list and its own environment variables; the GPU-memory fraction
// flags are scaled by the share of GPU memory the recipe may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "staging/launch_payload.hpp"

namespace quorvel::staging {

// One entry of an argsMap text: its key and its mapping, in the text's order.
using NamedArgMapping = std::pair<std::string, ArgMapping>;

// The mappings of an argsMap text (a JSON object of ArgMapping); none when the text does not
// parse, is not an object or has an entry that does not decode.
std::optional<std::vector<NamedArgMapping>> parse_args_map(std::string_view text);

struct MappedEngineArgs {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;

  bool operator==(const MappedEngineArgs&) const = default;
};

struct ArgMapInputs {
  std::string_view hf_repo;
  std::optional<std::string> local_file;
  std::uint16_t port = 0;
  std::size_t gpu_count = 0;
  const base::json::Json* recipe_params = nullptr;  // an object
  std::optional<std::string_view> fixed_args;
  std::optional<double> vram_share;
};

MappedEngineArgs map_engine_args(const std::vector<NamedArgMapping>& mappings, const ArgMapInputs& in);

std::string render_arg_value(const base::json::Json& value);
std::optional<std::string> scale_memory_fraction(std::string_view text, double share);

// The recipe parameters (not null) without a mapping, in their order.
std::vector<std::string> unmapped_recipe_params(const std::vector<NamedArgMapping>& mappings,
                                                const base::json::Json& recipe_params);

}  // namespace quorvel::staging
