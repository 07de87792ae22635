// Checks the engine launch and resource staging share: the models cache is there, readable
// and has usable space; a container name is one of the worker's engines.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "workload/engine_env.hpp"

namespace quorvel::staging {

// The primary cache root of the manifest at `manifest_path` exists, can be listed and has
// usable free space; otherwise the controller's text naming the folder.
std::expected<void, std::string> check_models_cache(const std::filesystem::path& manifest_path);

// The same checks on a resolved primary cache folder.
std::expected<void, std::string> check_models_cache_dir(const std::filesystem::path& primary);

// Exact, case-sensitive prefix test: "recipe-", "bench-infer-", "engine-test-" or "infer-".
bool is_managed_container_name(std::string_view name);

using workload::check_baked_engine_digest;

}  // namespace quorvel::staging
