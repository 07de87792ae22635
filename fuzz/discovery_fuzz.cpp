// LAN discovery: announce datagrams from anyone on the segment, and the relay configuration
// the controller sends.
#include <cstdint>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "identity/discovery.hpp"
#include "identity/discovery_relay.hpp"

namespace identity = quorvel::identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = quorvel::fuzz::as_text(data, size);
  // The default cluster and a named one, so announces of either pass the cluster check.
  (void)identity::decode_discovery_announce(bytes, "default");
  (void)identity::decode_discovery_announce(bytes, "gpu-lab");
  if (const auto payload = quorvel::base::json::parse(bytes)) {
    if (const auto config = identity::decode_lan_discovery_config(*payload))
      (void)identity::validate_lan_discovery_config(*config);
  }
  return 0;
}
