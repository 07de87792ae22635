// The host application container the node manifest describes, brought to the manifest's state
// through the docker program: the running release is renamed aside, the new one created and
// started, and the old one removed only once the new one is healthy; a failed new release is
// kept stopped and the previous one comes back (with its database snapshot when needed).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/health_wait.hpp"
#include "apps/proxy.hpp"
#include "base/json.hpp"
#include "core/manifest.hpp"

namespace quorvel::apps {

// The engine socket the worker itself uses (DOCKER_HOST, else the default).
std::string engine_socket_path();

// The arguments of "docker create" for the manifest (after validating every manifest value
// that becomes one). Secrets are named only ("-e NAME", after `env`): their values go in the
// docker program's environment.
std::expected<std::vector<std::string>, std::string> host_app_create_args(const core::Manifest& manifest,
                                                                          const std::filesystem::path& runtime_dir,
                                                                          const std::vector<std::string>& secret_names);

// The secrets of `secretsRef`, trimmed, in key order; a missing VREL_CLAIM_CODE file is skipped.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_host_app_secrets(
    const core::Manifest& manifest);

std::expected<base::json::Json, std::string> apply_host_app(const core::Manifest& manifest,
                                                            const std::filesystem::path& runtime_dir,
                                                            std::optional<bool> snapshot_choice,
                                                            const HealthWait& health_wait, ProxyTiming proxy_timing = {});

// apply_host_app without a snapshot choice, waiting with wait_host_app_healthy.
std::expected<base::json::Json, std::string> apply_host_app_manifest(const core::Manifest& manifest,
                                                                     const std::filesystem::path& runtime_dir);

}  // namespace quorvel::apps
