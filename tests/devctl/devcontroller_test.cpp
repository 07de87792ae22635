// The devcontroller tool run as a subprocess: its token names the authority it serves
// with, "/enroll" signs a real certificate request into a usable worker certificate,
// "/renew" accepts that certificate, and bad requests and options are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/runtime.hpp"
#include "identity/enroll_token.hpp"
#include "identity/identity.hpp"
#include "identity/token.hpp"
#include "identity/pem.hpp"
#include "identity/tls_config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// What a request carries beyond its body: trusted authority (none: the server is not
// verified and its chain is recorded) and a client certificate.
struct Tls {
  std::string ca_pem;
  // Empty means that no client certificate is presented; key_pem is then not looked at.
  std::string cert_pem;
  std::string key_pem;
};

// An HTTP refusal such as 404 is still an answer: status is set and error stays empty. When the
// transfer itself fails, error is set, status stays 0 and chain stays empty.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::string> chain;  // server certificates, leaf first (unverified requests only)
  std::string error;               // transport failure
};

// libcurl may deliver one body in several pieces, so each is appended. Returning a number other
// than the bytes received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends one blocking request on a new handle, so no connection or TLS session is carried over
// between calls that use different certificates. The outcome is returned and not asserted, because
// some tests expect the transfer to fail.
Reply request(const std::string& method, const std::string& url, const std::string& body, const Tls& tls = {}) {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // libcurl uses this list without copying it, so it may be freed only after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Sets just the method word. A body is attached for POST alone; for other methods the argument
  // is ignored.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // libcurl keeps the pointer and does not copy the text, so body has to live until the transfer
    // is done. The size is given separately, so the length does not depend on a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps proxy settings in the environment from diverting requests meant for the loopback
  // address.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_blob ca{}, cert{}, key{};
  // Without an authority both the chain and the host name go unchecked, and certificate recording
  // is turned on so the caller can look at what the server sent. With one, libcurl's default
  // checks stay on, so the server certificate must also match 127.0.0.1.
  if (tls.ca_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  } else {
    // curl_blob takes a non-const pointer, hence the cast. CURL_BLOB_COPY makes libcurl keep its
    // own copy of the data.
    ca = {const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!tls.cert_pem.empty()) {
    cert = {const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
    key = {const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Returns before the status and chain are read, so a failed transfer never looks like an answer.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // This list belongs to the curl handle and goes away with it when the function returns, so its
  // texts are copied into the reply.
  curl_certinfo* info = nullptr;
  if (tls.ca_pem.empty() && curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr) {
    // Each certificate is a list of "name:value" strings. The one starting with "Cert:" holds the
    // PEM text, and skipping those 5 characters leaves it starting at its BEGIN line.
    for (int i = 0; i < info->num_of_certs; ++i)
      for (curl_slist* field = info->certinfo[i]; field != nullptr; field = field->next)
        if (std::string_view(field->data).starts_with("Cert:")) reply.chain.emplace_back(field->data + 5);
  }
  return reply;
}

// Tells whether a certificate was issued for a given private key. Input that does not parse as PEM
// gives false, not a crash.
bool same_public_key(const std::string& cert_pem, const std::string& key_pem) {
  // The BIO reads straight from the string's memory without copying, so the strings must outlive
  // it.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                     BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                    BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key) return false;
  // EVP_PKEY_eq returns 1 for a match but can return negative values for keys it cannot compare,
  // so the result is tested against 1 and not used as a truth value. The certificate keeps
  // ownership of the key that X509_get0_pubkey returns.
  return EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) == 1;
}

// Seconds from now to a "YYYY-MM-DDTHH:MM:SSZ" time.
long seconds_until(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  // Text that does not parse gives -1, which fails the lower bound the caller checks.
  if (in.fail()) return -1;
  // timegm reads the fields as UTC, as the trailing Z says; mktime would shift them by the local
  // time zone.
  return static_cast<long>(timegm(&tm) - std::time(nullptr));
}

// Building the body as JSON escapes the line breaks of the PEM request, which may not stand raw
// inside a JSON string.
std::string enroll_body(const std::string& csr, const std::string& token, const std::string& installation) {
  Json body = Json::object();
  body["csr"] = csr;
  body["token"] = token;
  body["installation_id"] = installation;
  return body.dump();
}

// Carries no token and no worker id; the caller is known by the client certificate of the
// connection.
std::string renew_body(const std::string& csr) {
  Json body = Json::object();
  body["csr"] = csr;
  return body.dump();
}

// Gives the keys in the order they were received, since Json is the ordered type, so comparing the
// result checks order as well as presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// One running devcontroller and what it printed at start.
class DevController {
 public:
  // Starts the tool and waits up to 30 seconds for its "enroll with:" line, then reads the address
  // and token from the output so far; both must therefore be printed by that point. A constructor
  // cannot use ASSERT, so a failed start leaves token empty and port 0, and each test checks one
  // of these first.
  explicit DevController(std::vector<std::string> extra = {}) {
    testing::ProcessOptions options;
    options.args = std::move(extra);
    child_.emplace(testing::ChildProcess::start(QUORVEL_DEVCONTROLLER_BIN, options));
    if (!child_->wait_for_output("[devctl] enroll with:", 30s)) return;
    const std::string out = child_->out();
    // The matches point into the searched text, which is why the output is held in a named string.
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(\[devctl\] controller: (wss://127\.0\.0\.1:(\d+))\n)"))) {
      url = m[1];
      port = std::stoi(m[2]);
    }
    if (std::regex_search(out, m, std::regex(R"(\[devctl\] token: (\S+)\n)"))) token = m[1];
  }
  // Sends the signal without waiting here. A test that needs the exit code, or the port free
  // again, calls stop() first.
  ~DevController() {
    if (child_) child_->send_signal(SIGTERM);
  }

  // Enrollment and renewal are reached over https on the same port that the tool announces as wss.
  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  std::string out() const { return child_->out(); }
  // Whether `needle` appeared in its output: what it prints is read from its pipe by another
  // thread, so a line it wrote before answering can reach us after the answer.
  bool printed(const std::string& needle) const { return child_->wait_for_output(needle, 30s); }
  // Returns after the process has ended, or after 30 seconds at most.
  testing::ProcessResult stop() {
    child_->send_signal(SIGTERM);
    return child_->wait(30s);
  }

  std::string url, token;
  int port = 0;

 private:
  // Optional, because the process is started in the constructor's body, once its options are
  // filled in.
  std::optional<testing::ChildProcess> child_;
};

TEST(DevControllerTool, TokenPinsTheAuthorityItServesWith) {
  DevController dev;
  ASSERT_FALSE(dev.token.empty()) << dev.out();
  ASSERT_GT(dev.port, 0);
  auto token = identity::parse_enrollment_token(dev.token);
  ASSERT_TRUE(token.has_value()) << token.error().message();

  // What the worker does: find the pinned certificate in the chain, then trust only it.
  Reply probe = request("GET", dev.https("/"), "");
  ASSERT_EQ(probe.error, "");
  // Nothing is served at "/", so 404 shows that the handshake succeeded and an HTTP answer came
  // back.
  EXPECT_EQ(probe.status, 404);
  // The chain runs from the leaf to the root, so three certificates put the root last, where the
  // check below looks for the pinned one.
  ASSERT_EQ(probe.chain.size(), 3u);
  std::string pinned;
  for (const std::string& cert : probe.chain)
    if (testing::spki_pin_of_pem(cert) == token->pin_half) pinned = cert;
  ASSERT_FALSE(pinned.empty()) << "no served certificate has the token's pin";
  EXPECT_EQ(pinned, probe.chain.back()) << "the token should pin the root";

  // Here the pinned certificate is the sole authority, so chain and host name are both verified;
  // the same 404 now proves that the token's pin is enough to trust this server.
  Reply verified = request("GET", dev.https("/"), "", Tls{pinned, {}, {}});
  EXPECT_EQ(verified.error, "");
  EXPECT_EQ(verified.status, 404);
  // A request trusting another authority fails the handshake.
  Reply other = request("GET", dev.https("/"), "", Tls{testing::TestCa().root_pem(), {}, {}});
  EXPECT_NE(other.error, "");

  // Two runs never share a token.
  DevController second;
  EXPECT_NE(second.token, dev.token);
  // The tool has to handle SIGTERM and end normally; dying from the signal would not count as exit
  // code 0.
  EXPECT_EQ(dev.stop().exit_code, 0);
}

TEST(DevControllerTool, EnrollSignsTheRequestIntoACertificateRenewAccepts) {
  // A lifetime of one hour gives the expiry check a known target: 3600 seconds with a margin of
  // 100 either way.
  DevController dev({"--cert-lifetime", "3600"});
  ASSERT_FALSE(dev.token.empty()) << dev.out();
  // The token ends with the pin. 43 characters is the length of 32 bytes in base64 without
  // padding.
  const std::string pin = dev.token.substr(dev.token.size() - 43);
  const std::string key = testing::generate_key_pem();
  // The name asked for must not reach the certificate: its common name is checked against the
  // assigned worker id below.
  const std::string csr = testing::make_csr(key, "ignored-subject");

  Reply enrolled = request("POST", dev.https("/enroll"), enroll_body(csr, dev.token, "machine-1"));
  ASSERT_EQ(enrolled.error, "");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const Json reply = Json::parse(enrolled.body);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"worker_id", "org_id", "role", "certificate", "ca", "spki_pin",
                                                      "not_after"}));
  const std::string worker_id = reply.at("worker_id");
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(worker_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << worker_id;
  EXPECT_EQ(reply.at("org_id"), "dev-org");
  EXPECT_EQ(reply.at("role"), "worker");
  EXPECT_EQ(reply.at("spki_pin"), pin);
  EXPECT_EQ(testing::spki_pin_of_pem(reply.at("ca").get<std::string>()), pin);
  const std::string cert = reply.at("certificate");
  EXPECT_EQ(testing::subject_common_name(cert), worker_id);
  // The certificate must hold the key from the request, or the worker could not use it with its
  // own private key.
  EXPECT_TRUE(same_public_key(cert, key));
  EXPECT_EQ(reply.at("not_after"), testing::not_after_text(cert));
  const long left = seconds_until(reply.at("not_after"));
  EXPECT_GT(left, 3500);
  EXPECT_LT(left, 3700);
  EXPECT_TRUE(dev.printed("enrolled as worker " + worker_id)) << dev.out();
  // Equal first and last positions mean that the secret does not occur a second time. It fills the
  // 43 characters after the 10 of "gq_enroll_". Waiting for the enrollment line first ensures that
  // the output of the request has been read.
  EXPECT_EQ(dev.out().find(dev.token.substr(10, 43)), dev.out().rfind(dev.token.substr(10, 43)))
      << "the token secret is printed once, at start";

  // The same machine keeps its id; another one gets its own.
  Reply again = request("POST", dev.https("/enroll"), enroll_body(testing::make_csr(key, "x"), dev.token, "machine-1"));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Json::parse(again.body).at("worker_id"), worker_id);
  // The request and key are the same as before and just the installation id differs, so a new
  // worker id shows that the installation id decides it.
  Reply other = request("POST", dev.https("/enroll"), enroll_body(csr, dev.token, "machine-2"));
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_NE(Json::parse(other.body).at("worker_id"), worker_id);

  // The issued certificate is good for mutual TLS against the controller it came from.
  const std::string ca = reply.at("ca");
  // The body holds no id and the request names "x", so the worker id in the renewed certificate
  // must come from the client certificate.
  Reply renewed = request("POST", dev.https("/renew"), renew_body(testing::make_csr(key, "x")), Tls{ca, cert, key});
  ASSERT_EQ(renewed.error, "");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const Json fresh = Json::parse(renewed.body);
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"certificate", "not_after"}));
  EXPECT_EQ(testing::subject_common_name(fresh.at("certificate").get<std::string>()), worker_id);
  EXPECT_TRUE(same_public_key(fresh.at("certificate"), key));
  EXPECT_EQ(fresh.at("not_after"), testing::not_after_text(fresh.at("certificate").get<std::string>()));
}

TEST(DevControllerTool, RefusesBadRequests) {
  DevController dev;
  ASSERT_FALSE(dev.token.empty()) << dev.out();
  const std::string key = testing::generate_key_pem();
  const std::string csr = testing::make_csr(key, "w");
  std::string forged = dev.token;
  // Index 12 lies in the secret part, so the token keeps its form and its pin and fails on the
  // secret alone. The condition makes sure that the character really changes.
  forged[12] = forged[12] == 'A' ? 'B' : 'A';
  std::string broken_csr = csr;
  // The middle of the PEM text lies in its encoded data, so the header and footer lines stay
  // intact.
  broken_csr[broken_csr.size() / 2] = broken_csr[broken_csr.size() / 2] == 'A' ? 'B' : 'A';
  // A worker certificate from another authority.
  const testing::Issued stranger = testing::TestCa().client_leaf("intruder");

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    Tls tls;
    long status;  // 0: the handshake itself fails
  };
  // In the last row the authority is left empty, so the client accepts any server and the failure
  // must come from the server refusing the client certificate.
  const std::vector<Case> cases = {
      {"forged token", "/enroll", enroll_body(csr, forged, "m"), {}, 401},
      {"token missing", "/enroll", R"({"csr":"x","installation_id":"m"})", {}, 400},
      {"not JSON", "/enroll", "csr=1", {}, 400},
      {"broken request", "/enroll", enroll_body(broken_csr, dev.token, "m"), {}, 400},
      {"renew without certificate", "/renew", renew_body(csr), {}, 401},
      {"renew with a stranger's certificate", "/renew", renew_body(csr), {"", stranger.cert_pem, stranger.key_pem}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = request("POST", dev.https(c.path), c.body, c.tls);
    // In TLS 1.3 a client can learn of a refused certificate after its own side of the handshake
    // is done. The check therefore accepts any transport error and does not ask for a particular
    // one.
    if (c.status == 0) {
      EXPECT_NE(reply.error, "") << reply.status << " " << reply.body;
      continue;
    }
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Parsing without exceptions turns invalid text into a value that is not an object, so a bad
    // body fails the next check instead of ending the test with an exception.
    const Json body = Json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << reply.body;
    EXPECT_EQ(reply.body.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  // The forged secret differs from the real one in a single character, so the line printed at
  // start does not match this search.
  EXPECT_EQ(dev.out().find(forged.substr(10, 43)), std::string::npos) << "a refused token is never echoed";
  // Still serving after the refusals.
  Reply fine = request("POST", dev.https("/enroll"), enroll_body(csr, dev.token, "m"));
  EXPECT_EQ(fine.status, 201) << fine.body;
}

// The worker's own enrollment and renewal code against the tool: what it persists is what
// the tool issued, and the persisted identity is good for the mutual-TLS renewal.
TEST(DevControllerTool, WorkerEnrollsAndRenewsWithIt) {
  DevController dev;
  ASSERT_FALSE(dev.token.empty()) << dev.out();
  testing::TempDir state;
  // The environment variables set next point the worker's code at this temporary directory, so the
  // test does not touch an identity already on the machine. They must be set before enrollment
  // runs.
  const std::filesystem::path dir = state.path() / "identity";
  ::setenv("VREL_IDENTITY_DIR", dir.c_str(), 1);
  ::setenv("VREL_MACHINE_ID_FILE", (state.path() / "machine-id").c_str(), 1);
  base::Runtime runtime(2);
  runtime.start();

  auto enrolled = runtime.block_on(identity::enroll_with_token(dev.url, dev.token));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message() << "\n" << dev.out();
  // Read back from disk and not taken from the enrollment result, so the checks below cover what
  // was stored.
  auto loaded = identity::load_identity(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->meta.worker_id, testing::subject_common_name(loaded->cert_pem));
  EXPECT_EQ(loaded->meta.spki_pin, dev.token.substr(dev.token.size() - 43));
  EXPECT_TRUE(same_public_key(loaded->cert_pem, loaded->key_pem));
  EXPECT_TRUE(dev.printed("enrolled as worker " + loaded->meta.worker_id)) << dev.out();

  // The client side of the renewal: trust only the pinned authority, present the issued
  // certificate and the stored key.
  auto key = identity::parse_pem_private_key(loaded->key_pem);
  ASSERT_TRUE(key.has_value());
  identity::ClientIdentity own{identity::parse_pem_certificates(loaded->cert_pem), *key};
  // The configuration gets the pin and not the authority's certificate, so the server has to be
  // recognised by the pin during the handshake.
  auto config = identity::build_mtls_client_config(loaded->meta.spki_pin, std::move(own));
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Signed with the stored key, so the renewed certificate keeps the same key pair.
  const std::string csr = testing::make_csr(loaded->key_pem, "renewal");
  auto client = identity::build_enrollment_client(*config, std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::string host = "127.0.0.1", path = "/renew", type = "application/json", body = renew_body(csr);
  auto renewed = runtime.block_on(client->post(host, static_cast<std::uint16_t>(dev.port), path, type, body));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  EXPECT_EQ(renewed->status, 200) << renewed->body;
  const Json fresh = Json::parse(renewed->body, nullptr, false);
  ASSERT_TRUE(fresh.is_object()) << renewed->body;
  // A missing certificate field gives an empty default here, not an exception.
  EXPECT_EQ(testing::subject_common_name(fresh.value("certificate", "")), loaded->meta.worker_id);
  EXPECT_TRUE(dev.printed("/renew: worker " + loaded->meta.worker_id + " renewed")) << dev.out();
  runtime.stop();
  runtime.join();
  ::unsetenv("VREL_IDENTITY_DIR");
  ::unsetenv("VREL_MACHINE_ID_FILE");
}

TEST(DevControllerTool, CommandLine) {
  auto run = [](std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.args = std::move(args);
    // If the tool wrongly accepted an option it would go on serving, so the time limit keeps such
    // a run from hanging the test.
    options.timeout = 10s;
    return testing::run_process(QUORVEL_DEVCONTROLLER_BIN, options);
  };
  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--port", "--command", "--payload", "--exit-after-reply", "--timeout", "--cert-lifetime"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Values are given both as a separate argument and after "=". The numbers sit just outside their
  // ranges: 65536 is one above the highest port, and a lifetime of 0 is refused.
  const std::vector<Case> refused = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--port", "65536"}, "--port: not a valid number: 65536"},
      {{"--port=-1"}, "--port: not a valid number: -1"},
      {{"--command"}, "--command needs a value"},
      {{"--payload", "{"}, "--payload is not JSON"},
      {{"--exit-after-reply=yes"}, "--exit-after-reply takes no value"},
      {{"--cert-lifetime", "0"}, "--cert-lifetime: not a valid number: 0"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args.front());
    auto result = run(c.args);
    // Status 2 marks a bad command line, as opposed to the 1 for a port that is taken. Standard
    // output stays empty because the refusal comes before an address or token is printed.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }

  // A port given by flag is the one it listens on; a taken one ends it with status 1.
  DevController first;
  ASSERT_GT(first.port, 0) << first.out();
  auto taken = run({"--port", std::to_string(first.port)});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos)
      << taken.err;
  // The first process must have ended before its port can be taken again, so stop() waits for it
  // before the new one starts.
  const int port = first.port;
  first.stop();
  DevController reuse({"--port", std::to_string(port)});
  EXPECT_EQ(reuse.port, port) << reuse.out();
}

}  // namespace
}  // namespace quorvel
