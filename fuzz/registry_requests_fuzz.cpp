// Registry mirror requests: the path's route (repository names, tags, digests), the Basic
// credentials of the Authorization header, manifests' media types and image references.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_input.hpp"
#include "registry/image_reference.hpp"
#include "registry/mirror.hpp"

// Tries the input in each role separately: as a path to route, a repository name, an Authorization
// value, a manifest body and an image reference. No parser depends on another's result, and the
// checks apply only to what was accepted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text = fuzz::as_text(data, size);
  if (const auto route = registry::route_registry_path(text)) {
    if (const auto* manifest = std::get_if<registry::ManifestRoute>(&*route)) {
      fuzz::require(!manifest->repository.empty() && manifest->repository.size() <= 255, "repository length");
      fuzz::require(registry::lan_repository_name(manifest->repository).size() <= 515, "encoded length");
      // A tag skips the comparison. A digest reference must already equal its lower_digest form,
      // so spellings that differ only in case end up as one reference.
      fuzz::require(!manifest->is_digest || registry::lower_digest(manifest->reference) == manifest->reference,
                    "digest lower-cased");
    } else if (const auto* blob = std::get_if<registry::BlobRoute>(&*route)) {
      fuzz::require(registry::is_sha256_digest(blob->digest), "blob digest shape");
    }
  }
  if (const auto repository = registry::validate_repository_name(text)) {
    // Validating the encoded name must give back the original name, so a repository can be asked
    // for under either form.
    fuzz::require(registry::validate_repository_name(registry::lan_repository_name(*repository)) == repository,
                  "repository name round trip");
  }
  const std::vector<gateway::HttpHeader> headers = {{"Authorization", std::string(text)}};
  // A missing password is allowed, but one that is returned must not be empty.
  if (const auto password = registry::registry_grant_password(headers)) fuzz::require(!password->empty(), "password");
  (void)registry::manifest_media_type(text);
  const auto [key, tag] = registry::canonical_image_key(text);
  (void)key;
  (void)tag;
  return 0;
}
