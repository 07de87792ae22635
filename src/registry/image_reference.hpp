// Image references as the worker reads them: a normalised repository with a tag or a digest,
// the (name, tag) pair the engine pulls, and the hexadecimal repository names under which the
// LAN mirror serves a repository to peers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::registry {

// The domain Docker's own image naming gives a name without a registry.
inline constexpr std::string_view kDefaultRegistryDomain = "docker.io";

struct ImageReference {
  std::string repository;  // normalised
  std::string tag_or_digest;
  bool is_digest = false;

  bool operator==(const ImageReference&) const = default;
};

// A name whose first component names no registry gets the default registry's domain (and
// "library/" when it has no "/").
std::string normalize_image_repository(std::string_view name);
ImageReference parse_image_reference(std::string_view text);
// (repository, tag) for a tag reference, (repository "@" digest, "") for a digest reference.
std::pair<std::string, std::string> canonical_image_key(std::string_view text);

// "vrel/" and the repository's bytes as lower-case hexadecimal pairs.
std::string lan_repository_name(std::string_view repository);
// The repository a mirror repository name encodes: "vrel/" and 2 to 510 hexadecimal digits
// (either case) of valid UTF-8; nothing otherwise.
std::optional<std::string> validate_repository_name(std::string_view name);

// "sha256:" and exactly 64 hexadecimal digits of either case.
bool is_sha256_digest(std::string_view text);
// A digest of that shape with its hexadecimal digits in lower case.
std::string lower_digest(std::string_view digest);

}  // namespace quorvel::registry
