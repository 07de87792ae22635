// Source clean-up: deletes selected import units of a probed folder after proving the folder
// is still exactly what the probe saw; units already gone are reported, not refused. Blocking.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manifest.hpp"
#include "import/source.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

struct CleanupLists {
  std::vector<std::string> deleted;
  std::vector<std::string> already_absent;
};

CmdResult<CleanupLists> cleanup_raw_source(const std::optional<core::Manifest>& manifest,
                                           const DeleteModelFolderUnitsPayload& payload, const std::set<std::string>& selected);
CmdResult<CleanupLists> cleanup_hub_source(const std::optional<core::Manifest>& manifest,
                                           const DeleteModelFolderUnitsPayload& payload, const std::set<std::string>& selected);

CmdResult<void> prune_empty_dirs(const stdfs::path& start, const stdfs::path& stop);
CmdResult<bool> snapshot_references_target(const stdfs::path& folder, const stdfs::path& blob, int depth);
CmdResult<bool> is_residual_snapshot(const stdfs::path& folder, int depth = 0);

}  // namespace quorvel::import
