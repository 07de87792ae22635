// The client TLS configuration of every connection to the controller (the WebSocket link,
// renewal, enrollment): TLS 1.3 and 1.2 only, no trust store at all, the PinVerifier as the
// only server-certificate check, no ALPN, and the worker's client certificate when it has
// one. Built fresh per session or attempt; immutable and shared once built.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/worker_error.hpp"
#include "identity/pem.hpp"
#include "identity/pin_verifier.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quorvel::identity {

// The worker's own certificate first, then the rest of its chain; and its key. Secret (key).
struct ClientIdentity {
  std::vector<std::string> certificate_chain_der;
  Pkcs8Key key;
};

// Key-exchange groups offered, in order; the hybrid post-quantum group is added when the
// library knows it.
inline constexpr std::string_view kClassicGroups = "X25519:P-256:P-384";
inline constexpr std::string_view kHybridGroup = "X25519MLKEM768";

class ClientTlsConfig {
 public:
  struct State;
  explicit ClientTlsConfig(std::unique_ptr<State> state);
  ~ClientTlsConfig();
  ClientTlsConfig(const ClientTlsConfig&) = delete;
  ClientTlsConfig& operator=(const ClientTlsConfig&) = delete;

  // The configured context; connections made from it take their own reference.
  ssl_ctx_st* native_handle() const;
  const std::shared_ptr<const PinVerifier>& verifier() const;
  bool presents_client_certificate() const;
  // The key-exchange groups in use ("X25519:P-256:P-384" here).
  const std::string& groups() const;

  // Puts the same versions, suites, groups, verifier and client certificate onto a context
  // another library made (an HTTPS client's). The context keeps its own reference to the
  // verifier.
  std::expected<void, core::WorkerError> install_on(ssl_ctx_st* ctx) const;

 private:
  std::unique_ptr<State> state_;
};

using ClientTlsConfigPtr = std::shared_ptr<const ClientTlsConfig>;

// `Tls` with the library's text when a setting or the client certificate is refused.
std::expected<ClientTlsConfigPtr, core::WorkerError> build_mtls_client_config(std::string pin,
                                                                              std::optional<ClientIdentity> identity);

// Why the PinVerifier refused the server of this connection ("SPKI pin not found in server
// chain", "invalid pinned CA: ...", "certificate has expired", ...); empty when it did not.
std::string pin_verification_failure(const ssl_st* ssl);

// The text of a failed TLS handshake: the library's own text, then ": " and the verifier's
// reason when it refused the server.
std::string tls_failure_text(std::string library_text, const ssl_st* ssl);

}  // namespace quorvel::identity
