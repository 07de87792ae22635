// Name lookups on threads of their own, awaited under a deadline.
#include "base/name_lookup.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_oneshot.hpp"
#include "base/async_time.hpp"

namespace quorvel::base {

using tcp = asio::ip::tcp;

namespace {

// Yields a port only when the whole string is a decimal number that fits 16 bits: "443" gives 443,
// while "80x", "70000", "https" and an empty string give nullopt, which sends the caller on to the
// resolver.
std::optional<std::uint16_t> numeric_port(const std::string& service) {
  std::uint16_t port = 0;
  const char* end = service.data() + service.size();
  const auto [at, ec] = std::from_chars(service.data(), end, port);
  if (ec != std::errc{} || at != end || service.empty()) return std::nullopt;
  return port;
}

}  // namespace

asio::awaitable<LookupResult> lookup_name(std::string host, std::string service,
                                          std::chrono::steady_clock::duration deadline) {
  boost::system::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  // The shortcut needs both parts numeric; a literal with a service such as "https" still goes
  // through the resolver to find its port.
  if (!literal_error) {
    if (const auto port = numeric_port(service)) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, *port)};
  }
  auto [sender, receiver] = Oneshot<LookupResult>::channel();
  // The closure owns the strings and the sender because the detached thread may outlive this
  // coroutine once the deadline passes.
  auto lookup = [host = std::move(host), service = std::move(service), sender = std::move(sender)]() mutable {
    asio::io_context own;
    tcp::resolver resolver(own);
    boost::system::error_code ec;
    // This blocking call runs on the lookup thread itself, so the private io_context never needs
    // run().
    const auto results = resolver.resolve(host, service, ec);
    if (ec) {
      sender.send(std::unexpected(ec));
      return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      sender.send(std::unexpected(boost::system::error_code(asio::error::host_not_found)));
      return;
    }
    sender.send(std::move(endpoints));
  };
  try {
    // The constructor throws when no thread can be started; callers get that as an error value
    // instead.
    std::thread(std::move(lookup)).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(boost::system::error_code(e.code().value(), boost::system::system_category()));
  }
  auto answer = co_await with_deadline(deadline, receiver.recv());
  // The outer level is empty when the deadline passed, the inner one when the channel gave no
  // result; otherwise the lookup's own endpoints or error pass through.
  if (!answer) co_return std::unexpected(boost::system::error_code(asio::error::timed_out));
  if (!*answer) co_return std::unexpected(boost::system::error_code(asio::error::host_not_found));
  co_return std::move(**answer);
}

asio::awaitable<boost::system::error_code> connect_by_name(tcp::socket& socket, std::string host, std::string service,
                                                          std::chrono::steady_clock::duration deadline) {
  auto endpoints = co_await lookup_name(std::move(host), std::move(service), deadline);
  if (!endpoints) co_return endpoints.error();
  // as_tuple returns a failed connect as ec instead of throwing, and the endpoints are tried in
  // resolver order.
  auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(endpoint);
  co_return ec;
}

}  // namespace quorvel::base
