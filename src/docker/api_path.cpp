/*
 * Turns outside text into request targets for the Docker Engine API. Encoding works byte by byte,
 * so a multi-byte UTF-8 character becomes several %XX groups. Both path builders go through
 * object_path, which encodes the name alone: the prefix and the action are appended as given, so
 * callers must pass fixed text for the action.
 */
#include "docker/api_path.hpp"

namespace quorvel::docker {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

}  // namespace

std::string encode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned cast a byte such as 0xC3 could be negative and index outside kHex; with
    // it the result is "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  // Dots are unreserved, so encode_query_component would leave these two unchanged; ".." becomes
  // "%2E%2E".
  if (segment == "." || segment == "..") {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  return encode_query_component(segment);
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    out.push_back(out.empty() ? '?' : '&');
    out += encode_query_component(key);
    out.push_back('=');
    out += encode_query_component(value);
  }
  return out;
}

namespace {

std::string object_path(std::string_view kind, std::string_view name, std::string_view action) {
  std::string out(kind);
  out += encode_path_segment(name);
  if (!action.empty()) {
    out.push_back('/');
    out += action;
  }
  return out;
}

}  // namespace

std::string container_path(std::string_view id, std::string_view action) {
  return object_path("/containers/", id, action);
}

std::string image_path(std::string_view name, std::string_view action) { return object_path("/images/", name, action); }

}  // namespace quorvel::docker
