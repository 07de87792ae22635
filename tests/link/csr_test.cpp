// Requests for stored keys: every accepted key type with its signature algorithm (checked by
// an independent tool), the PEM reader's refusals, and keys that are not accepted.
#include "link/csr.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/process.hpp"

namespace quorvel::link {
namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::unique_ptr<EVP_PKEY, Free> make_key(const char* type, const char* curve_or_null, std::size_t rsa_bits = 0) {
  EVP_PKEY* key = nullptr;
  if (rsa_bits != 0) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsa_bits);
  else if (curve_or_null) key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve_or_null);
  else key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return std::unique_ptr<EVP_PKEY, Free>(key);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pkcs8_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1).
std::string traditional_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

testing::ProcessResult openssl(std::vector<std::string> args, std::string input) {
  testing::ProcessOptions options;
  options.args = std::move(args);
  options.stdin_data = std::move(input);
  return testing::run_process("/usr/bin/openssl", options);
}

TEST(CsrFromKeyPem, EachAcceptedKeyTypeSignsWithItsAlgorithm) {
  auto ed25519 = make_key("ED25519", nullptr);
  auto p256 = make_key("EC", "P-256");
  auto p384 = make_key("EC", "P-384");
  auto p521 = make_key("EC", "P-521");
  auto rsa = make_key("RSA", nullptr, 2048);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    std::string pem;
    const char* signature;  // as `openssl req -text` names it
  };
  std::string crlf_indented;
  for (char c : pkcs8_pem(p256.get())) {
    if (c == '\n') crlf_indented += "\r\n  ";
    else crlf_indented += c;
  }
  const Case cases[] = {
      {"Ed25519", ed25519.get(), pkcs8_pem(ed25519.get()), "ED25519"},
      {"P-256", p256.get(), pkcs8_pem(p256.get()), "ecdsa-with-SHA256"},
      {"P-384", p384.get(), pkcs8_pem(p384.get()), "ecdsa-with-SHA384"},
      {"P-521", p521.get(), pkcs8_pem(p521.get()), "ecdsa-with-SHA512"},
      {"RSA PKCS#8", rsa.get(), pkcs8_pem(rsa.get()), "sha256WithRSAEncryption"},
      {"RSA PKCS#1", rsa.get(), traditional_pem(rsa.get()), "sha256WithRSAEncryption"},
      {"CRLF and indentation", p256.get(), crlf_indented, "ecdsa-with-SHA256"},
      {"headers before the data", p256.get(),
       [&] {
         std::string pem = pkcs8_pem(p256.get());
         return pem.insert(pem.find('\n') + 1, "Comment: stored key\n\n");
       }(),
       "ecdsa-with-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto csr = csr_from_key_pem(c.pem);
    ASSERT_TRUE(csr.has_value()) << csr.error().message();
    auto verified = openssl({"req", "-verify", "-noout", "-text"}, *csr);
    ASSERT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_NE(verified.out.find(std::string("Signature Algorithm: ") + c.signature), std::string::npos) << verified.out;

    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(csr->data(), static_cast<int>(csr->size())));
    std::unique_ptr<X509_REQ, Free> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(req);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), c.key), 1);  // same public key every time
  }
}

TEST(CsrFromKeyPem, RefusalsSayWhy) {
  auto p256 = make_key("EC", "P-256");
  auto p224 = make_key("EC", "P-224");
  auto ed448 = make_key("ED448", nullptr);
  const std::string key = pkcs8_pem(p256.get());
  const std::string body = key.substr(key.find('\n') + 1, key.find("-----END") - key.find('\n') - 1);
  const std::string cert_block = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::string reason;  // after "certificate/key generation: load key: "
  };
  const Case cases[] = {
      {"empty", "", "PEM error: missing BEGIN tag"},
      {"no end marker", "-----BEGIN PRIVATE KEY-----\n" + body, "PEM error: missing END tag"},
      {"nothing inside", "-----BEGIN PRIVATE KEY-----\n \n-----END PRIVATE KEY-----\n", "PEM error: missing data"},
      {"labels differ", "-----BEGIN PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----\n",
       "PEM error: mismatching BEGIN (\"PRIVATE KEY\") and END (\"RSA PRIVATE KEY\") tags"},
      {"header without colon", "-----BEGIN PRIVATE KEY-----\nnot a header\n\n" + body + "-----END PRIVATE KEY-----\n",
       "PEM error: invalid header: header line 1 has no colon"},
      {"not base64", "-----BEGIN PRIVATE KEY-----\nMI!B\n-----END PRIVATE KEY-----\n",
       "PEM error: invalid data: Invalid symbol 33, offset 2."},
      {"label not UTF-8", "-----BEGIN \xff-----\nMAMCAQA=\n-----END \xff-----\n",
       "PEM error: invalid utf-8 value: invalid utf-8 sequence of 1 bytes from index 0"},
      {"begin marker never closed", "-----BEGIN PRIVATE KEY\nMAMCAQA=\n", "PEM error: malformedframing"},
      {"certificate before the key", cert_block + key, "Could not parse key pair"},
      {"EC key in SEC1 form", traditional_pem(p256.get()), "Could not parse key pair"},
      {"curve not accepted", pkcs8_pem(p224.get()), "Could not parse key pair"},
      {"key type not accepted", pkcs8_pem(ed448.get()), "Could not parse key pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto csr = csr_from_key_pem(c.pem);
    ASSERT_FALSE(csr.has_value());
    EXPECT_EQ(csr.error().kind(), core::WorkerError::Kind::KeyGeneration);
    EXPECT_EQ(csr.error().message(), "certificate/key generation: load key: " + c.reason);
  }
}

TEST(CsrFromKeyPem, OnlyTheFirstBlockCountsAndItsLabelIsNotChecked) {
  auto p256 = make_key("EC", "P-256");
  std::string pem = pkcs8_pem(p256.get());
  // Any label is read alike; what follows the first block is ignored.
  std::string relabelled = pem;
  for (std::string_view from : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"}) {
    relabelled.replace(relabelled.find(from), from.size(), std::string(from.substr(0, from.find(' '))) + " STORED KEY");
  }
  auto csr = csr_from_key_pem("leading text\n" + relabelled + "-----BEGIN garbage");
  ASSERT_TRUE(csr.has_value()) << csr.error().message();
  auto read = read_pem_document(relabelled);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->label, "STORED KEY");
}

}  // namespace
}  // namespace quorvel::link
