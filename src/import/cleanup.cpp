// Source clean-up and unit deletion.
#include "import/cleanup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cache/paths.hpp"
#include "import/plan.hpp"
#include "import/probe.hpp"
#include "import/protected_roots.hpp"

namespace quorvel::import {
namespace {

using core::CommandError;

std::unexpected<CommandError> bad(std::string text) { return std::unexpected(CommandError::bad_payload(std::move(text))); }
std::string show(const stdfs::path& p) { return cache::path_text(p); }

// `roots` is what classify_source_ownership checks against; `primary` is the canonical path of the
// primary cache folder.
struct Roots {
  cache::CacheRoots roots;
  stdfs::path primary;
};

// Works the roots out afresh from the manifest and the stored local models path. The primary
// folder must exist, because canonical fails on a missing path.
CmdResult<Roots> cleanup_roots(const std::optional<core::Manifest>& manifest) {
  Roots out;
  auto stored = cache::read_local_models_path();
  out.roots = cache::resolve_cache_roots(manifest, stored ? *stored : std::nullopt, false);
  std::error_code ec;
  out.primary = stdfs::canonical(out.roots.primary.host_path, ec);
  if (ec) return import_failed("cannot resolve primary cache folder: " + error_text(ec));
  return out;
}

// A source that is gone can no longer be resolved, so the canonical path recorded by the probe is
// classified instead. It must still be allowed, with the same ownership as then, before its units
// may be reported as already absent.
CmdResult<void> check_absent_source_authorized(const std::optional<core::Manifest>& manifest,
                                               const ProbeModelFolderResponse& expected) {
  auto roots = cleanup_roots(manifest);
  if (!roots) return std::unexpected(roots.error());
  const OwnershipClass c = classify_source_ownership(roots->roots, expected.canonical_path, roots->primary);
  if (!c.allowed || c.ownership != expected.source_ownership) {
    return import_failed("absent cleanup source is no longer authorized by its probed roots");
  }
  return {};
}

// Fields compared when the clean-up reconciles a unit (modes left out).
bool same_unit(const ProbeImportUnit& a, const ProbeImportUnit& b) {
  // Copying b's modes into the copy makes them equal by construction, so the comparison covers
  // just the other fields.
  ProbeImportUnit x = a;
  x.modes = b.modes;
  return x == b;
}

// What the checking pass of cleanup_hub_source learns about one repository and the deleting pass
// acts on. `plan` may be missing only while `to_delete` is empty, since delete_entries
// dereferences it unchecked. `whole` means the folder itself may go.
struct RepositoryCleanup {
  std::string hf_repo;
  std::vector<std::string> to_delete;
  std::vector<std::string> already_absent;
  std::optional<stdfs::path> folder;
  std::optional<PlannedRepository> plan;
  bool whole = false;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Removes the weight files of the selected units and then the blobs nothing links to any more;
// other files of the snapshot stay. It stops at the first error, and entries removed before that
// are not restored.
CmdResult<void> delete_entries(const RepositoryCleanup& record) {
  const PlannedRepository& plan = *record.plan;
  const stdfs::path snapshot = plan.folder / "snapshots" / plan.repository.revision;
  const stdfs::path blobs = plan.folder / "blobs";
  std::vector<std::size_t> indexes;
  for (const auto& unit : plan.planned_units) {
    if (std::find(record.to_delete.begin(), record.to_delete.end(), unit.id) == record.to_delete.end()) continue;
    indexes.insert(indexes.end(), unit.weight_files.begin(), unit.weight_files.end());
  }
  // Units may share a file, which must be handled once: {0, 2} and {2, 3} give 0, 2, 2, 3 and then
  // 0, 2, 3. A second round for file 2 would fail at lstat, its entry being gone.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  for (const std::size_t i : indexes) {
    if (i >= plan.files.size()) return import_failed("cleanup unit references an absent file");
    const SnapshotFile& file = plan.files[i];
    const stdfs::path entry = snapshot / file.rel_path;
    struct stat own {};
    // lstat looks at the entry itself, not its target. The result is kept because the link test
    // further down runs after the entry has been unlinked.
    if (::lstat(entry.c_str(), &own) != 0) return import_failed(fmt::format("cannot inspect cleanup entry {}: {}", show(entry), errno_text(errno)));
    std::error_code ec;
    const stdfs::path target = stdfs::canonical(entry, ec);
    if (ec) return import_failed(fmt::format("cannot resolve cleanup entry {}: {}", show(entry), error_text(ec)));
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      return import_failed(fmt::format("cannot inspect cleanup entry target {}: {}", show(entry), errno_text(errno)));
    }
    // The entry must still lead to the planned source, a regular file of the planned size; a link
    // that was redirected or a file that was rewritten ends the clean-up here.
    if (!path_equal(target, file.source) || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
      return import_failed(fmt::format("cleanup entry {} changed after reconciliation", show(entry)));
    }
    // For a symbolic link this removes the link alone; its blob is dealt with below.
    if (::unlink(entry.c_str()) != 0) return import_failed(fmt::format("cannot remove cleanup entry {}: {}", show(entry), errno_text(errno)));
    if (auto pruned = prune_empty_dirs(entry.parent_path(), snapshot); !pruned) return pruned;
    // Only a link into the blobs folder leaves a blob behind to consider. The search runs after
    // the unlink, or the entry just handled would count as a reference itself. It covers the whole
    // snapshots folder, so a blob that another revision links to is kept.
    if (S_ISLNK(own.st_mode) && path_strictly_inside(target, blobs)) {
      auto referenced = snapshot_references_target(plan.folder / "snapshots", target, 0);
      if (!referenced) return std::unexpected(referenced.error());
      if (!*referenced) {
        // A blob that is already gone is the wanted outcome, so ENOENT passes.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
          return import_failed(fmt::format("cannot remove unreferenced cleanup blob {}: {}", show(target), errno_text(errno)));
        }
        if (auto pruned = prune_empty_dirs(target.parent_path(), blobs); !pruned) return pruned;
      }
    }
  }
  return {};
}

}  // namespace

// Climbs from `start` and removes directories until one is not empty or `stop` is reached; `stop`
// itself stays. With start r/a/b and stop r, it removes b, then a, and ends at r. A start outside
// `stop` removes nothing.
CmdResult<void> prune_empty_dirs(const stdfs::path& start, const stdfs::path& stop) {
  stdfs::path current = start;
  while (!path_equal(current, stop) && path_strictly_inside(current, stop)) {
    if (::rmdir(current.c_str()) != 0) {
      // POSIX lets rmdir report a non-empty directory with either code. That is the normal end of
      // the climb, while a directory already missing just moves it one level up.
      if (errno == ENOTEMPTY || errno == EEXIST) return {};
      if (errno != ENOENT) {
        return import_failed(fmt::format("cannot remove empty cleanup directory {}: {}", show(current), errno_text(errno)));
      }
    }
    current = current.parent_path();
  }
  return {};
}

// Searches the tree depth first for a symbolic link that resolves to `blob`, which must be
// canonical already because it is compared with canonical paths. Too deep a tree is an error
// rather than false, since the caller deletes the blob on false.
CmdResult<bool> snapshot_references_target(const stdfs::path& folder, const stdfs::path& blob, int depth) {
  if (depth > kMaxWalkDepth) return import_failed(fmt::format("snapshot tree exceeds the maximum depth of {}", kMaxWalkDepth));
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return import_failed("cannot inspect snapshot references: " + error_text(ec));
  }
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return import_failed("cannot inspect snapshot reference: " + error_text(ec));
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return import_failed("cannot inspect snapshot reference: " + errno_text(errno));
    if (S_ISLNK(st.st_mode)) {
      // A dangling link leads to no existing file, so it counts as no reference and the search
      // goes on.
      const stdfs::path resolved = stdfs::canonical(it->path(), ec);
      if (!ec && path_equal(resolved, blob)) return true;
      ec.clear();
    } else if (S_ISDIR(st.st_mode)) {
      // The type comes from lstat, so linked directories are not entered. An error or a hit is
      // passed straight up.
      auto inner = snapshot_references_target(it->path(), blob, depth + 1);
      if (!inner || *inner) return inner;
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be caught here; otherwise a half-read folder would pass for one without references.
  if (ec) return import_failed("cannot inspect snapshot reference: " + error_text(ec));
  return false;
}

// True when nothing but directories is left at any level: an empty folder or a/b/ qualifies, one
// file or link does not. Beyond the depth limit it answers false, and the caller then reports the
// planning error it already has.
CmdResult<bool> is_residual_snapshot(const stdfs::path& folder, int depth) {
  // Bounded like the other snapshot walks.
  if (depth > kMaxWalkDepth) return false;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return import_failed("cannot inspect residual active snapshot: " + error_text(ec));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return import_failed("cannot inspect residual active snapshot: " + error_text(ec));
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return import_failed("cannot inspect residual active snapshot: " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return false;
    auto inner = is_residual_snapshot(it->path(), depth + 1);
    if (!inner || !*inner) return inner;
  }
  if (ec) return import_failed("cannot inspect residual active snapshot: " + error_text(ec));
  return true;
}

// A raw source is one unit that is removed as a whole. `expected.units` must not be empty, as its
// first entry is read at once.
CmdResult<CleanupLists> cleanup_raw_source(const std::optional<core::Manifest>& manifest,
                                           const DeleteModelFolderUnitsPayload& payload, const std::set<std::string>& selected) {
  const std::string& id = payload.expected.units.front().id;
  struct stat st {};
  if (::lstat(payload.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return import_failed("cannot inspect cleanup source: " + errno_text(errno));
    if (auto ok = check_absent_source_authorized(manifest, payload.expected); !ok) return std::unexpected(ok.error());
    return CleanupLists{{}, {id}};
  }
  // Probes the source again right before deletion and demands the same result as the caller holds,
  // so a selection made on old contents deletes nothing.
  auto probe = probe_model_folder(manifest, payload.path, never_canceled());
  if (!probe) return std::unexpected(probe.error());
  if (!plan_equal(probe->response, payload.expected)) return import_failed("model-folder cleanup source changed since the probe");
  if (!selected.contains(id)) return bad("raw cleanup must select its only unit");
  std::error_code ec;
  stdfs::remove_all(payload.path, ec);
  if (ec) return import_failed("cannot remove raw model source: " + error_text(ec));
  return CleanupLists{{id}, {}};
}

// Works in two passes: first the source and its repositories are compared with the probe and
// recorded, then the recorded deletions run. A mismatch in the last repository therefore still
// returns before the first file is removed.
CmdResult<CleanupLists> cleanup_hub_source(const std::optional<core::Manifest>& manifest,
                                           const DeleteModelFolderUnitsPayload& payload, const std::set<std::string>& selected) {
  const ProbeModelFolderResponse& expected = payload.expected;
  std::error_code ec;
  const stdfs::path source = stdfs::canonical(payload.path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return import_failed("cannot resolve cleanup source: " + error_text(ec));
    if (auto ok = check_absent_source_authorized(manifest, expected); !ok) return std::unexpected(ok.error());
    // A missing source counts as done only if the selection covered everything: with 3 units
    // probed and 2 selected, the third should still be there, so this is an error.
    if (selected.size() == expected.units.size()) return CleanupLists{{}, payload.selected_unit_ids};
    return import_failed("cleanup source disappeared while unselected units were expected to remain");
  }
  // Catches a path that now leads elsewhere, for instance through a link changed since the probe.
  if (source.native() != expected.canonical_path) return import_failed("cleanup source no longer resolves to its probed path");
  auto roots = cleanup_roots(manifest);
  if (!roots) return std::unexpected(roots.error());
  struct stat primary_st {};
  if (::stat(roots->primary.c_str(), &primary_st) != 0) return import_failed("cannot inspect primary cache: " + errno_text(errno));
  const OwnershipClass ownership = classify_source_ownership(roots->roots, source, roots->primary);
  if (!ownership.allowed || ownership.ownership != expected.source_ownership) {
    return import_failed("cleanup source ownership or authorized roots changed since the probe");
  }
  // The delete takes whole folders: the same protected roots as the probe stay untouchable.
  if (auto refused = check_protected_roots(protected_roots(manifest, roots->roots), source); !refused) {
    return std::unexpected(refused.error());
  }

  // Grouped by parent so that a folder holding several repositories is listed once. A repository
  // at "." is the source itself and has no siblings to compare.
  std::map<stdfs::path, std::set<std::string>> names_by_parent;
  for (const auto& repo : expected.repositories) {
    if (repo.source_relative_path == ".") continue;
    const stdfs::path folder = source / repo.source_relative_path;
    if (!folder.has_parent_path()) return bad("cleanup repository has no parent");
    if (folder.filename().empty()) return bad("cleanup repository has no name");
    names_by_parent[folder.parent_path()].insert(folder.filename().native());
  }
  for (const auto& [parent, names] : names_by_parent) {
    stdfs::directory_iterator it(parent, ec);
    if (ec) {
      // A missing parent cannot hold a new repository; its expected ones are handled as absent
      // further down.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return import_failed("cannot inspect cleanup repository parent: " + error_text(ec));
    }
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return import_failed("cannot inspect cleanup repository: " + error_text(ec));
      const std::string name = base::utf8_lossy(it->path().filename().native());
      // Names are compared by their raw bytes; the converted text serves the prefix test alone.
      // Entries without the prefix are ignored.
      if (name.starts_with("models--") && !names.contains(it->path().filename().native())) {
        return import_failed("cleanup source contains a new repository since the probe");
      }
    }
    if (ec) return import_failed("cannot inspect cleanup repository: " + error_text(ec));
  }

  std::map<std::string, const ProbeImportUnit*> units;
  // The map points into the payload's units, which outlive this call.
  for (const auto& u : expected.units) units.emplace(u.id, &u);
  std::vector<RepositoryCleanup> records;
  for (const auto& repo : expected.repositories) {
    RepositoryCleanup record{repo.hf_repo, {}, {}, std::nullopt, std::nullopt, false};
    std::vector<std::string> chosen;
    for (const auto& id : repo.unit_ids) {
      if (selected.contains(id)) chosen.push_back(id);
    }
    // True for a repository without units as well (0 == 0), but its `to_delete` stays empty and
    // the deleting pass skips it.
    const bool all = chosen.size() == repo.unit_ids.size();
    const stdfs::path folder = repo.source_relative_path == "." ? source : source / repo.source_relative_path;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return import_failed(fmt::format("cannot inspect cleanup repository {}: {}", repo.hf_repo, errno_text(errno)));
      if (!all) return import_failed(fmt::format("repository {} disappeared while unselected units were expected to remain", repo.hf_repo));
      record.already_absent = sorted(chosen);
      records.push_back(std::move(record));
      continue;
    }
    // `st` comes from lstat, so a link in place of the repository folder is refused even if it
    // leads to a directory.
    if (!S_ISDIR(st.st_mode)) return import_failed(fmt::format("cleanup repository {} is not a real directory", repo.hf_repo));
    const stdfs::path resolved = stdfs::canonical(folder, ec);
    if (ec) return import_failed(fmt::format("cannot resolve cleanup repository {}: {}", repo.hf_repo, error_text(ec)));
    // A link in a middle part of the relative path could still lead out of the source, hence the
    // test on the resolved path.
    if (!path_at_or_under(resolved, source)) return import_failed(fmt::format("cleanup repository {} escaped the selected source", repo.hf_repo));
    auto identity = read_hub_repository(resolved);
    if (!identity) return std::unexpected(identity.error());
    if (identity->repo_id != repo.hf_repo || identity->revision != repo.revision) {
      return import_failed(fmt::format("repository {} changed identity since the cleanup probe", repo.hf_repo));
    }
    auto walk = walk_source_tree(resolved, source, primary_st.st_dev, false, never_canceled());
    if (!walk) return std::unexpected(walk.error());
    // Only growth is refused. A smaller total is let through, because units that are already gone
    // are sorted out below.
    if (walk->total_bytes > repo.size_bytes) {
      return import_failed(fmt::format("repository {} contains new content since the cleanup probe", repo.hf_repo));
    }
    PlanInputs in{repo.hf_repo, repo.revision, resolved, source, primary_st.st_dev, ownership.ownership, walk->total_bytes,
                  walk->absolute_symlink};
    auto plan = plan_model_import(in, never_canceled());
    if (!plan) {
      // Planning can fail because the snapshot holds nothing but empty directories. If every unit
      // was selected and the probe did not list the root fully, that state counts as already
      // cleaned; otherwise the planning error stands.
      if (all && !repo.root_fully_listed) {
        auto residual = is_residual_snapshot(resolved / "snapshots" / repo.revision);
        if (!residual) return std::unexpected(residual.error());
        if (*residual) {
          record.already_absent = sorted(chosen);
          record.folder = resolved;
          records.push_back(std::move(record));
          continue;
        }
      }
      return std::unexpected(plan.error());
    }
    if (plan->repository.root_fully_listed != repo.root_fully_listed) {
      return import_failed(fmt::format("repository {} root coverage changed since the cleanup probe", repo.hf_repo));
    }
    const bool all_gguf = std::all_of(repo.unit_ids.begin(), repo.unit_ids.end(), [&](const std::string& id) {
      auto found = units.find(id);
      return found != units.end() && found->second->kind == UnitKind::gguf_quant;
    });
    const bool no_weights = std::none_of(plan->files.begin(), plan->files.end(),
                                         [](const SnapshotFile& f) { return is_weight_file_name(f.rel_path); });
    for (const auto& unit : plan->units) {
      if (std::find(repo.unit_ids.begin(), repo.unit_ids.end(), unit.id) != repo.unit_ids.end()) continue;
      // A unit unknown to the probe is tolerated only if all probed units are selected, all are
      // GGUF and no weight file remains. It never enters `chosen`, so it is not deleted either.
      if (!(all && all_gguf && no_weights)) {
        return import_failed(fmt::format("repository {} contains a new unit since the cleanup probe", repo.hf_repo));
      }
    }
    for (const auto& id : repo.unit_ids) {
      auto expected_unit = units.find(id);
      if (expected_unit == units.end()) return bad("cleanup repository references an absent expected unit");
      auto fresh = std::find_if(plan->units.begin(), plan->units.end(), [&](const ProbeImportUnit& u) { return u.id == id; });
      if (fresh == plan->units.end()) {
        // A selected unit may be missing, as that is the goal; an unselected one must still exist.
        if (!selected.contains(id)) return import_failed(fmt::format("unselected cleanup unit {} disappeared since the probe", id));
        continue;
      }
      if (!same_unit(*fresh, *expected_unit->second)) return import_failed(fmt::format("cleanup unit {} changed since the probe", id));
    }
    for (const auto& id : chosen) {
      // Units with planned files go to deletion, the others are reported as absent: with A and B
      // chosen and only A planned, A is deleted and B listed as already absent.
      const bool planned = std::any_of(plan->planned_units.begin(), plan->planned_units.end(),
                                       [&](const PlannedUnit& u) { return u.id == id; });
      (planned ? record.to_delete : record.already_absent).push_back(id);
    }
    record.to_delete = sorted(std::move(record.to_delete));
    record.already_absent = sorted(std::move(record.already_absent));
    record.folder = resolved;
    // Removing the folder also takes files that belong to no unit, so the full selection is not
    // enough: the probe must have listed the root completely.
    record.whole = all && repo.root_fully_listed;
    record.plan = std::move(*plan);
    records.push_back(std::move(record));
  }

  CleanupLists out;
  for (const auto& record : records) {
    out.already_absent.insert(out.already_absent.end(), record.already_absent.begin(), record.already_absent.end());
    // Also keeps records without a plan away from delete_entries.
    if (record.to_delete.empty()) continue;
    if (record.whole) {
      stdfs::remove_all(*record.folder, ec);
      if (ec) return import_failed(fmt::format("cannot remove fully listed repository {}: {}", record.hf_repo, error_text(ec)));
    } else if (auto removed = delete_entries(record); !removed) {
      return std::unexpected(removed.error());
    }
    // Reached only after this repository's removal succeeded. A later failure returns the error
    // instead of the lists, though earlier repositories are already gone.
    out.deleted.insert(out.deleted.end(), record.to_delete.begin(), record.to_delete.end());
  }
  out.deleted = sorted(std::move(out.deleted));
  out.already_absent = sorted(std::move(out.already_absent));
  return out;
}

}  // namespace quorvel::import
