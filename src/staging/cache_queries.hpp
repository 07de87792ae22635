// The cache queries: the manifest of one cached revision, the shared origin's reachability
// and read rate, the stored inventories, other model caches on the host, and the models of
// the primary hub the worker did not place. None of them changes anything on disk.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include <filesystem>
#include <vector>

#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "core/module.hpp"

namespace quorvel::staging {

// Two segments of ASCII letters, digits, "-", "." and "_", neither "." nor "..".
bool is_safe_repo_id(std::string_view id);

asio::awaitable<core::CommandResult> describe_model_files(const core::ModuleContext& ctx, base::json::Json payload);
asio::awaitable<core::CommandResult> probe_origin(const core::ModuleContext& ctx, cache::OriginServices& services,
                                                  base::json::Json payload);
core::CommandResult pull_inventory(const base::json::Json& payload);
asio::awaitable<core::CommandResult> scan_model_caches(const core::ModuleContext& ctx);
asio::awaitable<core::CommandResult> list_unowned_models(const core::ModuleContext& ctx);

// Blocking parts, for tests: the found caches with `candidates` in place of the fixed list.
base::json::Json scan_caches(const cache::CacheRoots& roots, const std::vector<std::filesystem::path>& candidates);
std::vector<std::filesystem::path> default_cache_candidates();
base::json::Json unowned_models(const cache::CacheRoots& roots);

}  // namespace quorvel::staging
