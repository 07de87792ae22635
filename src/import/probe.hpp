// The model folder probe: what kind of source a folder is, how it relates to the node's
// caches, its repositories and units with their sizes and the modes they allow; and the
// re-check a residual move makes before moving more out of a source. Read-only, blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/layout.hpp"
#include "core/manifest.hpp"
#include "import/plan.hpp"

namespace quorvel::import {

inline constexpr std::size_t kMaxHubRepositories = 512;
inline constexpr std::size_t kMaxProbeUnits = 2048;

struct ModelFolderProbe {
  stdfs::path source;
  ProbeModelFolderResponse response;
  std::vector<PlannedRepository> plan;
};

CmdResult<ModelFolderProbe> probe_model_folder(const std::optional<core::Manifest>& manifest, std::string_view path,
                                               const CancelCheck& cancel);

struct OwnershipClass {
  SourceOwnership ownership = SourceOwnership::external;
  bool allowed = false;
};

OwnershipClass classify_source_ownership(const cache::CacheRoots& roots, const stdfs::path& source,
                                         const stdfs::path& primary);

CmdResult<bool> contains_hub_repositories(const stdfs::path& folder, const CancelCheck& cancel);

std::string normalize_model_slug(std::string_view text);

// The roots a probe measures against: the cache roots without creating anything, the
// canonical primary folder and its device.
struct ProbeRoots {
  cache::CacheRoots roots;
  stdfs::path primary;
  dev_t device = 0;
};

// The roots an import may never take as its source: the other cache disks, the shared
// origin (a plain path) and the host application data root, canonicalised where they resolve.
struct ProtectedRoots {
  std::vector<stdfs::path> cache_roots;  // other disks and the shared origin
  std::optional<stdfs::path> data_root;
};
ProtectedRoots protected_roots(const std::optional<core::Manifest>& manifest, const cache::CacheRoots& roots);
// Refuses a source that is or contains a protected root, or lies inside the data root.
CmdResult<void> check_protected_roots(const ProtectedRoots& roots, const stdfs::path& source);

// The probe's rules on where a source may lie: not the primary cache, not containing it, not
// inside its hub, and clear of the protected roots.
CmdResult<void> check_source_location(const std::optional<core::Manifest>& manifest, const ProbeRoots& roots,
                                      const stdfs::path& source);

// One residual-move item: a repository still in the source, or one an earlier run moved.
using ResidualItem = std::variant<PlannedRepository, ProbeRepository>;

struct ResidualMoveInput {
  std::optional<core::Manifest> manifest;
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  CancelCheck cancel;
};

CmdResult<std::vector<ResidualItem>> reconcile_residual_move_source(const ResidualMoveInput& input);

}  // namespace quorvel::import
