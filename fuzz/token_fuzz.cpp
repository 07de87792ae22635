// Enrollment tokens as an operator pastes them, and the hex/base64 decoders of base.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "base/crypto.hpp"
#include "fuzz_input.hpp"
#include "identity/token.hpp"

namespace crypto = quorvel::base::crypto;
using quorvel::fuzz::require;

// Hands the input to the enrollment token parser and to the hex, base64url and base64 decoders,
// each on its own. An accepted token must rebuild the exact input, and decoded hex must encode to
// the same digits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (const auto token = quorvel::identity::parse_enrollment_token(text)) {
    require(token->secret_half.size() == 43 && token->pin_half.size() == 43, "token halves are 43 characters");
    // Comparing with the whole input means extra text, such as a trailing newline, must not be
    // accepted and dropped.
    require(text == std::string(quorvel::identity::kEnrollmentTokenPrefix) + token->secret_half + "_" + token->pin_half,
            "a token is its prefix and halves");
  }
  if (const auto bytes = crypto::hex_decode(text)) {
    // Case is folded before comparing because hex_lower writes lowercase: "0A" comes back as "0a".
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    require(crypto::hex_lower(*bytes) == lower, "hex decodes back to its digits");
  }
  if (const auto bytes = crypto::base64url_decode(text)) (void)crypto::base64url_encode(*bytes);
  if (const auto bytes = crypto::base64_decode(text)) (void)crypto::base64_encode(*bytes);
  return 0;
}
