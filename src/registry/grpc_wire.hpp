// Just enough gRPC over one HTTP/2 connection on a Unix socket for containerd's calls: a
// request of one message, answers of one message or of a stream of content chunks, the status
// from the trailers. A connection's reads and writes complete on the executor that opened it
// (a gateway connection's lane), never overlapping; callers on any executor meet them through
// a lock and notifiers. Content chunks are decoded out of the socket's bytes into their own
// strings (one copy), and reading the socket is held off while a chunk waits to be taken, so
// a slow reader holds about one chunk and containerd is held back by the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "registry/grpc_answer.hpp"

namespace quorvel::registry::wire {

class GrpcConnection;
struct GrpcCall;

// One call in flight; dropping it cancels the call when it is not over.
class GrpcCallHandle {
 public:
  GrpcCallHandle(std::shared_ptr<GrpcConnection> connection, std::shared_ptr<GrpcCall> call);
  GrpcCallHandle(GrpcCallHandle&&) noexcept;
  GrpcCallHandle& operator=(GrpcCallHandle&&) noexcept;
  ~GrpcCallHandle();

  // A unary call's answer: its message's bytes (empty when it sent none), or the failure.
  // Past `deadline` the call is cancelled: status 4, "Deadline Exceeded".
  boost::asio::awaitable<std::expected<std::string, std::string>> answer(std::chrono::steady_clock::time_point deadline);

  // A content call's next chunk, nothing at its end, or the failure. A call that has had no
  // chunk for `inactivity` since the one before was taken (or since it started) is cancelled
  // and fails with "no data from containerd for N s". Cancellable: a wait given up leaves the
  // chunk to the next call.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk(
      std::chrono::steady_clock::duration inactivity);

  // A chunk this call yielded, written out: its storage takes the next chunk.
  void reuse(std::string&& chunk);

 private:
  void cancel();
  std::shared_ptr<GrpcConnection> connection_;
  std::shared_ptr<GrpcCall> call_;
  bool over_ = false;  // the consumer saw the end or a failure
};

// Opens a connection: connect, the HTTP/2 preface, and the server's settings before
// `deadline`. The error is the text the connection failure is shown with.
boost::asio::awaitable<std::expected<std::shared_ptr<GrpcConnection>, std::string>> open_grpc_connection(
    const std::string& path, std::chrono::steady_clock::time_point deadline);

// Why the connection can carry no more calls, or nothing.
std::optional<std::string> grpc_connection_broken(GrpcConnection& connection);

// Stops the connection: calls still open fail, the socket closes.
void close_grpc_connection(GrpcConnection& connection);

// Starts a call of `method` (a gRPC path) with one request message, every request naming
// containerd's namespace.
std::expected<GrpcCallHandle, std::string> start_grpc_call(std::shared_ptr<GrpcConnection> connection,
                                                           std::string_view method, std::string request, AnswerKind kind);

}  // namespace quorvel::registry::wire
