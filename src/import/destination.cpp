// Destination checks of model import.
#include "import/destination.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cache/inventory.hpp"
#include "cache/ownership.hpp"
#include "cache/private_model.hpp"
#include "cache/weights.hpp"

namespace quorvel::import {

// Decides whether an import finds its destination free, already filled as expected, or occupied by
// something it must not overwrite. One check judges a whole repository, the other just a selection
// of files; both answer Absent, Present or Conflict, while failures to inspect the disk come back
// as errors instead. For repositories without private metadata the whole-repository check compares
// a recursive sum of file sizes, made by the walk here, with the expected volume. The walk starts
// at depth 0 and does not follow links. Nothing is written.
ImportResult<std::uint64_t> verify_destination_tree(const stdfs::path& folder, int depth) {
  if (depth > kMaxWalkDepth) return std::unexpected(ImportError::invalid("destination tree is too deep to verify"));
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ImportError::storage("read import destination: " + error_text(ec)));
  std::uint64_t total = 0;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ImportError::storage("read import destination: " + error_text(ec)));
    struct stat st {};
    // lstat keeps the walk inside the folder: a symbolic link adds 0 bytes, so a file reached both
    // directly and through a link is counted once.
    if (::lstat(it->path().c_str(), &st) != 0) {
      return std::unexpected(ImportError::storage("inspect import destination: " + errno_text(errno)));
    }
    std::uint64_t add = 0;
    if (S_ISREG(st.st_mode)) {
      add = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = verify_destination_tree(it->path(), depth + 1);
      if (!inner) return inner;
      add = *inner;
    }
    if (total > UINT64_MAX - add) return std::unexpected(ImportError::invalid("destination size overflow"));
    total += add;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be looked at here too; otherwise a partial sum would pass for the full size.
  if (ec) return std::unexpected(ImportError::storage("read import destination: " + error_text(ec)));
  return total;
}

// Ownership, snapshot, revision and size are tested in that order, and the first mismatch supplies
// the Conflict text. Present therefore means they all agreed.
ImportResult<Verdict> check_existing_destination(const stdfs::path& destination, const ProbeRepository& target, bool is_private) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return Absent{};
  if (!cache::is_owned_repo(destination)) return Conflict{fmt::format("{} is not owned by GPU Quorvel", target.hf_repo)};
  if (!cache::repo_has_main_snapshot(destination)) return Conflict{fmt::format("{} is present but incomplete", target.hf_repo)};
  const auto ref = cache::read_main_ref(destination);
  // A missing main ref is a conflict here, shown as revision "unknown".
  if (!ref || *ref != target.revision) {
    return Conflict{fmt::format("{} holds revision {}, expected {}{}", target.hf_repo, ref ? *ref : std::string("unknown"),
                                target.revision,
                                is_private ? ". Choose a new slug, or delete the existing model and import it again" : "")};
  }
  std::uint64_t size = 0;
  // A private model's size comes from its manifest, which is trusted only after its paths, its
  // consistency and the verification marker have been checked; && stops at the first failure.
  // Other repositories are measured on disk.
  if (is_private) {
    auto metadata = cache::load_private_model_metadata(destination, target.hf_repo, target.revision);
    if (!metadata) return Conflict{fmt::format("{} has absent or incoherent private metadata", target.hf_repo)};
    const auto& manifest = metadata->manifest;
    const bool sound = cache::validate_manifest_paths(manifest).has_value() && cache::manifest_is_consistent(manifest) &&
                       cache::marker_is_current(destination, destination / "snapshots" / target.revision, manifest);
    if (!sound) return Conflict{fmt::format("{} has no current manifest verification proof", target.hf_repo)};
    size = manifest.total_size;
  } else {
    auto measured = verify_destination_tree(destination, 0);
    if (!measured) return std::unexpected(measured.error());
    size = *measured;
  }
  // The match must be exact: 1200 bytes measured against 1000 expected is a conflict, not a
  // partial success.
  if (size != target.size_bytes) {
    return Conflict{fmt::format("{} has an unexpected volume: {} bytes, expected {}", target.hf_repo, size, target.size_bytes)};
  }
  return Present{size};
}

ImportResult<Verdict> check_selected_files_present(const stdfs::path& destination, std::string_view repo_id,
                                                   std::string_view revision, const std::vector<SnapshotFile>& selected) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) return Absent{};
  if (!cache::is_owned_repo(destination)) return Conflict{"refusing to write into a model cache not owned by GPU Quorvel"};
  // Unlike the whole-repository check, a missing main ref is tolerated; just a ref to another
  // revision conflicts.
  if (const auto ref = cache::read_main_ref(destination); ref && *ref != revision) {
    return Conflict{fmt::format("{} holds revision {}, expected {}", repo_id, *ref, revision)};
  }
  bool missing = false;
  const stdfs::path snapshot = destination / "snapshots" / std::string(revision);
  for (const auto& file : selected) {
    const stdfs::path entry = snapshot / file.rel_path;
    if (::lstat(entry.c_str(), &st) != 0) {
      // A missing file, or a parent that is not a folder, marks the selection incomplete. The loop
      // goes on, because a later file may still conflict. With a and b selected, b missing and a
      // of the right size gives Absent, but a of the wrong size gives Conflict.
      if (errno == ENOENT || errno == ENOTDIR) {
        missing = true;
        continue;
      }
      return std::unexpected(
          ImportError::storage(fmt::format("inspect selected destination file {}: {}", file.rel_path, errno_text(errno))));
    }
    if (!S_ISREG(st.st_mode)) return Conflict{fmt::format("{} has a non-regular destination entry at {}", repo_id, file.rel_path)};
    if (static_cast<std::uint64_t>(st.st_size) != file.size) {
      return Conflict{fmt::format("{} has {} bytes at {}, expected {}", repo_id, st.st_size, file.rel_path, file.size)};
    }
  }
  if (!missing) {
    // Files without a matching main ref count as Absent, so publishing runs again. Present leaves
    // its size at 0 here, and the caller reports its own sum.
    if (const auto ref = cache::read_main_ref(destination); ref && *ref == revision) return Present{};
  }
  return Absent{};
}

}  // namespace quorvel::import
