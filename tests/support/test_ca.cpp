// Test certificate authority built with OpenSSL 3's EVP and X509 APIs. Failures of the
// library itself are environment faults in a test and throw; bad caller input (a CSR) is a
// value.
#include "support/test_ca.hpp"
#include "support/openssl_error.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorvel::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Req = std::unique_ptr<X509_REQ, Free>;
using Bio = std::unique_ptr<BIO, Free>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test CA: ") + what + ": " + openssl_error("unknown OpenSSL error"));
}

Bio read_bio(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Key generate(KeyType type) {
  EVP_PKEY* k = type == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (k == nullptr) fail("key generation");
  return Key(k);
}

std::string key_to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // PKCS#8, unencrypted: "-----BEGIN PRIVATE KEY-----".
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("write key");
  return drain(bio.get());
}

std::string cert_to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("write certificate");
  return drain(bio.get());
}

Key key_from_pem(std::string_view pem) {
  Bio bio = read_bio(pem);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("read key");
  return key;
}

Cert cert_from_pem(std::string_view pem) {
  Bio bio = read_bio(pem);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string base64url(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pin_of(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) fail("encode SubjectPublicKeyInfo");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return base64url(digest, sizeof digest);
}

// Distinguishes the subjects of unrelated test CAs made in one process, which helps when
// reading a failed chain in a debugger.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  unsigned char rnd[4];
  RAND_bytes(rnd, sizeof rnd);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u-%02x%02x%02x%02x", ++counter, rnd[0], rnd[1], rnd[2], rnd[3]);
  return buf;
}

void set_name(X509_NAME* name, std::string_view cn) {
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quorvel Test"),
                             -1, -1, 0);
  std::string c(cn);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(c.c_str()),
                                  -1, -1, 0))
    fail("subject name");
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail("certificate extension");
}

struct Window {
  std::time_t not_before;
  std::time_t not_after;
};

Window window_for(Validity validity, std::chrono::hours lifetime,
                  std::optional<std::chrono::system_clock::time_point> nb,
                  std::optional<std::chrono::system_clock::time_point> na) {
  using std::chrono::system_clock;
  auto now = system_clock::now();
  auto day = std::chrono::hours(24);
  Window w{system_clock::to_time_t(now - std::chrono::hours(1)), system_clock::to_time_t(now + lifetime)};
  if (validity == Validity::Expired) w = {system_clock::to_time_t(now - 2 * day), system_clock::to_time_t(now - day)};
  if (validity == Validity::NotYetValid)
    w = {system_clock::to_time_t(now + day), system_clock::to_time_t(now + 2 * day)};
  if (nb) w.not_before = system_clock::to_time_t(*nb);
  if (na) w.not_after = system_clock::to_time_t(*na);
  return w;
}

struct Signer {
  X509* cert;      // null for a self-signed certificate
  EVP_PKEY* key;
};

enum class Role { RootCa, IntermediateCa, Server, Client };

// Builds and signs one certificate. `issuer.cert` null means self-signed with `subject_key`.
Cert build_cert(Role role, std::string_view cn, EVP_PKEY* public_key, Signer issuer, Window window,
                bool wrong_eku = false, bool worker_uri = false, const std::string& extra_dns = {}) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  X509_set_version(cert.get(), 2);

  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));

  set_name(X509_get_subject_name(cert.get()), cn);
  X509* issuer_cert = issuer.cert != nullptr ? issuer.cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), window.not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), window.not_after))
    fail("validity");
  if (!X509_set_pubkey(cert.get(), public_key)) fail("public key");

  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer.cert != nullptr) add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::RootCa:
      add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::IntermediateCa:
      add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
      add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::Server:
    case Role::Client: {
      bool server_usage = (role == Role::Server) != wrong_eku;
      add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      bool rsa = EVP_PKEY_get_base_id(public_key) == EVP_PKEY_RSA;
      add_ext(cert.get(), issuer_cert, NID_key_usage,
              rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
      add_ext(cert.get(), issuer_cert, NID_ext_key_usage, server_usage ? "serverAuth" : "clientAuth");
      if (role == Role::Server)
        add_ext(cert.get(), issuer_cert, NID_subject_alt_name,
                ("DNS:localhost,IP:127.0.0.1,IP:::1" + (extra_dns.empty() ? std::string() : ",DNS:" + extra_dns)).c_str());
      if (role == Role::Client && worker_uri) {
        const std::string uri = "URI:vrel://worker/" + std::string(cn) + "?org=test";
        add_ext(cert.get(), issuer_cert, NID_subject_alt_name, uri.c_str());
      }
      break;
    }
  }
  if (X509_sign(cert.get(), issuer.key, EVP_sha256()) <= 0) fail("sign certificate");
  return cert;
}

}  // namespace

std::string Issued::chain(Chain layout) const {
  std::string out = cert_pem;
  if (layout != Chain::Leaf) out += intermediate_pem;
  if (layout == Chain::LeafIntermediateRoot) out += root_pem;
  return out;
}

TestCa::TestCa(KeyType ca_key) {
  std::string suffix = unique_suffix();
  Key root_key = generate(ca_key);
  Window ten_years = window_for(Validity::Valid, std::chrono::hours(24 * 3650), {}, {});
  Cert root = build_cert(Role::RootCa, "Quorvel Test Root CA " + suffix, root_key.get(),
                         {nullptr, root_key.get()}, ten_years);
  Key inter_key = generate(ca_key);
  Cert inter = build_cert(Role::IntermediateCa, "Quorvel Test Intermediate CA " + suffix, inter_key.get(),
                          {root.get(), root_key.get()}, ten_years);
  root_cert_ = cert_to_pem(root.get());
  root_key_ = key_to_pem(root_key.get());
  inter_cert_ = cert_to_pem(inter.get());
  inter_key_ = key_to_pem(inter_key.get());
}

std::string TestCa::root_pin() const { return spki_pin_of_pem(root_cert_); }
std::string TestCa::intermediate_pin() const { return spki_pin_of_pem(inter_cert_); }

namespace {

Issued issue(const std::string& root_cert, const std::string& root_key, const std::string& inter_cert,
             const std::string& inter_key, Role role, std::string_view cn, const LeafOptions& o) {
  Key key = generate(o.key.value_or(role == Role::Server ? KeyType::EcP256 : KeyType::Rsa2048));
  Window w = window_for(o.validity, o.lifetime, o.not_before, o.not_after);
  Issued out;
  Cert cert;
  switch (o.issuer) {
    case Issuer::Intermediate: {
      Cert ic = cert_from_pem(inter_cert);
      Key ik = key_from_pem(inter_key);
      cert = build_cert(role, cn, key.get(), {ic.get(), ik.get()}, w, o.wrong_eku, o.worker_uri, o.extra_dns);
      out.intermediate_pem = inter_cert;
      out.root_pem = root_cert;
      break;
    }
    case Issuer::Root: {
      Cert rc = cert_from_pem(root_cert);
      Key rk = key_from_pem(root_key);
      cert = build_cert(role, cn, key.get(), {rc.get(), rk.get()}, w, o.wrong_eku, o.worker_uri, o.extra_dns);
      out.root_pem = root_cert;
      break;
    }
    case Issuer::SelfSigned:
      cert = build_cert(role, cn, key.get(), {nullptr, key.get()}, w, o.wrong_eku, o.worker_uri, o.extra_dns);
      break;
  }
  out.cert_pem = cert_to_pem(cert.get());
  out.key_pem = key_to_pem(key.get());
  return out;
}

}  // namespace

Issued TestCa::server_leaf(const LeafOptions& options) const {
  return issue(root_cert_, root_key_, inter_cert_, inter_key_, Role::Server, "localhost", options);
}

Issued TestCa::client_leaf(std::string_view worker_id, const LeafOptions& options) const {
  return issue(root_cert_, root_key_, inter_cert_, inter_key_, Role::Client, worker_id, options);
}

std::expected<std::string, std::string> TestCa::sign_csr(std::string_view csr_pem, const CsrSigning& options) const {
  Bio bio = read_bio(csr_pem);
  Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return std::unexpected("unreadable certificate request: " + openssl_error("unknown OpenSSL error"));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) return std::unexpected("certificate request without a public key");
  if (X509_REQ_verify(req.get(), pub) != 1) return std::unexpected("certificate request signature does not verify");

  std::string cn = options.common_name;
  if (cn.empty()) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx < 0) return std::unexpected("certificate request without a common name");
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) return std::unexpected("unreadable common name");
    cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }

  if (options.issuer == Issuer::SelfSigned) return std::unexpected("a request cannot be self-signed by the CA");
  Window w = window_for(Validity::Valid, options.lifetime, {}, options.not_after);
  Role role = options.server_auth ? Role::Server : Role::Client;
  bool by_root = options.issuer == Issuer::Root;
  Cert ic = cert_from_pem(by_root ? root_cert_ : inter_cert_);
  Key ik = key_from_pem(by_root ? root_key_ : inter_key_);
  Cert cert = build_cert(role, cn, pub, {ic.get(), ik.get()}, w);
  return cert_to_pem(cert.get());
}

std::string spki_pin_of_pem(std::string_view cert_pem) {
  Cert cert = cert_from_pem(cert_pem);
  ERR_clear_error();
  return cert ? pin_of(cert.get()) : std::string();
}

std::string spki_pin_of_der(std::string_view cert_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  ERR_clear_error();
  return cert ? pin_of(cert.get()) : std::string();
}

std::string certificate_der(std::string_view cert_pem) {
  Cert cert = cert_from_pem(cert_pem);
  ERR_clear_error();
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string not_after_text(std::string_view cert_pem) {
  Cert cert = cert_from_pem(cert_pem);
  ERR_clear_error();
  std::tm tm{};
  if (!cert || !ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string subject_common_name(std::string_view cert_pem) {
  Cert cert = cert_from_pem(cert_pem);
  ERR_clear_error();
  if (!cert) return {};
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return {};
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string generate_key_pem(KeyType type) {
  Key key = generate(type);
  return key_to_pem(key.get());
}

std::string make_csr(std::string_view key_pem, std::string_view common_name) {
  Key key = key_from_pem(key_pem);
  Req req(X509_REQ_new());
  if (!req) fail("X509_REQ_new");
  X509_REQ_set_version(req.get(), 0);
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (!X509_REQ_set_pubkey(req.get(), key.get())) fail("request public key");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) fail("sign request");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509_REQ(bio.get(), req.get())) fail("write request");
  return drain(bio.get());
}

}  // namespace quorvel::testing
