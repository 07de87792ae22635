// A loopback TCP port that was free a moment ago, for a listener the test starts itself.
#pragma once

#include <cstdint>

namespace quorvel::testing {

// The port the kernel gave an ephemeral bind on 127.0.0.1; the socket is closed again, so
// another process may take it before the caller does.
std::uint16_t free_port();

}  // namespace quorvel::testing
