// The 64-bit hash behind the engine-inventory fingerprint, the image-use marker names and
// the cache and staging inventory digests: FNV-1a with the multiplier 0x1000000001b3
// (2^44 + 0x1b3, not the usual FNV prime), so its values differ from plain FNV-1a.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::base {

inline constexpr std::uint64_t kHash64Offset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kHash64Multiplier = 0x1000000001b3ull;

constexpr std::uint64_t hash64(std::string_view bytes) noexcept {
  std::uint64_t h = kHash64Offset;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kHash64Multiplier;
  }
  return h;
}

// hash64 as exactly 16 lower-case hexadecimal digits.
std::string hash64_hex(std::string_view bytes);

}  // namespace quorvel::base
