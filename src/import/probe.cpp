// The model folder probe: what kind of source a folder is and what it holds.
#include "import/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cache/inventory.hpp"
#include "cache/paths.hpp"
#include "import/protected_roots.hpp"

namespace quorvel::import {
namespace {

// Decides whether a folder is one hub repository, a hub cache or raw weights, and measures what
// could be imported from it. probe_model_folder is the entry point: it canonicalizes the path,
// resolves the primary cache, applies the location and ownership rules, then hands over to
// probe_hub or probe_raw. Both fill the same ModelFolderProbe response, while probe_hub alone also
// keeps the plans. The primary's device has to be read before either of them runs, because link
// and move availability depend on it. The first failure or cancellation ends the probe and
// discards what was gathered.
std::string probe_shown(const stdfs::path& p) { return cache::path_text(p); }

std::string strip_edges(std::string s) {
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!s.empty() && edge(s.back())) s.pop_back();
  // The tail is already stripped, so a string made up of edge characters is empty by now and
  // substr(0) is still valid.
  std::size_t start = 0;
  while (start < s.size() && edge(s[start])) ++start;
  return s.substr(start);
}

// Visits the entries of `folder` named as hub repositories ("models--…"), every name checked
// to be UTF-8 on the way, until `visit` answers false or fails.
template <class Visit>
CmdResult<void> visit_hub_entries(const stdfs::path& folder, const CancelCheck& cancel, Visit visit) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return import_failed(fmt::format("cannot read {}: {}", probe_shown(folder), error_text(ec)));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return import_failed(fmt::format("cannot read entry in {}: {}", probe_shown(folder), error_text(ec)));
    // Cancellation is asked for once per entry, before the name filter, so a huge folder without
    // any repositories can still be interrupted.
    if (auto c = cancel(); !c) return std::unexpected(c.error());
    const std::string name = it->path().filename().native();
    // This comes before the prefix filter, so one undecodable name fails the listing even when it
    // has nothing to do with a repository. Entries after an early stop are not looked at.
    if (!base::is_valid_utf8(name)) return import_failed("source contains a non-UTF-8 path");
    if (!name.starts_with("models--")) continue;
    CmdResult<bool> more = visit(it->path());
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop with ec
  // set. Without this test a listing cut short would pass as complete.
  if (ec) return import_failed(fmt::format("cannot read entry in {}: {}", probe_shown(folder), error_text(ec)));
  return {};
}

// The repository folders of a hub, sorted by path (the probe's enumeration steps 1-4).
CmdResult<std::vector<stdfs::path>> complete_hub_repositories(const stdfs::path& hub, const CancelCheck& cancel) {
  std::vector<stdfs::path> candidates;
  auto listed = visit_hub_entries(hub, cancel, [&](const stdfs::path& entry) -> CmdResult<bool> {
    struct stat st {};
    // lstat describes the entry itself; stat would follow a link and the symlink refusal below
    // could not fire.
    if (::lstat(entry.c_str(), &st) != 0) {
      return import_failed(fmt::format("cannot inspect {}: {}", probe_shown(entry), errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return import_failed(fmt::format("repository directory {} cannot be a symlink", probe_shown(entry)));
    candidates.push_back(entry);
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(candidates.begin(), candidates.end());
  // The limit counts candidates before incomplete ones are dropped: 512 pass, 513 fail even if
  // only a few of them are complete.
  if (candidates.size() > kMaxHubRepositories) {
    return import_failed(fmt::format("source contains more than {} Hugging Face repositories", kMaxHubRepositories));
  }
  // Incomplete repositories are left out silently here; it is an error only when none remain. A
  // repository selected directly is treated more strictly in probe_model_folder.
  std::erase_if(candidates, [](const stdfs::path& p) { return !cache::repo_has_main_snapshot(p); });
  if (candidates.empty()) return import_failed("Hugging Face cache contains no complete repositories");
  return candidates;
}

ModeAvailability all_or(bool ok, std::string_view reason) {
  return ok ? ModeAvailability::yes() : ModeAvailability::no(std::string(reason));
}

CmdResult<void> probe_hub(ModelFolderProbe& probe, const std::vector<RepositoryIdentity>& identities, const ProbeRoots& roots,
                          SourceOwnership ownership, const CancelCheck& cancel) {
  auto& r = probe.response;
  std::uint64_t total = 0;
  // Both flags start true and can only be cleared, so one unit that cannot be linked, or one
  // repository that cannot be moved, withdraws that mode for the whole source. The per-unit and
  // per-repository answers stay in the response.
  bool link_ok = true;
  bool move_ok = true;
  for (const auto& identity : identities) {
    auto walk = walk_source_tree(identity.folder, probe.source, roots.device, false, cancel);
    if (!walk) return std::unexpected(walk.error());
    // The running total goes through add_source_bytes instead of a plain +, so a refused sum ends
    // the probe rather than yielding a wrong size.
    auto sum = add_source_bytes(total, walk->total_bytes);
    if (!sum) return std::unexpected(sum.error());
    total = *sum;
    PlanInputs in{identity.repo_id, identity.revision, identity.folder, probe.source, roots.device,
                  ownership,        walk->total_bytes, walk->absolute_symlink};
    auto plan = plan_model_import(in, cancel);
    if (!plan) return std::unexpected(plan.error());
    for (const auto& unit : plan->units) link_ok = link_ok && unit.modes.link.available;
    move_ok = move_ok && plan->repository.modes.move.available;
    r.repositories.push_back(plan->repository);
    r.units.insert(r.units.end(), plan->units.begin(), plan->units.end());
    // The plan is moved away last, after its repository and units have been copied into the
    // response; nothing may read it after this.
    probe.plan.push_back(std::move(*plan));
    // Checked after each repository, so the work stops soon after the limit is passed: 2048 units
    // are accepted, and a repository that brings the sum to 2049 fails the probe.
    if (r.units.size() > kMaxProbeUnits) {
      return import_failed(fmt::format("source contains more than {} importable units", kMaxProbeUnits));
    }
  }
  r.repo_count = identities.size();
  r.total_bytes = total;
  r.modes = ProbeModes{all_or(link_ok, "at least one selected source file is on another filesystem"),
                       all_or(move_ok, "at least one repository cannot be moved safely"), ModeAvailability::yes()};
  return {};
}

CmdResult<void> probe_raw(ModelFolderProbe& probe, const ProbeRoots& roots, SourceOwnership ownership,
                          const CancelCheck& cancel) {
  auto walk = walk_source_tree(probe.source, probe.source, roots.device, true, cancel);
  if (!walk) return std::unexpected(walk.error());
  if (walk->file_count == 0) return import_failed("raw model folder contains no regular files");
  auto& r = probe.response;
  // The whole path goes in, but normalize_model_slug keeps only its last component. The label
  // further down dereferences this optional, so it must be set first.
  r.suggested_slug = normalize_model_slug(r.canonical_path);
  r.total_bytes = walk->total_bytes;
  r.repo_count = 1;
  ModeAvailability move = ModeAvailability::yes();
  struct stat st {};
  // A failed stat counts as another device, which makes the move unavailable instead of failing
  // the probe.
  const bool same_device = ::stat(probe.source.c_str(), &st) == 0 && st.st_dev == roots.device;
  // Ownership is tested first, so a referenced source reports that it is read-only even when it
  // also lies on another filesystem.
  if (ownership == SourceOwnership::referenced) {
    move = ModeAvailability::no("referenced cache sources are read-only");
  } else if (!same_device || walk->absolute_symlink) {
    move = ModeAvailability::no("source cannot be renamed safely (different filesystem or absolute symlink)");
  }
  // Linking depends on what the walk found about the files, moving on the device of the source
  // folder itself, so the two answers can differ.
  r.modes = ProbeModes{all_or(walk->same_filesystem, "source files and primary cache are on different filesystems"), move,
                       ModeAvailability::yes()};
  // Raw weights form a single unit covering the whole folder, so its size and modes equal those of
  // the response.
  ProbeImportUnit unit;
  unit.kind = UnitKind::raw_weights;
  unit.id = import_unit_id("raw_weights", r.canonical_path, "", "");
  unit.label = *r.suggested_slug;
  unit.size_bytes = r.total_bytes;
  unit.modes = r.modes;
  r.units.push_back(std::move(unit));
  return {};
}

}  // namespace

// Leaves the device at 0; read_primary_device must run before the result is used for a walk or a
// plan.
CmdResult<ProbeRoots> probe_roots(const std::optional<core::Manifest>& manifest, std::string_view resolve_text,
                                  bool name_the_path) {
  ProbeRoots out;
  auto stored = cache::read_local_models_path();
  // A stored models path that cannot be read is treated like one that was not set, so the probe
  // goes on with the manifest alone.
  out.roots = cache::resolve_cache_roots(manifest, stored ? *stored : std::nullopt, false);
  std::error_code ec;
  // canonical needs an existing path, so a primary folder that has not been created yet is
  // reported here as an error.
  out.primary = stdfs::canonical(out.roots.primary.host_path, ec);
  if (ec) {
    if (name_the_path) return import_failed(fmt::format("{} {}: {}", resolve_text, out.roots.primary.host_path, error_text(ec)));
    return import_failed(fmt::format("{}: {}", resolve_text, error_text(ec)));
  }
  return out;
}

CmdResult<void> read_primary_device(ProbeRoots& roots) {
  struct stat st {};
  if (::stat(roots.primary.c_str(), &st) != 0) return import_failed(fmt::format("cannot inspect primary cache: {}", errno_text(errno)));
  roots.device = st.st_dev;
  return {};
}

OwnershipClass classify_source_ownership(const cache::CacheRoots& roots, const stdfs::path& source,
                                         const stdfs::path& primary) {
  // Referenced roots are tried before the primary, so a source lying under both is classed as
  // referenced and loses the move. Only a source under neither has to pass the browse rules.
  for (const auto& root : referenced_cache_roots(roots)) {
    if (path_at_or_under(source, root)) return {SourceOwnership::referenced, true};
  }
  if (path_at_or_under(source, primary)) return {SourceOwnership::managed, true};
  return {SourceOwnership::external, cache::classify_browse_path(source.native()).kind == cache::BrowseKind::allowed};
}

CmdResult<bool> contains_hub_repositories(const stdfs::path& folder, const CancelCheck& cancel) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // A missing folder is a plain "no", because the caller tries a "hub" subfolder that need not
    // exist.
    if (errno == ENOENT) return false;
    return import_failed(fmt::format("cannot inspect {}: {}", probe_shown(folder), errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // A link to a directory is an error rather than "no"; otherwise a linked hub would go
    // unnoticed and the source could be taken for raw weights. Dangling links and links to files
    // just answer false.
    if (::stat(folder.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      return import_failed(fmt::format("symlinked directory {} is not allowed in an import source", probe_shown(folder)));
    }
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  bool found = false;
  // Stops at the first matching name. Neither its type nor its completeness is checked, so a match
  // only selects the hub branch, where complete_hub_repositories does the checking.
  auto listed = visit_hub_entries(folder, cancel, [&found](const stdfs::path&) -> CmdResult<bool> {
    found = true;
    return false;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return found;
}

// Lower-cases ASCII letters, keeps digits and "_", and turns other runs into one dash. "/srv/My
// Model (v2.5)/" loses its trailing slash and its parents, becomes "my-model-v2.5-" and ends as
// "my-model-v2.5".
std::string normalize_model_slug(std::string_view text) {
  std::string_view s = base::trim_unicode_whitespace(text);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  if (const auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) s = s.substr(cut + 1);
  std::string out;
  // Repeated dashes collapse, but only against another dash: "a. b" gives "a.-b".
  auto push_dash = [&] {
    if (out.empty() || out.back() != '-') out.push_back('-');
  };
  // The loop has no step of its own; next_code_point moves i forward by a whole character.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = base::next_code_point(s, i);
    if (cp == 0x212a) cp = 'k';  // KELVIN SIGN lower-cases to an ASCII k
    if (cp == 0x0130) {           // LATIN CAPITAL I WITH DOT lower-cases to "i" + a combining dot
      out.push_back('i');
      push_dash();
      continue;
    }
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') {
      out.push_back(static_cast<char>(cp));
    } else if (cp == '.') {
      if (out.empty() || out.back() != '.') out.push_back('.');
    } else {
      push_dash();
    }
  }
  out = strip_edges(std::move(out));
  // The cut can expose a new edge character: if the 64th is a dash, the slug ends up with 63. The
  // output is pure ASCII by now, so cutting by bytes cannot split a character.
  if (out.size() > 64) out = strip_edges(out.substr(0, 64));
  return out.empty() ? std::string("model") : out;
}

CmdResult<ModelFolderProbe> probe_model_folder(const std::optional<core::Manifest>& manifest, std::string_view path,
                                               const CancelCheck& cancel) {
  if (auto valid = validate_source_path(path); !valid) return std::unexpected(valid.error());
  if (auto c = cancel(); !c) return std::unexpected(c.error());
  ModelFolderProbe probe;
  std::error_code ec;
  // Links and ".." are resolved once here, so the root comparisons below work on the real
  // location.
  probe.source = stdfs::canonical(stdfs::path(path), ec);
  if (ec) return import_failed(fmt::format("cannot resolve source folder: {}", error_text(ec)));
  if (!stdfs::is_directory(probe.source, ec)) return import_failed("source path is not a directory");
  if (!base::is_valid_utf8(probe.source.native())) return import_failed("source path is not valid UTF-8");
  auto& r = probe.response;
  r.canonical_path = probe.source.native();

  auto roots = probe_roots(manifest, "cannot resolve primary cache folder", true);
  if (!roots) return std::unexpected(roots.error());
  if (!stdfs::is_directory(roots->primary, ec)) return import_failed("primary cache path is not a directory");
  // Runs before classification, so a source later classed as managed lies inside the primary but
  // outside its hub, and a referenced one lies strictly inside its root.
  if (auto refused = check_source_location(manifest, *roots, probe.source); !refused) return std::unexpected(refused.error());
  const OwnershipClass ownership = classify_source_ownership(roots->roots, probe.source, roots->primary);
  if (!ownership.allowed) return import_failed("source folder is outside the fixed browse scope and cache roots");
  r.source_ownership = ownership.ownership;
  if (auto device = read_primary_device(*roots); !device) return std::unexpected(device.error());

  const std::string name = probe.source.filename().native();
  // The folder's own name is examined before its contents, so a selected repository is not
  // searched for nested ones.
  if (base::is_valid_utf8(name) && name.starts_with("models--")) {
    if (!cache::repo_has_main_snapshot(probe.source)) return import_failed("selected Hugging Face repository is incomplete");
    auto identity = read_hub_repository(probe.source);
    if (!identity) return std::unexpected(identity.error());
    r.kind = ModelFolderKind::hub_repository;
    if (auto hub = probe_hub(probe, {*identity}, *roots, ownership.ownership, cancel); !hub) return std::unexpected(hub.error());
    return probe;
  }
  std::optional<stdfs::path> hub;
  // A "hub" subfolder wins over repositories lying directly in the source; the folder itself is
  // searched only when the subfolder has none.
  auto nested = contains_hub_repositories(probe.source / "hub", cancel);
  if (!nested) return std::unexpected(nested.error());
  if (*nested) {
    hub = probe.source / "hub";
  } else {
    auto direct = contains_hub_repositories(probe.source, cancel);
    if (!direct) return std::unexpected(direct.error());
    if (*direct) hub = probe.source;
  }
  if (!hub) {
    r.kind = ModelFolderKind::raw_weights;
    if (auto raw = probe_raw(probe, *roots, ownership.ownership, cancel); !raw) return std::unexpected(raw.error());
    return probe;
  }
  r.kind = ModelFolderKind::hub_cache;
  auto folders = complete_hub_repositories(*hub, cancel);
  if (!folders) return std::unexpected(folders.error());
  std::vector<RepositoryIdentity> identities;
  for (const auto& folder : *folders) {
    auto identity = read_hub_repository(folder);
    if (!identity) return std::unexpected(identity.error());
    identities.push_back(std::move(*identity));
  }
  // The folders arrive sorted by path; sorting again by repo_id fixes the order of both the
  // response and the plans.
  std::sort(identities.begin(), identities.end(),
            [](const RepositoryIdentity& a, const RepositoryIdentity& b) { return a.repo_id < b.repo_id; });
  if (auto planned = probe_hub(probe, identities, *roots, ownership.ownership, cancel); !planned) {
    return std::unexpected(planned.error());
  }
  return probe;
}

}  // namespace quorvel::import
