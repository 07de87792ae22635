// Small decoders of what clients send the listeners: byte ranges, peer-file path segments,
// the relay's target and header rules, and the connection-cap variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

#include "gateway/http_types.hpp"

namespace quorvel::gateway {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool partial = false;  // 206 with Content-Range

  bool operator==(const ByteRange&) const = default;
};

// The range of a file of `size` bytes a Range header value asks for (the whole file without
// a header); nothing when it is malformed or cannot be satisfied.
std::optional<ByteRange> parse_byte_range(const std::optional<std::string_view>& header, std::uint64_t size);

// The percent-decoded segments of the path after "/files/models/"; nothing when a segment is
// empty, ".", "..", holds "/", "\" or NUL after decoding, or is not UTF-8.
std::optional<std::vector<std::string>> safe_path_segments(std::string_view rest);

// "%41" -> "A"; a "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);

// The relay target "/engine/{port}{tail}" of a path-and-query: the port (non-zero, an
// optional leading "+") and the tail from the "/" after it.
struct RelayTarget {
  std::uint16_t port = 0;
  std::string tail;
};
std::optional<RelayTarget> parse_relay_target(std::string_view path_and_query);

// A decimal 16-bit number with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

std::vector<std::string> connection_header_tokens(const std::vector<HttpHeader>& headers);
bool is_hop_by_hop(std::string_view lower_name, const std::vector<std::string>& connection_tokens);

// A listener's connection cap from its variable's text: the default when absent; the value
// when it is "+"? digits in 1..=ceiling; else the default and a warning.
std::size_t parse_listener_limit(std::string_view variable, const std::optional<std::string>& text,
                                 std::size_t fallback, std::size_t ceiling);

}  // namespace quorvel::gateway
