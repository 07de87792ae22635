// One HTTP connection of a listener: plain or after a TLS handshake, then HTTP/2 when the
// client opens with the HTTP/2 preface and HTTP/1.1 otherwise.
#include "gateway/http_server.hpp"

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/namespaces.hpp"
#include "gateway/http_connection.hpp"

namespace quorvel::gateway {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::ClientStream;
using detail::TlsClientStream;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream_ptr, const HttpServeOptions& options,
                                   const HttpHandler& handler) {
  Stream& stream = *stream_ptr;
  beast::flat_buffer buffer;
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(options.header_read_timeout);
  auto seen = [&] {
    const auto data = buffer.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  };
  while (buffer.size() < kPreface.size() && kPreface.starts_with(seen())) {
    error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.commit(n);
  }
  lowest.expires_never();
  if (seen().starts_with(kPreface)) {
    co_await detail::serve_http2(stream_ptr, buffer, options, handler);
  } else {
    co_await detail::serve_http1(stream_ptr, buffer, options, handler);
  }
}

}  // namespace

asio::awaitable<void> serve_plain_http(tcp::socket socket, HttpServeOptions options, HttpHandler handler) {
  // Responses go out as a head and body pieces: without this, Nagle holds each small piece
  // back until the client's delayed acknowledgement (tens of milliseconds per request).
  error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  auto stream = std::make_shared<ClientStream>(std::move(socket));
  co_await serve_stream(stream, options, handler);
}

asio::awaitable<void> serve_tls_http(tcp::socket socket, ssl_ctx_st* context, std::chrono::milliseconds handshake_timeout,
                                     HttpServeOptions options, TlsAccepted accepted, TlsFailed failed) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    failed(false, "cannot create a TLS session");
    co_return;
  }
  // The stream owns the session from here on.
  error_code nodelay_error;
  socket.set_option(tcp::no_delay(true), nodelay_error);
  auto stream = std::make_shared<TlsClientStream>(ClientStream(std::move(socket)), ssl);
  // The stream asks OpenSSL to free a connection's record buffers whenever they are empty,
  // which on a kept-alive connection means two 17 KiB blocks taken and freed per request
  // (and the allocator consolidating its free lists for each): kept instead, at 34 KiB per
  // open connection.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  auto& lowest = beast::get_lowest_layer(*stream);
  lowest.expires_after(handshake_timeout);
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  lowest.expires_never();
  if (ec) {
    failed(ec == beast::error::timeout, ec.message());
    co_return;
  }
  HttpHandler handler = accepted(TlsSession{stream->native_handle(), lowest.socket().native_handle()});
  co_await serve_stream(stream, options, handler);
  // The connection ends with its TCP close, without a close_notify. Marked as shut down, its
  // session stays in the server's cache for the client's next connection: OpenSSL drops the
  // cached session of a connection that was not (tickets do not depend on the cache).
  SSL_set_shutdown(stream->native_handle(), SSL_get_shutdown(stream->native_handle()) | SSL_SENT_SHUTDOWN);
}

}  // namespace quorvel::gateway
