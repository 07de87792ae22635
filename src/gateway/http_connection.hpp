// What the HTTP/1.1 and HTTP/2 servers share of a connection: the stream that counts the
// bytes it moves and the tick of the connection's watch, the budget of buffered request
// bodies, the headers a transport frames itself, the socket steps below either protocol
// (noticing that the client left, sendfile, lingering close), and each protocol's entry.
// Internal to the HTTP server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>

#include "base/namespaces.hpp"
#include "gateway/http_server.hpp"

namespace quorvel::gateway::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::size_t kReadChunk = 64 * 1024;

// ---- the connection's stream and its watch ----

// Counts the bytes a connection's socket moves (Beast reports every completed read and
// write), so that the connection's watch tells a transfer that stalled from a slow one.
class ProgressCount {
 public:
  std::uint64_t read() const noexcept { return read_; }
  std::uint64_t written() const noexcept { return written_; }
  // Bytes that went past the stream (a file sent with sendfile).
  void add_written(std::uint64_t n) noexcept { written_ += n; }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) noexcept { read_ += n; }
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  void on_timer() const noexcept {}

  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
};

using ClientStream = beast::basic_stream<tcp, asio::any_io_executor, ProgressCount>;
using TlsClientStream = asio::ssl::stream<ClientStream>;
using Clock = std::chrono::steady_clock;

// How often a connection's watch looks: four times in its shortest limit, so that a limit is
// acted on at most a quarter of it (and a tick) late.
std::chrono::milliseconds watch_tick(const HttpServeOptions& options);

// ---- the budget of buffered request bodies ----

// A request body's share of the process-wide budget, given back when the share goes away.
class BudgetShare {
 public:
  ~BudgetShare();
  // False, and nothing taken, when `n` more bytes would exceed the budget.
  bool grow(std::uint64_t n);

 private:
  std::uint64_t held_ = 0;
};

BodyReadFailure too_large();
BodyReadFailure budget_spent();

// Response headers a transport frames itself.
bool framing_header(std::string_view lower);

// ---- socket steps ----

// Completes once the client has closed its side or the socket failed, so that a response
// waiting for its next piece (an engine that is slow to answer) notices the client left.
asio::awaitable<void> client_gone(tcp::socket& socket);

// sendfile has no MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the process.
ssize_t sendfile_quietly(int out, int in, off_t* offset, std::size_t count);

// An answer sent while the client may still be sending its body: closed at once with those
// bytes unread, the kernel answers them with a reset, which can destroy the answer before the
// client read it. Ends the sending side instead, then drops what still comes until the client
// closes, for a bounded time and amount so that a client that keeps sending cannot hold the
// connection.
asio::awaitable<void> linger_close(ClientStream& lowest);

// ---- the two protocols ----

// Each serves the connection until the client or the server ends it; `buffer` holds what was
// read of the connection already (for HTTP/2, starting with the client's preface). Built for
// ClientStream and TlsClientStream.
template <class Stream>
asio::awaitable<void> serve_http1(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer,
                                  const HttpServeOptions& options, const HttpHandler& handler);
template <class Stream>
asio::awaitable<void> serve_http2(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer,
                                  const HttpServeOptions& options, const HttpHandler& handler);

}  // namespace quorvel::gateway::detail
