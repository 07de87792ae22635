// Engine images onto the node before a launch: what the engine already holds, an image pulled
// earlier from a peer (its alias file), a peer worker's LAN mirror with this worker's client
// certificate and a registry grant, or the upstream registry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"
#include "staging/payloads.hpp"

namespace quorvel::transfer {

// "host:port", or "[host]:port" for a bare IPv6 host.
std::string lan_registry_address(std::string_view host, std::uint16_t port);
// VREL_DOCKER_CERTS_DIR when set (even empty), else "/etc/docker/certs.d".
std::filesystem::path docker_certs_dir();
// `<runtime>/image-aliases/<sha256 of the reference>.json`.
std::filesystem::path image_alias_path(const std::filesystem::path& runtime_dir, std::string_view reference);
// The tag a LAN-pulled image gets under its requested repository.
std::string lan_pull_tag(std::string_view reference);
// "status · id · progress" of one pull progress message, "pulling image layers" without them.
std::string pull_progress_detail(const base::json::Json& message);
// Whether the engine's own error says the peer refused the grant.
bool engine_refused_grant(std::string_view engine_error);

// Writes `contents` to `path` through a new sibling temporary file (0600 from its creation
// when `private_file`) and a rename; the temporary file is removed on failure.
std::expected<void, std::string> write_registry_cert_file(const std::filesystem::path& path,
                                                          std::string_view contents, bool private_file);

boost::asio::awaitable<std::expected<std::string, std::string>> stage_image(
    const core::ModuleContext& ctx, std::string reference, std::optional<staging::LanRegistrySource> source,
    std::optional<std::string> operation_id);

}  // namespace quorvel::transfer
