// The pinned-key chain check: find the pinned certificate among those sent, make it the only
// trust anchor and validate the chain up to it for a TLS server.
#include "identity/pin_verifier.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "identity/openssl_text.hpp"

namespace quorvel::identity {
namespace {

// Decides whether a server's certificate chain leads to a certificate with the configured pin.
// verify_der parses the DER certificates and passes them to verify, which looks for the first one
// whose public-key hash equals the pin, makes it the sole entry of a fresh trust store and lets
// OpenSSL build a chain from the leaf up to it, with the remaining certificates as untrusted
// helpers. The system's root certificates are not consulted. A refusal carries both a text and an
// X509_V_ERR code.
struct PinFree {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Pin of a parsed certificate: its SubjectPublicKeyInfo is hashed as DER.
std::optional<std::string> pin_of(X509* cert) {
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  if (spki == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(spki, &der);
  if (n <= 0) return std::nullopt;
  std::string digest = base::crypto::sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return base::crypto::base64url_encode(digest);
}

ChainRefusal refusal_of(int x509_error) {
  const char* text = X509_verify_cert_error_string(x509_error);
  return ChainRefusal{text ? text : "certificate verification failed", x509_error};
}

}  // namespace

std::shared_ptr<const CryptoProvider> CryptoProvider::library_default() {
  static const auto provider =
      std::make_shared<const CryptoProvider>(CryptoProvider{std::string(OpenSSL_version(OPENSSL_VERSION)) + " (default provider)"});
  return provider;
}

PinVerifier::PinVerifier(std::string pin, std::shared_ptr<const CryptoProvider> provider)
    : pin_(std::move(pin)), provider_(std::move(provider)) {}

std::string PinVerifier::describe() const {
  return fmt::format("PinVerifier {{ pin: \"{}\", provider: CryptoProvider {{ name: \"{}\" }} }}", pin_,
                     provider_ ? provider_->name : std::string());
}

std::expected<void, ChainRefusal> PinVerifier::verify(x509_st* leaf, stack_st_X509* sent) const {
  // Candidates: the leaf, then what came after it, in the order sent.
  std::vector<X509*> candidates{leaf};
  const int count = sent ? sk_X509_num(sent) : 0;
  for (int i = 0; i < count; ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The leaf may also be in sent, as it is when verify_der calls, so the same pointer is not
    // added twice.
    if (cert != leaf) candidates.push_back(cert);
  }
  X509* pinned = nullptr;
  for (X509* cert : candidates) {
    if (cert != nullptr && pin_of(cert) == pin_) {
      pinned = cert;
      break;
    }
  }
  // The missing pin is reported ahead of an unparsed leaf, so a chain without the pinned
  // certificate gets the same refusal whatever state its leaf is in.
  if (pinned == nullptr) return std::unexpected(ChainRefusal{std::string(kPinNotFound), X509_V_ERR_APPLICATION_VERIFICATION});
  if (leaf == nullptr) return std::unexpected(ChainRefusal{"end-entity certificate does not parse", X509_V_ERR_UNSPECIFIED});

  std::unique_ptr<X509_STORE, PinFree> anchor(X509_STORE_new());
  if (!anchor || X509_STORE_add_cert(anchor.get(), pinned) != 1) {
    return std::unexpected(ChainRefusal{"invalid pinned CA: " + take_openssl_error(), X509_V_ERR_UNSPECIFIED});
  }
  std::unique_ptr<STACK_OF(X509), PinFree> intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    // The pinned certificate is already the anchor, so copies of it are left out of the helpers.
    // The loop starts at 1 because the leaf goes to the context by itself.
    if (X509_cmp(candidates[i], pinned) == 0) continue;
    // The stack's deleter drops one reference per certificate, so each needs its own here; without
    // it the caller's certificates would be freed too early.
    X509_up_ref(candidates[i]);
    sk_X509_push(intermediates.get(), candidates[i]);
  }

  std::unique_ptr<X509_STORE_CTX, PinFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchor.get(), leaf, intermediates.get()) != 1) {
    return std::unexpected(ChainRefusal{take_openssl_error("certificate verification could not start"), X509_V_ERR_UNSPECIFIED});
  }
  // TLS server purpose and trust; the pinned certificate anchors the chain even when it
  // is an intermediate rather than a self-signed root.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  const int ok = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  // A failure that left the code at X509_V_OK is reported as unspecified, so a refusal does not
  // carry the code for success.
  if (ok != 1) return std::unexpected(refusal_of(error != X509_V_OK ? error : X509_V_ERR_UNSPECIFIED));
  return {};
}

std::expected<void, ChainRefusal> PinVerifier::verify_der(std::span<const std::string> chain) const {
  std::unique_ptr<STACK_OF(X509), PinFree> sent(sk_X509_new_null());
  X509* leaf = nullptr;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chain[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size()));
    if (cert == nullptr) {
      ERR_clear_error();
      continue;
    }
    // A first certificate that does not parse leaves leaf null and is not replaced by the next
    // one, so verify refuses the chain even when a later certificate carries the pin. The stack
    // owns the certificates; leaf only borrows one of them.
    if (i == 0) leaf = cert;
    sk_X509_push(sent.get(), cert);
  }
  return verify(leaf, sent.get());
}

}  // namespace quorvel::identity
