// The worker's key material: the RSA-2048 client key made at enrollment (PKCS#8 PEM, the
// content of "key.pem") and PKCS#10 certificate requests signed with a key pair. Key texts
// are secrets: no error text carries them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/worker_error.hpp"

struct evp_pkey_st;

namespace quorvel::identity {

// The key types a request can be signed with, and the signature each one implies.
enum class KeyAlgorithm {
  Ed25519,    // Ed25519
  EcdsaP256,  // ecdsa-with-SHA256
  EcdsaP384,  // ecdsa-with-SHA384
  EcdsaP521,  // ecdsa-with-SHA512
  Rsa,        // sha256WithRSAEncryption
};

// A private key with its public half. Move-only.
class KeyPair {
 public:
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  ~KeyPair();

  // Takes ownership of `key`; nothing (and the key released) when its type is none of
  // KeyAlgorithm.
  static std::optional<KeyPair> adopt(evp_pkey_st* key);
  // A PKCS#8 PrivateKeyInfo of one of the supported types.
  static std::optional<KeyPair> from_pkcs8_der(std::string_view der);
  // A PKCS#1 RSAPrivateKey.
  static std::optional<KeyPair> from_pkcs1_rsa_der(std::string_view der);

  KeyAlgorithm algorithm() const { return algorithm_; }
  evp_pkey_st* native_handle() const { return key_; }
  // DER SubjectPublicKeyInfo of the public half.
  std::string public_key_der() const;

 private:
  KeyPair(evp_pkey_st* key, KeyAlgorithm algorithm) : key_(key), algorithm_(algorithm) {}
  evp_pkey_st* key_ = nullptr;
  KeyAlgorithm algorithm_ = KeyAlgorithm::Rsa;
};

// The common name every request carries; the controller ignores the subject.
inline constexpr std::string_view kCsrCommonName = "gpu-quorvel-worker";

// A fresh RSA-2048 key as PKCS#8 PEM ("PRIVATE KEY") and a request for it, in that order.
// `KeyGeneration` "keypair: ..." when the key cannot be made, else generate_csr's error.
std::expected<std::pair<std::string, std::string>, core::WorkerError> generate_key_and_csr();

// A PEM "CERTIFICATE REQUEST": subject CN kCsrCommonName, no attributes (no extension
// request), signed with the key by its algorithm. `KeyGeneration` "csr params: ..." or
// "csr sign: ..." on failure.
std::expected<std::string, core::WorkerError> generate_csr(const KeyPair& key);

}  // namespace quorvel::identity
