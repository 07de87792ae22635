// The enrollment key and certificate request: RSA-2048 PKCS#8, a request that an
// independent tool verifies, with the fixed subject, no attributes and SHA-256 with RSA.
#include "identity/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "identity/pem.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvel::identity {
namespace {

testing::ProcessResult openssl(std::vector<std::string> args, std::string input) {
  testing::ProcessOptions options;
  options.args = std::move(args);
  options.stdin_data = std::move(input);
  return testing::run_process("/usr/bin/openssl", options);
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509_REQ, ReqFree> parse_req(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509_REQ, ReqFree>(req);
}

TEST(KeyAndCsr, FreshRsaKeyAndAVerifiableRequestForIt) {
  auto made = generate_key_and_csr();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const auto& [key_pem, csr_pem] = *made;

  ASSERT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_pem.substr(0, 40);
  auto pkcs8 = parse_pem_private_key(key_pem);
  ASSERT_TRUE(pkcs8.has_value());
  auto key = KeyPair::from_pkcs8_der(pkcs8->der);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->algorithm(), KeyAlgorithm::Rsa);
  EXPECT_EQ(EVP_PKEY_get_bits(key->native_handle()), 2048);

  EXPECT_TRUE(csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(csr_pem.find('\r'), std::string::npos);
  auto verified = openssl({"req", "-verify", "-noout"}, csr_pem);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE((verified.out + verified.err).find("verify OK"), std::string::npos);

  auto req = parse_req(csr_pem);
  ASSERT_TRUE(req);
  // The request is for this key.
  std::unique_ptr<EVP_PKEY, ReqFree> public_key(X509_REQ_get_pubkey(req.get()));
  EXPECT_EQ(EVP_PKEY_eq(public_key.get(), key->native_handle()), 1);
  const X509_ALGOR* sig_alg = nullptr;
  X509_REQ_get0_signature(req.get(), nullptr, &sig_alg);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, sig_alg);
  char oid_text[64];
  OBJ_obj2txt(oid_text, sizeof oid_text, oid, 1);
  EXPECT_STREQ(oid_text, "1.2.840.113549.1.1.11");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  char subject[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=gpu-quorvel-worker");

  // The controller's authority can sign it.
  testing::TestCa ca;
  auto cert = ca.sign_csr(csr_pem);
  ASSERT_TRUE(cert.has_value()) << cert.error();
}

TEST(KeyAndCsr, EveryRequestCarriesTheSameSubjectAndNoAttributes) {
  const std::string key_pem = testing::generate_key_pem(testing::KeyType::EcP256);
  auto key = KeyPair::from_pkcs8_der(parse_pem_private_key(key_pem)->der);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->algorithm(), KeyAlgorithm::EcdsaP256);
  auto first = generate_csr(*key);
  auto second = generate_csr(*key);
  ASSERT_TRUE(first && second);
  auto a = parse_req(*first);
  auto b = parse_req(*second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(a.get()), X509_REQ_get_subject_name(b.get())), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(a.get()), 0);
  // The attribute set is present and empty in the encoding itself.
  auto parsed = openssl({"asn1parse"}, *first);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  EXPECT_NE(parsed.out.find("l=   0 cons: cont [ 0 ]"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find(":ecdsa-with-SHA256"), std::string::npos) << parsed.out;
}

}  // namespace
}  // namespace quorvel::identity
