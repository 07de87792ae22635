// JSON the "staging" module decodes from the controller: the stage, control, limits,
// pressure, sources and describe payloads with their model references and source plans.
#include <cstdint>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "staging/payloads.hpp"

namespace staging = quorvel::staging;
namespace json = quorvel::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(quorvel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::Json& v = *parsed;
  (void)staging::decode_stage_resources_payload(v);
  (void)staging::decode_stage_control_command(v);
  (void)staging::decode_inference_pressure(v);
  (void)staging::decode_describe_model_files_payload(v);
  (void)staging::decode_optional_source_plan(v);
  (void)staging::decode_stage_operation_limits(v);
  if (const auto extend = staging::decode_extend_stage_sources_payload(v)) {
    // Every decoded source compares equal to itself.
    for (const auto& source : extend->sources) quorvel::fuzz::require(staging::same_source(source, source), "same_source");
  }
  return 0;
}
