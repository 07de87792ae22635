// The plain-HTTP GET the launch sends to an engine: readiness probes and "/v1/models".
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/async_time.hpp"
#include "base/name_lookup.hpp"
#include "staging/engine_runtime.hpp"

namespace quorvel::staging {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// An engine's model list is small; a larger answer is not one.
constexpr std::uint64_t kProbeBodyLimit = 4 * 1024 * 1024;

asio::awaitable<std::expected<ProbeResponse, std::string>> get_once(std::string host, std::uint16_t port,
                                                                    std::string target,
                                                                    std::chrono::steady_clock::duration deadline) {
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const std::string service = std::to_string(port);
  boost::system::error_code ec = co_await base::connect_by_name(socket, host, service, deadline);
  if (ec) co_return std::unexpected(ec.message());
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host + ":" + service);
  request.set(http::field::connection, "close");
  co_await http::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kProbeBodyLimit);
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return ProbeResponse{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

asio::awaitable<std::expected<ProbeResponse, std::string>> probe_engine_http(std::string host, std::uint16_t port,
                                                                            std::string target) {
  const auto deadline = std::chrono::steady_clock::now() + kEngineProbeTimeout;
  auto op = get_once(std::move(host), port, std::move(target), kEngineProbeTimeout);
  auto result = co_await base::with_deadline(deadline, std::move(op));
  if (!result) co_return std::unexpected(std::string("request timed out"));
  co_return std::move(*result);
}

}  // namespace quorvel::staging
