// Import staging folders.
#include "import/staging.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "cache/paths.hpp"
#include "import/source.hpp"

namespace quorvel::import {
namespace {

// Manages an import's staging folder together with an identity file beside it that tells which
// import the contents belong to. Preparing a resumable staging keeps earlier files only if the
// identity text matches and the folder is a real directory; otherwise both are removed and the
// folder starts empty. Other functions create the folders below it one level at a time and report
// the size of a file already staged. Entries are inspected with lstat, so a link is seen as a link
// and not as what it points to.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::unexpected<ImportError> storage_failure(std::string_view what, const std::error_code& ec) {
  return std::unexpected(ImportError::storage(std::string(what) + error_text(ec)));
}

}  // namespace

// Destination /hub/m with revision abc gives /hub/.m.vrel-import-abc. Sharing the parent folder is
// what normally lets a plain rename publish the result.
ImportResult<stdfs::path> import_staging_path(const stdfs::path& destination, std::string_view revision) {
  const std::string name = destination.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::unexpected(ImportError::invalid("model target name is not valid UTF-8"));
  return destination.parent_path() / ("." + name + ".vrel-import-" + std::string(revision));
}

// The file sits next to the staging folder, not in it, so it does not travel along when the folder
// is renamed.
ImportResult<stdfs::path> staging_identity_path(const stdfs::path& staging) {
  const std::string name = staging.filename().native();
  if (name.empty() || !base::is_valid_utf8(name)) return std::unexpected(ImportError::invalid("import staging name is not valid UTF-8"));
  return staging.parent_path() / (name + ".identity");
}

ImportResult<void> remove_stale_entry(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return storage_failure("inspect stale import entry: ", last_error());
  }
  std::error_code ec;
  // A link to a folder is not a directory to lstat, so it takes the branch below, where only the
  // link is removed.
  if (S_ISDIR(st.st_mode)) {
    stdfs::remove_all(path, ec);
    if (ec) return storage_failure("remove stale directory: ", ec);
    return {};
  }
  stdfs::remove(path, ec);
  if (ec) return storage_failure("remove stale file: ", ec);
  return {};
}

ImportResult<void> reset_import_staging(const stdfs::path& staging) {
  // The folder goes before its identity. If the run stops in between, the leftover identity has no
  // folder, and the next preparation starts afresh.
  if (auto r = remove_stale_entry(staging); !r) {
    return std::unexpected(ImportError::storage("reset import staging: " + r.error().text()));
  }
  auto identity = staging_identity_path(staging);
  if (!identity) return std::unexpected(identity.error());
  if (auto r = remove_stale_entry(*identity); !r) {
    return std::unexpected(ImportError::storage("reset import staging identity: " + r.error().text()));
  }
  return {};
}

ImportResult<void> prepare_resumable_staging(const stdfs::path& staging, std::string_view identity) {
  auto identity_path = staging_identity_path(staging);
  if (!identity_path) return std::unexpected(identity_path.error());
  bool matches = false;
  struct stat st {};
  if (::lstat(identity_path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = base::fs::read_file(*identity_path);
    // A missing, unreadable or different identity all count as no match.
    matches = text && *text == identity;
  }
  const bool qualifies = ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!matches || !qualifies) {
    if (auto r = reset_import_staging(staging); !r) return r;
  }
  std::error_code ec;
  // Leaves a kept folder and its files untouched, and creates one after a reset.
  stdfs::create_directories(staging, ec);
  if (ec) return storage_failure("create import staging: ", ec);
  if (auto w = cache::write_file_nofollow(*identity_path, identity); !w) return storage_failure("write import staging identity: ", w.error());
  return {};
}

ImportResult<void> ensure_import_directory(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Anything else at this path, including a link to a folder, is removed and replaced by a real
    // directory, so later writes do not go through it.
    if (S_ISDIR(st.st_mode)) return {};
    if (auto r = remove_stale_entry(path); !r) return r;
  } else if (errno != ENOENT) {
    return storage_failure("inspect import directory: ", last_error());
  }
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return storage_failure("create safe import directory: ", ec);
  return {};
}

// For "a/b/c.bin" it ensures root, root/a and root/a/b, and leaves c.bin to the caller. Going
// level by level matters because create_directories alone would accept a link in the middle of the
// path.
ImportResult<void> ensure_parent_directories(const stdfs::path& root, std::string_view relative) {
  if (auto r = ensure_import_directory(root); !r) return r;
  const stdfs::path rel(relative);
  stdfs::path current = root;
  for (const auto& part : rel.parent_path()) {
    const std::string& name = part.native();
    // An absolute `relative` yields "/" as its first part, and appending that would replace
    // `current` and leave the root.
    if (name.empty() || name == "." || name == ".." || name == "/") {
      return std::unexpected(ImportError::invalid("private import path is no longer canonical"));
    }
    current /= part;
    if (auto r = ensure_import_directory(current); !r) return r;
  }
  return {};
}

std::optional<std::uint64_t> staged_file_size(const stdfs::path& root, std::string_view relative) {
  std::error_code ec;
  // The root is resolved as well, because the containment test compares text and would fail for a
  // root reached through a link.
  const stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return std::nullopt;
  const stdfs::path entry = root / stdfs::path(relative);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const stdfs::path canonical_entry = stdfs::canonical(entry, ec);
  // The lstat above rules out a link as the last component; this catches one further up that leads
  // out of the root.
  if (ec || !path_strictly_inside(canonical_entry, canonical_root)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quorvel::import
