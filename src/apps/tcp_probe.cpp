// The TCP probe: a bounded name lookup, then a connect to the first address that answers.
#include "apps/tcp_probe.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/name_lookup.hpp"
#include "base/namespaces.hpp"

namespace quorvel::apps {

asio::awaitable<ProbeResult> tcp_probe(std::string host, std::uint16_t port, std::chrono::steady_clock::duration deadline) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const auto ec = co_await base::connect_by_name(socket, std::move(host), std::to_string(port), deadline);
  if (ec == asio::error::host_not_found) co_return ProbeResult::no_address;
  co_return ec ? ProbeResult::failed : ProbeResult::connected;
}

}  // namespace quorvel::apps
