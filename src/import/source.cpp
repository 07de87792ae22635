// Source path rules and the read-only walks of model import.
#include "import/source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/paths.hpp"
#include "cache/weights.hpp"
#include "import/errors.hpp"

namespace quorvel::import {
namespace {

using core::CommandError;

// Reads folder trees for the import and turns them into byte sums, file lists and a yes or no
// about leftover blobs, using metadata and link texts but no file contents. Each public walk
// starts a recursive helper at depth 0; the source and snapshot helpers fill a result by
// reference, which is dropped if they fail. Those two share the listing, the name check and the
// link check. The blob scan compares files with a set of canonical paths such as the snapshot walk
// collects. All three helpers poll the cancel check for each entry and stop at the first error.
std::string source_shown(const stdfs::path& p) { return cache::path_text(p); }

std::string depth_text() { return fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth); }

// Every entry name of a folder, sorted by bytes when `sorted`.
CmdResult<std::vector<stdfs::path>> list_entries(const stdfs::path& folder, bool sorted) {
  // The whole listing is gathered before the caller goes deeper, so recursion does not hold a
  // directory handle open at every level.
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return import_failed(fmt::format("cannot read {}: {}", source_shown(folder), error_text(ec)));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return import_failed(fmt::format("cannot read {}: {}", source_shown(folder), error_text(ec)));
    out.push_back(it->path());
  }
  // A failed increment ends the loop like a normal finish; this check keeps a partial listing from
  // being returned as complete.
  if (ec) return import_failed(fmt::format("cannot read {}: {}", source_shown(folder), error_text(ec)));
  if (sorted) {
    // Makes the order independent of the filesystem, but only within one folder. With a folder "a"
    // and a file "a.txt", a/x is visited before a.txt, although "a.txt" sorts before "a/x" as
    // whole text.
    std::sort(out.begin(), out.end(),
              [](const stdfs::path& a, const stdfs::path& b) { return a.filename().native() < b.filename().native(); });
  }
  return out;
}

// The messages and label that differ between the walks; the views point at string literals, so
// they do not dangle.
struct RelTexts {
  std::string_view escaped;
  std::string_view non_utf8;
  std::string_view label;
};

// Works on the path text alone: root /m/s and entry /m/s/a/b.bin give "a/b.bin". The root itself
// is refused, because it is not strictly inside itself.
CmdResult<std::string> relative_of(const stdfs::path& entry, const stdfs::path& root, const RelTexts& texts) {
  if (!path_strictly_inside(entry, root)) return import_failed(std::string(texts.escaped));
  const std::string rel = entry.lexically_relative(root).generic_string();
  if (!base::is_valid_utf8(rel)) return import_failed(std::string(texts.non_utf8));
  if (auto valid = cache::validate_relative_path(rel, texts.label); !valid) return import_failed(valid.error().text());
  return rel;
}

// `st` describes the resolved target, not the link, while `absolute` is about the link's own text.
struct LinkTarget {
  stdfs::path resolved;
  struct stat st {};
  bool absolute = false;
};

// Reads, resolves and checks a symbolic link the way the source and snapshot walks share.
CmdResult<LinkTarget> follow_link(const stdfs::path& link, const stdfs::path& boundary, bool fail_unreadable_text) {
  LinkTarget out;
  std::error_code ec;
  const stdfs::path text = stdfs::read_symlink(link, ec);
  if (ec) {
    // The snapshot walk treats an unreadable link text as an error. The source walk passes false
    // and counts such a link as absolute instead.
    if (fail_unreadable_text) return import_failed(fmt::format("cannot read {}: {}", source_shown(link), error_text(ec)));
    out.absolute = true;
  } else if (text.native().starts_with('/')) {
    out.absolute = true;
  }
  // Follows the whole chain of links; a dangling link or a loop fails here. The absolute test
  // above saw only the first link's text.
  out.resolved = stdfs::canonical(link, ec);
  if (ec) return import_failed(fmt::format("cannot resolve symlink {}: {}", source_shown(link), error_text(ec)));
  if (!path_at_or_under(out.resolved, boundary)) {
    return import_failed(fmt::format("symlink {} escapes the selected source folder", source_shown(link)));
  }
  if (::stat(out.resolved.c_str(), &out.st) != 0) {
    return import_failed(fmt::format("cannot inspect symlink target {}: {}", source_shown(out.resolved), errno_text(errno)));
  }
  // Links to folders are refused, so a walk never enters a folder through a link and cannot run in
  // a circle.
  if (!S_ISREG(out.st.st_mode)) return import_failed(fmt::format("symlink {} does not target a regular file", source_shown(link)));
  return out;
}

// Adds the tree under `folder` to `out`. Links always count as files, but their bytes count only
// with `count_links`: a 100-byte blob and one link to it give 2 files and 100 bytes without it,
// 200 bytes with it.
CmdResult<void> source_walk(const stdfs::path& folder, int depth, const stdfs::path& root, const stdfs::path& boundary,
                            dev_t device, bool count_links, const CancelCheck& cancel, SourceWalkSummary& out) {
  // The root has depth 0, so folders at depth 16 are still read and one at depth 17 fails the
  // walk.
  if (depth > kMaxWalkDepth) return import_failed(depth_text());
  auto entries = list_entries(folder, true);
  if (!entries) return std::unexpected(entries.error());
  static constexpr RelTexts kTexts{"source path escaped its root", "source contains a non-UTF-8 path", "source path"};
  for (const auto& entry : *entries) {
    if (auto c = cancel(); !c) return c;
    // The relative text is not used here; the call is made for its checks, which apply to folders
    // as well as files.
    if (auto rel = relative_of(entry, root, kTexts); !rel) return std::unexpected(rel.error());
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return import_failed(fmt::format("cannot inspect {}: {}", source_shown(entry), errno_text(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = source_walk(entry, depth + 1, root, boundary, device, count_links, cancel, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      auto sum = add_source_bytes(out.total_bytes, static_cast<std::uint64_t>(st.st_size));
      if (!sum) return std::unexpected(sum.error());
      out.total_bytes = *sum;
      // The count saturates at its maximum, whereas the byte total fails the walk when it grows
      // too large.
      out.file_count = base::saturating_add(out.file_count, 1);
      if (st.st_dev != device) out.same_filesystem = false;
    } else if (S_ISLNK(st.st_mode)) {
      auto target = follow_link(entry, boundary, false);
      if (!target) return std::unexpected(target.error());
      if (target->absolute) out.absolute_symlink = true;
      // The device of the target is what matters, since the link itself may sit on a different
      // filesystem from the data.
      if (target->st.st_dev != device) out.same_filesystem = false;
      out.file_count = base::saturating_add(out.file_count, 1);
      if (count_links) {
        auto sum = add_source_bytes(out.total_bytes, static_cast<std::uint64_t>(target->st.st_size));
        if (!sum) return std::unexpected(sum.error());
        out.total_bytes = *sum;
      }
    } else {
      // Sockets, pipes and device nodes fail the whole walk instead of being skipped.
      return import_failed(fmt::format("unsupported source entry {}", source_shown(entry)));
    }
  }
  return {};
}

// Lists files with paths relative to `root`. `boundary` is a hard limit for link targets, while
// `repository` only sets a flag: with boundary /src and repository /src/r1, a link to
// /src/r2/blobs/x is accepted and sets `outside_link`, and a link to /other/x is an error.
CmdResult<void> snapshot_walk(const stdfs::path& folder, int depth, const stdfs::path& root, const stdfs::path& repository,
                              const stdfs::path& boundary, dev_t device, const CancelCheck& cancel, SnapshotWalk& out) {
  if (depth > kMaxWalkDepth) return import_failed(depth_text());
  auto entries = list_entries(folder, true);
  if (!entries) return std::unexpected(entries.error());
  static constexpr RelTexts kTexts{"snapshot path escaped its root", "snapshot contains a non-UTF-8 path",
                                   "snapshot file path"};
  for (const auto& entry : *entries) {
    if (auto c = cancel(); !c) return c;
    auto rel = relative_of(entry, root, kTexts);
    if (!rel) return std::unexpected(rel.error());
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return import_failed(fmt::format("cannot inspect {}: {}", source_shown(entry), errno_text(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = snapshot_walk(entry, depth + 1, root, repository, boundary, device, cancel, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      out.files.push_back(SnapshotFile{*rel, entry, static_cast<std::uint64_t>(st.st_size), st.st_dev == device,
                                       static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    } else if (S_ISLNK(st.st_mode)) {
      auto target = follow_link(entry, boundary, true);
      if (!target) return std::unexpected(target.error());
      if (target->absolute) out.absolute_link = true;
      if (!path_strictly_inside(target->resolved, repository)) out.outside_link = true;
      // Stored in canonical form because the blob scan looks up canonical paths. Two links to one
      // blob leave one entry here but two in `files`.
      out.targets.insert(target->resolved.native());
      // Size, device and inode come from the target, so they describe the same file as the stored
      // source path.
      out.files.push_back(SnapshotFile{*rel, target->resolved, static_cast<std::uint64_t>(target->st.st_size),
                                       target->st.st_dev == device, static_cast<std::uint64_t>(target->st.st_dev),
                                       static_cast<std::uint64_t>(target->st.st_ino)});
    } else {
      return import_failed(fmt::format("unsupported snapshot entry {}", source_shown(entry)));
    }
  }
  return {};
}

// Returns true as soon as it meets something that `targets` does not account for, and false when
// the whole tree is covered.
CmdResult<bool> blob_scan(const stdfs::path& folder, int depth, const std::set<std::string>& targets,
                          const CancelCheck& cancel) {
  if (depth > kMaxWalkDepth) return import_failed(depth_text());
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) {
    // A repository without a blobs folder has nothing unreferenced. Deeper down, a missing folder
    // was listed a moment ago and has vanished, which is an error.
    if (depth == 0 && ec == std::errc::no_such_file_or_directory) return false;
    return import_failed(fmt::format("cannot inspect repository blobs: {}", error_text(ec)));
  }
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return import_failed(fmt::format("cannot inspect repository blob: {}", error_text(ec)));
    if (auto c = cancel(); !c) return std::unexpected(c.error());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      return import_failed(fmt::format("cannot inspect repository blob: {}", errno_text(errno)));
    }
    if (S_ISREG(st.st_mode)) {
      const stdfs::path resolved = stdfs::canonical(it->path(), ec);
      if (ec) return import_failed(fmt::format("cannot resolve repository blob: {}", error_text(ec)));
      if (!targets.contains(resolved.native())) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = blob_scan(it->path(), depth + 1, targets, cancel);
      // Both an error and a true answer end the scan; only false lets it go on to the next entry.
      if (!inner || *inner) return inner;
    } else {
      // A link or special file among the blobs counts as unreferenced without being looked up.
      return true;
    }
  }
  if (ec) return import_failed(fmt::format("cannot inspect repository blob: {}", error_text(ec)));
  return false;
}

}  // namespace

std::string error_text(const std::error_code& code) { return cache::os_error_text(code); }

CancelCheck never_canceled() {
  return [] { return CmdResult<void>{}; };
}

CancelCheck check_import_canceled(base::CancelFlag flag) {
  // The function keeps its own flag object, so it does not refer back to the parameter after this
  // call returns.
  return [flag]() -> CmdResult<void> {
    if (flag.is_cancelled()) return import_failed(std::string(kImportCanceledText));
    return {};
  };
}

bool path_equal(const stdfs::path& a, const stdfs::path& b) {
  return cache::path_components(a.native()) == cache::path_components(b.native());
}

// Compares components, not characters: /a/bc is not under /a/b, though the text begins the same.
// Links are not resolved, so callers need canonical paths for an answer about real locations.
bool path_at_or_under(const stdfs::path& path, const stdfs::path& root) {
  const auto p = cache::path_components(path.native());
  const auto r = cache::path_components(root.native());
  // The size test must come first; without it std::equal would read past the end of a shorter `p`.
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool path_strictly_inside(const stdfs::path& path, const stdfs::path& root) {
  return path_at_or_under(path, root) && !path_equal(path, root);
}

// Trimming serves only the blank test, so " /a" is refused as not absolute. The ".." test looks at
// whole components: /a/../b is refused, /a/..b is not. It has to run on the raw text, since
// canonicalising would remove the "..".
CmdResult<void> validate_source_path(std::string_view text) {
  if (base::trim_ascii_whitespace(text).empty()) return std::unexpected(CommandError::bad_payload("path is required"));
  if (!text.starts_with('/')) return std::unexpected(CommandError::bad_payload("path must be absolute"));
  for (const std::string_view part : base::fs::split_path(text)) {
    if (part == "..") return import_failed("path traversal ('..') is not allowed");
  }
  return {};
}

CmdResult<std::uint64_t> add_source_bytes(std::uint64_t a, std::uint64_t b) {
  // Tested by subtraction before adding, because the unsigned sum would wrap around and could then
  // pass the limit below.
  if (a > UINT64_MAX - b) return import_failed("source size overflow");
  // The limit itself is excluded: a sum of 9007199254740991 is accepted, 9007199254740992 is not.
  if (a + b >= kSafeIntegerLimit) return import_failed("source size exceeds the protocol's safe integer range");
  return a + b;
}

CmdResult<SourceWalkSummary> walk_source_tree(const stdfs::path& root, const stdfs::path& boundary, dev_t primary_device,
                                              bool count_link_targets, const CancelCheck& cancel) {
  SourceWalkSummary out;
  if (auto r = source_walk(root, 0, root, boundary, primary_device, count_link_targets, cancel, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

CmdResult<SnapshotWalk> walk_snapshot_tree(const stdfs::path& snapshot, const stdfs::path& repository,
                                           const stdfs::path& boundary, dev_t primary_device, const CancelCheck& cancel) {
  SnapshotWalk out;
  if (auto r = snapshot_walk(snapshot, 0, snapshot, repository, boundary, primary_device, cancel, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// `targets` must cover every snapshot that matters to the caller, since a blob used only by a
// snapshot left out of it is reported as unreferenced.
CmdResult<bool> has_unreferenced_blobs(const stdfs::path& blobs, const std::set<std::string>& targets,
                                       const CancelCheck& cancel) {
  return blob_scan(blobs, 0, targets, cancel);
}

}  // namespace quorvel::import
