// The listeners' HTTP server: one connection, HTTP/2 when the client opens with the HTTP/2
// preface and HTTP/1.1 otherwise, plain or after a TLS handshake. Every request goes to the
// handler; bodies stream both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/http_types.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quorvel::gateway {

struct HttpServeOptions {
  std::chrono::milliseconds header_read_timeout{15'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // The most an HTTP/2 stream buffers of a request body before it counts as too large.
  std::uint64_t max_buffered_body = 67108864;
};

boost::asio::awaitable<void> serve_plain_http(boost::asio::ip::tcp::socket socket, HttpServeOptions options,
                                              HttpHandler handler);

struct TlsSession {
  ssl_st* ssl = nullptr;
  int fd = -1;
};
// Called after a successful handshake; returns the handler for the connection's requests.
using TlsAccepted = std::function<HttpHandler(const TlsSession&)>;
using TlsFailed = std::function<void(bool timed_out, const std::string& error)>;

boost::asio::awaitable<void> serve_tls_http(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context,
                                            std::chrono::milliseconds handshake_timeout, HttpServeOptions options,
                                            TlsAccepted accepted, TlsFailed failed);

// The process-wide budget of buffered request bodies (bytes in use, and the total).
std::uint64_t buffered_body_bytes_in_use();
inline constexpr std::uint64_t kBufferedBodyBudget = 268435456;  // 256 MiB
std::uint64_t buffered_body_budget();
// Takes effect for the next bytes buffered; shares already held are kept.
void set_buffered_body_budget(std::uint64_t bytes);

}  // namespace quorvel::gateway
