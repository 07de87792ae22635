// Output bytes shown as text: every invalid UTF-8 sequence becomes U+FFFD (one per maximal
// invalid subpart, as the usual lossy decoders do). The decoder itself lives in base.
#pragma once

#include "base/utf8.hpp"

namespace quorvel::workload {

using base::utf8_lossy;

}  // namespace quorvel::workload
