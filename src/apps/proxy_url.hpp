// The host and port of the proxy base URL a preflight is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::apps {

struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
};

// The authority after "://" up to the first "/": "host:port", or "host" with 443 for an https
// URL and 80 otherwise. None without "://", with an empty host or a port that is not a number
// from 0 to 65535.
std::optional<ProxyTarget> parse_proxy_url(std::string_view url);

}  // namespace quorvel::apps
