// The update marker beside an installed build, as read back at every daemon start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = quorvel::update::decode_update_marker(text);
  if (!marker) return 0;
  // What we write we read back the same.
  auto again = quorvel::update::decode_update_marker(quorvel::update::encode_update_marker(*marker));
  if (!again || !(*again == *marker)) std::abort();
  return 0;
}
