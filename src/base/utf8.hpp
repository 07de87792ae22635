// Bytes from outside (process output, HTTP bodies, driver texts) shown as text.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid
// subpart: a truncated sequence is one replacement and the byte that broke it starts afresh;
// overlong forms, surrogates and code points above U+10FFFF are refused byte by byte.
std::string utf8_lossy(std::string_view bytes);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace quorvel::base
