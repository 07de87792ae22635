// Building the client SSL_CTX and hooking the PinVerifier into the handshake.
#include "identity/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "identity/openssl_text.hpp"

namespace quorvel::identity {
namespace {

using core::WorkerError;

// The library's three TLS 1.3 suites, then six AEAD suites with forward secrecy for 1.2.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// One stateless deleter serves the four OpenSSL types: overload resolution on the pointer type
// picks the matching free function.
struct TlsFree {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

using VerifierHandle = std::shared_ptr<const PinVerifier>;

// OpenSSL runs this when a context is freed. It deletes the heap-held shared_ptr, so one reference
// is dropped and the PinVerifier goes with the last. A slot never set arrives as null, which
// delete accepts.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifierHandle*>(ptr); }
void free_text(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Where a context keeps its verifier alive, and where a connection keeps why it refused.
int verifier_index() {
  // The local static registers the slot once per process, even with concurrent first calls; a
  // second registration would yield another index, under which the stored handle is not found.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return index;
}
int failure_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_text);
  return index;
}

// Stands in for OpenSSL's own chain building: 1 accepts the server, 0 refuses it. `arg` is the raw
// pointer given by install and stays valid because the context's slot holds a reference to the
// verifier.
int verify_server_chain(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* verifier = static_cast<const PinVerifier*>(arg);
  auto outcome = verifier->verify(X509_STORE_CTX_get0_cert(store_ctx), X509_STORE_CTX_get0_untrusted(store_ctx));
  if (outcome) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  // The alert is derived from this code. The readable reason has no place in the store context, so
  // it goes to the connection's slot for pin_verification_failure.
  X509_STORE_CTX_set_error(store_ctx, outcome.error().x509_error);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    // Setting the slot overwrites the pointer without freeing it, so the text of an earlier
    // refusal is deleted first.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
    SSL_set_ex_data(ssl, failure_index(), new std::string(std::move(outcome.error().text)));
  }
  return 0;
}

std::unexpected<WorkerError> tls_error(std::string_view what) {
  return std::unexpected(WorkerError::tls(std::string(what) + ": " + take_openssl_error()));
}

}  // namespace

// `key` is set only together with a non-empty `chain`, whose first entry is the certificate that
// belongs to it. `ctx` is filled last, once install has succeeded.
struct ClientTlsConfig::State {
  VerifierHandle verifier;
  std::vector<std::unique_ptr<X509, TlsFree>> chain;
  std::unique_ptr<EVP_PKEY, TlsFree> key;
  std::string groups;
  std::unique_ptr<SSL_CTX, TlsFree> ctx;
};

ClientTlsConfig::ClientTlsConfig(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr can only destroy State where the type is complete.
ClientTlsConfig::~ClientTlsConfig() = default;

ssl_ctx_st* ClientTlsConfig::native_handle() const { return state_->ctx.get(); }
const std::shared_ptr<const PinVerifier>& ClientTlsConfig::verifier() const { return state_->verifier; }
bool ClientTlsConfig::presents_client_certificate() const { return state_->key != nullptr; }
const std::string& ClientTlsConfig::groups() const { return state_->groups; }

namespace {

// Serves both the context built here and one handed to install_on. On an error the settings
// already made stay on `ctx`, so the caller must not go on to use it.
std::expected<void, WorkerError> install(const ClientTlsConfig::State& state, SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tls_error("protocol versions");
  }
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    return tls_error("cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx, state.groups.c_str()) != 1) return tls_error("key exchange groups");

  // No trust store: the verifier replaces chain building entirely.
  auto* handle = new VerifierHandle(state.verifier);
  // A repeated install finds the previous handle here and must free it itself. Until the callback
  // is set again below, no handshake may run on this context.
  delete static_cast<VerifierHandle*>(SSL_CTX_get_ex_data(ctx, verifier_index()));
  SSL_CTX_set_ex_data(ctx, verifier_index(), handle);
  // Without SSL_VERIFY_PEER a client carries on with the handshake even when the callback returns
  // 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_server_chain, const_cast<PinVerifier*>(handle->get()));

  if (state.key) {
    if (SSL_CTX_use_certificate(ctx, state.chain.front().get()) != 1) return tls_error("client certificate");
    // Acts on the certificate just selected, hence after SSL_CTX_use_certificate; otherwise a
    // second install would append the chain again.
    SSL_CTX_clear_chain_certs(ctx);
    for (std::size_t i = 1; i < state.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, state.chain[i].get()) != 1) return tls_error("client certificate chain");
    }
    if (SSL_CTX_use_PrivateKey(ctx, state.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return tls_error("client key");
    }
  }
  return {};
}

}  // namespace

std::expected<void, WorkerError> ClientTlsConfig::install_on(ssl_ctx_st* ctx) const { return install(*state_, ctx); }

std::expected<ClientTlsConfigPtr, WorkerError> build_mtls_client_config(std::string pin,
                                                                        std::optional<ClientIdentity> identity) {
  auto state = std::make_unique<ClientTlsConfig::State>();
  state->verifier = std::make_shared<const PinVerifier>(std::move(pin), CryptoProvider::library_default());
  if (identity) {
    if (identity->certificate_chain_der.empty()) {
      return std::unexpected(WorkerError::tls("client certificate: the certificate chain is empty"));
    }
    for (const std::string& der : identity->certificate_chain_der) {
      // d2i_X509 advances the pointer it is given, so it gets this local copy.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      std::unique_ptr<X509, TlsFree> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert) return tls_error("client certificate");
      state->chain.push_back(std::move(cert));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(identity->key.der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, TlsFree> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity->key.der.size())));
    if (!info) return tls_error("client key");
    state->key.reset(EVP_PKCS82PKEY(info.get()));
    if (!state->key) return tls_error("client key");
  }

  std::unique_ptr<SSL_CTX, TlsFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tls_error("context");
  const std::string with_hybrid = fmt::format("{}:{}", kClassicGroups, kHybridGroup);
  // One unknown name makes OpenSSL refuse the entire list, so a failed trial falls back to the
  // classic groups alone.
  state->groups = SSL_CTX_set1_groups_list(ctx.get(), with_hybrid.c_str()) == 1 ? with_hybrid : std::string(kClassicGroups);
  // A refused trial leaves an entry in the error queue, which a later tls_error would otherwise
  // report as its own cause.
  ERR_clear_error();

  if (auto installed = install(*state, ctx.get()); !installed) return std::unexpected(installed.error());
  state->ctx = std::move(ctx);
  return std::make_shared<const ClientTlsConfig>(std::move(state));
}

std::string pin_verification_failure(const ssl_st* ssl) {
  if (ssl == nullptr) return {};
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, failure_index()));
  return text ? *text : std::string();
}

// For example "handshake failed" becomes "handshake failed: SPKI pin not found in server chain";
// without a stored reason the library text is returned unchanged.
std::string tls_failure_text(std::string library_text, const ssl_st* ssl) {
  std::string why = pin_verification_failure(ssl);
  if (why.empty()) return library_text;
  return library_text + ": " + why;
}

}  // namespace quorvel::identity
