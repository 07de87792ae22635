// Parsing of the proxy base URL of a preflight.
#include "apps/proxy_url.hpp"

#include <charconv>

namespace quorvel::apps {

std::optional<ProxyTarget> parse_proxy_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  ProxyTarget target;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    target.host = std::string(authority.substr(0, colon));
    const std::string_view port = authority.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), target.port);
    // An empty port, trailing characters as in "80x" and values past 65535 such as 70000 are all
    // refused.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  } else {
    target.host = std::string(authority);
    target.port = url.starts_with("https") ? 443 : 80;
  }
  if (target.host.empty()) return std::nullopt;
  return target;
}

}  // namespace quorvel::apps
