// Range header values of peer file requests against files of several sizes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{60}, ~std::uint64_t{0}}) {
    const auto range = quorvel::gateway::parse_byte_range(text, file_size);
    if (range && (range->length == 0 || range->first + range->length > file_size)) __builtin_trap();
  }
  return 0;
}
