// Model deletions on the controller's request.
#include "staging/cache_deletions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/origin.hpp"
#include "cache/ownership.hpp"
#include "cache/paths.hpp"
#include "cache/private_model.hpp"
#include "cache/status.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"
#include "cache/write_guard.hpp"
#include "core/manifest.hpp"
#include "staging/census.hpp"

namespace quorvel::staging {

using core::CommandError;
using core::CommandResult;

namespace {

// Deletes cached models on request: each command reads its payload, runs its checks and answers
// with a failure text or a JSON reply. The three local deletions take a census of running
// workloads before their folder checks, and do the filesystem work on the blocking pool under a
// repository write guard. The two owned deletions share begin_owned_deletion, whose target lock
// they keep until they return. Successful local deletions finish in common_ending, while the
// origin deletion goes through the origin services and refreshes the inventory itself.
constexpr std::string_view kCacheDeletionsLog = "gpu_quorvel_worker::modules::cache::scan";

CommandResult deletion_failed(std::string text) { return std::unexpected(CommandError::failed(std::move(text))); }

// A payload that is no object, a missing key and a value that is not a string all give the same
// empty result. An empty string is returned as a value, so callers test for blank text separately.
std::optional<std::string> string_field(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find(std::string(key));
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

Json freed_entry(const fs::path& path, std::uint64_t bytes) {
  Json out = Json::object();
  out["path"] = path.string();
  out["freedGb"] = cache::round_gb(bytes);
  return out;
}

// Inventory event, fresh cache status, then the freed entry.
asio::awaitable<CommandResult> common_ending(const core::ModuleContext& ctx, cache::OriginServices& origin, fs::path path,
                                             std::uint64_t bytes) {
  // The reply is built last, so the event and the status refresh have already run when the caller
  // receives it. The roots are read again from the manifest because this function is not handed
  // the caller's copy.
  co_await cache::emit_models_event(ctx, origin, "removed");
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  co_await cache::refresh_cache_status_snapshot(roots, origin);
  co_return freed_entry(path, bytes);
}

// Only ids under "vrel/" can fail here; other ids give false. Without a main ref there is no
// revision to load the metadata for, so that counts as invalid too. The result lets
// delete_unowned_model take a folder although it carries a lock marker.
bool invalid_private_identity(const fs::path& folder, std::string_view repo_id) {
  if (!repo_id.starts_with("vrel/")) return false;
  const auto revision = cache::read_main_ref(folder);
  return !revision || !cache::load_private_model_metadata(folder, repo_id, *revision);
}

// Removes the folder tree under a write guard; the markers go once it is gone. Blocking.
std::expected<std::uint64_t, std::string> remove_model_folder(const fs::path& folder, std::string_view repo_id,
                                                              std::string_view code) {
  // The guard lives until the function returns, so it covers the measuring, the removal and the
  // markers.
  const cache::RepoWriteGuard writing = cache::begin_repo_write(repo_id);
  // Measured before the removal, since afterwards there is nothing left to measure.
  const std::uint64_t size = cache::dir_size_depth_limited(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", code, cache::os_error_text(ec)));
  // Reached only after a complete removal. When remove_all fails, the markers are not touched
  // here, because check_owned_folder needs the lock marker to accept a second attempt.
  cache::remove_lock_marker(folder);
  cache::remove_verification_marker(folder);
  return size;
}

// `folder` is filled in even when `gone` is true: the callers still need the path for the reply
// and for clearing markers.
struct OwnedFolder {
  fs::path folder;
  bool gone = false;
};

// The folder checks of the owned-model deletions: gone (nothing to delete), a directory, owned
// (its lock marker), and not in use by a running workload.
std::expected<OwnedFolder, std::string> check_owned_folder(const cache::CacheRoots& roots, std::string_view repo_id,
                                                           const std::vector<std::string>& census) {
  OwnedFolder out;
  out.folder = cache::hub_dir(roots.primary.host_path) / cache::hf_repo_dir_name(repo_id);
  std::error_code ec;
  // Does not follow links, so a symbolic link in place of the model folder is refused below as not
  // being a directory.
  const fs::file_status status = fs::symlink_status(out.folder, ec);
  if (ec || !fs::exists(status)) {
    out.gone = true;
    return out;
  }
  if (!fs::is_directory(status)) return std::unexpected(std::string("cached_path_not_directory: not a model directory"));
  if (!cache::is_owned_repo(out.folder))
    return std::unexpected(std::string("cached_model_unowned: model has no .vrel.lock marker; use the unowned-model audit"));
  // The census is searched by the folder name, not by the repository id as the caller wrote it.
  if (cache::repo_in_use(cache::hf_repo_dir_name(repo_id), census))
    return std::unexpected(std::string("cached_model_in_use: model is referenced by a running workload"));
  return out;
}

// The blank check, the primary target lock, the census and the folder checks shared by the
// owned deletions; the lock is held while the deletion lives.
struct OwnedDeletion {
  // Moving this struct moves the lock with it; the lock is released when the last holder goes out
  // of scope.
  cache::ModelTargetGuard held;
  OwnedFolder checked;
};

asio::awaitable<std::expected<OwnedDeletion, std::string>> begin_owned_deletion(const core::ModuleContext& ctx,
                                                                                const std::string& repo_id) {
  // The blank check comes before the lock: an empty id has no target to lock.
  if (is_blank(repo_id)) co_return std::unexpected(std::string("cached_repo_required: a repo id is required"));
  cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  auto target = cache::model_target_for_repo(roots.primary.host_path, repo_id, cache::TargetStorage::primary);
  if (!target) co_return std::unexpected("cached_repo_invalid: " + target.error());
  auto lock = cache::model_target_lock(*target);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  cache::ModelTargetGuard held = co_await cache::hold_model_target(*lock);
  // The census comes after the wait for the lock, which may be long, so that it describes the
  // workloads at the time of the check. A refusal from here on releases the lock, as the guard is
  // a local.
  WorkloadCensus census = co_await workload_census();
  if (!census) co_return std::unexpected(std::move(census.error()));
  // Borrows the coroutine's locals, which stay alive because the coroutine waits for the result
  // before it goes on.
  auto check = [&roots, &repo_id, &census] { return check_owned_folder(roots, repo_id, *census); };
  auto checked = co_await base::run_blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return OwnedDeletion{std::move(held), std::move(*checked)};
}

// Compares whole path components, so /hub/ab is not inside /hub/a, and a path equal to the root is
// not inside it either. The test is purely lexical: links and ".." are not resolved, so callers
// resolve the paths beforehand.
bool inside(const fs::path& root, const fs::path& path) {
  const auto diff = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return diff.first == root.end() && diff.second != path.end();
}

// Removes empty folders from `dir` up to (not including) `stop`.
void remove_empty_parents(fs::path dir, const fs::path& stop) {
  std::error_code ec;
  // The second condition ends the climb even when `dir` never lay below `stop`. If a file in
  // snapshots/r1/Q4 was the last one, Q4 goes first, then r1, and the loop ends at snapshots.
  while (dir != stop && inside(stop, dir)) {
    if (!fs::is_empty(dir, ec) || ec) return;
    fs::remove(dir, ec);
    if (ec) return;
    dir = dir.parent_path();
  }
}

// Canonical targets of every entry that remains under the snapshots.
std::set<fs::path> referenced_targets(const fs::path& snapshots) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    // Only links refer to blobs; a regular file in a snapshot holds its own data.
    if (!it->is_symlink(lec)) continue;
    // A dangling link has no canonical target and therefore adds no reference.
    const fs::path target = fs::canonical(it->path(), lec);
    if (!lec) out.insert(target);
  }
  return out;
}

// Keeps refs/main pointing at a snapshot that exists. A ref that already does is left alone;
// otherwise the most recently modified snapshot folder takes its place, and with no snapshot left
// the ref is removed.
std::expected<void, std::string> repair_main_ref(const fs::path& repo) {
  const fs::path refs_main = repo / "refs" / "main";
  const fs::path snapshots = repo / "snapshots";
  std::error_code ec;
  if (const auto main = cache::read_main_ref(repo); main && fs::is_directory(snapshots / *main, ec)) return {};
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    const auto when = it->last_write_time(sec);
    if (sec) continue;
    // The first candidate is taken without a comparison, because the default file time is the
    // clock's epoch, which may lie later than real modification times.
    if (!newest || when > newest_time) {
      newest = it->path();
      newest_time = when;
    }
  }
  if (!newest) {
    // Removing a ref that does not exist is not an error, so a repository without one passes as
    // well.
    fs::remove(refs_main, ec);
    if (ec) return std::unexpected(fmt::format("cached_files_refs_repair_failed: {}", cache::os_error_text(ec)));
    return {};
  }
  auto written = cache::write_file_nofollow(refs_main, newest->filename().string());
  if (!written)
    return std::unexpected(fmt::format("cached_files_refs_repair_failed: {}", cache::os_error_text(written.error())));
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> remove_quant_group(const fs::path& repo_in, std::string_view group_key) {
  std::error_code ec;
  // The repository path is resolved first because `inside` compares it with canonical targets; a
  // link in the path would otherwise make each target look foreign.
  const fs::path repo = fs::canonical(repo_in, ec);
  if (ec) return std::unexpected(fmt::format("cached_files_delete_failed: {}", cache::os_error_text(ec)));
  const fs::path snapshots = repo / "snapshots";
  // The requested key passes through the same function as the file names, so both sides are
  // compared in one form.
  const std::string wanted = cache::gguf_shard_group_name(group_key);
  std::uint64_t freed = 0;
  std::set<fs::path> released;  // targets of removed links, freed once nothing refers to them
  std::vector<fs::path> snapshot_dirs;
  // The folders are collected before anything is deleted, because remove_empty_parents may remove
  // a snapshot folder and disturb a running iteration.
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) snapshot_dirs.push_back(it->path());
  }
  for (const fs::path& snapshot : snapshot_dirs) {
    std::vector<std::string> files;
    cache::classify_gguf_files(snapshot, std::nullopt, files);
    for (const std::string& rel : files) {
      if (cache::gguf_shard_group_name(rel) != wanted) continue;
      const fs::path entry = snapshot / rel;
      std::error_code fec;
      const fs::path target = fs::canonical(entry, fec);
      // A dangling link ends up here too, as it has no canonical path. Only this file is skipped;
      // the rest of the group is still deleted.
      if (fec || !inside(repo, target)) {
        log::warn(kCacheDeletionsLog, "skipped a quantisation file that resolves outside its repository", {{"path", entry}});
        continue;
      }
      struct stat link_st {};
      // The entry itself is examined without following links, and before it is removed: whether it
      // was a link decides how its bytes are counted.
      if (::lstat(entry.c_str(), &link_st) != 0) continue;
      const bool is_link = S_ISLNK(link_st.st_mode);
      struct stat st {};
      // Size and hard link count must be read before the removal; for a regular file nothing is
      // left to ask afterwards.
      const bool sized = ::stat(target.c_str(), &st) == 0;
      fs::remove(entry, fec);
      if (fec) return std::unexpected(fmt::format("cached_files_delete_failed: {}", cache::os_error_text(fec)));
      // Removing a link frees nothing yet, since other snapshots may use the same blob. The set
      // holds each target once, so a blob linked from two snapshots is counted once.
      if (is_link) released.insert(target);
      else if (sized && st.st_nlink <= 1) freed = base::saturating_add(freed, static_cast<std::uint64_t>(st.st_size));
      remove_empty_parents(entry.parent_path(), snapshots);
    }
  }
  // Collected only after the group's links are gone. If r1 and r2 both linked a blob through this
  // group, it is missing here and gets deleted; if a file outside the group links it too, it is
  // found and kept.
  const std::set<fs::path> still = referenced_targets(snapshots);
  for (const fs::path& blob : released) {
    if (still.contains(blob)) continue;
    struct stat st {};
    // Also records size and link count for the sum below, which runs after the blob has been
    // removed.
    if (::lstat(blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code bec;
    fs::remove(blob, bec);
    if (bec) return std::unexpected(fmt::format("cached_files_delete_failed: {}", cache::os_error_text(bec)));
    if (st.st_nlink <= 1) freed = base::saturating_add(freed, static_cast<std::uint64_t>(st.st_size));
  }
  // Comes last because the loop above may have emptied and removed the very snapshot that
  // refs/main names.
  if (auto repaired = repair_main_ref(repo); !repaired) return std::unexpected(std::move(repaired.error()));
  return freed;
}

// Works from a path instead of a repository id. The checks narrow that path down to a model folder
// directly under the primary hub, and the id needed for the write guard is derived from the
// folder's name.
asio::awaitable<CommandResult> delete_unowned_model(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                    Json payload) {
  const std::optional<std::string> path = string_field(payload, "path");
  if (!path) co_return deletion_failed("path is required");
  WorkloadCensus census = co_await workload_census();
  if (!census) co_return deletion_failed(std::move(census.error()));
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  // Runs after the census, so for a blank path a census error is reported first.
  if (is_blank(*path)) co_return deletion_failed("unowned_path_required: path is required");

  auto check = [&]() -> std::expected<std::pair<fs::path, std::string>, std::string> {
    std::error_code ec;
    const fs::path hub = fs::canonical(cache::hub_dir(roots.primary.host_path), ec);
    if (ec) return std::unexpected(fmt::format("unowned_primary_unavailable: {}", cache::os_error_text(ec)));
    // The path is examined as given, before canonical() below follows links; afterwards a link
    // could no longer be told from a real folder.
    const fs::file_status status = fs::symlink_status(*path, ec);
    if (ec) return std::unexpected(fmt::format("unowned_path_unavailable: {}", cache::os_error_text(ec)));
    if (!fs::is_directory(status))
      return std::unexpected(std::string("unowned_path_not_directory: selected path is not a model directory"));
    const fs::path folder = fs::canonical(*path, ec);
    if (ec) return std::unexpected(fmt::format("unowned_path_unavailable: {}", cache::os_error_text(ec)));
    // Only direct children of the hub pass: for hub/models--a--b/snapshots the parent is the model
    // folder, so it is refused, as is the hub itself.
    if (folder.parent_path() != hub)
      return std::unexpected(std::string("unowned_path_outside_primary: selected path is not in the primary hub"));
    const std::string name = cache::path_text(folder.filename());
    // The prefix has eight characters, so a name of that length has nothing after it.
    if (!name.starts_with("models--") || name.size() <= 8)
      return std::unexpected(std::string("unowned_path_not_model: selected directory is not a models--* entry"));
    // A staging or import folder names no repository: a copy may be writing into it.
    auto repo_id = cache::is_staging_folder_name(name) ? std::nullopt : cache::repo_id_from_dir_name(name);
    if (!repo_id) return std::unexpected(std::string("unowned_path_not_model: invalid model directory name"));
    // A lock marker normally rules the folder out here. The exception is a private model whose
    // identity cannot be loaded, which unowned_models also lists, with the reason
    // "private_identity_invalid".
    if (cache::is_owned_repo(folder) && !invalid_private_identity(folder, *repo_id))
      return std::unexpected(std::string("unowned_model_owned: model has a .vrel.lock marker"));
    if (cache::repo_in_use(name, *census))
      return std::unexpected(std::string("unowned_model_in_use: model is referenced by a running workload"));
    return std::pair{folder, std::move(*repo_id)};
  };
  auto checked = co_await base::run_blocking(std::move(check));
  if (!checked) co_return deletion_failed(std::move(checked.error()));
  const fs::path folder = checked->first;
  const std::string repo_id = checked->second;
  auto remove = [&folder, &repo_id] { return remove_model_folder(folder, repo_id, "unowned_delete_failed"); };
  auto removed = co_await base::run_blocking(std::move(remove));
  if (!removed) co_return deletion_failed(std::move(removed.error()));
  co_return co_await common_ending(ctx, origin, folder, *removed);
}

asio::awaitable<CommandResult> delete_cached_model(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                   Json payload) {
  const std::optional<std::string> repo_id = string_field(payload, "repoId");
  if (!repo_id) co_return deletion_failed("repoId is required");
  auto begun = co_await begin_owned_deletion(ctx, *repo_id);
  if (!begun) co_return deletion_failed(std::move(begun.error()));
  // Kept as a local so that the target lock lasts through the removal and common_ending.
  const OwnedDeletion deletion = std::move(*begun);
  const fs::path folder = deletion.checked.folder;
  if (deletion.checked.gone) {
    // A folder that is already gone counts as a success with 0 bytes freed. Markers may have
    // outlived it, so they are cleared here.
    auto forget = [&folder] {
      cache::remove_lock_marker(folder);
      cache::remove_verification_marker(folder);
    };
    co_await base::run_blocking(std::move(forget));
    co_return co_await common_ending(ctx, origin, folder, 0);
  }
  auto remove = [&folder, &repo_id] { return remove_model_folder(folder, *repo_id, "cached_delete_failed"); };
  auto removed = co_await base::run_blocking(std::move(remove));
  if (!removed) co_return deletion_failed(std::move(removed.error()));
  co_return co_await common_ending(ctx, origin, folder, *removed);
}

asio::awaitable<CommandResult> delete_cached_model_files(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                         Json payload) {
  const std::optional<std::string> repo_id = string_field(payload, "repoId");
  if (!repo_id) co_return deletion_failed("repoId is required");
  const std::optional<std::string> group_key = string_field(payload, "groupKey");
  if (!group_key) co_return deletion_failed("groupKey is required");
  // The group key is judged only when the repository id is not blank; a blank id passes on to
  // begin_owned_deletion, which then reports "cached_repo_required".
  if (!is_blank(*repo_id) && is_blank(*group_key))
    co_return deletion_failed("group_key_required: a GGUF quant group key is required");
  auto begun = co_await begin_owned_deletion(ctx, *repo_id);
  if (!begun) co_return deletion_failed(std::move(begun.error()));
  const OwnedDeletion deletion = std::move(*begun);
  const fs::path folder = deletion.checked.folder;
  if (deletion.checked.gone) co_return co_await common_ending(ctx, origin, folder, 0);
  auto remove = [&folder, &repo_id, &group_key]() -> std::expected<std::uint64_t, std::string> {
    // remove_quant_group expects its caller to hold this guard. The model's markers stay in place,
    // since only one group is removed and the rest of the model is still owned.
    const cache::RepoWriteGuard writing = cache::begin_repo_write(*repo_id);
    return remove_quant_group(folder, *group_key);
  };
  auto removed = co_await base::run_blocking(std::move(remove));
  if (!removed) co_return deletion_failed(std::move(removed.error()));
  co_return co_await common_ending(ctx, origin, folder, *removed);
}

// The reply carries what the origin service returned and the origin's location, not a local path
// with freed gigabytes, so common_ending is not used.
asio::awaitable<CommandResult> delete_origin_model(const core::ModuleContext& ctx, cache::OriginServices& services,
                                                   Json payload) {
  const std::optional<std::string> repo_id = string_field(payload, "repoId");
  if (!repo_id || is_blank(*repo_id)) co_return deletion_failed("repoId is required");
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  // Checked before the id is validated, so a node without a shared origin gives this answer for a
  // malformed id as well.
  if (!roots.shared) co_return deletion_failed("No shared origin is configured on this node.");
  const core::SharedOrigin origin = *roots.shared;
  if (auto valid = cache::validate_repo_id(*repo_id); !valid) co_return deletion_failed(std::move(valid.error()));
  auto deleted = co_await services.delete_origin_model(origin, *repo_id);
  if (!deleted) co_return deletion_failed(std::move(deleted.error()));
  // Dropped before the refresh, so that it cannot reuse an inventory from before the deletion.
  cache::invalidate_inventory_caches();
  co_await cache::refresh_model_inventory(roots, services);
  Json reply = Json::object();
  reply["deleted"] = *deleted;
  reply["origin"] = cache::fmt_origin_location(origin);
  co_return reply;
}

}  // namespace quorvel::staging
