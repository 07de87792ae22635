// ASCII letter case of protocol words, names and digests: bytes outside A-Z pass unchanged, so
// UTF-8 text keeps its other characters as they are.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

// True when `a` and `b` have the same bytes once A-Z are taken as a-z.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;

// `text` with A-Z turned into a-z.
std::string ascii_lowercase(std::string_view text);

}  // namespace quorvel::base
