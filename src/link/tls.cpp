// The controller TLS configuration from the stored identity.
#include "link/tls.hpp"

namespace quorvel::link {

// Builds the mutual TLS client configuration from the identity's PEM texts, deriving the pin first
// and stopping with an error when the pin or the key cannot be read; the certificate chain is not
// checked here.
std::expected<ClientTlsConfigPtr, core::WorkerError> controller_tls_config(const identity::WorkerIdentity& identity) {
  auto pin = spki_pin_from_pem(identity.ca_pem);
  if (!pin) return std::unexpected(core::WorkerError::identity_store("persisted CA has no SPKI"));
  auto chain = parse_pem_certificates(identity.cert_pem);
  auto key = parse_pem_private_key(identity.key_pem);
  if (!key) return std::unexpected(core::WorkerError::identity_store("persisted key not PKCS#8"));
  return build_mtls_client_config(std::move(*pin), ClientIdentity{std::move(chain), std::move(*key)});
}

}  // namespace quorvel::link
