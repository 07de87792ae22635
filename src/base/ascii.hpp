// ASCII letter case of protocol words, names and digests: bytes outside A-Z pass unchanged, so
// UTF-8 text keeps its other characters as they are. And the words of a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

// True when `a` and `b` have the same bytes once A-Z are taken as a-z.
bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept;

// `text` with A-Z turned into a-z.
std::string ascii_lowercase(std::string_view text);

// The words of `text` split at runs of ASCII white space, with no quoting (the way a command
// string or an argument line given by the controller is read).
std::vector<std::string> split_words(std::string_view text);

}  // namespace quorvel::base
