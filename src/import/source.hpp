// Checks every model-import source path and tree passes: the path rules, the cancellation
// check, the checked byte sum and the three read-only walks (source walk, snapshot walk,
// blob scan). Everything here blocks; run it on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_sync.hpp"
#include "base/fs.hpp"
#include "core/module.hpp"

namespace quorvel::import {

namespace stdfs = std::filesystem;

template <typename T>
using CmdResult = std::expected<T, core::CommandError>;

// The plain failure of an import step: `text` is the command's error.
inline std::unexpected<core::CommandError> import_failed(std::string text) {
  return std::unexpected(core::CommandError::failed(std::move(text)));
}

inline constexpr int kMaxWalkDepth = 16;
inline constexpr std::uint64_t kSafeIntegerLimit = 9007199254740992ull;  // 2^53

// Polled between directory entries, files and steps.
using CancelCheck = std::function<CmdResult<void>()>;
CancelCheck never_canceled();
// Fails with "Model folder import canceled by the operator" once the flag is set.
CancelCheck check_import_canceled(base::CancelFlag flag);

// Path containment on whole components.
bool path_equal(const stdfs::path& a, const stdfs::path& b);
// `path` equals `root` or lies below it.
bool path_at_or_under(const stdfs::path& path, const stdfs::path& root);
// `path` lies below `root` and is not `root`.
bool path_strictly_inside(const stdfs::path& path, const stdfs::path& root);

// Bad payload for a blank or relative text, plain message for a ".." component.
CmdResult<void> validate_source_path(std::string_view text);

// a + b; "source size overflow" / "source size exceeds the protocol's safe integer range".
CmdResult<std::uint64_t> add_source_bytes(std::uint64_t a, std::uint64_t b);

struct SourceWalkSummary {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  bool same_filesystem = true;
  bool absolute_symlink = false;
};

CmdResult<SourceWalkSummary> walk_source_tree(const stdfs::path& root, const stdfs::path& boundary, dev_t primary_device,
                                              bool count_link_targets, const CancelCheck& cancel);

struct SnapshotFile {
  std::string rel_path;
  stdfs::path source;  // the file, or a link's resolved target
  std::uint64_t size = 0;
  bool same_filesystem = true;
  // Identity of `source` as the walk saw it; engines reopen the file and compare.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct SnapshotWalk {
  std::vector<SnapshotFile> files;
  std::set<std::string> targets;  // canonical link targets as path text
  bool absolute_link = false;
  bool outside_link = false;
};

CmdResult<SnapshotWalk> walk_snapshot_tree(const stdfs::path& snapshot, const stdfs::path& repository,
                                           const stdfs::path& boundary, dev_t primary_device, const CancelCheck& cancel);

CmdResult<bool> has_unreferenced_blobs(const stdfs::path& blobs, const std::set<std::string>& targets,
                                       const CancelCheck& cancel);

// The platform's error text of errno / an error code.
using base::fs::errno_text;
std::string error_text(const std::error_code& code);

}  // namespace quorvel::import
