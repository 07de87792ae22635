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

// What a client may take of a connection before the connection ends. One timer per
// connection looks at them a few times per limit.
struct HttpServeOptions {
  // A request head (HTTP/1, counted from the previous answer, so also the keep-alive limit) or
  // an HTTP/2 header block must be complete within this, however slowly it trickles in.
  std::chrono::milliseconds header_read_timeout{15'000};
  // HTTP/2 connections without an open stream are closed after this.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request body read or a response write that moves no byte for this long ends the
  // connection; an HTTP/2 stream that waits this long on its client (its request body, or a
  // flow-control window the client does not open) without progress is reset.
  std::chrono::milliseconds stall_timeout{30'000};
  // The largest request head (HTTP/1) or header list (HTTP/2: names and values, and 32 bytes
  // per field); a larger HTTP/2 list is answered 431, a larger HTTP/1 head closes the connection.
  std::size_t max_header_list = 65536;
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
