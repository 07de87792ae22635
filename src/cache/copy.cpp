// Staged copies, hard-link trees, plan publication and staging purges.
#include "cache/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/ownership.hpp"
#include "cache/paths.hpp"
#include "cache/weights.hpp"
#include "cache/write_guard.hpp"
#include "core/manifest.hpp"

namespace quorvel::cache {

namespace {

// The top folder is depth 0, so folders down to depth 16 are handled and one at depth 17 is
// refused. Counting, copying and flushing share the limit, so a tree that was copied whole is also
// flushed whole.
constexpr int kMaxCopyDepth = 17;
// The size of one read and write, 1 MiB, and so also the largest amount a limiter is asked for at
// once.
constexpr std::size_t kChunk = 1048576;
constexpr std::string_view kNotOwnedText = "refusing to write into a model cache not owned by GPU Quorvel";

using base::fs::last_error;

void report(const CopyProgressSink& sink, CopyProgressKind kind, std::uint64_t bytes) {
  if (sink) sink(CopyProgressEvent{kind, bytes});
}

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  // This looks at the link itself, not at its target. Any failure gives nothing, so callers treat
  // a path that cannot be inspected like a missing one.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A real directory at `path`: anything else standing there (a link, a file) is removed
// first, so later writes never go through it.
std::expected<void, std::error_code> ensure_real_dir(const fs::path& path) {
  if (auto st = lstat_of(path)) {
    // An existing folder stays with its contents, which is what lets an interrupted copy continue.
    if (S_ISDIR(st->st_mode)) return {};
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // Something else may have created the path since the first look, so EEXIST is no error yet; the
  // check that follows decides whether a real directory stands there.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (auto st = lstat_of(path); !st || !S_ISDIR(st->st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

// A link target recreated inside a repository must be relative and, read from the link's
// folder, stay inside it.
bool link_stays_inside(std::string_view link_dir_rel, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Starts with the link's folder and walks the target as text, without touching the disk. From
  // "snapshots/abc" the target "../../blobs/x" empties the list and ends at "blobs/x", which is
  // inside; a third ".." would find the list empty and is refused.
  std::vector<std::string> parts = path_components(link_dir_rel);
  for (const auto& part : path_components(target)) {
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return true;
}

// The target text is copied unchanged, so a relative link points to the matching place within the
// new tree. `dir_rel` is the folder the link is read from, and `rel` merely names the link in the
// error.
CopyResult<void> recreate_link(const fs::path& source, const fs::path& destination, std::string_view dir_rel,
                               std::string_view rel) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(source, ec);
  if (ec) return std::unexpected(StageCopyError::io(ec));
  if (!link_stays_inside(dir_rel, target.native())) {
    return std::unexpected(StageCopyError::message(fmt::format("source link {} leaves the repository", rel)));
  }
  ::unlink(destination.c_str());  // whatever stood there; its removal error does not matter
  // A directory at the destination survives the unlink, and this call then fails because the name
  // is taken.
  if (::symlink(target.c_str(), destination.c_str()) != 0) return std::unexpected(StageCopyError::io(last_error()));
  return {};
}

struct Entry {
  std::string name;
  fs::file_type type;
};

// Lists the whole folder before the caller works on it. Each type describes the entry itself, so a
// link to a folder counts as a link and is not walked into.
std::expected<std::vector<Entry>, std::error_code> list_entries(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(ec);
    out.push_back(Entry{it->path().filename().native(), type});
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if finished; this
  // check keeps a partial listing from passing as a complete one.
  if (ec) return std::unexpected(ec);
  return out;
}

std::string join_rel(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
}

// The state of one destination file before its copy: how many bytes to keep.
struct FilePlan {
  std::uint64_t src_len = 0;
  // Also the offset at which copying resumes.
  std::uint64_t dst_len = 0;
  bool dst_exists = false;  // a missing empty file still has to be made
};

// Judges by size alone. For a source of 100 bytes, a destination of 40 is continued at 40, one of
// 100 is finished, and one of 120 is removed and begun again. Contents are not compared, so a kept
// prefix must come from the same source; staged_copy_repo ties its staging folder to one revision
// for that reason.
CopyResult<FilePlan> plan_file(const fs::path& src, const fs::path& dst, const CopyProgressSink& progress) {
  struct stat sst {};
  if (::stat(src.c_str(), &sst) != 0) return std::unexpected(StageCopyError::io(last_error()));
  FilePlan plan{static_cast<std::uint64_t>(sst.st_size), 0};
  if (auto dst_st = lstat_of(dst)) {
    if (!S_ISREG(dst_st->st_mode)) {
      // Unlinking removes a link or special file, but it fails for a directory, and the copy then
      // ends with that error.
      if (::unlink(dst.c_str()) != 0) return std::unexpected(StageCopyError::io(last_error()));
    } else {
      plan.dst_len = static_cast<std::uint64_t>(dst_st->st_size);
      plan.dst_exists = true;
    }
  }
  if (plan.dst_len > plan.src_len) {
    if (::unlink(dst.c_str()) != 0) return std::unexpected(StageCopyError::io(last_error()));
    // Reports the source's length and not the destination's, because count_present_bytes credited
    // no more than that. With 100 source bytes and 120 present, 100 were counted, 100 are taken
    // back here, and 100 are then copied.
    report(progress, CopyProgressKind::discarded, plan.src_len);
    plan.dst_len = 0;
    plan.dst_exists = false;
  }
  return plan;
}

struct OpenPair {
  base::fs::UniqueFd in;
  base::fs::UniqueFd out;
};

CopyResult<OpenPair> open_pair(const fs::path& src, const fs::path& dst, std::uint64_t offset) {
  OpenPair pair;
  pair.in.reset(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!pair.in) return std::unexpected(StageCopyError::io(last_error()));
  // Truncation is asked for at offset 0 alone; at a later offset it would wipe the prefix being
  // kept and leave a hole of zeros before the new bytes. O_NOFOLLOW makes the open fail if a link
  // has taken the file's place since planning.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
  pair.out.reset(::open(dst.c_str(), flags, 0666));
  if (!pair.out) return std::unexpected(StageCopyError::io(last_error()));
  // Both files move to the same offset, so the next byte read belongs right behind the last byte
  // kept.
  if (::lseek(pair.in.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ||
      ::lseek(pair.out.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(StageCopyError::io(last_error()));
  }
  return pair;
}

// Returns 0 at the end of the file. A read may deliver less than the buffer holds, so callers go
// on until 0 and use the returned count.
CopyResult<std::size_t> read_chunk(int fd, std::vector<char>& buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(StageCopyError::io(last_error()));
  }
}

// Copies the rest of one file; the limiter paces each chunk before it is written.
asio::awaitable<CopyResult<void>> copy_file(fs::path src, fs::path dst, const ByteLimiter& limiter,
                                            const CopyProgressSink& progress) {
  // The jobs capture locals by reference; this holds because the coroutine awaits each job,
  // keeping its frame alive, before it goes on.
  auto plan_job = [&] { return plan_file(src, dst, progress); };
  auto plan = co_await base::run_blocking(std::move(plan_job));
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // A complete file sends no event: in a staged copy its bytes were already reported as present
  // before copying began.
  if (plan->dst_exists && plan->dst_len == plan->src_len) co_return CopyResult<void>{};
  auto open_job = [&] { return open_pair(src, dst, plan->dst_len); };
  auto pair = co_await base::run_blocking(std::move(open_job));
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  std::vector<char> buffer(kChunk);
  // Without a limiter the whole rest of the file is one blocking job, which saves a thread switch
  // per chunk. With one, read and write are separate jobs so that the wait between them is awaited
  // by the coroutine and holds no blocking thread.
  if (!limiter) {
    auto all_job = [&]() -> CopyResult<void> {
      while (true) {
        auto n = read_chunk(pair->in.get(), buffer);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return {};
        if (!base::fs::write_all(pair->out.get(), std::string_view(buffer.data(), *n))) {
          return std::unexpected(StageCopyError::io(last_error()));
        }
        report(progress, CopyProgressKind::copied, *n);
      }
    };
    co_return co_await base::run_blocking(std::move(all_job));
  }
  while (true) {
    auto read_job = [&] { return read_chunk(pair->in.get(), buffer); };
    auto n = co_await base::run_blocking(std::move(read_job));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return CopyResult<void>{};
    // The wait comes after the read because the real count is known by then: 1.5 MiB remaining are
    // charged as 1048576 and then 524288 bytes.
    co_await limiter(*n);
    const std::size_t count = *n;
    auto write_job = [&]() -> CopyResult<void> {
      if (!base::fs::write_all(pair->out.get(), std::string_view(buffer.data(), count))) {
        return std::unexpected(StageCopyError::io(last_error()));
      }
      return {};
    };
    if (auto written = co_await base::run_blocking(std::move(write_job)); !written) co_return written;
    // Reported after the write has succeeded, so a chunk that failed to be written is not counted.
    report(progress, CopyProgressKind::copied, count);
  }
}

asio::awaitable<CopyResult<void>> copy_tree_at(fs::path source, fs::path destination, const ByteLimiter& limiter,
                                               const CopyProgressSink& progress, int depth, std::string rel) {
  if (depth >= kMaxCopyDepth) co_return std::unexpected(StageCopyError::message("source tree too deep"));
  auto prepare = [&]() -> CopyResult<std::vector<Entry>> {
    // The destination folder is made real before its entries are handled, so the writes below do
    // not pass through a link left under that name.
    if (auto made = ensure_real_dir(destination); !made) return std::unexpected(StageCopyError::io(made.error()));
    auto entries = list_entries(source);
    if (!entries) return std::unexpected(StageCopyError::io(entries.error()));
    return std::move(*entries);
  };
  auto entries = co_await base::run_blocking(std::move(prepare));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const fs::path src = source / entry.name;
    const fs::path dst = destination / entry.name;
    const std::string entry_rel = join_rel(rel, entry.name);
    if (entry.type == fs::file_type::directory) {
      auto copied = co_await copy_tree_at(src, dst, limiter, progress, depth + 1, entry_rel);
      // The first error ends the walk at every level. What was written so far stays, for a later
      // run to continue.
      if (!copied) co_return copied;
    } else if (entry.type == fs::file_type::symlink) {
      // The check needs the folder that holds the link, hence `rel`; `entry_rel` includes the
      // link's own name and goes into the message.
      auto link_job = [&] { return recreate_link(src, dst, rel, entry_rel); };
      if (auto linked = co_await base::run_blocking(std::move(link_job)); !linked) co_return linked;
    } else {
      if (auto copied = co_await copy_file(src, dst, limiter, progress); !copied) co_return copied;
    }
  }
  co_return CopyResult<void>{};
}

// Rebuilds the tree with real folders, recreated links and hard-linked files, so file contents are
// shared where the file system allows it. The walk is synchronous and blocks its thread, and it
// looks for a cancel at each folder, entry and chunk.
CopyResult<void> link_tree_at(const fs::path& source, const fs::path& destination, const LinkContext& context,
                              const std::string& rel, int depth) {
  // The linking walk has a depth limit of its own, looser than the one for copies.
  if (depth >= 64) return std::unexpected(StageCopyError::message("source tree too deep"));
  if (auto ok = report_link_progress(context, 0); !ok) return ok;
  if (auto made = ensure_real_dir(destination); !made) return std::unexpected(StageCopyError::io(made.error()));
  auto entries = list_entries(source);
  if (!entries) return std::unexpected(StageCopyError::io(entries.error()));
  for (const auto& entry : *entries) {
    // Zero bytes send no progress; the call serves as a cancel check.
    if (auto ok = report_link_progress(context, 0); !ok) return ok;
    const fs::path src = source / entry.name;
    const fs::path dst = destination / entry.name;
    const std::string entry_rel = join_rel(rel, entry.name);
    if (entry.type == fs::file_type::directory) {
      if (auto linked = link_tree_at(src, dst, context, entry_rel, depth + 1); !linked) return linked;
      continue;
    }
    if (entry.type == fs::file_type::symlink) {
      if (auto linked = recreate_link(src, dst, rel, entry_rel); !linked) return linked;
      continue;
    }
    struct stat sst {};
    // Taken before linking because both paths need it: the size for progress after a link, the
    // mode for a copy.
    if (::stat(src.c_str(), &sst) != 0) return std::unexpected(StageCopyError::io(last_error()));
    // Never write into whatever stands at the destination (a link, or a hard link shared
    // with another cache): it is replaced.
    if (lstat_of(dst) && ::unlink(dst.c_str()) != 0) return std::unexpected(StageCopyError::io(last_error()));
    // A link finishes the file in one step, so its full size is reported at once. Any failure,
    // such as a destination on another file system, leads to the plain copy below.
    if (::link(src.c_str(), dst.c_str()) == 0) {
      if (auto ok = report_link_progress(context, static_cast<std::uint64_t>(sst.st_size)); !ok) return ok;
      continue;
    }
    base::fs::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return std::unexpected(StageCopyError::io(last_error()));
    // The mode given here is narrowed by the umask and lasts while the data is written. Afterwards
    // the source's bits replace it: 0664 becomes 0644, and 04755 becomes 0755.
    base::fs::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::unexpected(StageCopyError::io(last_error()));
    std::vector<char> buffer(kChunk);
    while (true) {
      // Checked before each chunk so that a large file does not hold up a cancel. The part already
      // written stays at the destination.
      if (auto ok = report_link_progress(context, 0); !ok) return ok;
      auto n = read_chunk(in.get(), buffer);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      if (!base::fs::write_all(out.get(), std::string_view(buffer.data(), *n))) {
        return std::unexpected(StageCopyError::io(last_error()));
      }
      if (auto ok = report_link_progress(context, *n); !ok) return ok;
    }
    // Permission bits only, and no group or other write: a copy made as root must not turn a
    // setuid file of another cache into a root-owned one here.
    if (::fchmod(out.get(), sst.st_mode & 0755) != 0) return std::unexpected(StageCopyError::io(last_error()));
  }
  return {};
}

std::optional<std::string> read_identity(const fs::path& staging) {
  auto text = base::fs::read_file(staging / kStagingIdentityFile);
  // A missing or unreadable identity gives nothing, which staged_copy_repo treats like a foreign
  // one.
  if (!text) return std::nullopt;
  return std::string(base::trim_unicode_whitespace(*text));
}

// An empty code means success, so a caller's `if (auto ec = ...)` enters its branch on failure. An
// interrupted flush is repeated.
std::error_code fsync_path(const fs::path& path, int flags) {
  base::fs::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return last_error();
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Flushes every file of a finished copy and then the folder that names them, so that a folder
// renamed into place never holds files a power loss would leave empty or short. Done once the
// whole copy is written rather than per write: by then the kernel has written most of it back.
// Links need only their folder's flush. Blocking.
std::error_code flush_tree(const fs::path& dir, int depth) {
  if (depth < kMaxCopyDepth) {
    auto entries = list_entries(dir);
    if (!entries) return entries.error();
    for (const auto& entry : *entries) {
      std::error_code ec;
      if (entry.type == fs::file_type::directory) {
        ec = flush_tree(dir / entry.name, depth + 1);
      } else if (entry.type == fs::file_type::regular) {
        // A read-only descriptor is enough for fsync, so the files need not be opened for writing.
        ec = fsync_path(dir / entry.name, O_RDONLY | O_NOFOLLOW);
      }
      if (ec) return ec;
    }
  }
  return fsync_path(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Compares part by part, so a folder sorts ahead of what lies below it: "/hub" comes before
// "/hub/repo".
bool components_less(const fs::path& a, const fs::path& b) {
  return path_components(a.native()) < path_components(b.native());
}

}  // namespace

// ---- errors ----

StageCopyError StageCopyError::copy_text(std::string_view text) {
  return {Kind::copy_text, fmt::format("copy failed: {}", text)};
}

StageCopyError StageCopyError::io(const std::error_code& code) {
  return {Kind::io, fmt::format("copy failed: {}", os_error_text(code))};
}

// The text starts with the step that failed in place of the general "copy failed".
StageCopyError StageCopyError::step(std::string_view step, const std::error_code& code) {
  return {Kind::step, fmt::format("{}: {}", step, os_error_text(code))};
}

StageCopyError StageCopyError::publish_conflict(std::string_view revision) {
  return {Kind::publish_conflict, fmt::format("publish conflict: destination already holds revision {}", revision)};
}

StageCopyError StageCopyError::panicked(std::string_view what) {
  return {Kind::panicked, fmt::format("copy task panicked: {}", what)};
}

// Its own kind lets a caller tell a cancel from a failure, although both texts start with "copy
// failed: ".
StageCopyError StageCopyError::canceled() { return {Kind::canceled, fmt::format("copy failed: {}", kCanceledText)}; }

// ---- staged copy ----

CopyResult<std::uint64_t> count_present_bytes(const fs::path& source, const fs::path& destination, int depth) {
  // Foretells what copy_file will keep, by the same size rule. Sources of 100 and 50 bytes with 40
  // and 80 present count as 40 + 50 = 90: the longer file is credited with its source's size,
  // which plan_file takes back when it discards it.
  if (depth >= kMaxCopyDepth) return std::unexpected(StageCopyError::message("source tree too deep"));
  auto entries = list_entries(source);
  if (!entries) return std::unexpected(StageCopyError::io(entries.error()));
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    const fs::path dst = destination / entry.name;
    const auto dst_st = lstat_of(dst);
    if (entry.type == fs::file_type::directory) {
      // A link or file where a folder belongs counts as nothing, since copying will replace it
      // with an empty folder.
      if (!dst_st || !S_ISDIR(dst_st->st_mode)) continue;
      auto inner = count_present_bytes(source / entry.name, dst, depth + 1);
      if (!inner) return inner;
      total = base::saturating_add(total, *inner);
    } else if (entry.type == fs::file_type::regular) {
      struct stat sst {};
      if (::stat((source / entry.name).c_str(), &sst) != 0) return std::unexpected(StageCopyError::io(last_error()));
      const std::uint64_t have = dst_st && S_ISREG(dst_st->st_mode) ? static_cast<std::uint64_t>(dst_st->st_size) : 0;
      total = base::saturating_add(total, std::min(static_cast<std::uint64_t>(sst.st_size), have));
    }
  }
  return total;
}

asio::awaitable<CopyResult<void>> copy_tree(fs::path source, fs::path destination, ByteLimiter limiter,
                                            CopyProgressSink progress, int depth) {
  // The limiter and the sink were taken by value and live in this coroutine's frame, while the
  // recursive walk holds references to them; awaiting it here keeps those valid to the end.
  co_return co_await copy_tree_at(std::move(source), std::move(destination), limiter, progress, depth, std::string());
}

// Works in three stages: prepare a staging folder bound to the source's revision, fill it, then
// flush it and rename it into place. Until the rename the destination holds no half-copied files
// of this run, and a run that breaks off during copying can be continued from its staging folder.
asio::awaitable<CopyResult<void>> staged_copy_repo(fs::path source, fs::path destination, ByteLimiter limiter,
                                                   CopyProgressSink progress) {
  struct Prepared {
    bool same = false;
    std::string revision;
    fs::path staging;
  };
  auto prepare = [&]() -> CopyResult<Prepared> {
    std::error_code es;
    std::error_code ed;
    const fs::path cs = fs::canonical(source, es);
    const fs::path cd = fs::canonical(destination, ed);
    // Copying a repository onto itself counts as done. Both paths must resolve for this, so a
    // destination that does not exist yet goes on.
    if (!es && !ed && cs == cd) return Prepared{true, {}, {}};
    auto revision = read_main_ref(source);
    if (!revision) return std::unexpected(StageCopyError::message("source repo has no valid revision"));
    fs::path staging = destination;
    // The suffix is added to the name and not as a subfolder: "hub/repo" at revision abc stages in
    // "hub/repo.staging-tmp-abc". Being a sibling of the destination, it can be renamed there in
    // one step.
    staging += ".staging-tmp-" + *revision;
    if (lstat_of(staging)) {
      auto identity = read_identity(staging);
      // Resuming relies on file sizes alone, so leftovers are kept only when the identity file
      // confirms this revision. Without that match the folder is emptied, or bytes of unknown
      // origin could end up inside the finished files.
      if (!identity || *identity != *revision) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec) return std::unexpected(StageCopyError::step("reset stale staging dir failed", ec));
        report(progress, CopyProgressKind::staging_reset, 0);
      }
    }
    std::error_code ec;
    fs::create_directories(staging.parent_path(), ec);
    if (auto made = ensure_real_dir(staging); ec || !made) {
      return std::unexpected(StageCopyError::step("create staging dir failed", ec ? ec : made.error()));
    }
    // Written before the first file is copied, so a copy interrupted at a later point can be
    // recognised and resumed.
    if (auto written = write_file_nofollow(staging / kStagingIdentityFile, *revision); !written) {
      return std::unexpected(StageCopyError::step("write staging identity failed", written.error()));
    }
    // Walks the source's entries, so extra files in staging do not count. The result is reported
    // before copying starts, which lets progress begin at the resumed amount.
    auto present = count_present_bytes(source, staging, 0);
    if (!present) return std::unexpected(std::move(present.error()));
    report(progress, CopyProgressKind::already_present, *present);
    return Prepared{false, std::move(*revision), std::move(staging)};
  };
  auto prepared = co_await base::run_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (prepared->same) co_return CopyResult<void>{};

  if (auto copied = co_await copy_tree(source, prepared->staging, limiter, progress, 0); !copied) co_return copied;

  auto finish = [&]() -> CopyResult<void> {
    const fs::path& staging = prepared->staging;
    const std::string& revision = prepared->revision;
    // Has to come before the rename, which would otherwise give unflushed files their final name.
    if (auto flushed = flush_tree(staging, 0)) return std::unexpected(StageCopyError::io(flushed));
    // The marker must not end up in the published folder. If the run stops between here and the
    // rename, the next one finds no identity and starts the staging folder afresh.
    if (::unlink((staging / kStagingIdentityFile).c_str()) != 0) {
      return std::unexpected(StageCopyError::step("remove staging identity failed", last_error()));
    }
    std::error_code ec;
    // Looks at the destination anew on each call, so it can tell after a failed rename whether
    // another copy of the same revision got there first.
    auto same_revision_done = [&] {
      const auto held = repo_has_main_snapshot(destination) ? read_main_ref(destination) : std::nullopt;
      return held && *held == revision;
    };
    // An occupied destination has three cases: a complete one at this revision makes the staged
    // copy superfluous and counts as success, a complete one at another revision is a conflict,
    // and an incomplete one may be replaced under the ownership rule below.
    if (lstat_of(destination)) {
      if (repo_has_main_snapshot(destination)) {
        const auto held = read_main_ref(destination);
        if (held && *held == revision) {
          // The error is ignored: the wanted revision is in place, and a staging folder that could
          // not be removed does not change that.
          fs::remove_all(staging, ec);
          return {};
        }
        return std::unexpected(StageCopyError::publish_conflict(held ? *held : std::string("unknown")));
      }
      // An incomplete folder is removed only when this worker placed it: without a marker it is
      // someone else's (an operator's download at a commit, without refs), as publication judges.
      if (!is_owned_repo(destination)) return std::unexpected(StageCopyError::message(std::string(kNotOwnedText)));
      fs::remove_all(destination, ec);
      if (ec) return std::unexpected(StageCopyError::step("remove incomplete destination failed", ec));
    }
    // Renaming a folder onto one that has contents fails, so a repository that appeared since the
    // check is not overwritten.
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
      // Saved at once because the check that follows makes system calls of its own, which can
      // change errno.
      const auto code = last_error();
      if (same_revision_done()) {
        fs::remove_all(staging, ec);
        return {};
      }
      return std::unexpected(StageCopyError::step("rename staged dir failed", code));
    }
    // The copy is in place once renamed; a hub that cannot be flushed only makes the rename
    // less durable, which is no reason to report the copy as failed.
    (void)fsync_path(destination.parent_path(), O_RDONLY | O_DIRECTORY);
    return {};
  };
  co_return co_await base::run_blocking(std::move(finish));
}

// ---- hard links ----

CopyResult<void> report_link_progress(const LinkContext& context, std::uint64_t bytes) {
  // The cancel is checked ahead of the report, so a cancelled run sends no further progress from
  // here. A missing cancel object or sink is simply skipped.
  if (context.cancel && context.cancel->is_cancelled()) return std::unexpected(StageCopyError::canceled());
  if (bytes > 0 && context.progress) context.progress(bytes);
  return {};
}

CopyResult<void> hard_link_tree(const fs::path& source, const fs::path& destination, const LinkContext& context) {
  return link_tree_at(source, destination, context, std::string(), 0);
}

// ---- publication ----

std::expected<void, std::string> commit_snapshot_files(const fs::path& repo, std::string_view revision,
                                                       const std::vector<CommitEntry>& entries) {
  // The order carries the guarantee: file data is flushed first, then files are renamed, then
  // their folders are flushed, and refs/main is switched last. If it stops before the switch,
  // refs/main still names the earlier revision, or nothing on a first publication.
  for (const auto& entry : entries) {
    if (auto ec = fsync_path(entry.staged, O_RDONLY | O_NOFOLLOW)) {
      return std::unexpected(fmt::format("flush staged file {}: {}", base::utf8_lossy(entry.rel_path), ec.message()));
    }
  }
  const auto repo_parts = path_components(repo.native());
  std::vector<fs::path> dirs;
  // Files often share folders, so each one is kept once and flushed once.
  auto record = [&dirs](const fs::path& dir) {
    if (std::none_of(dirs.begin(), dirs.end(), [&](const fs::path& d) {
          return path_components(d.native()) == path_components(dir.native());
        })) {
      dirs.push_back(dir);
    }
  };
  for (const auto& entry : entries) {
    if (::rename(entry.staged.c_str(), entry.destination.c_str()) != 0) {
      return std::unexpected(
          fmt::format("publish staged file {}: {}", base::utf8_lossy(entry.rel_path), last_error().message()));
    }
    // Renames and newly made folders change every level up to the repository. For
    // "snapshots/abc/sub/a.json" this records "sub", "abc", "snapshots" and the repository itself.
    // The comparison with the parent stops at the root, whose parent is the root again.
    for (fs::path dir = entry.destination.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      record(dir);
      if (path_components(dir.native()) == repo_parts || dir == dir.parent_path()) break;
    }
  }
  // Created before the folders are flushed, so that the repository's flush also covers the new
  // "refs" entry.
  if (auto made = base::fs::create_directories_beneath(repo, "refs", 0777); !made) {
    return std::unexpected(fmt::format("create refs directory: {}", made.error().message()));
  }
  record(repo);
  // The parent folder holds the repository's own name, which may be new as well; without this
  // flush a power loss could take the whole folder away.
  record(repo.parent_path());
  std::sort(dirs.begin(), dirs.end(), components_less);
  for (const auto& dir : dirs) {
    if (auto err = fsync_path(dir, O_RDONLY | O_DIRECTORY)) {
      return std::unexpected(fmt::format("flush directory {}: {}", path_text(dir), err.message()));
    }
  }
  const fs::path refs = repo / "refs";
  // The revision is written under a side name and renamed, so a reader of refs/main sees the old
  // value or the new one in full, not a part.
  const fs::path next = refs / ".main.vrel-publish";
  ::unlink(next.c_str());  // a leftover of an interrupted publication
  // O_EXCL makes this fail if something has appeared under the name since the unlink, so the
  // revision is written into a file made here.
  base::fs::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd || !base::fs::write_all(fd.get(), revision)) {
    return std::unexpected(fmt::format("write next refs/main: {}", last_error().message()));
  }
  // The contents must reach the disk before the rename, or a power loss could leave refs/main in
  // place but empty.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("flush next refs/main: {}", last_error().message()));
  }
  fd.reset();
  if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
    return std::unexpected(fmt::format("publish refs/main: {}", last_error().message()));
  }
  // Makes the rename itself durable; until this has succeeded the publication is not reported as
  // done.
  if (auto err = fsync_path(refs, O_RDONLY | O_DIRECTORY)) {
    return std::unexpected(fmt::format("flush refs directory: {}", err.message()));
  }
  return {};
}

// First inspects every file, then creates folders and moves files, so a conflict found during
// inspection leaves the cache unchanged. A failed commit keeps the staging folder, and a repeated
// call skips the files that were already moved.
asio::awaitable<std::expected<void, std::string>> publish_plan_to_cache(std::vector<PublishFile> files,
                                                                       fs::path staged_dir, fs::path repo_dir,
                                                                       std::string revision) {
  using Result = std::expected<std::vector<CommitEntry>, std::string>;
  auto plan = [&]() -> Result {
    if (lstat_of(repo_dir) && !is_owned_repo(repo_dir)) {
      return std::unexpected(std::string(kNotOwnedText));
    }
    // The revision becomes a single folder name under "snapshots" and the content of refs/main, so
    // a slash is refused on top of the general path rules.
    if (auto valid = validate_relative_path(revision, "published model revision"); !valid || revision.find('/') != std::string::npos) {
      return std::unexpected(std::string("invalid published model revision"));
    }
    const fs::path snapshot = repo_dir / "snapshots" / revision;
    // Marks files that already stand in the snapshot at the expected size. They need no staged
    // source, as an earlier interrupted publication may have moved it away.
    std::vector<bool> published(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& file = files[i];
      if (auto valid = validate_relative_path(file.rel_path, "published model file path"); !valid) {
        return std::unexpected(valid.error().text());
      }
      struct stat st {};
      if (::lstat((snapshot / file.rel_path).c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
          return std::unexpected(fmt::format("publish conflict: destination file {} is not a regular file", file.rel_path));
        }
        if (static_cast<std::uint64_t>(st.st_size) != file.size) {
          return std::unexpected(fmt::format("publish conflict: destination file {} is {} bytes, expected {}",
                                             file.rel_path, st.st_size, file.size));
        }
        published[i] = true;
        continue;
      }
      // ENOENT and ENOTDIR both mean that nothing is there yet. Any other error leaves the state
      // unknown, so publication stops.
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(
            fmt::format("inspect destination file {} before publication: {}", file.rel_path, last_error().message()));
      }
      if (::lstat((staged_dir / file.rel_path).c_str(), &st) != 0) {
        return std::unexpected(
            fmt::format("inspect publish source {} before publication: {}", file.rel_path, last_error().message()));
      }
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
        return std::unexpected(fmt::format("publish source {} is not an exact regular file", file.rel_path));
      }
    }
    std::error_code ec;
    fs::create_directories(repo_dir.parent_path(), ec);
    // The result of creating the parents is not looked at separately: if the parent is missing,
    // this mkdir fails and reports it.
    if (auto st = lstat_of(repo_dir); !st && ::mkdir(repo_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("create destination snapshot: {}", last_error().message()));
    }
    if (auto made = base::fs::create_directories_beneath(repo_dir, "snapshots/" + revision, 0777); !made) {
      return std::unexpected(fmt::format("create destination snapshot: {}", made.error().message()));
    }
    std::vector<CommitEntry> moves;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (published[i]) continue;
      const auto& file = files[i];
      // "a/b/c.json" needs the folder "a/b"; a file without a slash lies directly in the snapshot,
      // which already exists.
      const auto slash = file.rel_path.rfind('/');
      if (slash != std::string::npos) {
        // Folders below the snapshot are made without following links, so a rename
        // cannot land outside it.
        if (auto made = base::fs::create_directories_beneath(snapshot, file.rel_path.substr(0, slash), 0777); !made) {
          return std::unexpected(fmt::format("create snapshot subdirectory: {}", made.error().message()));
        }
      }
      moves.push_back(CommitEntry{file.rel_path, staged_dir / file.rel_path, snapshot / file.rel_path});
    }
    return moves;
  };
  auto moves = co_await base::run_blocking(std::move(plan));
  if (!moves) co_return std::unexpected(std::move(moves.error()));
  auto commit = [&] { return commit_snapshot_files(repo_dir, revision, *moves); };
  std::expected<void, std::string> committed;
  // An exception out of the commit is turned into the error text, so callers see one form of
  // failure for this step.
  try {
    committed = co_await base::run_blocking(std::move(commit));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("publish task failed: {}", e.what()));
  }
  if (!committed) co_return committed;
  // Runs after the commit has succeeded. Its error is dropped, because leftover staging files do
  // not undo a finished publication.
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(staged_dir, ec);
  };
  co_await base::run_blocking(std::move(cleanup));
  co_return std::expected<void, std::string>{};
}

// ---- purge ----

std::expected<bool, std::string> remove_dir_counting(std::uint64_t& freed, const fs::path& path) {
  const auto st = lstat_of(path);
  // A missing path, a link or a plain file gives false and is left alone; false is not an error,
  // it says that there was no folder to remove.
  if (!st || !S_ISDIR(st->st_mode)) return false;
  // Measured before the deletion, since nothing is left to measure afterwards. If the removal then
  // fails, the total already includes this folder, but the callers return the error and drop it.
  freed = base::saturating_add(freed, dir_size_depth_limited(path, 0));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(fmt::format("purge_delete_failed: {}", ec.message()));
  // Reached after the folder is gone, so a failed deletion keeps its lock marker.
  remove_lock_marker(path);
  return true;
}

std::expected<PurgeOutcome, std::string> purge_repo_staging(const fs::path& cache_root, std::string_view repo_id_in) {
  const std::string_view repo_id = base::trim_unicode_whitespace(repo_id_in);
  if (repo_id.empty()) return std::unexpected(std::string("purge_repo_required: a repo id is required"));
  if (auto valid = validate_repo_id(repo_id); !valid) return std::unexpected("purge_repo_invalid: " + valid.error());
  const std::string folder = hf_repo_dir_name(repo_id);
  const fs::path hub = hub_dir(cache_root);
  // Held until the function returns, so it spans each of the removals below.
  const RepoWriteGuard guard = begin_repo_write(repo_id);
  std::uint64_t freed = 0;
  PurgeOutcome outcome;
  auto removed = remove_dir_counting(freed, hub / kHubStagingDir / folder);
  if (!removed) return std::unexpected(std::move(removed.error()));
  outcome.staging_removed = *removed;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  std::vector<fs::path> leftovers;
  // A hub that cannot be listed, for instance because it does not exist, means no leftovers and is
  // not an error.
  if (!ec) {
    // Matches the sibling folders that staged_copy_repo makes, for any revision: the folder name
    // followed by ".staging-tmp-abc" is found.
    const std::string prefix = folder + ".staging-tmp";
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (base::utf8_lossy(it->path().filename().native()).starts_with(prefix)) leftovers.push_back(it->path());
    }
  }
  // Deletion waits until the listing is finished, so the hub is not changed while it is being
  // iterated.
  for (const auto& leftover : leftovers) {
    auto gone = remove_dir_counting(freed, leftover);
    if (!gone) return std::unexpected(std::move(gone.error()));
    outcome.staging_removed = outcome.staging_removed || *gone;
  }
  // A repository with a main snapshot stays in any case. For an incomplete one, staging removed in
  // this same call counts like the ownership marker.
  const fs::path repo = hub / folder;
  // Only a folder we wrote goes: an incomplete download of someone else stays.
  if (!repo_has_main_snapshot(repo) && (is_owned_repo(repo) || outcome.staging_removed)) {
    auto gone = remove_dir_counting(freed, repo);
    if (!gone) return std::unexpected(std::move(gone.error()));
    outcome.repo_removed = *gone;
  }
  // Rounded once from the byte total of all removals, so small folders do not lose their share to
  // rounding one by one.
  outcome.freed_gb = round_gb(freed);
  return outcome;
}

}  // namespace quorvel::cache
