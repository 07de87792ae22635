// The cache roots of the node's manifest, kept between calls.
#pragma once

#include <filesystem>
#include <memory>

#include "cache/layout.hpp"

namespace quorvel::cache {

// cache_roots_from_manifest, resolved again only when the manifest, the worker state file or
// the variables the roots come from changed since the last call (for statuses asked on
// every command).
std::shared_ptr<const CacheRoots> current_cache_roots(const std::filesystem::path& manifest_path);

}  // namespace quorvel::cache
