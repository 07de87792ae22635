// Controller addresses as operators, the identity file, leaders and LAN announces give them.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "identity/controller_address.hpp"
#include "identity/enroll_token.hpp"
#include "link/controller_url.hpp"

namespace identity = quorvel::identity;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  (void)identity::check_controller_url(text);
  (void)identity::strip_controller_scheme(text);
  const std::string url = quorvel::link::normalize_controller_url(text);

  const auto address = identity::parse_controller_address(text);
  if (!address) {
    require(url == quorvel::link::kPlaceholderControllerUrl, "an unusable address gives the placeholder");
    return 0;
  }
  (void)identity::unbracketed_host(address->host);
  // The URL the worker dials names the same host and port again.
  const auto again = identity::parse_controller_address(url);
  require(again.has_value(), "a normalised URL parses");
  require(*again == *address, "a normalised URL names the same address");
  if (identity::check_controller_url(text))
    require(identity::check_controller_url(url).has_value(), "a normalised URL passes the enrollment check");
  return 0;
}
