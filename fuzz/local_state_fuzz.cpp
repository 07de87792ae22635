// Files the worker reads back at start: "worker-state.json" and the node manifest.
#include <cstdint>

#include "core/local_state.hpp"
#include "core/manifest.hpp"
#include "fuzz_input.hpp"

namespace core = quorvel::core;
using quorvel::fuzz::require;

// Offers the same bytes to the worker state parser and the manifest parser in turn. Neither result
// affects the other, and a refusal just skips that parser's checks. What is accepted must survive
// being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (const auto state = core::parse_worker_state(text)) {
    const auto again = core::parse_worker_state(core::worker_state_text(*state));
    require(again.has_value() && *again == *state, "a written worker state reads back equal");
    for (const auto& effect : state->led_effects) (void)core::decode_persisted_led_effect(effect);
  }
  if (const auto manifest = core::parse_manifest(text)) {
    // The way back goes through decode_manifest on the manifest_to_json result, not through
    // parse_manifest again.
    const auto again = core::decode_manifest(core::manifest_to_json(*manifest));
    require(again.has_value() && *again == *manifest, "a written manifest reads back equal");
  }
  return 0;
}
