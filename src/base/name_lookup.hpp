// Name lookups with a deadline that holds. Asio's resolver cannot be cancelled once
// getaddrinfo runs, so a hung resolver would keep every caller past its own deadline: the
// lookup runs on a thread of its own, which a caller past its deadline leaves behind.
//
//   auto endpoints = co_await base::lookup_name(host, "443", 3s);
//   if (!endpoints) ... endpoints.error() is asio::error::timed_out after 3 s ...
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::base {

using LookupResult = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;

// The addresses of `host` (a name or an IP literal, IPv6 without brackets) with `service` (a
// port number or a service name) in the resolver's order. An IP literal with a numeric port
// is answered at once, without a lookup. Past `deadline` the error is asio::error::timed_out;
// a lookup that finds nothing gives asio::error::host_not_found.
boost::asio::awaitable<LookupResult> lookup_name(std::string host, std::string service,
                                                 std::chrono::steady_clock::duration deadline);

// Connects `socket` to the first of lookup_name's addresses that takes the connection. The
// lookup's error (host_not_found, timed_out past `deadline`) or the last connect's; the
// connect itself is not bounded by `deadline`.
boost::asio::awaitable<boost::system::error_code> connect_by_name(boost::asio::ip::tcp::socket& socket, std::string host,
                                                                  std::string service,
                                                                  std::chrono::steady_clock::duration deadline);

}  // namespace quorvel::base
