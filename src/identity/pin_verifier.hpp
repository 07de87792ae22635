// The server-certificate verifier of every connection to the controller: a chain is accepted
// only when one of the certificates the server sent carries the pinned key, and that
// certificate then is the one trust anchor the chain is validated against (time, signatures,
// server purpose). Server names are not compared: the pin identifies the controller.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct x509_st;
struct stack_st_X509;

namespace quorvel::identity {

// The message of a chain that lacks the pinned key; the connect loop looks for it.
inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";

// The cryptographic provider the verifier's checks run on (the TLS library's default).
struct CryptoProvider {
  std::string name;
  static std::shared_ptr<const CryptoProvider> library_default();
};

// Why a chain was refused: the text for error messages and the X.509 verification code
// the TLS handshake reports with its alert.
struct ChainRefusal {
  std::string text;
  int x509_error = 0;
};

class PinVerifier {
 public:
  PinVerifier(std::string pin, std::shared_ptr<const CryptoProvider> provider);

  const std::string& pin() const { return pin_; }
  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }
  // PinVerifier { pin: "...", provider: ... }
  std::string describe() const;

  // The server-certificate check on parsed certificates: `leaf` and everything the server
  // sent (`sent` may start with the leaf itself, as the TLS library hands it over) at the
  // current time.
  std::expected<void, ChainRefusal> verify(x509_st* leaf, stack_st_X509* sent) const;
  // The same on DER certificates, leaf first, in the order sent; a certificate that does
  // not parse is passed over.
  std::expected<void, ChainRefusal> verify_der(std::span<const std::string> chain) const;

 private:
  std::string pin_;
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace quorvel::identity
