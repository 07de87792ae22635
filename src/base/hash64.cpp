/*
 * Renders a hash64 value as text through fmt, leading zeros included.
 */
#include "base/hash64.hpp"

#include <fmt/format.h>

namespace quorvel::base {

std::string hash64_hex(std::string_view bytes) { return fmt::format("{:016x}", hash64(bytes)); }

}  // namespace quorvel::base
