// The link's normal form of a controller URL.
#include "link/controller_url.hpp"

namespace quorvel::link {

std::string normalize_controller_url(std::string_view text) {
  const auto address = parse_controller_address(text);
  if (!address) return std::string(kPlaceholderControllerUrl);
  return controller_ws_url(address->host, address->port);
}

}  // namespace quorvel::link
