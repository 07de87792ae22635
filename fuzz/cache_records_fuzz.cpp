// The cache's records read back from disk or sent by the controller: weights manifests,
// verification markers and private-model metadata.
#include <cstdint>

#include "base/json.hpp"
#include "cache/private_model.hpp"
#include "cache/weights.hpp"
#include "fuzz_input.hpp"

namespace cache = quorvel::cache;
namespace json = quorvel::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(quorvel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  (void)cache::decode_weights_manifest(*parsed);
  (void)cache::decode_verification_marker(*parsed);
  (void)cache::decode_private_metadata(*parsed);
  return 0;
}
