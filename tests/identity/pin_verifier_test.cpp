// The pinned chain check on the certificates a server sends: which chains carry the pin,
// and that the pinned certificate then anchors a full validation (time, purpose, issuer).
#include "identity/pin_verifier.hpp"

#include <gtest/gtest.h>

#include "identity/pem.hpp"
#include "support/test_ca.hpp"

namespace quorvel::identity {
namespace {

using testing::Chain;
using testing::Issuer;
using testing::LeafOptions;
using testing::Validity;

std::vector<std::string> ders(const std::vector<std::string>& pems) {
  std::vector<std::string> out;
  for (const auto& pem : pems)
    for (auto& der : parse_pem_certificates(pem)) out.push_back(std::move(der));
  return out;
}

std::string flip_case(std::string pin) {
  for (char& c : pin) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      break;
    }
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      break;
    }
  }
  return pin;
}

TEST(PinVerifier, AcceptsOnlyChainsCarryingThePinnedKeyThatValidate) {
  const testing::TestCa ca;
  const testing::TestCa other;
  const auto leaf = ca.server_leaf();
  const auto root_leaf = ca.server_leaf(LeafOptions{.issuer = Issuer::Root});
  const auto self_signed = ca.server_leaf(LeafOptions{.issuer = Issuer::SelfSigned});
  const auto expired = ca.server_leaf(LeafOptions{.validity = Validity::Expired});
  const auto not_yet = ca.server_leaf(LeafOptions{.validity = Validity::NotYetValid});
  const auto client_usage = ca.server_leaf(LeafOptions{.wrong_eku = true});
  const auto foreign = other.server_leaf();
  const std::string garbage = "\x30\x03\x02\x01\x00";

  struct Case {
    const char* name;
    std::vector<std::string> chain;  // DER, leaf first
    std::string pin;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"leaf, intermediate, pinned root", ders({leaf.chain(Chain::LeafIntermediateRoot)}), ca.root_pin(), ""},
      {"pin on the intermediate, root not sent", ders({leaf.chain(Chain::LeafIntermediate)}), ca.intermediate_pin(), ""},
      {"pin on the intermediate, root sent too", ders({leaf.chain(Chain::LeafIntermediateRoot)}), ca.intermediate_pin(), ""},
      {"leaf signed by the pinned root", ders({root_leaf.chain(Chain::LeafIntermediateRoot)}), ca.root_pin(), ""},
      {"leaf itself pinned", ders({self_signed.cert_pem}), testing::spki_pin_of_pem(self_signed.cert_pem), ""},
      {"pinned root sent twice", ders({leaf.chain(Chain::LeafIntermediateRoot), ca.root_pem()}), ca.root_pin(), ""},
      {"pinned intermediate sent twice", ders({leaf.chain(Chain::LeafIntermediate), ca.intermediate_pem()}),
       ca.intermediate_pin(), ""},
      {"only the leaf sent", ders({leaf.cert_pem}), ca.root_pin(), "SPKI pin not found in server chain"},
      {"leaf and intermediate, root pinned", ders({leaf.chain(Chain::LeafIntermediate)}), ca.root_pin(),
       "SPKI pin not found in server chain"},
      {"another authority's pin", ders({leaf.chain(Chain::LeafIntermediateRoot)}), other.root_pin(),
       "SPKI pin not found in server chain"},
      {"pin differing in letter case", ders({leaf.chain(Chain::LeafIntermediateRoot)}), flip_case(ca.root_pin()),
       "SPKI pin not found in server chain"},
      {"expired leaf", ders({expired.chain(Chain::LeafIntermediateRoot)}), ca.root_pin(), "certificate has expired"},
      {"leaf not yet valid", ders({not_yet.chain(Chain::LeafIntermediateRoot)}), ca.root_pin(),
       "certificate is not yet valid"},
      {"leaf for clients only", ders({client_usage.chain(Chain::LeafIntermediateRoot)}), ca.root_pin(),
       "unsuitable certificate purpose"},
      {"foreign leaf beside our pinned root", ders({foreign.cert_pem, ca.intermediate_pem(), ca.root_pem()}), ca.root_pin(),
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PinVerifier verifier(c.pin, CryptoProvider::library_default());
    auto outcome = verifier.verify_der(c.chain);
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().text;
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().text, c.refusal);
    }
  }

  // A certificate that does not parse is passed over on the way to the pinned one.
  auto with_garbage = ders({leaf.chain(Chain::LeafIntermediate)});
  with_garbage.insert(with_garbage.begin() + 1, garbage);
  with_garbage.push_back(testing::certificate_der(ca.root_pem()));
  EXPECT_TRUE(PinVerifier(ca.root_pin(), CryptoProvider::library_default()).verify_der(with_garbage).has_value());
}

TEST(PinVerifier, DescribesItselfByTypeAndFields) {
  const PinVerifier verifier("abc", CryptoProvider::library_default());
  const std::string text = verifier.describe();
  EXPECT_TRUE(text.starts_with("PinVerifier { pin: \"abc\", provider: ")) << text;
  EXPECT_NE(text.find("OpenSSL"), std::string::npos) << text;
  EXPECT_EQ(verifier.provider(), CryptoProvider::library_default());
}

}  // namespace
}  // namespace quorvel::identity
