// A loopback TCP port that was free a moment ago, for a listener the test starts itself.
#pragma once

#include <cstdint>

namespace quorvel::testing {

// A port nothing held a moment ago, outside the range the kernel gives outgoing connections;
// nothing reserves it, so another process may still take it before the caller does.
std::uint16_t free_port();

}  // namespace quorvel::testing
