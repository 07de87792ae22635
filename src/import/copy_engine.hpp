// The copy and link engine: places the selected files of one repository in its staging
// folder by hard link or by a resumable copy. Source files are reopened without following
// links and must still be the file the walk saw. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_sync.hpp"
#include "cache/disk_space.hpp"
#include "import/errors.hpp"
#include "import/progress.hpp"
#include "import/source.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

// (device, inode) a source file must still have.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct CopyRequest {
  stdfs::path source;
  stdfs::path destination;
  std::uint64_t planned_size = 0;
  std::string_view phase;
  std::uint64_t progress_total = 0;
  std::optional<std::string> expected_digest;
  std::optional<FileIdentity> identity;
};

ImportResult<void> copy_file_resumable(const CopyRequest& request, const base::CancelFlag& cancel, const Reporter& reporter,
                                       cache::DiskReservation& reservation);

// A hard link at `destination` to exactly the inode `source` names (never to a link).
ImportResult<void> hard_link_source(const stdfs::path& source, const stdfs::path& destination,
                                    const std::optional<FileIdentity>& identity);

ImportResult<void> stage_selected_files(const std::vector<SnapshotFile>& files, const stdfs::path& staging, ImportMode mode,
                                        const base::CancelFlag& cancel, const Reporter& reporter);

}  // namespace quorvel::import
