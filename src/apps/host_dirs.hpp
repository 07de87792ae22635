// Host folders the worker creates, restricts, binds into containers and removes: checked
// (the path they will have, under the host-path policy) before anything is made, created
// level by level beneath a checked folder without following links, and never reached through
// a symbolic link when they are restricted or removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace quorvel::apps {

// A folder as it will be once made: its deepest existing ancestor (existence read with links
// followed, so a dangling link counts as missing), canonical, and the missing levels below.
struct PlannedDir {
  std::filesystem::path ancestor;
  std::vector<std::string> missing;
  // The canonical path the folder will have.
  std::filesystem::path path() const;
};
// The plan for `path` (absolute); the error of the ancestor's resolution.
std::expected<PlannedDir, std::error_code> plan_dir(const std::filesystem::path& path);

// A folder made from a plan and held open. The levels it made are removed again by undo()
// (deepest first, each only while empty), for a request refused after they were made.
class CreatedDir {
 public:
  int fd() const { return chain_.back().get(); }
  void undo();

 private:
  friend std::expected<CreatedDir, std::error_code> create_planned_dir(const PlannedDir& plan, mode_t mode);
  std::vector<base::fs::UniqueFd> chain_;  // the ancestor, then each missing level
  std::vector<std::string> names_;         // the missing levels' names
  std::size_t first_made_ = 0;             // index in names_ of the first level this call made
};
// Opens the plan's ancestor without following any link on its way, then makes and opens each
// missing level beneath it without following a link (mode before the umask); a level that
// appeared meanwhile is fine when it is a real folder.
std::expected<CreatedDir, std::error_code> create_planned_dir(const PlannedDir& plan, mode_t mode = 0777);

// Checks the folder, as it will be, against the host-path policy and for lying within `root`,
// then creates it, checks it again as a bind-mount source and restricts it to its owner; the
// canonical path. Texts: the policy refusal, "refusing to bind {}: it resolves outside {}",
// "cannot create {}: {}", "cannot restrict {}: {}". Levels made for a refused folder are
// removed again.
std::expected<std::filesystem::path, std::string> prepare_private_dir(const std::filesystem::path& path,
                                                                      const std::filesystem::path& root);

// True when the canonical path equals or lies below one of the roots (each canonicalised;
// roots that do not resolve are skipped), compared by whole components.
bool resolves_within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);
// True when `path` equals or lies below `root`, compared by whole components (no resolution).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Removes the canonical folder `target` and everything below it without following links:
// its parent is opened as given and each level beneath through the directory descriptor.
// A target that is not a directory fails with the not-a-directory error.
std::expected<void, std::error_code> remove_tree_nofollow(const std::filesystem::path& target);

}  // namespace quorvel::apps
