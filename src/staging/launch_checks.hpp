// Checks the engine launch and resource staging share: the models cache is there, readable
// and has usable space; a container name is one of the worker's engines.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>

#include "cache/bind_mount_check.hpp"
#include "docker/engine_containers.hpp"
#include "workload/engine_env.hpp"

namespace quorvel::staging {

// The primary cache root of the manifest at `manifest_path` exists, can be listed and has
// usable free space; otherwise the controller's text naming the folder.
std::expected<void, std::string> check_models_cache(const std::filesystem::path& manifest_path);

// The same checks on a resolved primary cache folder.
std::expected<void, std::string> check_models_cache_dir(const std::filesystem::path& primary);

// The engine-container name rule of the Docker layer, for a name already without its "/"
// (so a name still starting with one is not an engine's).
inline bool is_managed_container_name(std::string_view name) {
  return !name.starts_with('/') && docker::is_engine_container_name(name);
}

using workload::check_baked_engine_digest;

// An error that crosses into a command failure, with the error-report kind it carries when
// it is an infrastructure failure ("storage.disk", ...).
struct KindedError {
  std::string message;
  std::optional<std::string> report_kind;

  bool operator==(const KindedError&) const = default;
};

// A bind-mount refusal as a command error: kind "storage.disk" when the path could not be
// resolved for a reason other than its absence, a plain message otherwise.
KindedError bind_mount_error_with_kind(const cache::BindMountRefusal& refusal);

}  // namespace quorvel::staging
