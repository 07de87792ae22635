// A certificate authority made at run time for tests: a root, an intermediate signed by it,
// and leaf certificates for the controller ("localhost", 127.0.0.1, ::1) and for workers.
// Everything is handed out as PEM text, keys as PKCS#8 "PRIVATE KEY" blocks.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

enum class KeyType { Rsa2048, EcP256 };

// Which certificates a TLS peer sends after its leaf.
enum class Chain { Leaf, LeafIntermediate, LeafIntermediateRoot };

enum class Validity { Valid, Expired, NotYetValid };

enum class Issuer { Intermediate, Root, SelfSigned };

struct LeafOptions {
  // Client leaves default to RSA-2048 like the worker's own key; server leaves to P-256,
  // because an RSA key costs about half a second to make.
  std::optional<KeyType> key{};
  Issuer issuer = Issuer::Intermediate;
  Validity validity = Validity::Valid;
  // Exact bounds win over `validity` when set.
  std::optional<std::chrono::system_clock::time_point> not_before{};
  std::optional<std::chrono::system_clock::time_point> not_after{};
  std::chrono::hours lifetime{24 * 90};
  // Server leaves get clientAuth and client leaves serverAuth instead of their own usage.
  bool wrong_eku = false;
  // Client leaves: the "vrel://worker/{id}?org=test" URI the controller puts in worker certificates.
  bool worker_uri = false;
  // Server leaves: one more DNS name beside localhost, 127.0.0.1 and ::1.
  std::string extra_dns{};
};

// A leaf certificate with its key and the certificates above it.
struct Issued {
  std::string cert_pem;
  std::string key_pem;
  std::string intermediate_pem;  // empty when the leaf was not signed by the intermediate
  std::string root_pem;          // empty for a self-signed leaf

  // The PEM text a peer presents: the leaf, then the chosen issuers.
  std::string chain(Chain layout) const;
};

struct CsrSigning {
  // Subject common name of the certificate; the request's own subject when empty.
  std::string common_name;
  bool server_auth = false;  // serverAuth usage instead of clientAuth
  Issuer issuer = Issuer::Intermediate;
  std::chrono::hours lifetime{24 * 90};
  std::optional<std::chrono::system_clock::time_point> not_after{};
};

// Copyable: a CA is kept as PEM text and parsed again for each signature.
// Two TestCa objects are unrelated authorities (use a second one for "signed by another CA").
class TestCa {
 public:
  explicit TestCa(KeyType ca_key = KeyType::EcP256);

  const std::string& root_pem() const { return root_cert_; }
  const std::string& intermediate_pem() const { return inter_cert_; }
  // The intermediate then the root: what a verifier of issued leaves needs.
  std::string bundle_pem() const { return inter_cert_ + root_cert_; }
  std::string root_pin() const;
  std::string intermediate_pin() const;

  // serverAuth leaf for "localhost", 127.0.0.1 and ::1.
  Issued server_leaf(const LeafOptions& options = {}) const;
  // clientAuth leaf whose subject common name is the worker id.
  Issued client_leaf(std::string_view worker_id, const LeafOptions& options = {}) const;

  // Signs a PKCS#10 request (PEM) after checking its self-signature; returns the
  // certificate PEM or why it was refused.
  std::expected<std::string, std::string> sign_csr(std::string_view csr_pem,
                                                   const CsrSigning& options = {}) const;

 private:
  std::string root_cert_, root_key_, inter_cert_, inter_key_;
};

// Pin of the first certificate in the PEM text: SHA-256 of its DER SubjectPublicKeyInfo
// in URL-safe base64 without padding (43 characters). Empty when there is no certificate.
std::string spki_pin_of_pem(std::string_view cert_pem);
// Same for DER certificate bytes.
std::string spki_pin_of_der(std::string_view cert_der);
// DER bytes of the first certificate of the PEM text; empty when there is none.
std::string certificate_der(std::string_view cert_pem);
// notAfter of the first certificate as "YYYY-MM-DDTHH:MM:SSZ"; empty when unreadable.
std::string not_after_text(std::string_view cert_pem);
// Subject common name of the first certificate; empty when unreadable or absent.
std::string subject_common_name(std::string_view cert_pem);
// A fresh private key as PKCS#8 PEM.
std::string generate_key_pem(KeyType type = KeyType::Rsa2048);
// A PKCS#10 request (PEM) for the key with the given subject common name, SHA-256 signed.
std::string make_csr(std::string_view key_pem, std::string_view common_name);

}  // namespace quorvel::testing
