// Publishing staged repositories and moving whole repositories into the primary hub.
#include "import/publish.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "cache/disk_space.hpp"
#include "cache/inventory.hpp"
#include "cache/ownership.hpp"
#include "import/source.hpp"
#include "import/staging.hpp"

namespace quorvel::import {
namespace {

// Puts a staged repository folder in place at its destination with one rename, after writing an
// ownership marker that is taken back if the rename fails. A whole-repository move first clears
// staging, renames the source into it and then publishes from there. If publishing fails, the
// folder is renamed back to where it came from, as long as that path is still free. The steps
// share their state through the filesystem, so their order decides what a failure leaves behind.
std::unexpected<ImportError> publish_storage(std::string text) { return std::unexpected(ImportError::storage(std::move(text))); }

// Follows links, so a dangling link counts as absent, as does a path that stat cannot inspect.
bool exists_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Looks at the entry itself, so a dangling link still counts as present.
bool exists_own(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

ImportResult<void> publish_imported_repository(const PublishTarget& t, const base::CancelFlag& cancel, bool check_cancel) {
  if (check_cancel && cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
  std::error_code ec;
  if (exists_following(t.destination)) {
    const auto current = cache::read_main_ref(t.destination);
    // A destination with a main snapshot is never deleted here: the same revision ends in success,
    // another or unreadable one in a conflict. Without a snapshot it is treated as an incomplete
    // import and cleared.
    if (cache::repo_has_main_snapshot(t.destination)) {
      if (current && *current == t.revision) {
        stdfs::remove_all(t.staged, ec);
        return {};
      }
      return std::unexpected(ImportError::invalid("publish conflict: destination already holds revision " +
                                                  (current ? *current : std::string("unknown"))));
    }
    struct stat st {};
    if (::lstat(t.destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return publish_storage("remove incomplete import destination: " + errno_text(ENOTDIR));
    }
    stdfs::remove_all(t.destination, ec);
    if (ec) return publish_storage("remove incomplete import destination: " + error_text(ec));
  }
  const std::string marker = cache::lock_marker_json(t.repo_id, std::string(t.revision), t.node_id, "import");
  if (auto w = cache::write_lock_marker(t.destination, marker); !w) {
    return publish_storage("write import ownership marker: " + error_text(w.error()));
  }
  if (std::rename(t.staged.c_str(), t.destination.c_str()) != 0) {
    // Saved before the marker is removed, since that call can overwrite errno.
    const int e = errno;
    cache::remove_lock_marker(t.destination);
    return publish_storage("publish imported repository: " + errno_text(e));
  }
  return {};
}

ImportResult<void> write_import_ownership_marker(const stdfs::path& destination, std::string_view repo_id,
                                                 std::string_view revision, std::string_view node_id) {
  const std::string marker = cache::lock_marker_json(repo_id, std::string(revision), node_id, "selected-folder-import");
  if (auto w = cache::write_lock_marker(destination, marker); !w) {
    return publish_storage("write selected import ownership marker: " + error_text(w.error()));
  }
  return {};
}

ImportResult<void> remove_moved_source(const stdfs::path& source, const base::CancelFlag& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
  // A source that is already gone is success, so the call can be repeated.
  if (!exists_own(source)) return {};
  std::error_code ec;
  stdfs::remove_all(source, ec);
  if (ec) return publish_storage("remove source after idempotent move: " + error_text(ec));
  return {};
}

ImportResult<void> move_repository_into_hub(const MoveRequest& rq, const base::CancelFlag& cancel, const Reporter& reporter) {
  constexpr std::string_view kPhase = "moving model repository";
  begin_progress_phase(reporter, kPhase);
  if (auto r = reset_import_staging(rq.staging); !r) return r;
  auto reservation = cache::reserve_disk_space(rq.staging, 0);
  if (!reservation) return publish_storage(reservation.error().message());
  // The last point where a cancel stops the move. After the rename below, publishing runs with its
  // cancel check off, so a late cancel cannot strand the repository in staging.
  if (auto c = report_progress_and_cancel(cancel, reporter, kPhase, 0, rq.planned_size); !c) return c;
  // There is no copy fallback: a source on another filesystem fails here with EXDEV and stays
  // where it was.
  if (std::rename(rq.source.c_str(), rq.staging.c_str()) != 0) return publish_storage("move repository: " + errno_text(errno));
  report_transfer_progress(reporter, kPhase, rq.planned_size, rq.planned_size);
  reservation->release();
  auto published =
      publish_imported_repository(PublishTarget{rq.staging, rq.destination, rq.repo_id, rq.revision, rq.node_id}, cancel, false);
  if (published) return {};
  // Restores only when staging still holds the folder and nothing has taken the source path,
  // because rename could replace an empty directory there.
  if (exists_own(rq.staging) && !exists_own(rq.source)) {
    if (std::rename(rq.staging.c_str(), rq.source.c_str()) != 0) {
      return publish_storage(published.error().text() + "; restore repository after failed publication: " + errno_text(errno));
    }
  }
  return published;
}

}  // namespace quorvel::import
