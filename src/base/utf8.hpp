// Bytes from outside (process output, HTTP bodies, driver texts) shown as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::base {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal invalid
// subpart: a truncated sequence is one replacement and the byte that broke it starts afresh;
// overlong forms, surrogates and code points above U+10FFFF are refused byte by byte.
std::string utf8_lossy(std::string_view bytes);

// True when `text` is well-formed UTF-8: no overlong form, surrogate, code point above
// U+10FFFF or truncated sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// The code point of the character at `pos` in `text` (`pos` < size), with `pos` moved past it.
// A byte that does not begin a well-formed character reads as U+FFFD and `pos` moves past its
// maximal ill-formed subpart, as in `utf8_lossy`.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// `cp` (a Unicode scalar value) appended to `out` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// True for the White_Space property: \t-\r, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

// The text without Unicode white space (is_unicode_whitespace) at either end. Trimming stops
// at a byte that does not begin a well-formed character.
std::string_view trim_unicode_whitespace(std::string_view text);

// Unicode white space trimmed from valid UTF-8, ASCII white space from anything else.
std::string_view trim_blanks(std::string_view text);

}  // namespace quorvel::base
