// The registry mirror's request handler: switch, method, registry grant, route, then the
// manifest or blob out of containerd. Every failure after the grant check is a plain 404.
#include "registry/mirror.hpp"

#include "base/byte_timeline.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "core/manifest_file.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/grant.hpp"
#include "gateway/peer_files.hpp"
#include "registry/containerd_client.hpp"
#include "registry/image_reference.hpp"
#include "registry/registry_switch.hpp"

namespace quorvel::registry {

using gateway::GatewayError;
using gateway::HttpResponse;

namespace {

// Answers pull requests by passing each through a chain of gates: the switch, the method, the
// credentials, then the path. A path is parsed into a route variant first, and containerd is asked
// only for a manifest or blob route. Manifests are collected in memory under a size cap, because
// their media type is read from their own bytes; blobs are streamed chunk by chunk through a body
// object that outlives the handler. Failures become error responses, so a client cannot tell an
// unreachable containerd from an absent object. The streamed bodies share one process-wide pacing
// timeline.
HttpResponse error(GatewayError::Kind kind) { return gateway::gateway_error_response(GatewayError::of(kind)); }
HttpResponse not_found() { return error(GatewayError::Kind::not_found); }

// Space (0x20) passes, which the credentials check relies on: "Basic " contains one.
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A header value the transports can send unchanged.
bool header_value_ok(std::string_view text) {
  for (const char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// All blob bodies of the gateway share one pace, like peer file serving's chunks.
base::ByteTimeline& blob_pacer() {
  // A function-local static is built on first use, and its initialisation is thread-safe, so all
  // bodies get the same timeline.
  static base::ByteTimeline pacer;
  return pacer;
}

// A blob's bytes as containerd streams them, paced, and never more or fewer than announced.
class BlobBody final : public gateway::BodyStream {
 public:
  BlobBody(SharedContainerdChannel channel, ContentStream stream, std::uint64_t size, std::uint32_t aggregate_mibps,
           gateway::TransferClearance clearance)
      : channel_(std::move(channel)),
        stream_(std::move(stream)),
        size_(size),
        aggregate_mibps_(aggregate_mibps),
        clearance_(std::move(clearance)) {}

  // Yields one non-empty chunk per call, an empty optional at the end, or an error. sent_ never
  // exceeds size_, which keeps the subtraction size_ - sent_ below from wrapping around.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    for (;;) {
      auto chunk = co_await stream_.next();
      if (!chunk) co_return std::unexpected("read blob: " + chunk.error());
      if (!*chunk) {
        // A clean end of stream counts only if the promised length was reached. Otherwise the
        // reader gets an error instead of a silently truncated blob.
        if (sent_ != size_) co_return std::unexpected(std::string("blob ended before its announced size"));
        co_return std::optional<std::string>{};
      }
      // An empty chunk is not the end of the blob, so the loop asks for the next one.
      if ((*chunk)->empty()) continue;
      // Checked before pacing and before the chunk is handed on. With size_ 10 and sent_ 8, a
      // chunk of 3 bytes fails because 3 > 2, and none of it is returned.
      if ((*chunk)->size() > size_ - sent_) co_return std::unexpected(std::string("blob longer than its announced size"));
      co_await gateway::pace_served_bytes(blob_pacer(), (*chunk)->size(), aggregate_mibps_, clearance_);
      sent_ += (*chunk)->size();
      co_return std::move(*chunk);
    }
  }

  void reuse(std::string&& piece) override { stream_.reuse(std::move(piece)); }

 private:
  // Declared before stream_, so it is destroyed after it: the body keeps its hold on the channel
  // for as long as the stream exists.
  SharedContainerdChannel channel_;
  ContentStream stream_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
  std::uint32_t aggregate_mibps_;
  gateway::TransferClearance clearance_;
};

// A tag takes two steps, image name to target digest and then digest to bytes; a digest route goes
// straight to the second. The route is taken by value so that it lives in the coroutine frame
// across the suspensions.
asio::awaitable<HttpResponse> serve_manifest(ManifestRoute route) {
  std::string digest = route.reference;
  if (!route.is_digest) {
    auto channel = co_await connect_containerd();
    if (!channel) co_return not_found();
    auto target = co_await containerd_image_target(*channel, route.repository + ":" + route.reference);
    // Three cases end here: the lookup failed, no image has that name, or its target is empty.
    if (!target || !*target || (*target)->empty()) co_return not_found();
    // Brings the digest to the lower-case form that digest routes already have.
    digest = lower_digest(**target);
  }
  auto channel = co_await connect_containerd();
  if (!channel) co_return not_found();
  auto stream = co_await containerd_read_content(*channel, digest);
  if (!stream) co_return not_found();
  std::string bytes;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return not_found();
    if (!*chunk) break;
    // Tested before appending, so the buffer never grows past the cap. Exactly 4194304 bytes still
    // pass; one more gives a 404.
    if (bytes.size() + (*chunk)->size() > kManifestSizeCap) co_return not_found();
    bytes += **chunk;
  }
  std::string media_type = manifest_media_type(bytes);
  // The media type comes out of the manifest's JSON, where an escaped line break is legal inside a
  // string. Such a value must not reach a response header.
  if (!header_value_ok(media_type) || !header_value_ok(digest)) co_return not_found();
  HttpResponse response;
  response.headers.push_back({"Content-Type", std::move(media_type)});
  response.headers.push_back({"Docker-Content-Digest", digest});
  // HEAD: the transport sends this length and drops the body.
  response.body = std::move(bytes);
  co_return response;
}

// The size is fetched before the content because it is announced as stream_length, ahead of the
// first chunk. HEAD takes the same path, so it also gets a 404 when the content cannot be opened.
asio::awaitable<HttpResponse> serve_blob(BlobRoute route, std::filesystem::path manifest_path,
                                         gateway::TransferClearance clearance, bool head) {
  auto channel = co_await connect_containerd();
  if (!channel) co_return not_found();
  auto size = co_await containerd_content_size(*channel, route.digest);
  // An object whose size containerd does not know cannot be announced truthfully.
  if (!size || !*size || **size < 0) co_return not_found();
  auto stream = co_await containerd_read_content(*channel, route.digest);
  if (!stream) co_return not_found();
  // Stays 0 for HEAD and when the manifest cannot be read; an unreadable manifest does not fail
  // the request.
  std::uint32_t aggregate = 0;
  if (!head) {
    // The file is read through run_blocking to keep disk access off the coroutine's thread.
    // Capturing the path by reference works because the frame holding it stays suspended until the
    // read is done.
    auto manifest = co_await base::run_blocking([&manifest_path] { return core::read_manifest(manifest_path); });
    if (manifest) aggregate = manifest->peer_serve.aggregate_mibps;
  }
  HttpResponse response;
  response.headers.push_back({"Content-Type", "application/octet-stream"});
  response.headers.push_back({"Docker-Content-Digest", route.digest});
  response.stream_length = static_cast<std::uint64_t>(**size);
  // Gets the same number as stream_length, so the body enforces exactly what the response
  // announces.
  response.stream = std::make_unique<BlobBody>(*channel, std::move(*stream), static_cast<std::uint64_t>(**size), aggregate,
                                               std::move(clearance));
  co_return response;
}

}  // namespace

// For example, "Basic cmVnaXN0cnk6YWJj" decodes to "registry:abc" and yields "abc". The scheme and
// the user name are compared exactly, including case.
std::optional<std::string> registry_grant_password(const std::vector<gateway::HttpHeader>& headers) {
  const gateway::HttpHeader* header = gateway::find_header(headers, "authorization");
  if (header == nullptr || !visible_ascii(header->value)) return std::nullopt;
  std::string_view value = header->value;
  if (!value.starts_with("Basic ")) return std::nullopt;
  value.remove_prefix(6);
  auto decoded = base::crypto::base64_decode(value);
  // Canonical padding and no stray bits: the text must be what encoding the bytes gives.
  if (!decoded || base::crypto::base64_encode(*decoded) != value) return std::nullopt;
  if (!base::is_valid_utf8(*decoded)) return std::nullopt;
  // Splits at the first colon, so the password may itself contain colons: "registry:a:b" gives
  // "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || decoded->substr(0, colon) != "registry") return std::nullopt;
  std::string password = decoded->substr(colon + 1);
  if (password.empty()) return std::nullopt;
  return password;
}

bool registry_request_authorized(const std::vector<gateway::HttpHeader>& headers, std::string_view data_token,
                                 std::string_view node_id, const std::optional<std::string>& peer_node_id,
                                 std::uint64_t now_ms) {
  const auto password = registry_grant_password(headers);
  if (!password) return false;
  const auto grant = gateway::verify_transfer_grant(*password, data_token, node_id, now_ms);
  // A grant that verifies but was issued for another kind of transfer does not open the registry.
  if (!grant || grant->kind != "registry") return false;
  // The grant is bound to one destination node. A request without a known peer id is refused even
  // if its grant verifies.
  return peer_node_id.has_value() && grant->dest_node_id == *peer_node_id;
}

// For "/v2/team/app/manifests/v1" the rest is "team/app/manifests/v1" and the marker is found at
// 8. The repository is therefore "team/app", and the reference starts at 8 + 11 = 19, giving "v1".
std::optional<RegistryRoute> route_registry_path(std::string_view path) {
  if (!path.starts_with("/v2/")) return std::nullopt;
  if (path == "/v2/") return RegistryRoute{BaseRoute{}};
  const std::string_view rest = path.substr(4);
  // The last marker wins, so an earlier "/manifests/" stays part of the name and is left to the
  // name validation. A path that also contains "/blobs/" is still handled here, as this branch
  // always returns.
  if (const auto at = rest.rfind("/manifests/"); at != std::string_view::npos) {
    const std::string_view name = rest.substr(0, at);
    const std::string_view reference = rest.substr(at + 11);
    if (name.empty() || reference.empty()) return std::nullopt;
    auto repository = validate_repository_name(name);
    if (!repository) return std::nullopt;
    // Anything with this prefix must be a full digest; a malformed one is rejected and never
    // retried as a tag.
    if (reference.starts_with("sha256:")) {
      if (!is_sha256_digest(reference)) return std::nullopt;
      return RegistryRoute{ManifestRoute{std::move(*repository), lower_digest(reference), true}};
    }
    return RegistryRoute{ManifestRoute{std::move(*repository), std::string(reference), false}};
  }
  if (const auto at = rest.rfind("/blobs/"); at != std::string_view::npos) {
    const std::string_view name = rest.substr(0, at);
    const std::string_view digest = rest.substr(at + 7);
    if (name.empty() || digest.empty()) return std::nullopt;
    // The name is validated but not kept in the route, since the blob is looked up by digest
    // alone.
    if (!validate_repository_name(name)) return std::nullopt;
    if (!is_sha256_digest(digest)) return std::nullopt;
    return RegistryRoute{BlobRoute{lower_digest(digest)}};
  }
  return std::nullopt;
}

std::string manifest_media_type(std::string_view manifest) {
  // Bytes that are not JSON, or whose top level is not an object, fall through to the default type
  // instead of failing.
  auto parsed = base::json::parse(manifest);
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("mediaType"); it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kDefaultManifestMediaType);
}

asio::awaitable<HttpResponse> registry_v2_handler(gateway::HttpRequest request,
                                                  std::shared_ptr<gateway::RelayState> state,
                                                  std::optional<std::string> peer_node_id) {
  // Tested first, so a disabled mirror answers 404 whatever the method or credentials.
  if (!registry_enabled()) co_return not_found();
  if (request.method != "GET" && request.method != "HEAD") co_return error(GatewayError::Kind::method_not_allowed);
  // Both values are loaded once into locals, so the null check and the authorization use the same
  // ones. If either is missing, the request is refused as unauthorized.
  const auto data_token = state->data_token.load();
  const auto node_id = state->source_node_id.load();
  if (!data_token || !node_id ||
      !registry_request_authorized(request.headers, *data_token, *node_id, peer_node_id, gateway::unix_time_ms())) {
    co_return error(GatewayError::Kind::registry_unauthorized);
  }
  auto route = route_registry_path(request.path());
  if (!route) co_return not_found();
  if (std::holds_alternative<BaseRoute>(*route)) {
    HttpResponse response;
    response.headers.push_back({"Docker-Distribution-Api-Version", "registry/2.0"});
    co_return response;
  }
  if (auto* manifest = std::get_if<ManifestRoute>(&*route)) co_return co_await serve_manifest(std::move(*manifest));
  // Only BlobRoute is left of the three alternatives, so std::get cannot throw here.
  co_return co_await serve_blob(std::get<BlobRoute>(std::move(*route)), state->manifest_path, state->transfer_clearance,
                                request.method == "HEAD");
}

}  // namespace quorvel::registry
