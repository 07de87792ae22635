// Lossy UTF-8: valid text passes untouched, each maximal invalid subpart becomes one U+FFFD.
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
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace quorvel::base
