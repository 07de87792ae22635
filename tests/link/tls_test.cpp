// The pinned TLS client against real TLS servers: the test controller with each kind of
// server chain, and openssl s_server limited to one protocol version.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/runtime.hpp"
#include "identity/pem.hpp"
#include "link/handshake.hpp"
#include "link/tls.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::link {
namespace {

using core::WorkerError;
using testing::Chain;
using testing::LeafOptions;
using Kind = WorkerError::Kind;

class PinnedTls : public ::testing::Test {
 protected:
  PinnedTls() { runtime.start(); }

  // The identity files as enrollment leaves them.
  identity::WorkerIdentity stored_identity() const {
    return identity::WorkerIdentity{identity::IdentityMeta{"worker-1", "org", "gpu", "", ca.root_pin(), ""},
                                    client.key_pem, client.cert_pem, ca.root_pem()};
  }

  std::unique_ptr<testing::TestController> controller(std::string chain_pem, std::string key_pem) const {
    return std::make_unique<testing::TestController>(
        testing::TestControllerOptions{{std::move(chain_pem), std::move(key_pem)}, ca.bundle_pem()});
  }

  std::expected<WsStream, WorkerError> connect(const testing::TestController& ctl, ClientTlsConfigPtr config) {
    return runtime.block_on(connect_controller_ws("127.0.0.1", ctl.port(), std::move(config), ctl.ws_url()));
  }

  ClientTlsConfigPtr pinned(std::string pin) const {
    auto config = build_mtls_client_config(
        std::move(pin), ClientIdentity{identity::parse_pem_certificates(client.cert_pem), *identity::parse_pem_private_key(client.key_pem)});
    EXPECT_TRUE(config.has_value());
    return config.value_or(nullptr);
  }

  testing::TestCa ca;
  testing::TestCa other_ca;
  testing::Issued client = ca.client_leaf("worker-1");
  base::Runtime runtime{2};
};

TEST_F(PinnedTls, StoredIdentityConnectsAndPresentsItsCertificate) {
  const auto leaf = ca.server_leaf();
  auto ctl = controller(leaf.chain(Chain::LeafIntermediateRoot), leaf.key_pem);
  auto config = controller_tls_config(stored_identity());
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE((*config)->presents_client_certificate());
  EXPECT_EQ((*config)->verifier()->pin(), ca.root_pin());

  auto ws = connect(*ctl, *config);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE(ctl->wait_for_connections(1, std::chrono::seconds(30)));
  // The controller verified it against the worker issuers before recording it.
  EXPECT_EQ(testing::certificate_der(ctl->connections().at(0).client_cert_pem), testing::certificate_der(client.cert_pem));
  EXPECT_TRUE(ctl->tls_failures().empty());
}

TEST_F(PinnedTls, ServerChainsAreJudgedByThePin) {
  const auto leaf = ca.server_leaf();
  const auto expired = ca.server_leaf(LeafOptions{.validity = testing::Validity::Expired});
  const auto client_usage = ca.server_leaf(LeafOptions{.wrong_eku = true});
  // A certificate for some other name (a worker id), with server usage: names are not compared.
  const auto other_name = ca.client_leaf("not-this-host", LeafOptions{.wrong_eku = true});
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    std::string pin;
    std::string failure;  // empty: connects
  };
  const Case cases[] = {
      {"pinned root sent", leaf.chain(Chain::LeafIntermediateRoot), leaf.key_pem, ca.root_pin(), ""},
      {"pin on the intermediate", leaf.chain(Chain::LeafIntermediate), leaf.key_pem, ca.intermediate_pin(), ""},
      {"certificate for another name", other_name.chain(Chain::LeafIntermediateRoot), other_name.key_pem, ca.root_pin(), ""},
      {"wrong pin", leaf.chain(Chain::LeafIntermediateRoot), leaf.key_pem, other_ca.root_pin(),
       "SPKI pin not found in server chain"},
      {"leaf only, signed by the pinned root's intermediate", leaf.cert_pem, leaf.key_pem, ca.root_pin(),
       "SPKI pin not found in server chain"},
      {"expired leaf", expired.chain(Chain::LeafIntermediateRoot), expired.key_pem, ca.root_pin(), "certificate has expired"},
      {"leaf without server usage", client_usage.chain(Chain::LeafIntermediateRoot), client_usage.key_pem, ca.root_pin(),
       "unsuitable certificate purpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = controller(c.chain, c.key);
    auto ws = connect(*ctl, pinned(c.pin));
    if (c.failure.empty()) {
      EXPECT_TRUE(ws.has_value()) << ws.error().message();
      continue;
    }
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), Kind::Tls) << ws.error().message();
    EXPECT_TRUE(ws.error().message().starts_with("tls: ")) << ws.error().message();
    EXPECT_NE(ws.error().message().find(c.failure), std::string::npos) << ws.error().message();
    EXPECT_EQ(ctl->connection_count(), 0u);
  }
}

TEST_F(PinnedTls, WithoutAnIdentityNoCertificateIsPresented) {
  const auto leaf = ca.server_leaf();
  auto ctl = controller(leaf.chain(Chain::LeafIntermediateRoot), leaf.key_pem);
  auto config = build_mtls_client_config(ca.root_pin(), std::nullopt);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE((*config)->presents_client_certificate());
  auto ws = connect(*ctl, *config);
  ASSERT_FALSE(ws.has_value());
  // TLS passed; the controller refuses the upgrade of a worker without a certificate.
  EXPECT_EQ(ws.error().kind(), Kind::WebSocket) << ws.error().message();
  EXPECT_NE(ws.error().message().find("401"), std::string::npos) << ws.error().message();
}

TEST_F(PinnedTls, StoredIdentityWithoutPinOrPkcs8KeyIsRefused) {
  auto no_ca = stored_identity();
  no_ca.ca_pem = client.key_pem;
  EXPECT_EQ(controller_tls_config(no_ca).error().message(), "identity store: persisted CA has no SPKI");

  auto ec_key = stored_identity();
  const std::string key = testing::generate_key_pem(testing::KeyType::EcP256);
  const std::string body = key.substr(key.find('\n'), key.find("-----END") - key.find('\n'));
  ec_key.key_pem = "-----BEGIN EC PRIVATE KEY-----" + body + "-----END EC PRIVATE KEY-----\n";
  EXPECT_EQ(controller_tls_config(ec_key).error().message(), "identity store: persisted key not PKCS#8");

  // A key that does not belong to the certificate is the TLS library's refusal.
  auto foreign_key = stored_identity();
  foreign_key.key_pem = testing::generate_key_pem(testing::KeyType::EcP256);
  auto refused = controller_tls_config(foreign_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Tls);
}

TEST_F(PinnedTls, OffersTheClassicGroupsAndTheHybridOneWhenKnown) {
  auto config = pinned(ca.root_pin());
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->groups() == "X25519:P-256:P-384" || config->groups() == "X25519:P-256:P-384:X25519MLKEM768")
      << config->groups();
}

using testing::free_port;

TEST_F(PinnedTls, SpeaksOnlyTls12And13) {
  testing::TempDir tmp;
  const auto leaf = ca.server_leaf();
  std::ofstream(tmp / "cert.pem") << leaf.cert_pem;
  std::ofstream(tmp / "chain.pem") << ca.bundle_pem();
  std::ofstream(tmp / "key.pem") << leaf.key_pem;
  struct Case {
    const char* version;
    Kind kind;  // s_server is no WebSocket peer: a passed TLS handshake ends in a WebSocket error
  };
  for (const Case& c : {Case{"-tls1_3", Kind::WebSocket}, Case{"-tls1_2", Kind::WebSocket}, Case{"-tls1_1", Kind::Tls}}) {
    SCOPED_TRACE(c.version);
    const std::uint16_t port = free_port();
    testing::ProcessOptions options;
    options.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", (tmp / "cert.pem").string(),
                    "-cert_chain", (tmp / "chain.pem").string(), "-key", (tmp / "key.pem").string(), c.version,
                    "-cipher", "DEFAULT:@SECLEVEL=0", "-naccept", "1", "-www"};
    auto server = testing::ChildProcess::start("/usr/bin/openssl", options);
    ASSERT_TRUE(server.wait_for_output("ACCEPT", std::chrono::seconds(30))) << server.err();
    auto ws = runtime.block_on(
        connect_controller_ws("127.0.0.1", port, pinned(ca.root_pin()), "wss://127.0.0.1:" + std::to_string(port) + "/ws/worker"));
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().kind(), c.kind) << ws.error().message();
  }
}

}  // namespace
}  // namespace quorvel::link
