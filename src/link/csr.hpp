// Certificate requests for keys the worker already holds (the enrolled client key at renewal,
// the data-gateway key at registration): the stored PEM key is read, its type recognised, and
// identity's request builder signs a request with it. The key is never replaced here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace quorvel::link {

// One PEM document as RFC 7468 frames it: the first block only, any label.
struct PemDocument {
  std::string label;
  std::string der;
};

// Reads the first block of `text`. The error is the reader's own text ("missing BEGIN tag",
// "missing END tag", "missing data", "malformedframing", "invalid header: ...",
// "invalid data: ...", "invalid utf-8 value: ...", or the mismatch of the two labels).
std::expected<PemDocument, std::string> read_pem_document(std::string_view text);

// The PEM "CERTIFICATE REQUEST" for the key in `key_pem`: Ed25519, ECDSA on P-256, P-384 or
// P-521 in PKCS#8, or RSA in PKCS#8 or PKCS#1. Failures are `KeyGeneration`
// "load key: PEM error: ..." or "load key: Could not parse key pair", or the request
// builder's own error. Reads and writes no file.
std::expected<std::string, core::WorkerError> csr_from_key_pem(std::string_view key_pem);

}  // namespace quorvel::link
