// Decoders of outside input shared by the two listeners.
#include "gateway/wire.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorvel::gateway {
namespace {

// Turns text from requests and settings into checked values: numbers, byte ranges, path segments,
// relay targets and header tokens. The functions keep no state, and the request decoders report
// bad input through an empty optional, leaving the reply to the caller. The numeric ones rest on
// parse_u64, which takes bare digits, and add their own bounds and optional "+".
// parse_listener_limit differs: it logs a warning and falls back to a default.
constexpr std::string_view kWireLog = "gpu_quorvel_worker::gateway::listener";

// Signs, spaces and empty text fail, and so does overflow: "18446744073709551616" is one too
// large. Leading zeros are accepted.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// Returns the first match; the pointer is valid only while the vector is unchanged.
const HttpHeader* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (base::equals_ascii_nocase(header.name, name)) return &header;
  }
  return nullptr;
}

std::string_view HttpRequest::path() const {
  std::string_view p = target;
  p = p.substr(0, p.find('?'));
  // A target such as "?a=1" has nothing before the query and counts as the root.
  if (p.empty()) return "/";
  return p;
}

std::optional<ByteRange> parse_byte_range(const std::optional<std::string_view>& header, std::uint64_t size) {
  if (!header) return ByteRange{0, size, false};
  const std::string_view value = *header;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) return std::nullopt;
  }
  // Only one range is supported, so a comma refuses the header. The unit must be lowercase.
  if (!value.starts_with("bytes=") || value.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view spec = value.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!parse_u64(b, n) || n == 0) return std::nullopt;
    // The suffix form asks for the last n bytes. "bytes=-500" on 200 bytes is clamped to first 0
    // and last 199, the whole file but still partial.
    first = size - std::min(n, size);
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_u64(a, first)) return std::nullopt;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(b, last)) return std::nullopt;
      // An end past the file is clamped: "bytes=900-2000" on 1000 bytes gives first 900, last 999,
      // length 100.
      if (size > 0) last = std::min(last, size - 1);
    }
  }
  // With size 0 this refuses any range, since first is never below 0. Past it, last is below size,
  // so the length cannot overflow.
  if (first >= size || last < first) return std::nullopt;
  return ByteRange{first, last - first + 1, true};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs both digits inside the text, so a "%" among the last two characters is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = base::crypto::hex_digit_value(text[i + 1]);
      const int lo = base::crypto::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::vector<std::string>> safe_path_segments(std::string_view rest) {
  std::vector<std::string> segments;
  for (const std::string_view raw : base::fs::split_path(rest)) {
    // Decoding follows the split, so "a%2Fb" becomes one segment holding "/" and is refused, not
    // turned into two segments.
    std::string segment = percent_decode(raw);
    if (segment.empty() || segment == "." || segment == ".." || !base::is_valid_utf8(segment) ||
        segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

// One "+" is dropped, so "+80" gives 80 and "++80" fails. Zero passes here; parse_relay_target
// refuses it.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  if (!parse_u64(text, value) || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<RelayTarget> parse_relay_target(std::string_view path_and_query) {
  if (path_and_query.empty()) path_and_query = "/";
  constexpr std::string_view kPrefix = "/engine/";
  if (!path_and_query.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = path_and_query.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto port = parse_port_text(rest.substr(0, slash));
  if (!port || *port == 0) return std::nullopt;
  // "/engine/8000/v1/x?y=1" gives port 8000 and tail "/v1/x?y=1". The tail keeps its slash and
  // query.
  return RelayTarget{*port, std::string(rest.substr(slash))};
}

std::vector<std::string> connection_header_tokens(const std::vector<HttpHeader>& headers) {
  std::vector<std::string> tokens;
  for (const auto& header : headers) {
    if (!base::equals_ascii_nocase(header.name, "connection")) continue;
    bool visible = true;
    for (char c : header.value) {
      const auto u = static_cast<unsigned char>(c);
      if (!((u >= 32 && u <= 126) || u == '\t')) visible = false;
    }
    // One unprintable character discards the whole header value, not just its token.
    if (!visible) continue;
    std::string_view value = header.value;
    for (;;) {
      const auto comma = value.find(',');
      // Without a comma the count is npos, so the piece is the rest of the value. "Close, X-Foo"
      // yields "close" and "x-foo".
      std::string_view piece = value.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (!piece.empty()) tokens.push_back(base::ascii_lowercase(piece));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

// Compares exactly, so the name must already be lowercase, as connection_header_tokens makes its
// tokens.
bool is_hop_by_hop(std::string_view lower_name, const std::vector<std::string>& connection_tokens) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "proxy-authenticate",
                                                "proxy-authorization", "proxy-connection", "te",
                                                "trailers", "transfer-encoding", "upgrade"};
  for (auto name : kNames) {
    if (lower_name == name) return true;
  }
  for (const auto& token : connection_tokens) {
    if (lower_name == token) return true;
  }
  return false;
}

std::size_t parse_listener_limit(std::string_view variable, const std::optional<std::string>& text,
                                 std::size_t fallback, std::size_t ceiling) {
  if (!text) return fallback;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  // Zero, overflow and values above the ceiling all end in the warning; only an absent variable
  // takes the default silently.
  if (parse_u64(digits, value) && value >= 1 && value <= ceiling) return static_cast<std::size_t>(value);
  base::log::warn(kWireLog, "invalid listener connection limit; using default",
                  {{"variable", variable},
                   {"default", static_cast<std::uint64_t>(fallback)},
                   {"ceiling", static_cast<std::uint64_t>(ceiling)}});
  return fallback;
}

}  // namespace quorvel::gateway
