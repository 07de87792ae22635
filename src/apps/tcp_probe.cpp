// The TCP probe: a bounded name lookup, then a connect to the first address that answers.
#include "apps/tcp_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/name_lookup.hpp"

namespace quorvel::apps {

namespace asio = boost::asio;

asio::awaitable<ProbeResult> tcp_probe(std::string host, std::uint16_t port, std::chrono::steady_clock::duration deadline) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const std::string service = std::to_string(port);
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto endpoints = co_await base::lookup_name(host, service, deadline);
  if (!endpoints && endpoints.error() == asio::error::host_not_found) co_return ProbeResult::no_address;
  if (!endpoints) co_return ProbeResult::failed;
  asio::ip::tcp::socket socket(executor);
  co_await asio::async_connect(socket, *endpoints, token);
  co_return ec ? ProbeResult::failed : ProbeResult::connected;
}

}  // namespace quorvel::apps
