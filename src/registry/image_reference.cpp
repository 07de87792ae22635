// Image reference parsing and the mirror's repository-name encoding.
#include "registry/image_reference.hpp"

#include <cstdint>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"

namespace quorvel::registry {
namespace {

// Whether the last ":" of `name` is a tag separator rather than part of a registry port.
std::optional<std::size_t> tag_colon(std::string_view name) {
  // Only a colon after the last slash marks a tag: in "host:5000/app" the colon at 4 precedes the
  // slash at 9, so it belongs to the port. Without a slash, a colon at position 0 is not counted.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos ? colon > 0 : colon > slash) return colon;
  return std::nullopt;
}

}  // namespace

// "app" becomes "docker.io/library/app" and "team/app" becomes "docker.io/team/app". A dot, a
// colon or "localhost" in the first component marks a registry, so a name already normalised comes
// back unchanged.
std::string normalize_image_repository(std::string_view name) {
  const std::string_view first = name.substr(0, name.find('/'));
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost") {
    return std::string(name);
  }
  std::string out(kDefaultRegistryDomain);
  out += name.find('/') != std::string_view::npos ? "/" : "/library/";
  out += name;
  return out;
}

ImageReference parse_image_reference(std::string_view text) {
  // Looked for before any tag, since a digest has a colon of its own that would be read as the tag
  // separator. A tag beside a digest is dropped: "app:1@sha256:ab" gives "docker.io/library/app"
  // and "sha256:ab". The digest's shape is not checked here.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view name = text.substr(0, at);
    if (const auto colon = tag_colon(name)) name = name.substr(0, *colon);
    return {normalize_image_repository(name), std::string(text.substr(at + 1)), true};
  }
  const auto colon = text.rfind(':');
  const auto slash = text.rfind('/');
  // No colon, or only a port's, means no tag was given: "host:5000/app" gets "latest".
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash > colon)) {
    return {normalize_image_repository(text), "latest", false};
  }
  return {normalize_image_repository(text.substr(0, colon)), std::string(text.substr(colon + 1)), false};
}

std::pair<std::string, std::string> canonical_image_key(std::string_view text) {
  ImageReference ref = parse_image_reference(text);
  if (ref.is_digest) return {ref.repository + "@" + ref.tag_or_digest, std::string()};
  return {std::move(ref.repository), std::move(ref.tag_or_digest)};
}

// Hexadecimal leaves the prefix's slash as the only one: "a/b" becomes "vrel/612f62".
std::string lan_repository_name(std::string_view repository) {
  return "vrel/" + base::crypto::hex_lower(repository);
}

std::optional<std::string> validate_repository_name(std::string_view name) {
  if (!name.starts_with("vrel/")) return std::nullopt;
  const std::string_view hex = name.substr(5);
  // Two digits stand for one byte, so the count must be even, and 510 digits cap the repository at
  // 255 bytes.
  if (hex.size() < 2 || hex.size() > 510 || hex.size() % 2 != 0) return std::nullopt;
  auto out = base::crypto::hex_decode(hex);
  // Hexadecimal can spell any bytes, so the decoded text is checked as well.
  if (!out || !base::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

bool is_sha256_digest(std::string_view text) {
  // 71 is the 7 characters of "sha256:" plus 64 digits.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (const char c : text.substr(7)) {
    if (base::crypto::hex_digit_value(c) < 0) return false;
  }
  return true;
}

std::string lower_digest(std::string_view digest) {
  // Gives digests that differ only in case the same text. The shape is not checked; the prefix
  // survives because it has no capitals.
  std::string out(digest);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvel::registry
