// Opening the controller WebSocket against the test controller: the upgrade request as sent,
// frames both ways, close codes, refusals, IPv6 literals, abandonment at a deadline, limits.
#include "link/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <set>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "identity/controller_address.hpp"
#include "identity/pem.hpp"
#include "link/tls.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"
#include "support/test_controller.hpp"

namespace quorvel::link {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::WorkerError;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = WorkerError::Kind;
using Frame = WsFrame::Kind;

class Handshake : public ::testing::Test {
 protected:
  Handshake() : ctl(testing::TestControllerOptions{{leaf.chain(testing::Chain::LeafIntermediateRoot), leaf.key_pem}, ca.bundle_pem()}) {
    runtime.start();
  }

  ClientTlsConfigPtr config() const {
    return build_mtls_client_config(
               ca.root_pin(), ClientIdentity{identity::parse_pem_certificates(client.cert_pem), *identity::parse_pem_private_key(client.key_pem)})
        .value();
  }

  std::expected<WsStream, WorkerError> connect(std::string host = "127.0.0.1", std::optional<std::uint16_t> port = {}) {
    const std::uint16_t p = port.value_or(ctl.port());
    return runtime.block_on(connect_controller_ws(host, p, config(), fmt::format("wss://{}:{}/ws/worker", host, p)));
  }

  std::expected<WsFrame, WorkerError> read(const WsStream& ws) {
    auto frame = runtime.block_on(base::with_deadline(seconds(30), ws.read_frame()));
    if (!frame) return std::unexpected(WorkerError::websocket("test: no frame within 30 s"));
    return std::move(*frame);
  }

  testing::TestCa ca;
  testing::Issued leaf = ca.server_leaf();
  testing::Issued client = ca.client_leaf("worker-1");
  testing::TestController ctl;
  base::Runtime runtime{2};
};

TEST_F(Handshake, UpgradeRequestCarriesOnlyTheWebSocketHeaders) {
  auto ws = connect();
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));
  const testing::Headers headers = ctl.connections().at(0).upgrade_headers;
  ASSERT_EQ(headers.size(), 5u);
  const testing::Headers fixed(headers.begin(), headers.begin() + 4);
  EXPECT_EQ(fixed, (testing::Headers{{"Host", fmt::format("127.0.0.1:{}", ctl.port())},
                                     {"Connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Version", "13"}}));
  EXPECT_EQ(headers[4].first, "Sec-WebSocket-Key");
  auto key = base::crypto::base64_decode(headers[4].second);
  ASSERT_TRUE(key.has_value()) << headers[4].second;
  EXPECT_EQ(key->size(), 16u);

  auto upgrade = ctl.wait_for_request("/ws/worker", seconds(30));
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_EQ(upgrade->method, "GET");
  EXPECT_EQ(upgrade->target, "/ws/worker");

  // A fresh key every time.
  auto second = connect();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(ctl.wait_for_connections(2, seconds(30)));
  EXPECT_NE(ctl.connections().at(1).upgrade_headers.at(4).second, headers[4].second);
}

TEST_F(Handshake, FramesFlowBothWaysAndCloseFramesCarryTheirCode) {
  auto ws = connect();
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));

  auto written = runtime.block_on(ws->write_text(R"({"type":"worker:hello"})"));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  auto recorded = ctl.wait_for_message("worker:hello", seconds(30));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->text, R"({"type":"worker:hello"})");

  ASSERT_TRUE(ctl.send_text("from controller"));
  ASSERT_TRUE(ctl.send_binary(std::string("\0\1\2", 3)));
  ASSERT_TRUE(ctl.send_ping("p1"));
  ASSERT_TRUE(runtime.block_on(ws->ping("w1")).has_value());
  ASSERT_TRUE(ctl.wait_for_pings(1, seconds(30)));
  EXPECT_EQ(ctl.pings().at(0).payload, "w1");

  struct Expected {
    Frame kind;
    std::string data;
  };
  for (const Expected& e : {Expected{Frame::Text, "from controller"}, Expected{Frame::Binary, std::string("\0\1\2", 3)},
                            Expected{Frame::Ping, "p1"}, Expected{Frame::Pong, "w1"}}) {
    auto frame = read(*ws);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ(frame->kind, e.kind);
    EXPECT_EQ(frame->data, e.data);
  }

  ASSERT_TRUE(ctl.send_close(4401, "revoked"));
  auto close = read(*ws);
  ASSERT_TRUE(close.has_value()) << close.error().message();
  EXPECT_EQ(close->kind, Frame::Close);
  EXPECT_EQ(close->close_code, std::optional<std::uint16_t>(4401));
  EXPECT_EQ(close->data, "revoked");
  auto after = read(*ws);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "websocket: connection closed");
}

TEST_F(Handshake, CloseFrameWithoutCodeHasNone) {
  auto ws = connect();
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));
  ASSERT_TRUE(ctl.send_close_without_code());
  auto close = read(*ws);
  ASSERT_TRUE(close.has_value()) << close.error().message();
  EXPECT_EQ(close->kind, Frame::Close);
  EXPECT_FALSE(close->close_code.has_value());
}

TEST_F(Handshake, WorkerCloseReachesTheController) {
  auto ws = connect();
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));
  ASSERT_TRUE(runtime.block_on(ws->close(1000, "bye")).has_value());
  ASSERT_TRUE(ctl.wait_for_no_connection(seconds(30)));
  const auto info = ctl.connections().at(0);
  EXPECT_EQ(info.close_code, std::optional<std::uint16_t>(1000));
  EXPECT_EQ(info.close_reason, "bye");
}

TEST_F(Handshake, DroppingTheLastCopyClosesWithoutCloseFrame) {
  {
    auto ws = connect();
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));
    WsStream copy = *ws;
    ws = std::unexpected(WorkerError::websocket("gone"));
    // The copy still holds the connection.
    ASSERT_TRUE(runtime.block_on(copy.write_text(R"({"type":"still"})")).has_value());
    ASSERT_TRUE(ctl.wait_for_message("still", seconds(30)).has_value());
  }
  ASSERT_TRUE(ctl.wait_for_no_connection(seconds(30)));
  EXPECT_FALSE(ctl.connections().at(0).close_code.has_value());

  auto ws = connect();
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ctl.wait_for_connections(2, seconds(30)));
  ws->drop();
  ASSERT_TRUE(ctl.wait_for_no_connection(seconds(30)));
  EXPECT_FALSE(ctl.connections().at(1).close_code.has_value());
  auto frame = read(*ws);
  ASSERT_FALSE(frame.has_value());
}

TEST_F(Handshake, RefusalsAreClassifiedByStep) {
  ctl.set_upgrade_status(404);
  auto refused = connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::WebSocket);
  EXPECT_NE(refused.error().message().find("404"), std::string::npos) << refused.error().message();

  auto unresolvable = connect("nonexistent.invalid", 443);
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().message(), "io: could not resolve to any address");

  // A port nobody listens on.
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t closed_port = probe.local_endpoint().port();
  probe.close();
  auto no_listener = connect("127.0.0.1", closed_port);
  ASSERT_FALSE(no_listener.has_value());
  EXPECT_EQ(no_listener.error().kind(), Kind::Io);
  EXPECT_EQ(no_listener.error().message(), "io: Connection refused");
}

TEST_F(Handshake, AbandonedAtTheDeadlineWhenTheControllerNeverSpeaksTls) {
  ctl.stall_handshakes(true);
  auto attempt = runtime.block_on(base::with_deadline(milliseconds(300), connect_controller_ws("127.0.0.1", ctl.port(), config(), ctl.ws_url())));
  EXPECT_FALSE(attempt.has_value()) << (attempt->has_value() ? std::string("connected") : (*attempt).error().message());
  ctl.stall_handshakes(false);
  EXPECT_TRUE(connect().has_value());
}

TEST_F(Handshake, MessagesOverSixtyFourMebibytesEndTheStream) {
  auto ws = connect();
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));
  ASSERT_TRUE(ctl.send_text(std::string(kMaxIncomingMessageBytes + 1, 'x')));
  auto frame = read(*ws);
  ASSERT_FALSE(frame.has_value());
  // The worker fails the connection with "message too big"; what its read reports is
  // whatever the teardown met (the controller keeps writing).
  ASSERT_TRUE(ctl.wait_for_no_connection(seconds(30)));
  // The close frame goes out before the socket closes, but the close resets a connection
  // with unread data, and a reset can discard the frame before the controller reads it.
  const auto code = ctl.connections().at(0).close_code;
  if (code) {
    EXPECT_EQ(*code, 1009);
  }
}

// Forwards TCP connections from [::1] to the controller on 127.0.0.1, since the controller
// listens on IPv4 only.
class Ipv6Relay {
 public:
  explicit Ipv6Relay(std::uint16_t target) : acceptor_(ioc_), target_(target) {
    boost::system::error_code ec;
    acceptor_.open(tcp::v6(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (!ec) acceptor_.listen(8, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Ipv6Relay() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buffer[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buffer, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto inbound = std::make_shared<tcp::socket>(std::move(socket));
      auto outbound = std::make_shared<tcp::socket>(ioc_);
      auto [cec] = co_await outbound->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_),
                                                    asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      asio::co_spawn(ioc_, pump(inbound, outbound), asio::detached);
      asio::co_spawn(ioc_, pump(outbound, inbound), asio::detached);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(Handshake, BracketedIpv6LiteralConnects) {
  Ipv6Relay relay(ctl.port());
  if (relay.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto ws = connect("[::1]", relay.port());
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE(ctl.wait_for_connections(1, seconds(30)));
  EXPECT_EQ(ctl.connections().at(0).upgrade_headers.at(0),
            (std::pair<std::string, std::string>{"Host", fmt::format("[::1]:{}", relay.port())}));
}

// The TLS configuration of a worker enrolled with `ca`, for connects that never reach a peer.
auto worker_tls_config(const testing::TestCa& ca) {
  testing::Issued client = ca.client_leaf("worker-1");
  return build_mtls_client_config(ca.root_pin(), ClientIdentity{identity::parse_pem_certificates(client.cert_pem),
                                                               *identity::parse_pem_private_key(client.key_pem)});
}

TEST(HandshakeResolution, AResolverThatCannotAnswerIsAnIoError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TestCa ca;
  auto config = worker_tls_config(ca);
  ASSERT_TRUE(config);
  testing::TempDir dir;
  // Nothing answers DNS on loopback, so the resolver gives "try again later", not "no such host".
  const std::filesystem::path resolv = dir.path() / "resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  EXPECT_EXIT(
      {
        // The child alone sees the replaced resolver configuration.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          std::_Exit(3);
        }
        asio::io_context ioc;
        auto done = asio::co_spawn(
            ioc, connect_controller_ws("controller.example", 8443, *config, "wss://controller.example:8443/ws/worker"),
            asio::use_future);
        ioc.run();
        auto result = done.get();
        if (result) std::_Exit(4);
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        std::_Exit(result.error().kind() == Kind::Io ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "io: ");
}

TEST(HandshakeResolution, AHungResolverDoesNotHoldTheConnectPastItsDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TestCa ca;
  auto config = worker_tls_config(ca);
  ASSERT_TRUE(config);
  testing::TempDir dir;
  // A name server that takes queries and never answers: the resolver waits 20 s, then asks again.
  const std::string server = "127.77.13.9";
  const std::filesystem::path resolv = dir.path() / "resolv.conf";
  std::ofstream(resolv) << "nameserver " << server << "\noptions timeout:20 attempts:2\n";
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          std::_Exit(3);
        }
        asio::io_context ioc;
        asio::ip::udp::socket silent(ioc, asio::ip::udp::endpoint(asio::ip::make_address(server), 53));
        auto attempt = base::with_deadline(
            milliseconds(2000),
            connect_controller_ws("hung.quorvel.test", 8443, *config, "wss://hung.quorvel.test:8443/ws/worker"));
        auto done = asio::co_spawn(ioc, std::move(attempt), asio::use_future);
        ioc.run();
        if (done.get()) std::_Exit(4);  // it must have given up
        // Every question the resolver asked until then, by name and type: one asked twice means
        // the connect waited for the resolver's second attempt.
        std::set<std::string> asked;
        silent.non_blocking(true);
        char datagram[512];
        for (;;) {
          boost::system::error_code ec;
          const std::size_t n = silent.receive(asio::buffer(datagram), 0, ec);
          if (ec) break;
          if (n <= 12) continue;
          if (!asked.insert(std::string(datagram + 12, n - 12)).second) std::_Exit(5);
        }
        std::_Exit(asked.empty() ? 6 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServerName, NamesOnlyForDnsNamesAndLoopbackForTheRest) {
  struct Case {
    const char* host;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"controller.example.com", "controller.example.com"},
      {"ctl-1.internal.", "ctl-1.internal"},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"[fe80::1]", std::nullopt},
      {"bad host", "localhost"},
      {"-dash.example", "localhost"},
      {"", "localhost"},
      {"1.2.3", "localhost"},
      {"a..b", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tls_server_name(c.host), c.name);
  }
  EXPECT_EQ(identity::unbracketed_host("[::1]"), "::1");
  EXPECT_EQ(identity::unbracketed_host("::1"), "::1");
  EXPECT_EQ(identity::unbracketed_host("host"), "host");
}

TEST(WsTargetOf, SplitsAuthorityAndPath) {
  auto target = ws_target("wss://[::1]:8443/ws/worker");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->authority, "[::1]:8443");
  EXPECT_EQ(target->path, "/ws/worker");
  EXPECT_EQ(ws_target("wss://h:1")->path, "/");
  EXPECT_FALSE(ws_target("https://h:1/ws/worker").has_value());
  EXPECT_FALSE(ws_target("wss:///x").has_value());
}

}  // namespace
}  // namespace quorvel::link
