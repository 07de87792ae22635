// Transfer grant texts as peers present them (signature first, then the payload JSON).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "gateway/grant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvel::gateway::verify_transfer_grant(text, "fuzz-key", "node-1", 1);
  // Also past the signature: sign the input as a payload so the JSON decoding is reached.
  const std::string payload = quorvel::base::crypto::base64url_encode(text);
  const std::string signed_text =
      payload + "." + quorvel::base::crypto::base64url_encode(quorvel::base::crypto::hmac_sha256("fuzz-key", payload));
  (void)quorvel::gateway::verify_transfer_grant(signed_text, "fuzz-key", "node-1", 1);
  return 0;
}
