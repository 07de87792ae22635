// Whether a TCP connection to a host and port opens: the reachability probe of the preflight's
// proxy check.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvel::apps {

enum class ProbeResult { connected, no_address, failed };

// The name lookup gives up after `deadline` (a lookup that fails is `failed`, a name without an
// address `no_address`); the connect is left to the caller's deadline.
boost::asio::awaitable<ProbeResult> tcp_probe(std::string host, std::uint16_t port,
                                              std::chrono::steady_clock::duration deadline);

}  // namespace quorvel::apps
