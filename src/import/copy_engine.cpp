// Copy and link staging of selected files.
#include "import/copy_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "cache/paths.hpp"
#include "import/staging.hpp"

namespace quorvel::import {
namespace {

// Places a repository's selected files in a staging folder, either by a copy that can pick up
// where an earlier one stopped or by hard links. stage_selected_files drives both: it sums the
// sizes, prepares the staging folder, reserves disk space and then handles the files one after
// another. Source files are checked on the opened descriptor against the device and inode the
// probe recorded, so a path that was swapped meanwhile is refused. Failures travel up as
// ImportResult errors and end the run at the first one. Partial copies stay behind, and the size
// of a staged file is the record a later copy resumes from.
constexpr std::size_t kCopyBuffer = 1 << 20;

std::string shown(const stdfs::path& p) { return cache::path_text(p); }
std::string os(int e) { return errno_text(e); }

// Returns std::unexpected rather than a full result, so the same helper serves functions with
// different ImportResult value types.
std::unexpected<ImportError> storage(std::string text) { return std::unexpected(ImportError::storage(std::move(text))); }

// Opens `source` for reading without following a link at its last component and checks it
// is the regular file the walk saw.
ImportResult<base::fs::UniqueFd> open_source(const stdfs::path& source, int flags, const std::optional<FileIdentity>& identity,
                                             std::string_view open_text) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The type and
  // identity are then read with fstat from this descriptor, so the file checked is the file that
  // will be read.
  base::fs::UniqueFd fd(::open(source.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return storage(fmt::format("{} {}: {}", open_text, shown(source), os(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return storage(fmt::format("{} {}: {}", open_text, shown(source), os(errno)));
  // Without an identity just the regular-file test applies. With one, both device and inode must
  // match, since inode numbers are unique only within one filesystem.
  const bool same = !identity || (static_cast<std::uint64_t>(st.st_dev) == identity->device &&
                                  static_cast<std::uint64_t>(st.st_ino) == identity->inode);
  if (!S_ISREG(st.st_mode) || !same) {
    return std::unexpected(ImportError::integrity(
        fmt::format("source file {} is no longer the file the probe listed; probe the folder again", shown(source))));
  }
  return fd;
}

// write() may accept fewer bytes than asked, so the pointer and the remaining size advance by what
// was taken until nothing is left. On false, errno still holds the cause and part of the data may
// already be in the file.
bool write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Retries a read interrupted by a signal. A short count is passed on as it is, 0 means end of
// file, and a negative result leaves errno for the caller.
ssize_t read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// `bytes` is an increment, not a running sum: the copy loop passes the size of the chunk just
// written, and 0 where it merely wants a cancellation check.
ImportResult<void> point(const base::CancelFlag& cancel, const Reporter& reporter, std::string_view phase,
                         std::uint64_t bytes, std::uint64_t total) {
  return report_progress_and_cancel(cancel, reporter, phase, bytes, total);
}

}  // namespace

// Brings the destination up to planned_size, starting from whatever length is already staged. With
// 3 MiB planned and 1 MiB staged, both descriptors seek to 1 MiB and the remaining 2 MiB are
// copied in reads of at most 1 MiB. Bytes already staged are compared with a digest just when
// expected_digest is set.
ImportResult<void> copy_file_resumable(const CopyRequest& rq, const base::CancelFlag& cancel, const Reporter& reporter,
                                       cache::DiskReservation& reservation) {
  std::uint64_t staged = 0;
  bool staged_regular = false;
  struct stat st {};
  if (::lstat(rq.destination.c_str(), &st) == 0) {
    // A regular file no longer than planned counts as a resumable prefix. A longer one, or a link
    // or folder, cannot be such a prefix and is removed, leaving `staged` at 0. lstat is used so
    // that a link is judged itself and not by its target.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= rq.planned_size) {
      staged = static_cast<std::uint64_t>(st.st_size);
      staged_regular = true;
    } else if (auto r = remove_stale_entry(rq.destination); !r) {
      return r;
    }
  } else if (errno != ENOENT) {
    return storage("inspect copy destination: " + os(errno));
  }

  std::optional<base::crypto::Sha256> hash;
  if (rq.expected_digest) hash.emplace();
  std::vector<char> buffer(kCopyBuffer);
  // The digest covers the whole file and SHA-256 takes its input in order, so the staged prefix
  // must be hashed before new bytes are appended. No hash state survives between runs, hence the
  // reread.
  if (hash && staged > 0) {
    base::fs::UniqueFd in(::open(rq.destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return storage(fmt::format("open resumed copy {}: {}", shown(rq.destination), os(errno)));
    std::uint64_t left = staged;
    while (left > 0) {
      if (auto c = point(cancel, reporter, rq.phase, 0, rq.progress_total); !c) return c;
      const ssize_t n = read_some(in.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBuffer)));
      if (n < 0) return storage(fmt::format("read resumed copy {}: {}", shown(rq.destination), os(errno)));
      if (n == 0) {
        return std::unexpected(
            ImportError::integrity(fmt::format("resumed copy {} ended before its recorded size", shown(rq.destination))));
      }
      hash->update(buffer.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
  }

  // staged_regular matters for empty files: with planned_size 0 and no destination yet, the sizes
  // already agree at 0, but the file must still be created. When the staged file is complete the
  // source is not opened.
  if (!(staged_regular && staged == rq.planned_size)) {
    auto src = open_source(rq.source, O_RDONLY, rq.identity, "open copy source");
    if (!src) return std::unexpected(src.error());
    if (::lseek(src->get(), static_cast<off_t>(staged), SEEK_SET) < 0) {
      return storage(fmt::format("seek copy source {}: {}", shown(rq.source), os(errno)));
    }
    // Truncation is requested just for a copy from the start; on a resume it would destroy the
    // prefix that `staged` counts.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (staged == 0 ? O_TRUNC : 0);
    base::fs::UniqueFd out(::open(rq.destination.c_str(), flags, 0666));
    if (!out) return storage(fmt::format("open copy destination {}: {}", shown(rq.destination), os(errno)));
    if (::lseek(out.get(), static_cast<off_t>(staged), SEEK_SET) < 0) {
      return storage(fmt::format("seek copy destination {}: {}", shown(rq.destination), os(errno)));
    }
    std::uint64_t written = staged;
    while (written < rq.planned_size) {
      if (auto c = point(cancel, reporter, rq.phase, 0, rq.progress_total); !c) return c;
      if (auto guard = cache::check_disk_reserve(reservation); !guard) return storage(guard.error().message());
      // Capping the read at the remaining plan keeps bytes appended to the source since the probe
      // out of the copy. A plan of 2.5 MiB asks for 1, 1 and 0.5 MiB if reads come back full.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rq.planned_size - written, kCopyBuffer));
      const ssize_t n = read_some(src->get(), buffer.data(), want);
      if (n < 0) return storage(fmt::format("read copy source {}: {}", shown(rq.source), os(errno)));
      if (n == 0) {
        return std::unexpected(ImportError::integrity(fmt::format("copy source {} ended before its planned size", shown(rq.source))));
      }
      if (auto c = point(cancel, reporter, rq.phase, 0, rq.progress_total); !c) return c;
      if (!write_fully(out.get(), buffer.data(), static_cast<std::size_t>(n))) return storage("write copy destination: " + os(errno));
      // Hash, reservation and progress advance by the bytes actually read and written, in file
      // order, so they stay in step with `written`.
      if (hash) hash->update(buffer.data(), static_cast<std::size_t>(n));
      reservation.consume(static_cast<std::uint64_t>(n));
      written += static_cast<std::uint64_t>(n);
      if (auto c = point(cancel, reporter, rq.phase, static_cast<std::uint64_t>(n), rq.progress_total); !c) return c;
    }
    // For an empty file the loop body does not run, which makes this the one cancellation point
    // after the files are opened.
    if (auto c = point(cancel, reporter, rq.phase, 0, rq.progress_total); !c) return c;
  }

  if (!hash) return {};
  // A mismatching copy is deleted, because the next run would otherwise take its full length as
  // finished and fail on the same bytes again.
  if (hash->finish_hex() != *rq.expected_digest) {
    std::error_code ec;
    stdfs::remove(rq.destination, ec);
    return std::unexpected(
        ImportError::integrity(fmt::format("copied file {} does not match its planned sha256", shown(rq.destination))));
  }
  return {};
}

ImportResult<void> hard_link_source(const stdfs::path& source, const stdfs::path& destination,
                                    const std::optional<FileIdentity>& identity) {
  auto fail = [&](int e) { return storage(fmt::format("hardlink {} without fallback: {}", shown(source), os(e))); };
  // O_PATH needs no read permission on the file. Combined with O_NOFOLLOW it opens a symbolic link
  // itself instead of failing, so it is the S_ISREG test below that rejects links.
  base::fs::UniqueFd fd(::open(source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  const bool same = !identity || (static_cast<std::uint64_t>(st.st_dev) == identity->device &&
                                  static_cast<std::uint64_t>(st.st_ino) == identity->inode);
  if (!S_ISREG(st.st_mode) || !same) {
    return std::unexpected(ImportError::integrity(
        fmt::format("source file {} is no longer the file the probe listed; probe the folder again", shown(source))));
  }
  // Linking the opened descriptor pins the inode that was checked, whatever the path names now.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  // The /proc entry is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the opened inode.
  // linkat refuses an existing destination and a different filesystem; no copy is tried in either
  // case.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(errno);
  return {};
}

ImportResult<void> stage_selected_files(const std::vector<SnapshotFile>& files, const stdfs::path& staging, ImportMode mode,
                                        const base::CancelFlag& cancel, const Reporter& reporter) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // Tested before the addition, because unsigned arithmetic would wrap silently to a small
    // total.
    if (total > UINT64_MAX - f.size) return std::unexpected(ImportError::invalid("selected import size overflow"));
    total += f.size;
  }
  if (mode == ImportMode::move) return std::unexpected(ImportError::invalid("partial move cannot stage selected files"));
  if (mode == ImportMode::copy) {
    constexpr std::string_view kPhase = "copying selected model files";
    begin_progress_phase(reporter, kPhase);
    if (auto r = prepare_resumable_staging(staging, kSelectedFilesIdentity); !r) return r;
    std::uint64_t already = 0;
    for (const auto& f : files) {
      const std::uint64_t have = std::min(f.size, staged_file_size(staging, f.rel_path).value_or(0));
      if (already > UINT64_MAX - have) return std::unexpected(ImportError::invalid("selected copy progress overflow"));
      already += have;
    }
    // Disk space and progress cover just the bytes still to be copied. Files of 10 and 6 bytes
    // with 4 staged give a total of 16 and `needed` of 12.
    const std::uint64_t needed = total > already ? total - already : 0;
    auto reservation = cache::reserve_disk_space(staging, needed);
    if (!reservation) return storage(reservation.error().message());
    for (const auto& f : files) {
      if (cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
      if (auto r = ensure_parent_directories(staging, f.rel_path); !r) return r;
      // No digest is passed, so the copy is not rehashed here; the recorded device and inode tie
      // the source to the probe.
      CopyRequest rq{f.source, staging / f.rel_path, f.size, kPhase, needed, std::nullopt, FileIdentity{f.device, f.inode}};
      if (auto r = copy_file_resumable(rq, cancel, reporter, *reservation); !r) return r;
    }
    reservation->release();
    return {};
  }
  constexpr std::string_view kPhase = "linking selected model files";
  begin_progress_phase(reporter, kPhase);
  // Links cost almost nothing to remake, so this mode starts from a cleared staging folder instead
  // of resuming.
  if (auto r = reset_import_staging(staging); !r) return r;
  std::error_code ec;
  stdfs::create_directories(staging, ec);
  if (ec) return storage("create selected import staging: " + error_text(ec));
  // Zero bytes are reserved because a hard link adds a name, not file data.
  auto reservation = cache::reserve_disk_space(staging, 0);
  if (!reservation) return storage(reservation.error().message());
  for (const auto& f : files) {
    if (cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
    if (auto r = ensure_parent_directories(staging, f.rel_path); !r) return r;
    const stdfs::path destination = staging / f.rel_path;
    if (auto r = remove_stale_entry(destination); !r) return r;
    if (auto r = hard_link_source(f.source, destination, FileIdentity{f.device, f.inode}); !r) return r;
    report_transfer_progress(reporter, kPhase, f.size, total);
  }
  reservation->release();
  return {};
}

}  // namespace quorvel::import
