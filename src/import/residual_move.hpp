// The re-check a residual move makes before moving more out of a source an earlier run moved
// from. Read-only, blocking.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/manifest.hpp"
#include "import/plan.hpp"

namespace quorvel::import {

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
