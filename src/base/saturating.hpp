// Sums of sizes and counts that stop at the largest value instead of wrapping around: a
// total of untrusted sizes must never come out smaller than one of its parts.
#pragma once

#include <cstdint>
#include <limits>

namespace quorvel::base {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace quorvel::base
