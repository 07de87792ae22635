// The controller link's TLS: the pinned client configuration (built in identity, shared
// with enrollment) and how a session or a renewal attempt builds it from the stored
// identity, recomputing the pin from "ca.pem" every time.
#pragma once

#include <expected>

#include "core/worker_error.hpp"
#include "identity/identity.hpp"
#include "identity/pem.hpp"
#include "identity/pin_verifier.hpp"
#include "identity/tls_config.hpp"

namespace quorvel::link {

using identity::build_mtls_client_config;
using identity::ClientIdentity;
using identity::ClientTlsConfig;
using identity::ClientTlsConfigPtr;
using identity::parse_pem_certificates;
using identity::parse_pem_private_key;
using identity::pem_blocks;
using identity::PinVerifier;
using identity::spki_pin_from_pem;
using identity::spki_pin_of_certificate;

// Pin from "ca.pem" (`IdentityStore` "persisted CA has no SPKI"), chain from "cert.pem"
// (passed on even when empty), PKCS#8 key from "key.pem" (`IdentityStore` "persisted key
// not PKCS#8"), then build_mtls_client_config. The record's `spki_pin` is not consulted.
std::expected<ClientTlsConfigPtr, core::WorkerError> controller_tls_config(const identity::WorkerIdentity& identity);

}  // namespace quorvel::link
