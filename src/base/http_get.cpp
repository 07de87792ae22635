/*
 * Resolves and connects to a host, sends one GET and turns the response into a status and a body.
 * A failure to connect, send or read ends the coroutine with the error's message as text. A body
 * over the limit is not such a failure: the reply then carries the status and a flag. Header and
 * body are read in two steps so that the caller's predicate can judge the status before the body
 * is fetched.
 */
#include "base/http_get.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/name_lookup.hpp"
#include "base/namespaces.hpp"

namespace quorvel::base {

namespace http = boost::beast::http;

asio::awaitable<std::expected<HttpGetReply, std::string>> http_get(HttpGetRequest request,
                                                                  std::chrono::steady_clock::duration connect_deadline) {
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const std::string service = std::to_string(request.port);
  boost::system::error_code ec = co_await connect_by_name(socket, request.host, service, connect_deadline);
  if (ec) co_return std::unexpected(ec.message());

  http::request<http::empty_body> get(http::verb::get, request.target, 11);
  get.set(http::field::host, request.host + ":" + service);
  if (request.connection_close) get.set(http::field::connection, "close");
  co_await http::async_write(socket, get, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.body_limit);
  co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A declared length over the limit fails the header read once the header is complete.
  const bool over = ec == http::error::body_limit;
  // The limit error is let through only with a complete header, because the status below is taken
  // from it.
  if (ec && !(over && parser.is_header_done())) co_return std::unexpected(ec.message());
  HttpGetReply reply;
  reply.status = parser.get().result_int();
  if (over) {
    reply.body_over_limit = true;
    co_return reply;
  }
  if (!request.wants_body(reply.status)) co_return reply;
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A body without a declared length, such as a chunked one, is found too long only here, while it
  // is being read.
  if (ec == http::error::body_limit) {
    reply.body_over_limit = true;
    co_return reply;
  }
  if (ec) co_return std::unexpected(ec.message());
  reply.body = std::move(parser.get().body());
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return reply;
}

}  // namespace quorvel::base
