// The worker's 64-bit hash: an FNV-1a variant whose values the engine inventory's
// fingerprint, the image-use marker names and the cache digests are built from.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/hash64.hpp"

namespace quorvel::base {
namespace {

TEST(Hash64, KnownValuesDifferFromPlainFnv1a) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "cbf29ce484222325"},
      {"abc", "1922bb190541574b"},  // plain FNV-1a: e71fa2190541574b
      {"a", "af74d84c8601ec8c"},
      {"recipe-a", "87dd7de249678ac5"},
      {"local/busybox:test", "3ca586ab38df1b21"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(hash64_hex(input), expected) << '"' << input << '"';

  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  EXPECT_EQ(hash64_hex(all_bytes), "c784dc5249c33625");  // bytes above 0x7f are unsigned
  static_assert(hash64("") == kHash64Offset);
}

TEST(Hash64, AlwaysSixteenLowerCaseDigits) {
  for (const std::string input : {"", "x", "abc", "a much longer input text"}) {
    const std::string h = hash64_hex(input);
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

}  // namespace
}  // namespace quorvel::base
