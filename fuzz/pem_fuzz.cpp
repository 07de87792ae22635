// PEM text as the identity files and enrollment replies carry it: block scanning, strict
// base64, certificate pins and the key reader of the certificate request.
#include <cstdint>
#include <string>

#include "base/crypto.hpp"
#include "fuzz_input.hpp"
#include "identity/pem.hpp"
#include "link/csr.hpp"

namespace identity = quorvel::identity;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  for (const auto& der : identity::parse_pem_certificates(text)) {
    if (const auto pin = identity::spki_pin_of_certificate(der)) require(pin->size() == identity::kPinLength, "pin length");
  }
  (void)identity::pem_blocks(text, "PRIVATE KEY");
  (void)identity::parse_pem_private_key(text);
  (void)identity::spki_pin_from_pem(text);
  // The raw bytes as DER too: the pin reader walks the certificate's elements by hand.
  if (const auto pin = identity::spki_pin_of_certificate(text)) require(pin->size() == identity::kPinLength, "pin length");

  if (const auto document = quorvel::link::read_pem_document(text)) {
    (void)quorvel::link::csr_from_key_pem(text);
  }

  std::string why;
  if (const auto bytes = identity::decode_base64_strict(text, &why)) {
    // Strict means canonical: one text per byte string.
    require(quorvel::base::crypto::base64_encode(*bytes) == text, "strict base64 is canonical");
  } else {
    require(!why.empty(), "a refusal says why");
  }
  return 0;
}
