// Publication of a staged repository folder into the primary hub by one rename, and the
// move engine that takes a whole repository out of its source cache that way. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/async_sync.hpp"
#include "import/errors.hpp"
#include "import/progress.hpp"

namespace quorvel::import {

namespace stdfs = std::filesystem;

struct PublishTarget {
  stdfs::path staged;
  stdfs::path destination;
  std::string_view repo_id;
  std::string_view revision;
  std::string_view node_id;
};

// Succeeds also when the destination already holds this revision (the staged folder is then
// discarded); writes the "import" ownership marker before the rename and removes it again
// when the rename fails.
ImportResult<void> publish_imported_repository(const PublishTarget& target, const base::CancelFlag& cancel,
                                               bool check_cancel);

// The "selected-folder-import" marker beside a link or copy destination (a plain write).
ImportResult<void> write_import_ownership_marker(const stdfs::path& destination, std::string_view repo_id,
                                                 std::string_view revision, std::string_view node_id);

// Removes a consumed source folder; Canceled first when the flag is set.
ImportResult<void> remove_moved_source(const stdfs::path& source, const base::CancelFlag& cancel);

struct MoveRequest {
  stdfs::path source;
  stdfs::path staging;
  stdfs::path destination;
  std::string_view repo_id;
  std::string_view revision;
  std::string_view node_id;
  std::uint64_t planned_size = 0;
};

ImportResult<void> move_repository_into_hub(const MoveRequest& request, const base::CancelFlag& cancel,
                                            const Reporter& reporter);

}  // namespace quorvel::import
