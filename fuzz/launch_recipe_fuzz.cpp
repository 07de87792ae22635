// A "cmd:launch_recipe" payload as the launch reads it: the recipe records, the argsMap and
// healthCheck texts inside it, the failure patterns (validated and used on the payload's own
// text) and the argument mapping.
#include <cstdint>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "staging/args_map.hpp"
#include "staging/failure_classifier.hpp"
#include "staging/launch_payload.hpp"

namespace staging = quorvel::staging;
namespace json = quorvel::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvel::fuzz::as_text(data, size);
  const auto parsed = json::parse(text);
  if (!parsed) return 0;
  const auto payload = staging::decode_launch_recipe_payload(*parsed);
  if (!payload) return 0;
  (void)staging::compile_failure_patterns(payload->engine.failure_patterns);
  if (const auto match = staging::classify_engine_failure(payload->engine.failure_patterns, text)) {
    std::size_t chars = 0;
    for (const char c : match->evidence_line) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    quorvel::fuzz::require(chars <= staging::kEvidenceLineChars, "evidence line within 300 characters");
  }
  if (payload->engine.health_check)
    if (auto h = json::parse(*payload->engine.health_check)) (void)staging::decode_health_check_config(*h);
  if (!payload->engine.args_map) return 0;
  const auto mappings = staging::parse_args_map(*payload->engine.args_map);
  if (!mappings) return 0;
  staging::ArgMapInputs in;
  in.hf_repo = payload->model.hf_repo;
  in.port = 8001;
  in.gpu_count = payload->gpu_ids.size();
  in.recipe_params = &payload->recipe_params;
  if (payload->fixed_args) in.fixed_args = *payload->fixed_args;
  in.vram_share = 0.9;
  (void)staging::map_engine_args(*mappings, in);
  return 0;
}
