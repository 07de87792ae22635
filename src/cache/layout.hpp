// Where model weights live on a node and how they are named there: the resolved cache roots
// (manifest disks, environment, local state), the hub layout inside every root, repository
// ids and folder names, GGUF shard groups, hub listings and the host-path browse policy.
// Listing and measuring functions block; call them from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/manifest.hpp"

namespace quorvel::cache {

// The fixed default of the fallback root and the hub home.
inline constexpr std::string_view kDefaultFallbackRoot = "/var/lib/gpu-quorvel/hf-cache";
inline constexpr std::string_view kDefaultHubHome = "/root/.cache/huggingface";
inline constexpr std::string_view kFallbackLabel = "models-local";

// One resolved cache disk.
struct CacheRoot {
  std::string host_path;       // every file operation on the root uses this path
  std::string container_path;  // how a container sees the root
  std::optional<std::string> label;
  std::optional<double> budget_gb;
  bool read_only = false;
  bool is_default_download = false;

  bool operator==(const CacheRoot&) const = default;
};

// The whole resolution, built afresh for each operation.
struct CacheRoots {
  CacheRoot primary;  // never read-only
  std::optional<double> free_space_floor_gb;
  bool allow_unmanaged = false;
  std::vector<CacheRoot> disks;            // manifest order, then the fallback root if made
  std::vector<std::string> read_only_roots;  // read-only disks other than the primary's folder
  std::optional<core::SharedOrigin> shared;
  bool shared_origin_inventory = true;

  bool operator==(const CacheRoots&) const = default;
};

// Resolves the roots from the manifest, the environment and the stored local models path;
// with `create` the fallback folder may be created. Never fails.
CacheRoots resolve_cache_roots(const std::optional<core::Manifest>& manifest,
                               const std::optional<std::string>& local_models_path, bool create);

// resolve_cache_roots with the stored local models path (a failed read counts as none) and
// creation on.
CacheRoots cache_roots(const std::optional<core::Manifest>& manifest);

// cache_roots of the manifest at `manifest_path`; an unreadable manifest counts as none.
CacheRoots cache_roots_from_manifest(const fs::path& manifest_path);
// cache_roots_from_manifest on the blocking pool: the manifest read and the checks of the
// roots can hang on a dead mount, which must not stall a runtime thread.
boost::asio::awaitable<CacheRoots> cache_roots_on_blocking_pool(fs::path manifest_path);

// "localModelsPath" of the worker state file beside core::manifest_path(), read under the
// worker state lock; a missing file gives none, an unreadable one its reader's error.
std::expected<std::optional<std::string>, std::string> read_local_models_path();

// The variable's value when set, valid UTF-8 and not empty (not trimmed).
std::optional<std::string> env_nonempty(const char* name);

// Canonical forms compared when both resolve, else the paths as passed, component-wise.
bool same_path(const fs::path& a, const fs::path& b);

// ---- hub layout ----

fs::path hub_dir(const fs::path& root);
// "models--" + id with every "/" as "--" (no validation).
std::string hf_repo_dir_name(std::string_view repo_id);
fs::path hub_repo_dir(const fs::path& root, std::string_view repo_id);
// The id of a "models--" folder name, or none.
std::optional<std::string> repo_id_from_dir_name(std::string_view name);

// The one check for repository ids that reach paths: no NUL, control character or backslash,
// no empty, "." or ".." segment. The error reads `invalid repository id "<id>"`.
std::expected<void, std::string> validate_repo_id(std::string_view repo_id);
// hub_repo_dir after validate_repo_id.
std::expected<fs::path, std::string> checked_hub_repo_dir(const fs::path& root, std::string_view repo_id);

// The only revision that may name a snapshot folder: a commit hash, 40 or 64 hex digits in
// either case.
bool is_hex_revision(std::string_view text);

// True for the worker's own staging and import folders beside repositories in a hub
// ("<folder>.staging-tmp…", ".<folder>.vrel-import-…"); they are never models.
bool is_staging_folder_name(std::string_view name);

// The lower-cased name without a "-NNNNN-of-NNNNN" shard tail for shards of a ".gguf";
// any other name unchanged.
std::string gguf_shard_group_name(std::string_view file_name);

struct HubRepoEntry {
  std::string name;  // folder name, invalid UTF-8 replaced
  fs::path path;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_secs = 0;
};

// The "models--" folders of a hub in listing order (staging folders left out).
std::vector<HubRepoEntry> scan_hub_repos(const fs::path& hub);

// Bytes below a folder, links followed; a visited (device, inode) set and a depth cap keep
// link cycles finite. A folder that cannot be listed counts 0.
std::uint64_t dir_size_bytes(const fs::path& path);

// Some in-use reference holds the folder name, or its repository id, as a substring.
bool repo_in_use(std::string_view dir_name, const std::vector<std::string>& in_use);

// ---- discovery ----

// "/home/<entry>/.cache/huggingface" for at most 64 entries of "/home".
std::vector<fs::path> home_hf_cache_candidates(const fs::path& home = "/home");
bool dir_has_hub_repos(const fs::path& path);
bool path_list_contains(const fs::path& path, const std::vector<std::string>& list);

// ---- browse policy ----

enum class BrowseKind { denied, too_broad, allowed };

struct BrowseVerdict {
  BrowseKind kind = BrowseKind::denied;
  std::string message;
  // The canonical path when the folder resolves; binds use it rather than the given text.
  std::optional<std::string> canonical;

  bool operator==(const BrowseVerdict&) const = default;
};

// The fixed node policy, applied to the text as given and to its canonical path; a ".."
// segment is refused.
BrowseVerdict classify_browse_path(std::string_view path);

}  // namespace quorvel::cache
