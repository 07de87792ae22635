// Self-tests of the test CA and the test controller, driven by independent clients: the
// openssl and curl command-line tools, and a Beast WebSocket client over TLS.
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

struct Shell {
  int status;
  std::string out;
};

Shell sh(const std::string& command) {
  Shell r{-1, {}};
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TestControllerOptions options_for(const TestCa& ca, Chain layout = Chain::LeafIntermediateRoot) {
  TestControllerOptions o;
  Issued server = ca.server_leaf();
  o.server = {server.chain(layout), server.key_pem};
  o.client_ca_pem = ca.bundle_pem();
  return o;
}

// A WebSocket client as the worker would be one: TLS with an optional client certificate,
// every operation bounded so a fault cannot hang the test.
class WsClient {
 public:
  explicit WsClient(const Issued* identity) : ctx_(ssl::context::tls_client) {
    ctx_.set_verify_mode(ssl::verify_none);  // the test looks at the chain itself
    if (identity != nullptr) {
      ctx_.use_certificate_chain(asio::buffer(identity->cert_pem));
      ctx_.use_private_key(asio::buffer(identity->key_pem), ssl::context::pem);
    }
  }

  beast::error_code connect(std::uint16_t port, std::chrono::milliseconds timeout = 30s) {
    ws_.emplace(ioc_, ctx_);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto ec = await([&](auto h) { beast::get_lowest_layer(*ws_).async_connect(ep, h); });
    if (ec) return ec;
    ec = await([&](auto h) { ws_->next_layer().async_handshake(ssl::stream_base::client, h); }, timeout);
    if (ec) return ec;
    chain_pins.clear();
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ws_->next_layer().native_handle());
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(chain, i), &der);
      chain_pins.push_back(spki_pin_of_der(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len))));
      OPENSSL_free(der);
    }
    std::string host = "127.0.0.1:" + std::to_string(port);
    return await([&](auto h) { ws_->async_handshake(response, host, "/ws/worker", h); });
  }

  beast::error_code write(const std::string& text) {
    return await([&](auto h) { ws_->async_write(asio::buffer(text), h); });
  }
  beast::error_code ping() {
    return await([&](auto h) { ws_->async_ping({}, h); });
  }
  std::optional<std::string> read(beast::error_code* error = nullptr) {
    beast::flat_buffer buf;
    auto ec = await([&](auto h) { ws_->async_read(buf, h); });
    if (error != nullptr) *error = ec;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  websocket::stream<ssl::stream<tcp::socket>>& ws() { return *ws_; }
  asio::io_context& ioc() { return ioc_; }

  std::vector<std::string> chain_pins;
  websocket::response_type response;
  int pongs = 0;

 private:
  template <class Start>
  beast::error_code await(Start start, std::chrono::milliseconds timeout = 30s) {
    std::optional<beast::error_code> result;
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!result && ioc_.run_one_until(deadline)) {
    }
    if (!result) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).close(ignored);
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  asio::io_context ioc_;
  ssl::context ctx_;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> ws_;
};

TEST(TestCa, PinsAgreeWithOpensslAndCertificatesVerifyAsConfigured) {
  TestCa ca;
  TestCa other;
  TempDir dir;
  std::string root = write_file(dir, "root.pem", ca.root_pem());
  std::string inter = write_file(dir, "inter.pem", ca.intermediate_pem());
  auto openssl_pin = [&](const std::string& pem) {
    std::string f = write_file(dir, "pin.pem", pem);
    return sh("openssl x509 -in " + f +
              " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64 -w0 | "
              "tr '+/' '-_' | tr -d '='")
        .out;
  };
  Issued server = ca.server_leaf();
  Issued client = ca.client_leaf("worker-1");
  EXPECT_EQ(ca.root_pin().size(), 43u);
  EXPECT_EQ(ca.root_pin(), openssl_pin(ca.root_pem()));                       // EC P-256
  EXPECT_EQ(spki_pin_of_pem(client.cert_pem), openssl_pin(client.cert_pem));  // RSA-2048
  EXPECT_EQ(spki_pin_of_der(certificate_der(server.cert_pem)), spki_pin_of_pem(server.cert_pem));
  EXPECT_NE(ca.root_pin(), other.root_pin());
  EXPECT_NE(ca.root_pin(), ca.intermediate_pin());
  EXPECT_EQ(spki_pin_of_pem("no certificate here"), "");

  EXPECT_TRUE(client.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  std::string key = write_file(dir, "key.pem", client.key_pem);
  EXPECT_NE(sh("openssl pkey -in " + key + " -noout -text").out.find("2048 bit"), std::string::npos);

  auto csr_cert = ca.sign_csr(make_csr(generate_key_pem(KeyType::EcP256), "worker-9"));
  ASSERT_TRUE(csr_cert.has_value()) << csr_cert.error();
  EXPECT_EQ(subject_common_name(*csr_cert), "worker-9");
  EXPECT_FALSE(ca.sign_csr("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"));

  struct Case {
    const char* name;
    std::string cert;
    const char* purpose;
    bool valid;
  };
  const Case cases[] = {
      {"server leaf", server.cert_pem, "sslserver", true},
      {"client leaf", client.cert_pem, "sslclient", true},
      {"signed CSR", *csr_cert, "sslclient", true},
      {"leaf under the root", ca.client_leaf("w", {.key = KeyType::EcP256, .issuer = Issuer::Root}).cert_pem,
       "sslclient", true},
      {"client leaf used as server", client.cert_pem, "sslserver", false},
      {"wrong usage", ca.client_leaf("worker-1", {.key = KeyType::EcP256, .wrong_eku = true}).cert_pem,
       "sslclient", false},
      {"expired", ca.server_leaf({.validity = Validity::Expired}).cert_pem, "sslserver", false},
      {"not yet valid", ca.server_leaf({.validity = Validity::NotYetValid}).cert_pem, "sslserver", false},
      {"other CA", other.server_leaf().cert_pem, "sslserver", false},
      {"self-signed", ca.server_leaf({.issuer = Issuer::SelfSigned}).cert_pem, "sslserver", false},
  };
  for (const Case& c : cases) {
    std::string leaf = write_file(dir, "leaf.pem", c.cert);
    Shell v = sh("openssl verify -CAfile " + root + " -untrusted " + inter + " -purpose " + c.purpose + " " + leaf +
                 " 2>&1");
    EXPECT_EQ(v.status == 0, c.valid) << c.name << ": " << v.out;
  }

  // 2031-05-06T07:08:09Z
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1935817689));
  Issued dated = ca.client_leaf("worker-1", {.key = KeyType::EcP256, .not_after = when});
  EXPECT_EQ(not_after_text(dated.cert_pem), "2031-05-06T07:08:09Z");
  EXPECT_EQ(subject_common_name(dated.cert_pem), "worker-1");
}

TEST(TestController, HttpsRoutesAnswerCurlAndRecordRequests) {
  TestCa ca;
  TestController controller(options_for(ca, Chain::LeafIntermediate));
  controller.on_post("/enroll", [&](const HttpRequest& req) {
    auto body = json::parse(req.body);
    auto cert = ca.sign_csr(body["csr"].get<std::string>(), {.common_name = "worker-1"});
    if (!cert) return HttpResponse::text(400, cert.error());
    return HttpResponse::json(201, {{"worker_id", "worker-1"}, {"certificate", *cert}, {"ca", ca.root_pem()}});
  });
  controller.on_post("/renew", [&](const HttpRequest& req) {
    if (req.client_cert_pem.empty()) return HttpResponse::text(401, "no client certificate");
    return HttpResponse::json(200, {{"renewed_for", subject_common_name(req.client_cert_pem)}});
  });
  controller.on_get("/dropped", [](const HttpRequest&) { return HttpResponse{.drop = true}; });
  controller.on_get("/chunked", [](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = "chunked body", .chunked = true};
  });
  controller.on_post("/enroll/requests/{id}/claim",
                     [](const HttpRequest& req) { return HttpResponse::json(202, {{"id", req.params.at("id")}}); });

  TempDir dir;
  std::string root = write_file(dir, "root.pem", ca.root_pem());
  Issued client = ca.client_leaf("worker-1");
  std::string cert = write_file(dir, "cert.pem", client.cert_pem);
  std::string key = write_file(dir, "key.pem", client.key_pem);
  std::string out = (dir / "out").string();
  auto curl = [&](const std::string& args) {
    Shell r = sh("curl -sS --max-time 20 --cacert " + root + " -o " + out + " -w '%{http_code}' " + args + " 2>&1");
    std::ifstream in(out);
    return std::pair{r.out, std::string(std::istreambuf_iterator<char>(in), {})};
  };

  std::string body = write_file(dir, "body.json", json{{"csr", make_csr(generate_key_pem(), "ignored")}}.dump());
  auto [status, reply] = curl("-H 'Content-Type: application/json' --data-binary @" + body + " " +
                              controller.base_url() + "/enroll");
  ASSERT_EQ(status, "201") << reply;
  auto issued = json::parse(reply);
  EXPECT_EQ(subject_common_name(issued["certificate"].get<std::string>()), "worker-1");
  EXPECT_EQ(spki_pin_of_pem(issued["ca"].get<std::string>()), ca.root_pin());

  EXPECT_EQ(curl("-X POST " + controller.base_url() + "/renew").first, "401");
  auto [renew_status, renewed] =
      curl("--cert " + cert + " --key " + key + " -X POST " + controller.base_url() + "/renew");
  EXPECT_EQ(renew_status, "200");
  EXPECT_EQ(json::parse(renewed)["renewed_for"], "worker-1");
  auto [claim_status, claimed] = curl("-X POST " + controller.base_url() + "/enroll/requests/r-42/claim");
  EXPECT_EQ(claim_status, "202");
  EXPECT_EQ(json::parse(claimed)["id"], "r-42");
  EXPECT_EQ(curl(controller.base_url() + "/enroll").first, "404");  // GET has no route
  EXPECT_EQ(curl(controller.base_url() + "/nothing?x=1").first, "404");
  EXPECT_TRUE(curl(controller.base_url() + "/dropped").first.ends_with("000"));  // no answer at all
  auto [chunked_status, chunked] = curl("-D " + (dir / "head").string() + " " + controller.base_url() + "/chunked");
  EXPECT_EQ(chunked_status, "200");
  EXPECT_EQ(chunked, "chunked body");
  std::ifstream head(dir / "head");
  std::string head_text(std::istreambuf_iterator<char>(head), {});
  EXPECT_NE(head_text.find("Transfer-Encoding: chunked"), std::string::npos) << head_text;

  auto requests = controller.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/enroll");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(json::parse(requests[0].body)["csr"].get<std::string>().substr(0, 35),
            "-----BEGIN CERTIFICATE REQUEST-----");
  EXPECT_TRUE(requests[1].client_cert_pem.empty());
  EXPECT_EQ(subject_common_name(requests[2].client_cert_pem), "worker-1");
  EXPECT_EQ(requests[5].target, "/nothing?x=1");
  EXPECT_EQ(requests[5].path, "/nothing");
  EXPECT_TRUE(controller.wait_for_request("/renew", 0ms).has_value());
  EXPECT_EQ(controller.connection_count(), 0u);
}

TEST(TestController, WebSocketRecordsFramesRepliesAndCloses) {
  TestCa ca;
  TestController controller(options_for(ca));
  controller.reply_register_ack({{"dataToken", "tok"}});
  Issued identity = ca.client_leaf("worker-1");
  WsClient client(&identity);
  ASSERT_FALSE(client.connect(controller.port()));
  ASSERT_TRUE(controller.wait_for_connections(1, 30s));
  auto info = controller.connections().at(0);
  EXPECT_TRUE(info.open);
  EXPECT_EQ(subject_common_name(info.client_cert_pem), "worker-1");

  ASSERT_FALSE(client.write(R"({"type":"worker:register","payload":{"nodeId":"n1"},"timestamp":1})"));
  auto reg = controller.wait_for_message("worker:register", 30s);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->connection, 1u);
  EXPECT_EQ(reg->json["payload"]["nodeId"], "n1");
  auto ack = client.read();
  ASSERT_TRUE(ack.has_value());
  auto ack_json = json::parse(*ack);
  EXPECT_EQ(ack_json["type"], "controller:register_ack");
  EXPECT_EQ(ack_json["payload"]["dataToken"], "tok");
  EXPECT_TRUE(ack_json["timestamp"].is_number_integer());

  // Beast splits this message into many frames; it must be recorded whole.
  client.ws().auto_fragment(true);
  client.ws().write_buffer_bytes(4096);
  std::string big = R"({"type":"worker:activity","payload":")" + std::string(100000, 'x') + R"("})";
  ASSERT_FALSE(client.write(big));
  auto activity = controller.wait_for_message("worker:activity", 30s);
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ(activity->text, big);

  ASSERT_TRUE(controller.send_text(TestController::envelope("cmd:host_status", json::object(), "req-1")));
  auto cmd = json::parse(client.read().value_or("null"));
  EXPECT_EQ(cmd["type"], "cmd:host_status");
  EXPECT_EQ(cmd["requestId"], "req-1");
  EXPECT_FALSE(cmd.contains("correlationId"));

  // A pong, when sent, is written before the marker that follows the recorded ping.
  ASSERT_FALSE(client.ping());
  ASSERT_TRUE(controller.wait_for_pings(1, 30s));
  controller.send_text("marker-1");
  EXPECT_EQ(client.read(), "marker-1");
  EXPECT_EQ(client.pongs, 1);
  controller.set_answer_pings(false);
  ASSERT_FALSE(client.ping());
  ASSERT_TRUE(controller.wait_for_pings(2, 30s));
  controller.send_text("marker-2");
  EXPECT_EQ(client.read(), "marker-2");
  EXPECT_EQ(client.pongs, 1);
  EXPECT_EQ(controller.pings().at(1).payload, "");

  ASSERT_TRUE(controller.send_close(4401, "revoked"));
  beast::error_code ec;
  EXPECT_FALSE(client.read(&ec).has_value());
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws().reason().code, 4401);
  EXPECT_EQ(client.ws().reason().reason, "revoked");
  EXPECT_TRUE(controller.wait_for_no_connection(30s));
  EXPECT_EQ(controller.connections().at(0).close_code, 4401);  // Beast echoed the code
  EXPECT_EQ(controller.messages().size(), 2u);
}

TEST(TestController, WebSocketRefusesMissingOrForeignClientCertificates) {
  TestCa ca;
  TestCa other;
  TestController controller(options_for(ca));

  WsClient anonymous(nullptr);
  EXPECT_EQ(anonymous.connect(controller.port()), websocket::error::upgrade_declined);
  EXPECT_EQ(anonymous.response.result_int(), 401);

  Issued foreign = other.client_leaf("worker-1", {.key = KeyType::EcP256});
  WsClient stranger(&foreign);
  EXPECT_TRUE(stranger.connect(controller.port()));
  EXPECT_EQ(controller.connection_count(), 0u);
  // The client may finish its side of the handshake before the controller has recorded why
  // it refused the certificate.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       controller.tls_failures().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(controller.tls_failures().size(), 1u);
  EXPECT_NE(controller.tls_failures()[0].find("certificate"), std::string::npos) << controller.tls_failures()[0];

  Issued wrong_usage = ca.client_leaf("worker-1", {.key = KeyType::EcP256, .wrong_eku = true});
  WsClient misused(&wrong_usage);
  EXPECT_TRUE(misused.connect(controller.port()));
  EXPECT_EQ(controller.connection_count(), 0u);

  controller.set_client_cert_mode(ClientCertMode::AcceptAny);
  WsClient accepted(&foreign);
  EXPECT_FALSE(accepted.connect(controller.port()));
  EXPECT_TRUE(controller.wait_for_connections(1, 30s));

  controller.set_upgrade_status(503);
  WsClient refused(&foreign);
  EXPECT_EQ(refused.connect(controller.port()), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.response.result_int(), 503);
  EXPECT_EQ(controller.connection_count(), 1u);
}

TEST(TestController, StopReadingStallsTheClientsWriteUntilResumed) {
  TestCa ca;
  TestController controller(options_for(ca));
  Issued identity = ca.client_leaf("worker-1");
  WsClient client(&identity);
  ASSERT_FALSE(client.connect(controller.port()));
  ASSERT_TRUE(controller.wait_for_connections(1, 30s));

  controller.stop_reading();
  // Far more than both socket buffers can hold.
  std::string payload(16u << 20, 'y');
  client.ws().write_buffer_bytes(64 * 1024);
  std::optional<beast::error_code> written;
  client.ws().async_write(asio::buffer(payload), [&](beast::error_code ec, std::size_t) { written = ec; });
  // Unacknowledged bytes in the client's send queue: they stop moving when nobody reads.
  auto unsent = [&] {
    int n = -1;
    ::ioctl(beast::get_lowest_layer(client.ws()).native_handle(), SIOCOUTQ, &n);
    return n;
  };
  client.ioc().restart();
  // Runs until the queue stops moving (the buffers are full), however slow the machine.
  int first = -1;
  bool steady = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !steady && std::chrono::steady_clock::now() < until;) {
    client.ioc().run_for(200ms);
    const int now = unsent();
    steady = now > 0 && now == first;
    first = now;
  }
  ASSERT_TRUE(steady) << "the send queue kept moving: " << first;
  EXPECT_FALSE(written.has_value());
  EXPECT_TRUE(controller.messages().empty());

  controller.resume_reading();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!written && client.ioc().run_one_until(deadline)) {
  }
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(*written);
  auto m = controller.wait_for_message([](const RecordedMessage& r) { return r.text.size() == 16u << 20; }, 20s);
  EXPECT_TRUE(m.has_value());
}

TEST(TestController, ServesTheConfiguredChainAndRestartsOnTheSamePort) {
  TestCa ca;
  Issued server = ca.server_leaf();
  TestController controller({.server = {server.chain(Chain::Leaf), server.key_pem}, .client_ca_pem = ca.bundle_pem()});
  Issued identity = ca.client_leaf("worker-1");

  WsClient first(&identity);
  ASSERT_FALSE(first.connect(controller.port()));
  EXPECT_EQ(first.chain_pins, std::vector<std::string>{spki_pin_of_pem(server.cert_pem)});
  ASSERT_TRUE(controller.drop_connection());
  beast::error_code ec;
  EXPECT_FALSE(first.read(&ec).has_value());
  EXPECT_TRUE(controller.wait_for_no_connection(30s));

  controller.set_server_tls({server.chain(Chain::LeafIntermediateRoot), server.key_pem});
  WsClient second(&identity);
  ASSERT_FALSE(second.connect(controller.port()));
  EXPECT_EQ(second.chain_pins,
            (std::vector<std::string>{spki_pin_of_pem(server.cert_pem), ca.intermediate_pin(), ca.root_pin()}));

  std::uint16_t port = controller.port();
  controller.stop();
  EXPECT_FALSE(second.read(&ec).has_value());
  WsClient refused(&identity);
  EXPECT_EQ(refused.connect(port), asio::error::connection_refused);
  controller.start();
  EXPECT_EQ(controller.port(), port);
  WsClient third(&identity);
  ASSERT_FALSE(third.connect(port));
  EXPECT_TRUE(controller.wait_for_connections(3, 30s));

  // After a CA replacement the old identity is refused and the new authority is served.
  TestCa replacement;
  Issued new_server = replacement.server_leaf();
  controller.replace_ca({new_server.chain(Chain::LeafIntermediateRoot), new_server.key_pem},
                        replacement.bundle_pem());
  WsClient old_identity(&identity);
  EXPECT_TRUE(old_identity.connect(port));
  EXPECT_EQ(old_identity.chain_pins.back(), replacement.root_pin());
  Issued new_identity = replacement.client_leaf("worker-1", {.key = KeyType::EcP256});
  WsClient renewed(&new_identity);
  EXPECT_FALSE(renewed.connect(port));

  controller.stall_handshakes(true);
  WsClient stalled(&new_identity);
  EXPECT_EQ(stalled.connect(port, 300ms), asio::error::timed_out);
}

}  // namespace
}  // namespace quorvel::testing
