// Client certificates (DER) the data gateway reads the peer worker id from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/data_gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvel::gateway::peer_worker_id(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
