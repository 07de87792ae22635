// The pull-only registry v2 mirror that the data gateway serves under "/v2/": manifests and
// blobs of this node's images read out of containerd, for peers holding a registry grant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_types.hpp"

namespace quorvel::gateway {
struct RelayState;
}

namespace quorvel::registry {

inline constexpr std::uint64_t kManifestSizeCap = 4194304;
inline constexpr std::string_view kDefaultManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

// The grant password of "Basic" credentials whose user is "registry"; nothing when the header
// is missing or malformed.
std::optional<std::string> registry_grant_password(const std::vector<gateway::HttpHeader>& headers);

// Whether the request's credentials carry a registry grant for `peer_node_id` that this node
// signed with `data_token` and that has not expired at `now_ms`.
bool registry_request_authorized(const std::vector<gateway::HttpHeader>& headers, std::string_view data_token,
                                 std::string_view node_id, const std::optional<std::string>& peer_node_id,
                                 std::uint64_t now_ms);

struct BaseRoute {};
struct ManifestRoute {
  std::string repository;  // decoded
  std::string reference;   // a tag, or a lower-cased digest
  bool is_digest = false;
};
struct BlobRoute {
  std::string digest;  // lower-cased
};
using RegistryRoute = std::variant<BaseRoute, ManifestRoute, BlobRoute>;

// The route of a path beginning with "/v2/"; nothing when the path has no route.
std::optional<RegistryRoute> route_registry_path(std::string_view path);

// The media type of a manifest: its top-level "mediaType" string, else the OCI manifest type.
std::string manifest_media_type(std::string_view manifest);

boost::asio::awaitable<gateway::HttpResponse> registry_v2_handler(gateway::HttpRequest request,
                                                                  std::shared_ptr<gateway::RelayState> state,
                                                                  std::optional<std::string> peer_node_id);

}  // namespace quorvel::registry
