// What the controller answers over HTTPS (enrollment, renewal) and the identity record the
// worker keeps from it.
#include <cstdint>

#include "fuzz_input.hpp"
#include "identity/enroll_token.hpp"
#include "identity/identity.hpp"
#include "link/renewal.hpp"

namespace identity = quorvel::identity;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  (void)identity::decode_enroll_response(text);
  if (const auto renewed = quorvel::link::decode_renew_response(text)) (void)quorvel::link::parse_expiry(renewed->not_after);
  (void)quorvel::link::parse_expiry(text);
  if (const auto meta = identity::decode_identity_meta(text)) {
    // The record the worker writes reads back as itself.
    const auto written = identity::write_identity_meta(*meta);
    require(written.has_value(), "a decoded identity record encodes");
    const auto again = identity::decode_identity_meta(*written);
    require(again.has_value() && *again == *meta, "an identity record reads back equal");
  }
  return 0;
}
