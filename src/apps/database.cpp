/*
 * Protects the embedded database around an update by copying its folder beforehand and, after a
 * failed update, bringing back the container and if necessary the data. decide_database_plan
 * chooses between skipping, refusing and copying; run_database_step carries that out and returns
 * the record that rollback_host_app needs later. The record holds the canonical folder, so the
 * snapshot and the set-aside copy are siblings of the real one. A restore happens only when the
 * previous image fails its health wait on the migrated data.
 */
#include "apps/database.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "apps/docker_cli.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorvel::apps {

namespace {

constexpr std::string_view kDatabaseLog = "gpu_quorvel_worker::apps::database";

// A missing variable and a blank one both come back empty, so callers treat them alike.
std::string env_trimmed(const core::Manifest& manifest, const char* key) {
  auto it = manifest.env.find(key);
  if (it == manifest.env.end()) return {};
  return std::string(base::trim_unicode_whitespace(it->second));
}

// The non-empty segments: "/a//b/" and "a/b" name the same folders here.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out = base::fs::split_path(path);
  std::erase(out, std::string_view());
  return out;
}

// Compares whole segments, so "/data2/pg" is not under "/data". Equal paths count as under, and a
// root without segments, such as "/", holds every path.
bool lies_under(std::string_view path, std::string_view root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

std::expected<void, std::string> remove_tree_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace

// "/data/pgdata" with ".pre-update" gives "/data/pgdata.pre-update". The path must not end in a
// slash: its file name would be empty and the result would lie inside the folder.
fs::path sibling_with_suffix(const fs::path& base, std::string_view suffix) {
  fs::path out = base;
  out.replace_filename(base.filename().string() + std::string(suffix));
  return out;
}

// A skip lets the update go on without a copy, a refusal can stop it. Tests on the text of the
// path come before those on the disk, and each later test relies on the earlier ones.
DatabasePlan decide_database_plan(const core::Manifest& manifest) {
  if (!env_trimmed(manifest, "DATABASE_URL").empty() || manifest.secrets_ref.contains("DATABASE_URL")) {
    return SkipPlan{"an external database is configured (DATABASE_URL): its backups are its operator's"};
  }
  // An explicit VREL_PGDATA wins; otherwise the folder is "pgdata" under VREL_DATA_ROOT, or
  // /var/lib/gpu-quorvel/pgdata when neither is set.
  std::string database = env_trimmed(manifest, "VREL_PGDATA");
  if (database.empty()) {
    std::string base = env_trimmed(manifest, "VREL_DATA_ROOT");
    if (base.empty()) base = "/var/lib/gpu-quorvel";
    database = (fs::path(base) / "pgdata").string();
  }
  bool shaped = !database.empty() && database.front() == '/';
  // Dot segments are refused because lies_under compares text: "/data/../etc" would count as being
  // under "/data".
  for (const auto& part : components(database)) shaped = shaped && part != "." && part != "..";
  const std::string& root = manifest.data_root;
  if (!shaped || !lies_under(database, root)) {
    return SkipPlan{fmt::format("the embedded database {} is not under the bind-mounted data root {}: the host cannot copy it",
                                database, root)};
  }
  // The folder that is copied and swapped back must be the live one: a link would make a
  // restore move the link while the migrated data stays in place.
  struct stat st{};
  if (::lstat(database.c_str(), &st) != 0) return SkipPlan{fmt::format("no database yet in {}", database)};
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return RefusePlan{fmt::format("the embedded database {} is not a real directory (a symbolic link or a file)", database)};
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(database, ec);
  std::error_code root_ec;
  const fs::path resolved_root = fs::canonical(root, root_ec);
  // Repeats the containment test with links resolved, since a parent folder may be a link. The
  // data root itself is refused as well, because its siblings would lie outside the root.
  if (ec || root_ec || !lies_under(canonical.native(), resolved_root.native()) || canonical == resolved_root) {
    return RefusePlan{fmt::format("the embedded database {} resolves outside the data root {}", database, root)};
  }
  // PostgreSQL keeps this file in every initialised data folder, so without it there is nothing to
  // copy yet.
  const fs::path version = canonical / "PG_VERSION";
  if (::lstat(version.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return SkipPlan{fmt::format("no database yet in {}", database)};
  }
  return SnapshotPlan{canonical};
}

std::expected<DatabaseStep, std::string> run_database_step(const std::optional<DatabasePlan>& plan,
                                                           std::optional<bool> snapshot_choice) {
  using base::json::Json;
  // No plan at all gives a null report and no record, which is distinct from a skip with its
  // reason.
  if (!plan) return DatabaseStep{Json(nullptr), std::nullopt};
  if (const auto* skip = std::get_if<SkipPlan>(&*plan)) {
    base::log::info(kDatabaseLog, "no database snapshot before this update", {{"reason", skip->reason}});
    return DatabaseStep{Json{{"snapshot", nullptr}, {"skipped", skip->reason}}, std::nullopt};
  }
  // Only an explicit false skips the copy; an unset choice compares unequal and goes on. Being
  // tested before the refusal, it also lets an update without migrations pass when the folder
  // would be refused.
  if (snapshot_choice == false) {
    base::log::info(kDatabaseLog, "the release adds no database migration: no snapshot before this update");
    return DatabaseStep{Json{{"snapshot", nullptr}, {"skipped", "the release adds no migration to this database"}},
                        std::nullopt};
  }
  if (const auto* refuse = std::get_if<RefusePlan>(&*plan)) return std::unexpected(refuse->reason);
  const fs::path& database = std::get<SnapshotPlan>(*plan).database;
  const auto started = std::chrono::steady_clock::now();
  const fs::path snapshot = sibling_with_suffix(database, ".pre-update");
  // The copy grows under the ".partial" name and is renamed when complete, so a folder named
  // ".pre-update" is never a half-finished copy.
  const fs::path partial = sibling_with_suffix(snapshot, ".partial");
  if (auto removed = remove_tree_if_present(snapshot); !removed) return std::unexpected(removed.error());
  // A leftover partial folder would make cp place the new copy inside it instead of at that path.
  if (auto removed = remove_tree_if_present(partial); !removed) return std::unexpected(removed.error());
  // -a keeps owners, modes and links; --reflink=auto shares blocks where the file system can and
  // copies fully elsewhere. "--" ends the options before the paths.
  auto copied = run_program("cp", {"-a", "--reflink=auto", "--", database.string(), partial.string()});
  if (!copied) return std::unexpected(fmt::format("cannot run cp: {}", copied.error()));
  if (!copied->success) {
    (void)remove_tree_if_present(partial);
    return std::unexpected(fmt::format("copy of {} failed: {}", database.string(), copied->trimmed_stderr()));
  }
  std::error_code ec;
  fs::rename(partial, snapshot, ec);
  if (ec) return std::unexpected(fmt::format("cannot name the snapshot {}: {}", snapshot.string(), ec.message()));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  base::log::info(kDatabaseLog, "database snapshot taken before the update", {{"snapshot", snapshot.string()}, {"secs", secs}});
  return DatabaseStep{Json{{"snapshot", snapshot.string()}}, SnapshotRecord{database, snapshot}};
}

// Puts the container back first and touches the data only as a last resort. With a snapshot there
// are four endings: left stopped, healthy on the migrated data, healthy on the restored snapshot,
// or rollback_failed.
RollbackOutcome rollback_host_app(std::string_view name, std::string_view aside_name, bool existed, bool was_running,
                                  const std::optional<SnapshotRecord>& snapshot, const HealthWait& health_wait) {
  restore_previous_container(name, aside_name, existed, was_running);
  // The empty outcome makes database_recovery_note return nothing.
  if (!snapshot) return {};
  const std::string s = snapshot->snapshot.string();
  RollbackOutcome outcome;
  // A container that was stopped before is not started just to test it, so whether it works with
  // the migrated data stays open.
  if (!was_running) {
    outcome = {"previous_container_stopped",
               fmt::format("the previous container is back, stopped as it was; the snapshot stays at {}", s)};
  } else if (auto healthy = health_wait(name)) {
    outcome = {"previous_image_on_migrated_database",
               fmt::format("the previous image serves the migrated database ({}); the snapshot stays at {}, unused", *healthy, s)};
  } else {
    const std::string f1 = healthy.error();
    (void)run_docker_args({"stop", "--", name});
    const fs::path& d = snapshot->database;
    const fs::path aside = sibling_with_suffix(d, ".after-failed-update");
    std::string failure;
    std::error_code ec;
    // Each step runs only if the one before it succeeded: clear the old set-aside folder, move the
    // migrated data there, move the snapshot into place. The migrated data is moved, not deleted,
    // so it can still be recovered.
    if (auto removed = remove_tree_if_present(aside); !removed) {
      failure = removed.error();
    } else if (fs::rename(d, aside, ec); ec) {
      failure = fmt::format("cannot set the migrated database aside: {}", ec.message());
    } else if (fs::rename(snapshot->snapshot, d, ec); ec) {
      failure = fmt::format("cannot move the snapshot into place: {}", ec.message());
      // Tries to return the migrated data to its place; a separate error code keeps the first
      // failure's text intact.
      std::error_code back;
      fs::rename(aside, d, back);
    }
    // After a failed swap the container is not started again.
    if (!failure.empty()) {
      outcome = {"rollback_failed",
                 fmt::format("the previous image fails on the migrated database ({}) and the snapshot at {} could not be "
                             "restored: {}",
                             f1, s, failure)};
    } else {
      (void)run_docker_args({"start", "--", name});
      // The second wait judges the same image on the restored data, and both health texts go into
      // the detail.
      if (auto again = health_wait(name)) {
        outcome = {"snapshot_restored",
                   fmt::format("the previous image failed on the migrated database ({}); the snapshot was restored and it "
                               "serves ({}) — writes since the snapshot are lost, the migrated database is kept at {}",
                               f1, *again, aside.string())};
      } else {
        outcome = {"rollback_failed",
                   fmt::format("the previous image fails on the migrated database ({}) and on the restored snapshot ({}); the "
                               "migrated database is kept at {}",
                               f1, again.error(), aside.string())};
      }
    }
  }
  if (outcome.outcome == "rollback_failed") {
    base::log::error(kDatabaseLog, "update rollback", {{"path", outcome.outcome}, {"detail", outcome.detail}});
  } else {
    base::log::warn(kDatabaseLog, "update rollback", {{"path", outcome.outcome}, {"detail", outcome.detail}});
  }
  return outcome;
}

std::string database_recovery_note(const RollbackOutcome& outcome) {
  if (outcome.outcome.empty()) return {};
  return fmt::format("\ndatabase recovery: {} — {}", outcome.outcome, outcome.detail);
}

}  // namespace quorvel::apps
