// Lossy UTF-8: valid text passes untouched, each maximal invalid subpart becomes one U+FFFD;
// the validator agrees with it; white space goes from either end by its set.
#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace quorvel::base {
namespace {

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  constexpr std::string_view R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const std::string r(R);
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},  // up to U+10FFFF
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\xBF", r + r},            // stray continuation bytes, one each
      {"\xC0\xAF", r + r},            // overlong lead byte refused outright
      {"\xE0\x80\x80", r + r + r},    // overlong three-byte form: the second byte is out of range
      {"\xED\xA0\x80", r + r + r},    // surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      // A truncated sequence is one replacement; the byte that broke it starts afresh.
      {"\xE2\x82" "A", r + "A"},
      {"\xE2\x82", r},
      {"\xF0\x9F\x98" "\xC3\xA9", r + "\xC3\xA9"},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    // The validator and the lossy decoder share one notion of well-formed text.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Valid, ChecksBytesAfterLongAsciiRuns) {
  // The validator skips eight ASCII bytes at a time; a bad byte at any offset must still count.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(is_valid_utf8(text));
    text[at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text.replace(at, 1, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    text.resize(at + 1);  // the two-byte character cut after its first byte
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
}

TEST(Utf8CodePoints, ReadOneCharacterAtATime) {
  // An ill-formed sequence reads as one U+FFFD per maximal invalid subpart, as the lossy
  // decoder replaces it.
  struct Case {
    std::string in;
    std::u32string code_points;
  };
  const std::vector<Case> cases = {
      {"a", U"a"},
      {"caf\xC3\xA9", U"caf\u00e9"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", U"\u20ac\U0001F600\U0010FFFF"},
      {std::string("\0", 1), std::u32string(1, U'\0')},
      {"\xFF" "b", U"\uFFFDb"},
      {"\xE2\x82" "A", U"\uFFFDA"},
      {"\xE2\x82", U"\uFFFD"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u32string read;
    for (std::size_t pos = 0; pos < c.in.size();) read.push_back(next_code_point(c.in, pos));
    EXPECT_EQ(read, c.code_points) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Trim, UnicodeAsciiAndBlanks) {
  struct Case {
    std::string in, unicode, ascii, blanks;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {"\u3000\u2003x y\u00a0\u1680", "x y", "\u3000\u2003x y\u00a0\u1680", "x y"},
      {" \u202f\u205f\u0085", "", "\u202f\u205f\u0085", ""},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not
      {"\u00e9 ", "\u00e9", "\u00e9", "\u00e9"},
      // Not UTF-8: the Unicode trim stops at the first bad byte from either end, trim_blanks
      // takes ASCII white space away.
      {" \xFF \u3000", "\xFF", "\xFF \u3000", "\xFF \u3000"},
      {"\u3000 \xE3\x80", "\xE3\x80", "\u3000 \xE3\x80", "\u3000 \xE3\x80"},
      {"\xC2\xA0\xC2", "\xC2", "\xC2\xA0\xC2", "\xC2\xA0\xC2"},
      {"\x80 a \x80", "\x80 a \x80", "\x80 a \x80", "\x80 a \x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.unicode);
    EXPECT_EQ(trim_ascii_whitespace(c.in), c.ascii);
    EXPECT_EQ(trim_blanks(c.in), c.blanks);
  }
}

}  // namespace
}  // namespace quorvel::base
