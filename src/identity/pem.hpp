// PEM blocks, certificates and keys read from PEM text, and the pin of a certificate
// authority: SHA-256 of its DER SubjectPublicKeyInfo in URL-safe base64 without padding.
// Nothing here fails on malformed PEM: unreadable blocks are skipped and callers report the
// absence in their own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::identity {

// Length of every pin text.
inline constexpr std::size_t kPinLength = 43;

// A PKCS#8 private key in DER form. Secret: never log or show it.
struct Pkcs8Key {
  std::string der;
};

// Every block labelled exactly `label` ("CERTIFICATE", "PRIVATE KEY"), decoded, in order of
// appearance. White space inside a block is dropped; a block whose body is not canonical
// padded standard base64 is skipped; an unterminated block is dropped.
std::vector<std::string> pem_blocks(std::string_view text, std::string_view label);

// Every "CERTIFICATE" block as DER bytes, not parsed.
std::vector<std::string> parse_pem_certificates(std::string_view text);

// The first "PRIVATE KEY" block ("RSA PRIVATE KEY" and "EC PRIVATE KEY" are other labels).
std::optional<Pkcs8Key> parse_pem_private_key(std::string_view text);

// The pin of a DER certificate; nothing when it does not parse as X.509.
std::optional<std::string> spki_pin_of_certificate(std::string_view der);

// The pin of the first "CERTIFICATE" block; nothing when there is none or it does not parse
// (later blocks are not tried).
std::optional<std::string> spki_pin_from_pem(std::string_view text);

// Strict standard base64 (padding required, unused bits zero). The error says why, in the
// words the PEM reader reports after "invalid data: ".
std::optional<std::string> decode_base64_strict(std::string_view text, std::string* why = nullptr);

}  // namespace quorvel::identity
