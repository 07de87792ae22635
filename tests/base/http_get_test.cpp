// The plain GET: the request it writes, the reply it reads, and where it stops reading (a body
// over the limit, declared or chunked; a status whose body is not wanted), against a loopback
// server that answers one canned reply.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/http_get.hpp"
#include "base/runtime.hpp"

namespace quorvel::base {
namespace {

using boost::asio::ip::tcp;

// Accepts one connection, keeps the request head and writes `reply` as it stands.
class CannedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // a client may connect before the thread reaches accept; the connection waits in the backlog.
  explicit CannedServer(std::string reply)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()),
        thread_([this, reply = std::move(reply)] {
          boost::system::error_code ec;
          tcp::socket socket(io_);
          acceptor_.accept(socket, ec);
          // Set whether or not accept succeeded, since it tells the destructor that the thread is
          // past the call that could block for good.
          accepted_ = true;
          if (ec) return;
          boost::asio::streambuf head;
          boost::asio::read_until(socket, head, "\r\n\r\n", ec);
          request_.assign(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
          boost::asio::write(socket, boost::asio::buffer(reply), ec);
          // Ends the sending side, so a client that reads on sees the end of the stream instead of
          // waiting.
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }) {}
  // A GET that never connected leaves the thread in accept: a connection of our own ends it.
  ~CannedServer() {
    // request() may have joined the thread already, and joining twice is an error.
    if (!thread_.joinable()) return;
    // The wake socket closes at the end of this block, before the join, so the thread's read of a
    // request head ends as well. If a real client got in first, the extra connection is left in
    // the backlog.
    if (!accepted_) {
      boost::asio::io_context io;
      tcp::socket wake(io);
      boost::system::error_code ec;
      wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // The request head as received; call after the GET returned.
  const std::string& request() {
    // The join is what makes request_ readable without a lock. It blocks until a connection has
    // been served, so calling this before any GET would hang.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::string request_;
  std::atomic<bool> accepted_{false};
  // Declared last so that the members its lambda uses are constructed before the thread starts.
  std::thread thread_;
};

// Content-Length is taken from the body, so the two agree: "no such page" is announced as 12
// bytes.
std::string reply_with_length(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class HttpGet : public ::testing::Test {
 protected:
  // The runtime has to be started before get() blocks on a coroutine it runs.
  void SetUp() override { runtime_.start(); }

  std::expected<HttpGetReply, std::string> get(HttpGetRequest request) {
    return runtime_.block_on(http_get(std::move(request), std::chrono::seconds(10)));
  }
  static HttpGetRequest to(std::uint16_t port, std::string target, std::uint64_t body_limit = 1024) {
    HttpGetRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.target = std::move(target);
    request.body_limit = body_limit;
    return request;
  }

  Runtime runtime_{2};
};

TEST_F(HttpGet, WritesTheGetAndReadsStatusAndBody) {
  for (const bool close : {false, true}) {
    // A server answers one connection, so every round needs a new one.
    CannedServer server(reply_with_length("HTTP/1.1 503 Service Unavailable", "warming up"));
    auto request = to(server.port(), "/v1/models");
    request.connection_close = close;
    const auto reply = get(std::move(request));
    ASSERT_TRUE(reply) << reply.error();
    // An HTTP error status is still a reply: the expected holds a value, and its error side is
    // left to transport and parse failures.
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(reply->body, "warming up");
    EXPECT_FALSE(reply->body_over_limit);

    const std::string& head = server.request();
    EXPECT_TRUE(head.starts_with("GET /v1/models HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection: close\r\n") != std::string::npos, close) << head;
  }
}

TEST_F(HttpGet, ABodyOverTheLimitIsFlaggedNotRead) {
  const std::string twenty(20, 'x');
  struct Case {
    std::string name, reply;
  };
  // Both bodies are 20 bytes against a limit of 10; the chunk size "14" is hexadecimal. The first
  // reply announces its length in the header, while the second reveals it as the chunks arrive.
  const std::vector<Case> cases = {
      {"declared", reply_with_length("HTTP/1.1 200 OK", twenty)},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + twenty + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.reply);
    const auto reply = get(to(server.port(), "/metrics", 10));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, 200u) << c.name;
    EXPECT_TRUE(reply->body_over_limit) << c.name;
    EXPECT_TRUE(reply->body.empty()) << c.name;
  }

  // A body of exactly the limit is allowed and returned whole; the flag starts at one byte more.
  CannedServer exact(reply_with_length("HTTP/1.1 200 OK", std::string(10, 'x')));
  const auto at_limit = get(to(exact.port(), "/metrics", 10));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_FALSE(at_limit->body_over_limit);
  EXPECT_EQ(at_limit->body, std::string(10, 'x'));
}

TEST_F(HttpGet, AStatusWhoseBodyIsNotWantedEndsAfterTheHeader) {
  CannedServer server(reply_with_length("HTTP/1.1 404 Not Found", "no such page"));
  auto request = to(server.port(), "/metrics");
  // The 12-byte body is well under the default limit of 1024, so its absence can come only from
  // this predicate, and the over-limit flag must stay false.
  request.wants_body = [](unsigned status) { return status == 200; };
  const auto reply = get(std::move(request));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 404u);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_FALSE(reply->body_over_limit);
}

TEST_F(HttpGet, TransportFailuresAreTheirMessages) {
  // The probe obtains a free port and closes it at the end of the block, so nothing listens there
  // when the GET connects.
  std::uint16_t closed = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint().port();
  }
  const auto refused = get(to(closed, "/metrics"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  // Here the connection succeeds and the parse fails, since the first line is no HTTP status line.
  // The wording of the message is left open; it just must not be empty.
  CannedServer garbage("not http at all\r\n\r\n");
  const auto malformed = get(to(garbage.port(), "/metrics"));
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().empty());
}

}  // namespace
}  // namespace quorvel::base
