// The model folder probe: what kind of source a folder is, how it relates to the node's
// caches, its repositories and units with their sizes and the modes they allow. Read-only,
// blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// Reads the cache roots and resolves the primary folder; a failure reads "{resolve_text}: {cause}",
// with the primary's configured path before the colon when name_the_path is set.
CmdResult<ProbeRoots> probe_roots(const std::optional<core::Manifest>& manifest, std::string_view resolve_text,
                                  bool name_the_path);
// Fills in the primary folder's device.
CmdResult<void> read_primary_device(ProbeRoots& roots);

}  // namespace quorvel::import
