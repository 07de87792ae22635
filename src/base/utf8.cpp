// Lossy UTF-8 decoding and white-space trimming of outside text.
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel::base {
namespace {

// The character at `p` (`size` bytes left, at least one): its length when it is well formed,
// else 0 with `subpart` set to the length of its maximal ill-formed subpart (at least one
// byte; the byte that broke a sequence starts afresh). The second byte's range narrows after
// E0, ED, F0 and F4.
std::size_t read_character(const unsigned char* p, std::size_t size, std::size_t& subpart) noexcept {
  const unsigned char c = p[0];
  subpart = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k, ++subpart) {
    const unsigned char lower = k == 1 ? lo : 0x80;
    const unsigned char upper = k == 1 ? hi : 0xBF;
    if (k >= size || p[k] < lower || p[k] > upper) return 0;
  }
  return need + 1;
}

// The length of the well-formed character at `p`; 0 when the bytes there do not begin one.
std::size_t sequence_length(const unsigned char* p, std::size_t size) noexcept {
  std::size_t subpart = 0;
  return read_character(p, size, subpart);
}

// The code point of the well-formed character of `n` bytes at `p`.
char32_t code_point(const unsigned char* p, std::size_t n) noexcept {
  if (n == 1) return p[0];
  char32_t cp = p[0] & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t subpart = 0;
    const std::size_t length = read_character(p + i, n - i, subpart);
    if (length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      i += subpart;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs are the common case; take them eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const std::size_t n = sequence_length(p, static_cast<std::size_t>(end - p));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  std::size_t subpart = 0;
  const std::size_t n = read_character(p, text.size() - pos, subpart);
  if (n == 0) {
    pos += subpart;
    return U'\uFFFD';
  }
  pos += n;
  return code_point(p, n);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = sequence_length(p + begin, text.size() - begin);
    if (n == 0 || !is_unicode_whitespace(code_point(p + begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    const std::size_t n = sequence_length(p + start, end - start);
    if (n != end - start || !is_unicode_whitespace(code_point(p + start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_blanks(std::string_view text) {
  if (is_valid_utf8(text)) return trim_unicode_whitespace(text);
  return trim_ascii_whitespace(text);
}

}  // namespace quorvel::base
