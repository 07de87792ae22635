// HTTP through the worker: "cmd:health_check" (GET on a local port until it answers 2xx) and
// "cmd:http_forward" (one request on the controller's behalf, only to targets the forward
// policy allows: http/https, never link-local, loopback always, others when listed).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "docker/container_payloads.hpp"
#include "docker/forward_host.hpp"

namespace quorvel::docker {

inline constexpr std::uint64_t kForwardBodyCap = 8388608;
inline constexpr int kForwardRedirectLimit = 5;

// A target that passed the policy: the URL rebuilt with the canonical host, so the request
// goes to exactly the host that was checked.
struct CheckedUrl {
  std::string url;
  std::string host;  // canonical, without brackets
  std::uint16_t port = 0;
};

// The host in its canonical form: IPv4 in any of its numeric spellings becomes dotted
// decimal, an IPv4-mapped IPv6 address becomes its IPv4, other IPv6 are compressed, names
// are lower-cased. Error: the parser's text.
std::expected<std::string, std::string> canonical_url_host(std::string_view host);

std::expected<CheckedUrl, std::string> check_http_forward_url(std::string_view url,
                                                              const std::vector<ForwardHostEntry>& allow_list);

boost::asio::awaitable<core::CommandResult> run_health_check(HealthCheckPayload payload);
boost::asio::awaitable<core::CommandResult> run_http_forward(HttpForwardPayload payload,
                                                             std::vector<ForwardHostEntry> allow_list);

}  // namespace quorvel::docker
