// ASCII letter case of protocol words, names and digests.
#include "base/ascii.hpp"

#include <sstream>

namespace quorvel::base {
namespace {

// Plain range tests, so the result does not depend on the locale as tolower would.
constexpr char lower_ascii_letter(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  // Folding never changes the length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_letter(a[i]) != lower_ascii_letter(b[i])) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii_letter(c);
  return out;
}

// Extraction skips leading white space, so empty or blank text gives an empty vector, never an
// empty word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

}  // namespace quorvel::base
