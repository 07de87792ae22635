// The residual move's re-check of its source: before moving more out of a source an earlier
// run moved from, the source still resolves to its preflight path, keeps its class and holds
// only the repositories the preflight saw, each unchanged or already moved.
#include "import/residual_move.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "import/probe.hpp"
#include "import/protected_roots.hpp"

namespace quorvel::import {

// Rebuilds each repository's plan from disk and compares it with the plan the caller passes in,
// changing nothing. Path, location and ownership checks come first, then a scan for repositories
// the plan does not name, then the comparison itself. Results keep the order of the expected
// repositories: a selected one still present comes back as a fresh PlannedRepository, a selected
// one that is gone as its expected ProbeRepository. Unselected ones are checked but not returned.
// The first mismatch ends the run with an error, so the caller gets a complete list or none.
CmdResult<std::vector<ResidualItem>> reconcile_residual_move_source(const ResidualMoveInput& input) {
  if (auto valid = validate_source_path(input.path); !valid) return std::unexpected(valid.error());
  std::error_code ec;
  const stdfs::path source = stdfs::canonical(stdfs::path(input.path), ec);
  if (ec) return import_failed(fmt::format("cannot resolve move source: {}", error_text(ec)));
  // A byte comparison of canonical paths, so a link on the way that now leads elsewhere is caught
  // here.
  if (source.native() != input.expected.canonical_path) return import_failed("move source no longer resolves to its preflight path");
  auto roots = probe_roots(input.manifest, "cannot resolve primary cache folder", false);
  if (!roots) return std::unexpected(roots.error());
  if (auto device = read_primary_device(*roots); !device) return std::unexpected(device.error());
  // The preflight's location rules hold for every run: a replayed or forged plan must not make
  // the primary hub (or a protected root) the source of a move.
  if (auto refused = check_source_location(input.manifest, *roots, source); !refused) return std::unexpected(refused.error());
  const OwnershipClass ownership = classify_source_ownership(roots->roots, source, roots->primary);
  if (!ownership.allowed) return import_failed("move source is outside the fixed browse scope and cache roots");
  // The cache roots may have changed since the preflight: a source that now belongs to another
  // class is not the folder the controller chose to move.
  if (ownership.ownership != input.expected.source_ownership) {
    return import_failed("move source ownership changed since the preflight");
  }
  const std::set<std::string> selected(input.selected_unit_ids.begin(), input.selected_unit_ids.end());

  // Grouped so that each parent is listed once: "a/m1" and "a/m2" give one key, source/a, with the
  // names m1 and m2.
  std::map<stdfs::path, std::set<std::string>> names_by_parent;
  for (const auto& repo : input.expected.repositories) {
    // Here the source is itself the repository, and its siblings lie outside the source.
    if (repo.source_relative_path == ".") continue;
    const stdfs::path folder = source / repo.source_relative_path;
    if (!folder.has_parent_path()) return import_failed("repository source has no parent");
    if (folder.filename().empty()) return import_failed("repository source has no name");
    names_by_parent[folder.parent_path()].insert(folder.filename().native());
  }
  for (const auto& [parent, names] : names_by_parent) {
    stdfs::directory_iterator it(parent, ec);
    if (ec) {
      // An earlier run may have taken the parent away too. The loop over the repositories below
      // decides whether each absence is acceptable.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return import_failed(fmt::format("cannot inspect residual move source: {}", error_text(ec)));
    }
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return import_failed(fmt::format("cannot inspect residual move source: {}", error_text(ec)));
      if (auto c = input.cancel(); !c) return std::unexpected(c.error());
      const std::string name = it->path().filename().native();
      // Names that do not parse as a repository folder are ignored; they do not make the source
      // unexpected.
      if (!base::is_valid_utf8(name) || !cache::repo_id_from_dir_name(name)) continue;
      if (!names.contains(name)) return import_failed(fmt::format("move source contains unexpected repository {}", name));
    }
    // A failed increment turns the iterator into the end iterator, so a broken listing looks like
    // a finished one. Without this check the unread names would go unexamined.
    if (ec) return import_failed(fmt::format("cannot inspect residual move source: {}", error_text(ec)));
  }

  std::vector<ResidualItem> out;
  for (const auto& repo : input.expected.repositories) {
    if (auto c = input.cancel(); !c) return std::unexpected(c.error());
    // One selected unit selects the whole repository: with units u1 and u2, choosing u2 alone is
    // enough.
    const bool is_selected =
        std::any_of(repo.unit_ids.begin(), repo.unit_ids.end(), [&](const std::string& id) { return selected.contains(id); });
    const stdfs::path folder = repo.source_relative_path == "." ? source : source / repo.source_relative_path;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return import_failed(fmt::format("cannot inspect residual repository {}: {}", repo.hf_repo, errno_text(errno)));
      // Only a selected repository can have been moved by an earlier run, so an unselected one
      // must still be there.
      if (!is_selected) return import_failed(fmt::format("unselected repository {} is absent from the residual move source", repo.hf_repo));
      out.emplace_back(repo);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return import_failed(fmt::format("residual repository {} is not a real directory", repo.hf_repo));
    // The lstat above judges only the last component. Resolving the full path also catches a
    // parent folder that has become a link out of the source.
    const stdfs::path resolved = stdfs::canonical(folder, ec);
    if (ec) return import_failed(fmt::format("cannot resolve residual repository {}: {}", repo.hf_repo, error_text(ec)));
    if (!path_at_or_under(resolved, source)) return import_failed(fmt::format("residual repository {} escaped the selected source", repo.hf_repo));
    auto walk = walk_source_tree(resolved, source, roots->device, false, input.cancel);
    if (!walk) return std::unexpected(walk.error());
    PlanInputs in{repo.hf_repo, repo.revision, resolved, source, roots->device, ownership.ownership, walk->total_bytes,
                  walk->absolute_symlink};
    auto plan = plan_model_import(in, input.cancel);
    if (!plan) return std::unexpected(plan.error());
    std::vector<ProbeImportUnit> expected_units;
    for (const auto& unit : input.expected.units) {
      if (unit.hf_repo == repo.hf_repo) expected_units.push_back(unit);
    }
    // The units are compared as vectors, so a changed order or count is a mismatch just like a
    // changed unit.
    if (!(plan->repository == repo) || plan->units != expected_units) {
      return import_failed(fmt::format("repository {} changed since the move preflight", repo.hf_repo));
    }
    if (is_selected) out.emplace_back(std::move(*plan));
  }
  return out;
}

}  // namespace quorvel::import
