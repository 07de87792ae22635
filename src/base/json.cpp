// Strict JSON parser and the fixed texts of the decoding errors. The parser mirrors the
// positions and wording of the strict reader the controller's messages were written
// against, so a syntax error reads the same on both ends.
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace quorvel::base::json {

namespace {

// ---------------------------------------------------------------------------------------
// Parser

enum class Code : std::uint8_t {
  // The four EOF codes depend on what the text was cut off in. After a comma the end of the text
  // counts as a missing value, not as an open list or object.
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  // Covers a high surrogate whose second escape is not a low one, and also a low surrogate that
  // comes first.
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

// There is no default label, so a compiler can warn when a new code lacks its text. The return
// after the switch serves only values outside the enum.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::eof_value: return "EOF while parsing a value";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_ident: return "expected ident";
    case Code::expected_value: return "expected value";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode_code_point: return "invalid unicode code point";
    case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_a_string: return "key must be a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Recursive descent over a text that is viewed, not copied. A method that fails sets `error_` and
// returns false, and its callers pass the false straight up, so the first error is the one
// reported. `p_` only moves forward. A failure leaves the depth and the shared stacks unwound, so
// an instance is good for one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Json> run() {
    Json root;
    if (!parse_value(root)) return std::unexpected(std::move(error_));
    if (skip_whitespace()) {
      peek_fail(Code::trailing_characters);
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // Skips blanks; true when a byte is left to look at.
  bool skip_whitespace() noexcept {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++p_;
    }
    return false;
  }

  // Positions follow the reference reader: `fail` names the last byte consumed,
  // `peek_fail` the byte being looked at.
  bool fail_at(Code code, std::size_t index) {
    const std::string_view done(begin_, index);
    const std::size_t nl = done.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(done.begin(), done.begin() + line_start, '\n'));
    error_ = fmt::format("{} at line {} column {}", code_text(code), line, index - line_start);
    return false;
  }
  bool fail(Code code) { return fail_at(code, static_cast<std::size_t>(p_ - begin_)); }
  bool peek_fail(Code code) {
    // Clamped because at the end of the text there is no byte to look at; the position is then the
    // text's length.
    return fail_at(code, std::min(static_cast<std::size_t>(end_ - begin_), static_cast<std::size_t>(p_ - begin_) + 1));
  }

  // Skips leading blanks, picks the reader by the first byte and leaves `p_` just past the value.
  // `out` is assigned only on success.
  bool parse_value(Json& out) {
    if (!skip_whitespace()) return peek_fail(Code::eof_value);
    switch (*p_) {
      case 'n':
        ++p_;
        // The switch has matched the first letter, so only the rest is compared. What follows the
        // word is left to the caller: `nullx` fails there as trailing characters, or as a missing
        // comma inside a list.
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-':
        ++p_;
        return parse_number(false, out);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true, out);
      case '"': {
        ++p_;
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
        // 127 open containers pass and the 128th opening bracket fails, which bounds the recursion
        // on the call stack. The decrement is needed on success only, since a failure ends the
        // parse.
        if (++depth_ > kMaxDepth) return peek_fail(Code::recursion_limit);
        ++p_;
        if (!parse_array(out)) return false;
        --depth_;
        return true;
      case '{':
        if (++depth_ > kMaxDepth) return peek_fail(Code::recursion_limit);
        ++p_;
        if (!parse_object(out)) return false;
        --depth_;
        return true;
      default:
        return peek_fail(Code::expected_value);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      // `tru` at the end of the text is an EOF error, while in `trux` the wrong byte is consumed
      // first so that `fail` points at it.
      if (p_ == end_) return fail(Code::eof_value);
      if (*p_++ != expected) return fail(Code::expected_ident);
    }
    return true;
  }

  bool parse_array(Json& out) {
    // Nested arrays share `elements_`, and everything from `base` up belongs to this one. In
    // `[1,[2,3]]` the inner call has base 1, takes 2 and 3 from above it and cuts the stack back
    // to 1 before the outer array pushes the result.
    const std::size_t base = elements_.size();
    if (!skip_whitespace()) return peek_fail(Code::eof_list);
    if (*p_ != ']') {
      for (;;) {
        Json element;
        if (!parse_value(element)) return false;
        elements_.push_back(std::move(element));
        if (!skip_whitespace()) return peek_fail(Code::eof_list);
        if (*p_ == ']') break;
        if (*p_ != ',') return peek_fail(Code::expected_list_comma_or_end);
        ++p_;
        if (!skip_whitespace()) return peek_fail(Code::eof_value);
        // Has to be caught here: parse_value would report the `]` as "expected value".
        if (*p_ == ']') return peek_fail(Code::trailing_comma);
      }
    }
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(elements_.size() - base);
    std::move(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end(), std::back_inserter(items));
    // Drops the moved-from leftovers but keeps the capacity for the next array.
    elements_.resize(base);
    return true;
  }

  bool parse_object(Json& out) {
    const std::size_t base = members_.size();
    if (!skip_whitespace()) return peek_fail(Code::eof_object);
    if (*p_ != '}') {
      if (*p_ != '"') return peek_fail(Code::key_must_be_a_string);
      for (;;) {
        // Each pass starts on a key's opening quote, which the checks before the loop and at its
        // end guarantee.
        ++p_;
        std::string key;
        if (!parse_string(key)) return false;
        if (!skip_whitespace()) return peek_fail(Code::eof_object);
        if (*p_ != ':') return peek_fail(Code::expected_colon);
        ++p_;
        Json value;
        if (!parse_value(value)) return false;
        // Pushed only after parse_value has returned, when any nested object has already taken its
        // own members off the stack.
        members_.emplace_back(std::move(key), std::move(value));
        if (!skip_whitespace()) return peek_fail(Code::eof_object);
        if (*p_ == '}') break;
        if (*p_ != ',') return peek_fail(Code::expected_object_comma_or_end);
        ++p_;
        if (!skip_whitespace()) return peek_fail(Code::eof_value);
        if (*p_ == '}') return peek_fail(Code::trailing_comma);
        if (*p_ != '"') return peek_fail(Code::key_must_be_a_string);
      }
    }
    ++p_;
    out = Json::object();
    // Straight into the ordered map's vector: every entry is kept, repeated keys included.
    auto& entries = out.get_ref<Json::object_t&>();
    entries.reserve(members_.size() - base);
    // The ordered map's own emplace would search for the key and refuse a repeat; the vector's
    // emplace_back does no search.
    for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(base); it != members_.end(); ++it)
      entries.emplace_back(std::move(it->first), std::move(it->second));
    members_.resize(base);
    return true;
  }

  // Starts just past the opening quote and ends just past the closing one. Plain text is appended
  // in slices between escapes, `start` marking the first byte not yet copied: `ab\ncd` goes in as
  // `ab`, a newline and `cd`.
  bool parse_string(std::string& out) {
    const char* start = p_;
    bool escaped = false;
    for (;;) {
      while (p_ < end_) {
        // Unsigned, because with a signed char the bytes from 0x80 up would compare below 0x20 and
        // be taken for control characters. They pass here and are checked as UTF-8 once the string
        // closes.
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (p_ == end_) return fail(Code::eof_string);
      if (*p_ == '"') {
        out.append(start, p_);
        ++p_;
        // Escapes only ever add whole characters, so checking the raw text suffices when
        // there were none.
        if (!base::is_valid_utf8(escaped ? std::string_view(out) : std::string_view(start, p_ - 1)))
          return fail(Code::invalid_unicode_code_point);
        return true;
      }
      if (*p_ == '\\') {
        out.append(start, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        escaped = true;
        // The next slice begins after the escape, whose raw text must not be copied.
        start = p_;
        continue;
      }
      // Consumes the control character so that the reported position includes it.
      ++p_;
      return fail(Code::control_character);
    }
  }

  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail(Code::eof_string);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(Code::invalid_escape);
    }
  }

  bool hex_escape(std::uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail(Code::eof_string);
    }
    n = 0;
    bool ok = true;
    // A bad digit does not stop the loop. All four are consumed first, so the error position is
    // the fourth digit whichever one was wrong. The mask keeps a negative marker out of the shift,
    // and `n` is of no use when the result is false.
    for (int i = 0; i < 4; ++i) {
      const int h = crypto::hex_digit_value(p_[i]);
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    p_ += 4;
    return ok || fail(Code::invalid_escape);
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(Code::lone_leading_surrogate);
    // Outside both surrogate ranges the escape is a whole code point by itself.
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail(Code::eof_string);
      if (*p_++ != expected) return fail(Code::unexpected_end_of_hex_escape);
    }
    std::uint32_t low = 0;
    if (!hex_escape(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(Code::lone_leading_surrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    return true;
  }

  // p_ stands after the sign; integers that fit stay integers, everything else is a float.
  bool parse_number(bool positive, Json& out) {
    // The slice includes the sign, so converting it yields the negative value directly.
    const char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) return fail(Code::eof_value);
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool is_float = false;
    // Stays true while every digit before the exponent is 0. Only the huge-exponent case below
    // needs it.
    bool zero = true;
    if (first == '0') {
      // A leading zero must stand alone: `01` is refused at the 1.
      if (p_ < end_ && is_digit(*p_)) return peek_fail(Code::invalid_number);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      zero = false;
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        // Tested before multiplying, so nothing overflows. After 1844674407370955161 a 5 still
        // fits, giving the largest 64-bit value, and a 6 does not. From then on digits are only
        // skipped, and the number is converted from its text as a float.
        if (!is_float && significand > (UINT64_MAX - digit) / 10) is_float = true;
        if (!is_float) significand = significand * 10 + digit;
        ++p_;
      }
    } else {
      return fail(Code::invalid_number);
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return peek_fail(Code::eof_value);
      // At least one digit must follow the point, so `1.` and `1.e5` are both refused.
      if (!is_digit(*p_)) return peek_fail(Code::invalid_number);
      while (p_ < end_ && is_digit(*p_)) {
        const char d = *p_++;
        zero = zero && d == '0';
      }
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool positive_exp = true;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
      if (p_ == end_) return fail(Code::eof_value);
      if (!is_digit(*p_++)) return fail(Code::invalid_number);
      std::int64_t exp = p_[-1] - '0';
      while (p_ < end_ && is_digit(*p_)) {
        exp = exp * 10 + (*p_++ - '0');
        // Leaving at the first excess also keeps `exp` far from overflowing. `1e2147483648` is out
        // of range, while `0e2147483648` and `1e-2147483648` become 0.0.
        if (exp > INT32_MAX) {
          // An exponent past 32 bits: infinity is refused, anything else is a zero.
          if (!zero && positive_exp) return fail(Code::number_out_of_range);
          while (p_ < end_ && is_digit(*p_)) ++p_;
          out = positive ? 0.0 : -0.0;
          return true;
        }
      }
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        // Every non-negative integer is stored as unsigned, so the signed decoder must accept that
        // kind too.
        out = significand;
      } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // `-0` becomes a float because integers have no negative zero. A magnitude above 2^63 does
        // not fit a signed 64-bit integer and may lose precision as a double.
        out = -static_cast<double>(significand);
      } else {
        // Negated as unsigned because 2^63 has no positive signed counterpart. For
        // 9223372036854775808 the subtraction gives the same bits, which read as signed are the
        // minimum.
        out = static_cast<std::int64_t>(0 - significand);
      }
      return true;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range || end != p_) {
      // from_chars reports underflow and overflow alike; strtod tells them apart.
      const std::string copy(start, p_);
      errno = 0;
      value = std::strtod(copy.c_str(), nullptr);
      // Only overflow is refused: `1e400` fails, while `1e-400` is accepted as zero.
      if (std::isinf(value)) return fail(Code::number_out_of_range);
    }
    out = value;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string error_;
  // Values of the containers being read, moved into place once a container closes so each
  // ends up with one exact allocation.
  std::vector<Json> elements_;
  // The keys here are not const, unlike those in the object's own pairs, so they can be moved out
  // instead of copied.
  std::vector<std::pair<std::string, Json>> members_;
};

// ---------------------------------------------------------------------------------------
// Display of found values

std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // Needs `i` inside the view and on the lead byte of valid UTF-8, and moves it past the
  // character. For the bytes C3 A9, `n` is 1, `cp` starts as 3, and (3 << 6) | 0x29 gives U+00E9.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  // The check on `i` stops a sequence cut off by the end of the view from being read past it.
  for (; n > 0 && i < s.size(); --n, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

struct Range {
  std::uint32_t lo, hi;
};

// Marks that combine with the preceding character; shown escaped so the text stays readable.
constexpr Range kGraphemeExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20F0}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};
// Code points that print as nothing or break lines: controls, separators other than the
// plain space, format characters, private use, non-characters.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE001F}, {0xE0080, 0xE00FF}, {0xF0000, 0x10FFFF},
};

// Both ends of a range count as inside. The table is scanned without relying on its order.
template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], std::uint32_t cp) {
  for (const auto& r : ranges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// A string in double quotes with the escapes the reference reader's messages use.
std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      // `continue` goes straight to the next character, since next_code_point has already advanced
      // `i`.
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (in_ranges(kGraphemeExtend, cp) || in_ranges(kNotPrintable, cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      // Copies the character's original bytes, so nothing has to be encoded again.
      out.append(s.substr(at, i - at));
    }
  }
  out.push_back('"');
  return out;
}

template <class S>
std::string one_of_impl(std::span<const S> names) {
  // An empty list gives an empty text, so the unknown-field and unknown-variant texts test for it
  // first and use their own wording.
  std::string out;
  switch (names.size()) {
    case 0: return out;
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
  }
}

template <class S>
std::string unknown_field_impl(std::string_view key, std::span<const S> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of_impl(expected));
}

template <class S>
std::string unknown_variant_impl(std::string_view word, std::span<const S> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, one_of_impl(expected));
}

// Returns the list's size for "not found", which decode_word can pass on as the index of the
// fallback. Words are compared byte for byte.
std::size_t index_of(std::span<const std::string> words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return words.size();
}

// Per thread, so decoding on one thread does not change the error wording on another.
// TaggedContentScope sets it and positional_surplus reads it.
thread_local bool t_in_tagged_content = false;

}  // namespace

// The result owns its strings, so `text` has to live only for the duration of the call.
Result<Json> parse(std::string_view text) { return Parser(text).run(); }

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out: plain up to 16 integer digits and down to
  // 1e-5, exponent form beyond.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // For 1.5 the text is `1.5e+00`, which splits into the digits `15` and the exponent 0.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  // The number of zeros to append after the digits; negative when the decimal point falls inside
  // or before them.
  const int k = kk - length;
  // 1e15 has kk 16 and k 15, so it prints as a 1, fifteen zeros and `.0`. 1e16 has kk 17 and takes
  // the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 1.5 has kk 1 and k -1, so the point goes after the first digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4: four zeros follow the point, then the 1. For 0.000001 kk is -5, and it
    // prints as `1e-6`.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A lone digit gets no point, hence `1e300`. With more digits the point follows the first one,
    // as in `1.5e300`.
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The two integer kinds print alike but are read in their own types, so an unsigned value
    // above the signed range does not come out negative.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const Json::string_t&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

// For a value of the wrong kind; invalid_value is for one of the right kind whose content is
// refused.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return unknown_field_impl(key, expected);
}
std::string unknown_field(std::string_view key, std::span<const std::string> expected) {
  return unknown_field_impl(key, expected);
}
std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  return unknown_variant_impl(word, expected);
}
std::string unknown_variant(std::string_view word, std::span<const std::string> expected) {
  return unknown_variant_impl(word, expected);
}
std::string untagged_mismatch(std::string_view enum_name) {
  return fmt::format("data did not match any variant of untagged enum {}", enum_name);
}
std::string one_of(std::span<const std::string_view> names) { return one_of_impl(names); }
std::string one_of(std::span<const std::string> names) { return one_of_impl(names); }

namespace detail {

Result<std::uint64_t> decode_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  std::uint64_t n = 0;
  // Tested first because is_number_integer also holds for unsigned numbers. The parser stores only
  // negative integers as signed, so a non-negative one in the second branch comes from a value
  // built in code.
  if (v.is_number_unsigned()) {
    n = v.get_ref<const Json::number_unsigned_t&>();
  } else if (v.is_number_integer()) {
    const auto i = v.get_ref<const Json::number_integer_t&>();
    // Has to come before the cast, which would turn -1 into the largest unsigned value and pass it
    // for a 64-bit target.
    if (i < 0) return std::unexpected(invalid_value(v, expected));
    n = static_cast<std::uint64_t>(i);
  } else {
    return std::unexpected(invalid_type(v, expected));
  }
  // 300 for a `u8` fails here as "invalid value: integer `300`, expected u8".
  if (n > max) return std::unexpected(invalid_value(v, expected));
  return n;
}

// `max` must not be negative, as it is converted to unsigned for one of the comparisons.
Result<std::int64_t> decode_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get_ref<const Json::number_unsigned_t&>();
    // Compared as unsigned: a value above the signed range would otherwise turn negative and slip
    // under `max`.
    if (u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, expected));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get_ref<const Json::number_integer_t&>();
    if (i < min || i > max) return std::unexpected(invalid_value(v, expected));
    return i;
  }
  return std::unexpected(invalid_type(v, expected));
}

Result<double> decode_number(const Json& v, std::string_view expected) {
  // Integers are accepted as well; beyond 2^53 in magnitude they may be rounded.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, expected));
}

Result<std::size_t> decode_word(const Json& v, std::span<const std::string> words, bool has_other) {
  // Yields the list's size for an unknown word when the caller has a fallback, so callers must
  // check the index before using it.
  const auto lookup = [&](const std::string& word) -> Result<std::size_t> {
    const std::size_t i = index_of(words, word);
    if (i == words.size() && !has_other) return std::unexpected(unknown_variant(word, words));
    return i;
  };
  if (v.is_string()) return lookup(v.get_ref<const Json::string_t&>());
  if (v.is_object()) {
    const auto& entries = v.get_ref<const Json::object_t&>();
    // The parser keeps repeated keys and they count here, so `{"a":null,"a":null}` is refused.
    if (entries.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    // The word is looked up before its value is checked, so if both are wrong the error names the
    // word.
    auto i = lookup(entries.front().first);
    if (!i) return i;
    if (!entries.front().second.is_null()) return std::unexpected(invalid_type(entries.front().second, "unit"));
    return i;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Takes neither the map form nor a fallback, unlike decode_word, so a successful result is a valid
// index into `words`.
Result<std::size_t> decode_tag(const Json& v, std::span<const std::string> words) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& word = v.get_ref<const Json::string_t&>();
  const std::size_t i = index_of(words, word);
  if (i == words.size()) return std::unexpected(unknown_variant(word, words));
  return i;
}

// Rebuilds the value recursively, a later entry overwriting the value of an earlier one with the
// same key: `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`. Scalars are returned as they are.
Json without_duplicates(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v.get_ref<const Json::array_t&>()) items.push_back(without_duplicates(item));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& entries = v.get_ref<const Json::object_t&>();
  Json out = Json::object();
  auto& kept = out.get_ref<Json::object_t&>();
  kept.reserve(entries.size());
  // The views point at the keys of `v`, which stay in place while `kept` is filled.
  std::unordered_map<std::string_view, std::size_t> index;
  const bool big = entries.size() > 16;
  for (const auto& [key, item] : entries) {
    // Starts as "not seen yet"; a lookup that finds the key lowers it to that entry's position.
    std::size_t at = kept.size();
    if (big) {
      const auto it = index.find(key);
      if (it != index.end()) at = it->second;
    } else {
      // With 16 entries or fewer the kept keys are scanned instead of hashed. They are unique, so
      // at most one matches.
      for (std::size_t i = 0; i < kept.size(); ++i)
        if ((kept.begin() + static_cast<std::ptrdiff_t>(i))->first == key) at = i;
    }
    if (at < kept.size()) {
      (kept.begin() + static_cast<std::ptrdiff_t>(at))->second = without_duplicates(item);
    } else {
      kept.emplace_back(key, without_duplicates(item));
      if (big) index.emplace(key, at);
    }
  }
  return out;
}

bool in_tagged_content() noexcept { return t_in_tagged_content; }

// Saves the previous state instead of assuming false: when a tagged value nests inside another,
// the end of the inner scope must leave the flag set for the rest of the outer one.
TaggedContentScope::TaggedContentScope() noexcept : saved_(t_in_tagged_content) { t_in_tagged_content = true; }
TaggedContentScope::~TaggedContentScope() { t_in_tagged_content = saved_; }

std::string positional_surplus(std::size_t len, std::size_t fields) {
  // With three values for two fields the text is "invalid length 3, expected fewer elements in
  // array", or "invalid length 3, expected 2 elements in sequence" within tagged content. There
  // `len` excludes the tag itself.
  if (!t_in_tagged_content) return invalid_length(len, "fewer elements in array");
  return invalid_length(len, fields == 1 ? std::string("1 element in sequence")
                                         : fmt::format("{} elements in sequence", fields));
}

// Gives, for example, "struct X with 2 elements". A record renews it whenever a field is added,
// because the count is part of the text.
std::string positional_expected(std::string_view description, std::size_t fields) {
  return fmt::format("{} with {} element{}", description, fields, fields == 1 ? "" : "s");
}

// Searches from `hint` to the end and then wraps around to the start, so the hint affects only
// speed as long as the keys are distinct. With keys a, b, c and hint 1, looking for a tries b, c
// and then a. A record passes the position after its last match, so keys in declaration order
// match at once.
std::size_t find_key(std::span<const std::string> keys, std::string_view key, std::size_t hint) noexcept {
  const std::size_t n = keys.size();
  for (std::size_t i = hint; i < n; ++i)
    if (keys[i] == key) return i;
  // A hint equal to the number of keys, as after the last field, skips the first loop; the bound
  // on `n` then lets this one cover the whole list.
  for (std::size_t i = 0; i < hint && i < n; ++i)
    if (keys[i] == key) return i;
  return n;
}

}  // namespace detail
}  // namespace quorvel::base::json
