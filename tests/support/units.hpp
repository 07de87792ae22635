// Size units the tests write their amounts in.
#pragma once

#include <cstdint>

namespace quorvel::testing {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace quorvel::testing
