// PEM block scanning (labels, white space, bad and unterminated blocks) and pins of
// certificates, checked against the test CA's own pin computation.
#include "identity/pem.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "support/test_ca.hpp"

namespace quorvel::identity {
namespace {

std::string block(std::string_view label, std::string_view body) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label) + "-----\n";
}

TEST(PemBlocks, ReadsEveryBlockOfTheLabelAndSkipsWhatDoesNotDecode) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string ab = base::crypto::base64_encode("ab");    // "YWI="
  const std::string xyz = base::crypto::base64_encode("xyz");  // "eHl6"
  const Case cases[] = {
      {"two blocks with text around", "junk\n" + block("DATA", ab) + "middle\n" + block("DATA", xyz) + "tail",
       {"ab", "xyz"}},
      {"CRLF, indentation and trailing spaces",
       "-----BEGIN DATA-----\r\n   eH\tl6  \r\n  -----END DATA-----\r\n", {"xyz"}},
      {"other white space inside the body", "-----BEGIN DATA-----\xC2\xA0" "eHl6\xE2\x80\xA8-----END DATA-----", {"xyz"}},
      {"other labels are not matched", block("RSA DATA", ab) + block("DATA", xyz) + block("data", ab), {"xyz"}},
      {"corrupted base64 skipped", block("DATA", "eH*6") + block("DATA", ab), {"ab"}},
      {"missing padding skipped", block("DATA", "YWI") + block("DATA", xyz), {"xyz"}},
      {"non-canonical padding bits skipped", block("DATA", "YWJ=") + block("DATA", xyz), {"xyz"}},
      {"header lines make a block undecodable", block("DATA", "Proc-Type: 4,ENCRYPTED\n\neHl6"), {}},
      {"unterminated begin swallows the next block",
       "-----BEGIN DATA-----\neHl6\n" + block("DATA", ab) + block("DATA", xyz), {"xyz"}},
      {"unterminated block at the end dropped", block("DATA", ab) + "-----BEGIN DATA-----\neHl6\n", {"ab"}},
      {"empty text", "", {}},
      {"empty block", "-----BEGIN DATA----------END DATA-----", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pem_blocks(c.text, "DATA"), c.expected);
  }
}

TEST(PemKeys, OnlyPkcs8BlocksCount) {
  const std::string key_pem = testing::generate_key_pem(testing::KeyType::EcP256);
  auto key = parse_pem_private_key("text first\n" + key_pem + key_pem);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->der, pem_blocks(key_pem, "PRIVATE KEY").front());

  const std::string body = key_pem.substr(key_pem.find('\n') + 1, key_pem.find("-----END") - key_pem.find('\n') - 1);
  EXPECT_FALSE(parse_pem_private_key(block("EC PRIVATE KEY", body)).has_value());
  EXPECT_FALSE(parse_pem_private_key(block("RSA PRIVATE KEY", body)).has_value());
  EXPECT_FALSE(parse_pem_private_key("").has_value());
}

TEST(Pins, AgreeWithTheTestCaAndTakeTheFirstCertificate) {
  testing::TestCa ca;
  testing::TestCa rsa_ca(testing::KeyType::Rsa2048);
  const auto leaf = ca.server_leaf();

  EXPECT_EQ(spki_pin_from_pem(ca.root_pem()), ca.root_pin());
  EXPECT_EQ(spki_pin_from_pem(rsa_ca.root_pem()), rsa_ca.root_pin());
  EXPECT_EQ(spki_pin_from_pem(ca.intermediate_pem() + ca.root_pem()), ca.intermediate_pin());
  EXPECT_EQ(spki_pin_from_pem(leaf.chain(testing::Chain::LeafIntermediateRoot)), testing::spki_pin_of_pem(leaf.cert_pem));
  EXPECT_EQ(spki_pin_of_certificate(testing::certificate_der(ca.root_pem())), ca.root_pin());
  EXPECT_EQ(ca.root_pin().size(), kPinLength);

  auto certs = parse_pem_certificates(leaf.chain(testing::Chain::LeafIntermediateRoot));
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[2], testing::certificate_der(ca.root_pem()));

  // No certificate block, or a first block that decodes but is no certificate: no pin, and
  // later blocks are not tried.
  EXPECT_FALSE(spki_pin_from_pem(leaf.key_pem).has_value());
  EXPECT_FALSE(spki_pin_from_pem("").has_value());
  EXPECT_FALSE(spki_pin_from_pem(block("CERTIFICATE", "YWI=") + ca.root_pem()).has_value());
  // A first block that does not decode is skipped, so the next one is the first.
  EXPECT_EQ(spki_pin_from_pem(block("CERTIFICATE", "Y*I=") + ca.root_pem()), ca.root_pin());
  EXPECT_FALSE(spki_pin_of_certificate("not der").has_value());
}

TEST(StrictBase64, ExplainsRefusals) {
  std::string why;
  EXPECT_EQ(decode_base64_strict("eHl6YWI=", &why), "xyzab");
  EXPECT_FALSE(decode_base64_strict("eHl", &why).has_value());
  EXPECT_EQ(why, "Invalid input length.");
  EXPECT_FALSE(decode_base64_strict("eH!6", &why).has_value());
  EXPECT_EQ(why, "Invalid symbol 33, offset 2.");
  EXPECT_FALSE(decode_base64_strict("YWJ=", &why).has_value());
  EXPECT_EQ(why, "Invalid last symbol 74, offset 2.");
  EXPECT_FALSE(decode_base64_strict("Y=I=", &why).has_value());
  EXPECT_EQ(why, "Invalid padding");
}

}  // namespace
}  // namespace quorvel::identity
