// Key generation, key loading by type and certificate requests on OpenSSL 3.
#include "identity/keys.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "identity/openssl_text.hpp"

namespace quorvel::identity {
namespace {

using core::WorkerError;

// Owns OpenSSL private keys and turns them into PEM key texts and signed certificate requests.
// Keys arrive as DER or fresh from the RSA generator, and each passes through adopt, which
// classifies it with algorithm_of and releases it when the type is not supported. The recorded
// algorithm later picks the digest with which generate_csr signs. Raw OpenSSL objects sit in
// unique_ptr with one shared deleter, whose overloads pick the matching free function, so early
// returns release them.
struct KeyFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The memory belongs to the BIO, so the text is copied out before the caller's BIO is freed; an
// empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// For EC keys the type alone is not enough: the curve decides the digest, so the group name is
// read too. Each curve is accepted under its OpenSSL name or its NIST name, and other curves count
// as unsupported.
std::optional<KeyAlgorithm> algorithm_of(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return KeyAlgorithm::Ed25519;
    case EVP_PKEY_RSA:
      return KeyAlgorithm::Rsa;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
        return std::nullopt;
      }
      const std::string_view name(group, len);
      if (name == "prime256v1" || name == "P-256") return KeyAlgorithm::EcdsaP256;
      if (name == "secp384r1" || name == "P-384") return KeyAlgorithm::EcdsaP384;
      if (name == "secp521r1" || name == "P-521") return KeyAlgorithm::EcdsaP521;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

const EVP_MD* digest_for(KeyAlgorithm algorithm) {
  switch (algorithm) {
    case KeyAlgorithm::Ed25519:
      return nullptr;  // Ed25519 hashes internally
    case KeyAlgorithm::EcdsaP384:
      return EVP_sha384();
    case KeyAlgorithm::EcdsaP521:
      return EVP_sha512();
    case KeyAlgorithm::EcdsaP256:
    case KeyAlgorithm::Rsa:
      return EVP_sha256();
  }
  return EVP_sha256();
}

}  // namespace

// The source is left with a null key, so its destructor frees nothing; it keeps its algorithm
// value but can no longer sign.
KeyPair::KeyPair(KeyPair&& other) noexcept : key_(std::exchange(other.key_, nullptr)), algorithm_(other.algorithm_) {}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  // Self-assignment would otherwise free the key and keep the dangling pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    algorithm_ = other.algorithm_;
  }
  return *this;
}

KeyPair::~KeyPair() { EVP_PKEY_free(key_); }

std::optional<KeyPair> KeyPair::adopt(evp_pkey_st* key) {
  // Ownership is taken before any check, so a rejected key is freed on return; release() hands it
  // over only once the algorithm is known.
  std::unique_ptr<EVP_PKEY, KeyFree> owned(key);
  if (!owned) return std::nullopt;
  auto algorithm = algorithm_of(owned.get());
  if (!algorithm) return std::nullopt;
  return KeyPair(owned.release(), *algorithm);
}

std::optional<KeyPair> KeyPair::from_pkcs8_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, KeyFree> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // A failed parse leaves entries in the error queue, and take_openssl_error reports the oldest
  // one, so leftovers here would show up as the cause of a later, unrelated failure.
  ERR_clear_error();
  if (!info) return std::nullopt;
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  ERR_clear_error();
  return adopt(key);
}

std::optional<KeyPair> KeyPair::from_pkcs1_rsa_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return adopt(key);
}

std::string KeyPair::public_key_der() const {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key_, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::expected<std::string, WorkerError> generate_csr(const KeyPair& key) {
  std::unique_ptr<X509_REQ, KeyFree> req(X509_REQ_new());
  X509_NAME* subject = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 || subject == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCsrCommonName.data()),
                                 static_cast<int>(kCsrCommonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.native_handle()) != 1) {
    return std::unexpected(WorkerError::key_generation("csr params: " + take_openssl_error()));
  }
  // The signature covers the subject and public key set above, so signing comes after them.
  // X509_REQ_sign returns the signature length, not 1, hence the test for a positive result.
  if (X509_REQ_sign(req.get(), key.native_handle(), digest_for(key.algorithm())) <= 0) {
    return std::unexpected(WorkerError::key_generation("csr sign: " + take_openssl_error()));
  }
  std::unique_ptr<BIO, KeyFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return std::unexpected(WorkerError::key_generation("csr sign: " + take_openssl_error()));
  }
  return bio_text(bio.get());
}

std::expected<std::pair<std::string, std::string>, WorkerError> generate_key_and_csr() {
  // The bit count is read as a size_t from a variadic argument list, so a plain int literal would
  // have the wrong type there.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  if (raw == nullptr) return std::unexpected(WorkerError::key_generation("keypair: " + take_openssl_error()));
  auto key = KeyPair::adopt(raw);
  if (!key) return std::unexpected(WorkerError::key_generation("keypair: generated key has an unexpected type"));

  // Secure-heap memory keeps the key text out of ordinary freed buffers.
  std::unique_ptr<BIO, KeyFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key->native_handle(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(WorkerError::key_generation("keypair: " + take_openssl_error()));
  }
  std::string key_pem = bio_text(bio.get());
  auto csr = generate_csr(*key);
  if (!csr) return std::unexpected(csr.error());
  return std::pair{std::move(key_pem), std::move(*csr)};
}

}  // namespace quorvel::identity
