// Update marker, backup restore, crash-loop rollback and probation.
#include "update/marker.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "core/build_info.hpp"
#include "update/json_fields.hpp"

namespace quorvel::update {

using base::fs::UniqueFd;

namespace {

constexpr std::string_view kMarkerLog = "gpu_quorvel_worker::selfupdate";
// Part of the temporary file name in write_update_marker: the pid separates processes, this
// counter separates writes within one process.
std::atomic<std::uint64_t> marker_temp_counter{0};

using base::fs::last_error;

// A bare file name has an empty parent path, which cannot be opened as a directory, so "worker"
// yields ".".
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// replace_extension supplies the dot and replaces an existing extension: "worker" with "bak" gives
// "worker.bak", and "worker.bin" gives "worker.bak" too.
std::filesystem::path with_extension(const std::filesystem::path& executable, std::string_view ext) {
  std::filesystem::path out = executable;
  out.replace_extension(std::string(ext));
  return out;
}

// One table serves both encoding and decoding, so the two directions cannot disagree on a key. It
// is built on the first call, and the language makes that initialisation thread-safe.
const base::json::Record<UpdateMarker>& marker_record() {
  static const auto record = base::json::Record<UpdateMarker>("UpdateMarker")
                                 .required("state", &UpdateMarker::state)
                                 .required("version", &UpdateMarker::version)
                                 .required("updated_at_ms", &UpdateMarker::updated_at_ms)
                                 .defaulted("boots", &UpdateMarker::boots)
                                 .defaulted("rolled_back", &UpdateMarker::rolled_back)
                                 .optional("rollback_reason", &UpdateMarker::rollback_reason)
                                 .ignore_unknown();
  return record;
}

// On false, errno still holds the fsync error, so callers can take last_error() straight after. An
// interrupted call is simply repeated.
bool fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Flushes the directory holding `path`; the error otherwise.
std::expected<void, std::error_code> flush_parent(const std::filesystem::path& path) {
  // A rename survives a power loss only once the directory that holds the name is flushed, not
  // just the file.
  return base::fs::sync_directory(parent_or_dot(path));
}

// Copies `from` (a regular file, or a link to one) to `to` with its permission bits, in the
// kernel where it can, and flushes the copy.
std::expected<void, std::error_code> copy_with_mode(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Links are followed here, unlike at the destination, because the usual source is
  // /proc/self/exe, which is itself a link.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_TRUNC reuses what an earlier attempt left behind, while O_NOFOLLOW refuses to write through
  // a link at the destination.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out) return std::unexpected(last_error());
  // The mode given to open is cut by the umask and ignored for an existing file, so the source's
  // bits are set again explicitly.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(last_error());
  off_t remaining = st.st_size;
  bool kernel_copy = true;
  while (remaining > 0 && kernel_copy) {
    // Null offsets make the kernel read and advance the descriptors' own positions. The fallback
    // below therefore continues exactly where a partial kernel copy stopped, without seeking.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(remaining), 0);
    if (n < 0 && errno == EINTR) continue;
    // These errors mean that this kernel or pair of filesystems cannot do the copy, for example
    // EXDEV across filesystems. They switch to the read and write loop; other errors end the copy.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      kernel_copy = false;
      break;
    }
    if (n < 0) return std::unexpected(last_error());
    // Zero is end of input even while remaining is above zero, as when the source shrank after
    // fstat. Without this break the loop would not end.
    if (n == 0) break;
    remaining -= n;
  }
  if (!kernel_copy) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) break;
      if (!base::fs::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)))) {
        return std::unexpected(last_error());
      }
    }
  }
  // Flushed before the caller renames the copy into place, so the final name does not come to
  // refer to data that is not yet on disk.
  if (!fsync_retry(out.get())) return std::unexpected(last_error());
  return {};
}

std::string message_of(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Wall-clock time, because boot times stored in the marker are compared across process restarts
// and reboots, where a steady clock has no common origin.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path update_marker_path(const std::filesystem::path& directory) { return directory / kMarkerName; }

std::expected<UpdateMarker, std::string> decode_update_marker(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(value.error());
  // Any repeated key is refused, also one the table does not list.
  if (auto fields = detail::object_fields(*value); !fields) return std::unexpected(fields.error());
  // object_fields has already refused a non-object, so the reference to the object's entries is
  // valid here.
  return marker_record().decode_entries(value->get_ref<const Json::object_t&>(), nullptr);
}

std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  auto marker = decode_update_marker(*text);
  // Callers cannot tell a corrupt marker from a missing one; crash_loop_rollback_check treats both
  // as no marker.
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::string encode_update_marker(const UpdateMarker& marker) { return marker_record().encode(marker).dump(2); }

// Replaces the marker through a flushed temporary file and a rename, so a reader sees either the
// old content or the new, not a partial write. An error does not prove the old marker is still
// there, since the last flush comes after the rename.
std::expected<void, std::error_code> write_update_marker(const std::filesystem::path& path, const UpdateMarker& marker) {
  // A bare file name is refused: the directory is needed for creation, for the temporary file and
  // for the final flush.
  if (!path.has_parent_path()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  const std::string bytes = encode_update_marker(marker);
  // Placed in the marker's own directory, since rename works only within one filesystem. For pid
  // 412 and the first write the name is ".workerd-update.json.412.0.tmp".
  const auto temp = dir / fmt::format(".{}.{}.{}.tmp", kMarkerName, ::getpid(), marker_temp_counter.fetch_add(1));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  auto fail = [&](std::error_code code) -> std::expected<void, std::error_code> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(code);
  };
  // last_error() is evaluated before fail runs, so removing the temporary file cannot overwrite
  // the errno being reported.
  if (!base::fs::write_all(fd.get(), bytes) || !fsync_retry(fd.get())) return fail(last_error());
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  // The new marker is already visible at this point and is not removed. record_installed_marker
  // reads the marker back to detect this case.
  if (auto synced = base::fs::sync_directory(dir); !synced) return std::unexpected(synced.error());
  return {};
}

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // After an install renames a new file over the running one, the link reads like "/opt/worker
  // (deleted)". Cutting the suffix gives "/opt/worker", the path where the new build now sits.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(text);
}

std::filesystem::path staging_path(const std::filesystem::path& executable) { return with_extension(executable, "new"); }
std::filesystem::path backup_path(const std::filesystem::path& executable) { return with_extension(executable, "bak"); }

// The rename consumes the backup, so a second call without a new install reports it missing.
std::expected<void, std::string> restore_backup_binary(const std::filesystem::path& executable) {
  const auto backup = backup_path(executable);
  std::error_code ec;
  if (!std::filesystem::exists(backup, ec)) return std::unexpected(fmt::format("rollback backup {} is missing", backup.string()));
  if (::rename(backup.c_str(), executable.c_str()) != 0) {
    return std::unexpected(fmt::format("restore rollback backup: {}", message_of(last_error())));
  }
  // The rename has already taken effect, so a failed flush is only logged and the restore still
  // counts as done.
  if (auto flushed = flush_parent(executable); !flushed) {
    log::warn(kMarkerLog, "restored rollback backup, but cannot flush its directory", {{"error", flushed.error().message()}});
  }
  return {};
}

// Only records the rollback; the binary is not touched here. With no readable marker nothing is
// written. The state "rolled_back" stops crash_loop_rollback_check from counting further starts or
// treating the marker as another build's.
void persist_failed_handover_marker(const std::filesystem::path& marker_path, const std::string& reason) {
  auto marker = read_update_marker(marker_path);
  if (!marker) return;
  marker->state = "rolled_back";
  marker->rolled_back = true;
  marker->rollback_reason = reason;
  if (auto written = write_update_marker(marker_path, *marker); !written) {
    log::warn(kMarkerLog, "cannot persist failed handover rollback marker", {{"error", written.error().message()}});
  }
}

// Call once per start, since each call on a fresh marker adds a boot. False is returned only after
// the backup has been renamed over the executable; when a rollback is due but cannot be carried
// out, the result is true and this build keeps running.
bool crash_loop_rollback_check(const RollbackCheck& check) {
  auto marker = read_update_marker(check.marker_path);
  const std::int64_t now = check.now_ms != 0 ? check.now_ms : unix_now_ms();
  const std::string running = check.running_build ? *check.running_build : std::string(core::build_id());
  // Resolved only when needed: to look for a backup when there is no marker, and to restore one on
  // rollback.
  auto locate_executable = [&]() -> std::optional<std::filesystem::path> {
    if (check.executable) return *check.executable;
    auto found = current_executable_path();
    if (!found) return std::nullopt;
    return std::move(*found);
  };
  // The install swaps the binary before it writes the marker: a kill between the two leaves
  // this build under the previous build's marker, or under none on a first update (only the
  // backup shows that an install happened). Without a marker of its own it would never be
  // rolled back. A rollback record names the build it replaced and stays; an empty version
  // names no build.
  const bool foreign = marker && marker->state != "rolled_back" && !marker->version.empty() && marker->version != running;
  bool unmarked_install = false;
  if (!marker) {
    std::error_code ec;
    const auto executable = locate_executable();
    // A successful rollback renames the backup away, so a leftover backup points to an install
    // that was not rolled back.
    unmarked_install = executable && std::filesystem::exists(backup_path(*executable), ec);
  }
  if (foreign || unmarked_install) {
    log::warn(kMarkerLog, "this build was installed without its update marker; it starts its probation now",
              {{"version", running}, {"marker_version", marker ? marker->version : std::string("(none)")}});
    // The boot list starts empty, so the current start is added below as the first of the new
    // probation.
    marker = UpdateMarker{"fresh", running, now, {}, false, std::nullopt};
  }
  // Neither a marker nor a backup: no update to watch, so nothing is written.
  if (!marker) return true;
  // Only a fresh marker counts starts. Stable and rolled-back markers keep their content and start
  // no probation.
  if (marker->state != "fresh") {
    (void)write_update_marker(check.marker_path, *marker);
    return true;
  }
  // The limit itself is kept: with now at 200000, a boot at 80000 stays and one at 79999 is
  // dropped.
  std::erase_if(marker->boots, [now](std::int64_t boot) { return now - boot > kCrashLoopWindowMs; });
  marker->boots.push_back(now);
  // The count includes this start. Starts at 0, 50 and 110 s trigger a rollback at the third; with
  // 0, 70 and 130 s the first has expired by the third, leaving two.
  const bool rollback = marker->boots.size() >= kCrashLoopBoots;
  if (rollback) {
    const std::string version = marker->version.empty() ? std::string("(unknown)") : marker->version;
    // The debug format puts the version in quotes, as in: 3 restarts within 120s of update to
    // "1.4".
    std::string reason = fmt::format("{} restarts within {}s of update to {:?}", marker->boots.size(),
                                     kCrashLoopWindowMs / 1000, version);
    // Saved before the binary is swapped back, so the restored build finds "rolled_back" at its
    // start and does not take the marker for a foreign one.
    marker->state = "rolled_back";
    marker->rolled_back = true;
    marker->rollback_reason = std::move(reason);
  }
  (void)write_update_marker(check.marker_path, *marker);

  if (rollback) {
    const auto located = locate_executable();
    if (!located) return true;
    const std::filesystem::path& executable = *located;
    std::error_code ec;
    if (!std::filesystem::exists(backup_path(executable), ec)) {
      log::warn(kMarkerLog, "crash-loop detected but no .bak to restore");
      return true;
    }
    if (auto restored = restore_backup_binary(executable); !restored) {
      log::error(kMarkerLog, "crash-loop rollback: cannot restore .bak", {{"error", restored.error()}});
      return true;
    }
    log::warn(kMarkerLog, "rolled back a crash-looping self-update; restarting", {{"reason", *marker->rollback_reason}});
    // The running process still executes the crashing image; the restored file takes effect only
    // once the caller exits and is started again.
    return false;
  }

  // Read back from disk because the write's result was ignored: probation needs a fresh marker it
  // will be able to find later.
  auto again = read_update_marker(check.marker_path);
  if (again && again->state == "fresh" && check.executor) {
    asio::co_spawn(*check.executor, probation_watch(check.marker_path, again->updated_at_ms), asio::detached);
  }
  return true;
}

// The path is taken by value because the detached coroutine outlives the caller's arguments.
asio::awaitable<void> probation_watch(std::filesystem::path marker_path, std::int64_t updated_at_ms,
                                      std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // use_awaitable throws when the wait fails, so a cancelled timer does not go on to mark the
  // build stable.
  co_await timer.async_wait(asio::use_awaitable);
  auto marker = read_update_marker(marker_path);
  // Read again after the delay, since a rollback or newer install may have changed the marker
  // meanwhile. A different updated_at_ms means another install, whose probation is not this one's
  // to end.
  if (!marker || marker->state != "fresh" || marker->updated_at_ms != updated_at_ms) co_return;
  marker->state = "stable";
  marker->boots.clear();
  if (auto written = write_update_marker(marker_path, *marker); !written) {
    log::warn(kMarkerLog, "self-update survived probation but its stable marker could not be saved",
              {{"error", written.error().message()}});
  }
}

// Call after install_staged_binary has succeeded, as the undo path needs the backup it made.
std::expected<void, std::error_code> record_installed_marker(const std::filesystem::path& executable,
                                                             const std::filesystem::path& marker_path,
                                                             const UpdateMarker& fresh, const MarkerWriter& write) {
  auto written = write(marker_path, fresh);
  if (written) return {};
  // A failure after the rename (the directory's flush) leaves the fresh marker in place: with
  // the old build restored it would put that build on probation under the new version.
  if (read_update_marker(marker_path) == std::optional<UpdateMarker>(fresh)) {
    std::error_code ignored;
    std::filesystem::remove(marker_path, ignored);
  }
  (void)restore_backup_binary(executable);
  // The caller gets the write's error even when removing the marker or restoring the backup also
  // failed.
  return written;
}

std::expected<void, std::string> install_staged_binary(const std::filesystem::path& executable, std::string_view bytes) {
  // The image this process runs, even when the file at its path was replaced or removed.
  return install_staged_binary(executable, bytes, "/proc/self/exe");
}

// The order is stage, back up, swap. The executable's path is untouched until the swap, so earlier
// failures only need to clean up temporary files.
std::expected<void, std::string> install_staged_binary(const std::filesystem::path& executable, std::string_view bytes,
                                                       const std::filesystem::path& running_image) {
  const auto staged = staging_path(executable);
  const auto backup = backup_path(executable);
  auto remove_staged = [&] {
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
  };
  {
    // The enclosing block closes this writing descriptor early, because Linux refuses to execute a
    // file that is open for writing.
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!fd || !base::fs::write_all(fd.get(), bytes)) {
      // Taken before the cleanup, whose own system calls may change errno.
      const auto error = last_error();
      // If the open failed, this call created no file, so whatever is at that path is left alone.
      if (fd) remove_staged();
      return std::unexpected(fmt::format("cannot stage new binary: {}", message_of(error)));
    }
  }
  // Needed because of the umask and leftover files: under umask 077 the open above would create
  // the file as 0700.
  if (::chmod(staged.c_str(), 0755) != 0) {
    const auto error = last_error();
    remove_staged();
    return std::unexpected(fmt::format("cannot chmod new binary: {}", message_of(error)));
  }
  {
    // fsync flushes the file whichever descriptor wrote it, so a read-only one is enough. Done
    // after the chmod so the mode is flushed as well.
    UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !fsync_retry(fd.get())) {
      const auto error = last_error();
      remove_staged();
      return std::unexpected(fmt::format("cannot flush new binary: {}", message_of(error)));
    }
  }
  // Copied to a sibling (synced) and renamed over ".bak": a kill during the copy never leaves a
  // part of a build where a rollback would take the old one from.
  const auto backup_temp = with_extension(executable, "bak.tmp");
  auto copied = copy_with_mode(running_image, backup_temp);
  // Until this rename succeeds, a backup from an earlier install stays intact.
  if (copied && ::rename(backup_temp.c_str(), backup.c_str()) != 0) copied = std::unexpected(last_error());
  if (!copied) {
    std::error_code ignored;
    std::filesystem::remove(backup_temp, ignored);
    remove_staged();
    return std::unexpected(fmt::format("cannot create rollback backup {}: {}", backup.string(), copied.error().message()));
  }
  // Rename replaces the directory entry, not the file's content, so the running process keeps its
  // old image. Writing into a running executable would fail.
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    const auto error = last_error();
    remove_staged();
    return std::unexpected(fmt::format("cannot swap binary: {}", message_of(error)));
  }
  // The swap is visible but may not survive a power loss, so it is undone and reported as a failed
  // install. That uses up the backup just made.
  if (auto flushed = flush_parent(executable); !flushed) {
    (void)restore_backup_binary(executable);
    return std::unexpected(fmt::format("cannot flush the swapped binary's directory: {}", flushed.error().message()));
  }
  return {};
}

}  // namespace quorvel::update
