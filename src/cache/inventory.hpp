// The cache inventory: every complete repository of the primary cache and the read-only
// disks, plus the models of the shared origin, with GGUF quantisation groups; the stored
// copy of the last build with its digest; and the repository tree functions that decide what
// a complete revision is. Tree functions block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"

namespace quorvel::cache {

inline constexpr std::size_t kMaxInventoryEntries = 512;
inline constexpr std::size_t kMaxQuantGroups = 32;
inline constexpr std::chrono::seconds kOriginListingMaxAge{60};

// ---- repository trees ----

// The revision "refs/main" (else the first ref by name) names: 40 or 64 hex digits, trimmed.
std::optional<std::string> read_main_ref(const std::filesystem::path& repo);
// The folder exists, has a revision and "snapshots/<revision>" is a directory.
bool repo_has_main_snapshot(const std::filesystem::path& repo);
// Regular files only, links not followed; 0 at depth 7.
std::uint64_t dir_size_depth_limited(const std::filesystem::path& folder, int depth = 0);
// "models--" names of a hub (invalid UTF-8 replaced), staging and import folders left out.
std::vector<std::string> list_repo_folders(const std::filesystem::path& hub);

// ---- GGUF quantisations ----

struct QuantGroup {
  std::string group_key;  // gguf_shard_group_name of the file paths
  std::string label;
  std::vector<std::string> files;  // sorted relative paths
  std::uint64_t weight_bytes = 0;
  std::string revision;  // the snapshot the files come from

  bool operator==(const QuantGroup&) const = default;
};

// Appends the ".gguf" weight files (not "mmproj…") below `folder` as relative paths.
void classify_gguf_files(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                         std::vector<std::string>& out);
// The groups of a repository's snapshots, main first; at most 32, smallest first.
std::vector<QuantGroup> scan_gguf_quants(const std::filesystem::path& repo);
// The label of a GGUF stem (the last quantisation word, or the stem itself).
std::string gguf_quant_label(std::string_view stem);
base::json::Json serialize_quant_groups(const std::vector<QuantGroup>& groups);

// ---- the stored inventory ----

struct StoredModelInventory {
  std::vector<base::json::Json> models;  // CacheInventoryEntry objects
  std::string digest;
  bool truncated = false;
};

// hash64 of the sorted "hfRepo@revision@disk@quants@private" lines.
std::string inventory_digest(const std::vector<base::json::Json>& entries);

// Builds the inventory from the roots, the shared origin listed through `origin`, and
// replaces the stored copy. Callers hold the model-inventory lock (refresh_model_inventory
// and emit_models_event do).
boost::asio::awaitable<void> build_cache_inventory(const CacheRoots& roots, OriginServices& origin);

// A copy of the stored inventory (empty before the first build).
StoredModelInventory shared_inventory_snapshot();

// ---- origin listing cache ----

std::optional<std::vector<OriginEntry>> inventory_cache_lookup(std::string_view label, std::size_t limit,
                                                               std::chrono::steady_clock::duration max_age);
void inventory_cache_store(std::string label, std::size_t limit, std::vector<OriginEntry> entries);
// Forgets the origin listing (invalidate_inventory_caches calls it).
void clear_inventory_cache();

}  // namespace quorvel::cache
