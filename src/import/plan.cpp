// Planning one repository folder into import units.
#include "import/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/paths.hpp"

namespace quorvel::import {
namespace {

// Turns one repository folder into a plan of import units. plan_model_import walks the active
// snapshot, sorts its files by relative path and puts each in one of three classes; later steps
// refer to a file by its index in that sorted list. GGUF weights are gathered into shard groups,
// and each group becomes a unit together with the shared files, while a snapshot without groups
// becomes one unit of all its files. root_reason then inspects the rest of the folder, and its
// answer affects both the fully-listed mark and the move mode.
std::string_view file_name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view without_gguf(std::string_view text) {
  if (text.size() >= 5 && base::equals_ascii_nocase(text.substr(text.size() - 5), ".gguf")) text.remove_suffix(5);
  return text;
}

// Matches only at the start of the text it is given, so quant_label has to step through the stem
// itself. "Q4_K_M", "iq2_xs" and "BF16" match, while a "q" without a digit does not. quant_label
// reads the length of the match from the single capture group.
const RE2& quant_pattern() {
  static const RE2 pattern("(?i)^((?:[it]?q\\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)");
  if (!pattern.ok() || pattern.NumberOfCapturingGroups() != 1) std::abort();  // the static pattern is valid
  return pattern;
}

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

enum class FileClass { shared, quant, other_weight };

// Looks at the lower-cased last path component alone, so folder names have no say. A GGUF file
// whose name starts with "mmproj" is shared, which adds it to each quant unit instead of offering
// it as a choice of its own. Names without a known weight ending also end up shared.
FileClass classify(std::string_view rel) {
  const std::string name = base::ascii_lowercase(file_name_of(rel));
  const std::string_view n(name);
  if (n.ends_with(".gguf")) return n.starts_with("mmproj") ? FileClass::shared : FileClass::quant;
  if (n.ends_with(".safetensors") || n.ends_with(".bin") || n.ends_with(".pt") || n.ends_with(".pth")) {
    return FileClass::other_weight;
  }
  return FileClass::shared;
}

struct QuantGroup {
  std::string key;
  std::vector<std::size_t> files;
  std::uint64_t weight_bytes = 0;
  std::string label;
};

bool is_dir_following(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Visits each entry of the repository's `part` folder with its own (not followed) status
// until `visit` answers false; the errors name the part.
template <class Visit>
CmdResult<void> visit_repository_part(const stdfs::path& folder, std::string_view part, const CancelCheck& cancel,
                                      Visit visit) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return import_failed(fmt::format("cannot read repository {}: {}", part, error_text(ec)));
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return import_failed(fmt::format("cannot inspect repository {}: {}", part, error_text(ec)));
    if (auto c = cancel(); !c) return std::unexpected(c.error());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      return import_failed(fmt::format("cannot inspect repository {}: {}", part, errno_text(errno)));
    }
    if (!visit(it->path(), st)) break;
  }
  return {};
}

// The first reason the repository folder is not fully listed, or none.
CmdResult<std::optional<std::string>> root_reason(const PlanInputs& in, bool has_groups, bool has_other_weights,
                                                  const SnapshotWalk& walk, const CancelCheck& cancel) {
  std::error_code ec;
  std::size_t snapshot_dirs = 0;
  {
    stdfs::directory_iterator it(in.folder / "snapshots", ec);
    if (ec) return import_failed(fmt::format("cannot read repository snapshots: {}", error_text(ec)));
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return import_failed(fmt::format("cannot read repository snapshots: {}", error_text(ec)));
      if (is_dir_following(it->path())) ++snapshot_dirs;
    }
  }
  // plan_model_import has already found the active snapshot to be a real folder in here, so a
  // count of 1 leaves no room for another revision. Plain files in `snapshots` are not counted.
  if (snapshot_dirs != 1) return std::optional<std::string>("repository contains another snapshot revision that is not listed");
  // Other formats go unlisted only beside GGUF groups, whose units take just their own shards and
  // the shared files. Without groups the single repository unit takes every file.
  if (has_groups && has_other_weights) {
    return std::optional<std::string>("repository contains weights in another format that are not listed");
  }
  auto blobs = has_unreferenced_blobs(in.folder / "blobs", walk.targets, cancel);
  if (!blobs) return std::unexpected(blobs.error());
  if (*blobs) {
    return std::optional<std::string>("repository contains cached model blobs that are not referenced by the listed snapshot");
  }
  static constexpr std::string_view kUnlisted = "repository contains cache content that is not represented by the listed revision";
  std::optional<std::string> reason;
  // Every root entry is looked at, so that an unreadable one fails the plan even after a reason.
  auto root = visit_repository_part(in.folder, "root", cancel, [&](const stdfs::path& entry, const struct stat& st) {
    const std::string name = entry.filename().native();
    // The status is not followed, so a symlink called "blobs" gives the reason just as a stray
    // file does.
    if (!reason && (!S_ISDIR(st.st_mode) || (name != "blobs" && name != "refs" && name != "snapshots"))) {
      reason = std::string(kUnlisted);
    }
    return true;
  });
  if (!root) return std::unexpected(std::move(root.error()));
  if (!reason) {
    auto refs = visit_repository_part(in.folder / "refs", "refs", cancel, [&](const stdfs::path& entry, const struct stat& st) {
      if (S_ISREG(st.st_mode) && entry.filename() == "main") return true;
      reason = std::string(kUnlisted);
      return false;
    });
    if (!refs) return std::unexpected(std::move(refs.error()));
  }
  if (reason) return reason;
  if (walk.outside_link) return std::optional<std::string>("repository links to model content outside its own root");
  return std::optional<std::string>();
}

// One file on another filesystem rules out linking for the whole set, because a hard link cannot
// cross filesystems.
ModeAvailability link_mode(const std::vector<SnapshotFile>& files, const std::vector<std::size_t>& indexes) {
  for (const std::size_t i : indexes) {
    if (!files[i].same_filesystem) return ModeAvailability::no("source files and primary cache are on different filesystems");
  }
  return ModeAvailability::yes();
}

// Sorting first lets unique drop equal neighbours, so an index found in both lists stays once: {4,
// 5} and {0, 4} give {0, 4, 5}.
std::vector<std::size_t> merged(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

}  // namespace

// The id depends on the order of the fields as well as their bytes, so a change here gives
// existing units new ids. The length prefixes keep field borders apart: "ab" with "c" and "a" with
// "bc" would otherwise feed the same bytes.
std::string import_unit_id(std::string_view kind, std::string_view repository, std::string_view revision,
                           std::string_view group_key) {
  base::crypto::Sha256 sha;
  sha.update(std::string_view("gpu-quorvel-model-import-unit-v1"));
  sha.update(std::string_view("\0", 1));
  for (const std::string_view field : {kind, repository, revision, group_key}) {
    unsigned char length[8];
    std::uint64_t n = field.size();
    // Fills the length big-endian from the last byte backwards, so the hash does not depend on the
    // machine's byte order. For 300, length[7] becomes 44, n shifts down to 1, length[6] becomes 1
    // and the rest become 0.
    for (int i = 7; i >= 0; --i) {
      length[i] = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    sha.update(length, sizeof length);
    sha.update(field);
  }
  return sha.finish_hex();
}

// Tries the pattern at the start and after each separator, and accepts a match only when a
// separator or the end follows. Later hits replace earlier ones: "f16-model-Q4_K_M" gives "f16" at
// 0, then "Q4_K_M" at 10, which wins. In "model-q4x" the hit "q4" is followed by "x", so the whole
// stem is returned.
std::string quant_label(std::string_view stem) {
  const RE2& re = quant_pattern();
  std::optional<std::string> last;
  for (std::size_t pos = 0; pos < stem.size(); ++pos) {
    if (pos > 0 && !is_separator(stem[pos - 1])) continue;
    re2::StringPiece rest(stem.data() + pos, stem.size() - pos);
    re2::StringPiece match;
    if (!RE2::PartialMatch(rest, re, &match)) continue;
    const std::size_t end = pos + match.size();
    if (end == stem.size() || is_separator(stem[end])) last = std::string(match.data(), match.size());
  }
  return last ? *last : std::string(stem);
}

bool is_weight_file_name(std::string_view rel_path) {
  const FileClass c = classify(rel_path);
  return c != FileClass::shared;
}

CmdResult<RepositoryIdentity> read_hub_repository(const stdfs::path& folder) {
  const std::string name = folder.filename().native();
  if (!base::is_valid_utf8(name)) return import_failed("repository path is not valid UTF-8");
  auto id = cache::repo_id_from_dir_name(name);
  if (!id) return import_failed("invalid Hugging Face repository directory");
  auto revision = cache::read_main_ref(folder);
  if (!revision) return import_failed(fmt::format("repository {} has no valid revision", *id));
  return RepositoryIdentity{*id, *revision, folder};
}

CmdResult<PlannedRepository> plan_model_import(const PlanInputs& in, const CancelCheck& cancel) {
  const stdfs::path snapshot = in.folder / "snapshots" / in.revision;
  struct stat st {};
  // lstat does not follow links, so a snapshot that is itself a symlink is refused below even if
  // it leads to a folder.
  if (::lstat(snapshot.c_str(), &st) != 0) {
    return import_failed(fmt::format("cannot inspect active snapshot {}: {}", cache::path_text(snapshot), errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return import_failed(fmt::format("active snapshot {} is not a real directory", cache::path_text(snapshot)));

  auto walk = walk_snapshot_tree(snapshot, in.folder, in.source, in.primary_device, cancel);
  if (!walk) return std::unexpected(walk.error());
  std::vector<SnapshotFile> files = walk->files;
  // The index lists built below point into this order and the plan hands out the same vector, so
  // nothing may reorder `files` after this line.
  std::sort(files.begin(), files.end(), [](const SnapshotFile& a, const SnapshotFile& b) { return a.rel_path < b.rel_path; });
  if (files.empty()) return import_failed(fmt::format("repository {} active snapshot contains no regular files", in.repo_id));

  std::vector<std::size_t> shared;
  std::uint64_t shared_bytes = 0;
  bool other_weights = false;
  std::map<std::string, QuantGroup> by_key;
  for (std::size_t i = 0; i < files.size(); ++i) {
    switch (classify(files[i].rel_path)) {
      case FileClass::shared: {
        shared.push_back(i);
        auto sum = add_source_bytes(shared_bytes, files[i].size);
        if (!sum) return std::unexpected(sum.error());
        shared_bytes = *sum;
        break;
      }
      case FileClass::quant: {
        const std::string key = cache::gguf_shard_group_name(files[i].rel_path);
        QuantGroup& group = by_key[key];
        group.key = key;
        group.files.push_back(i);
        auto sum = add_source_bytes(group.weight_bytes, files[i].size);
        if (!sum) return std::unexpected(sum.error());
        group.weight_bytes = *sum;
        break;
      }
      case FileClass::other_weight:
        // A flag is enough: beside GGUF groups the file belongs to no unit, and without them the
        // repository unit picks it up from `files`.
        other_weights = true;
        break;
    }
  }
  std::vector<QuantGroup> groups;
  for (auto& [key, group] : by_key) {
    std::sort(group.files.begin(), group.files.end());  // indexes follow relative-path order
    group.label = quant_label(without_gguf(file_name_of(files[group.files.front()].rel_path)));
    groups.push_back(std::move(group));
  }
  std::map<std::string, std::size_t> label_count;
  for (const auto& g : groups) ++label_count[g.label];
  for (auto& g : groups) {
    // The counts were taken before any label changed, so every member of a clash is renamed, not
    // just the later ones. If "a/m-Q4_0.gguf" and "b/m-Q4_0.gguf" form two groups, both start as
    // "Q4_0" and end as "a/m-Q4_0" and "b/m-Q4_0".
    if (label_count[g.label] > 1) g.label = std::string(without_gguf(files[g.files.front()].rel_path));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });

  auto reason = root_reason(in, !groups.empty(), other_weights, *walk, cancel);
  if (!reason) return std::unexpected(reason.error());

  // Only the first obstacle found is reported. A rename takes the whole folder along, including
  // content the plan does not list, and an absolute link inside it would still name the old place.
  ModeAvailability move = ModeAvailability::yes();
  if (in.ownership == SourceOwnership::referenced) {
    move = ModeAvailability::no("referenced cache sources are read-only");
  } else if (*reason) {
    move = ModeAvailability::no(**reason);
  } else if (in.walk_absolute_link || walk->absolute_link) {
    move = ModeAvailability::no("source cannot be renamed safely because it contains an absolute symlink");
  } else {
    struct stat folder_st {};
    // A rename cannot cross devices. A folder on another one, or one that cannot be inspected,
    // loses the move mode but does not fail the plan.
    if (::stat(in.folder.c_str(), &folder_st) != 0 || folder_st.st_dev != in.primary_device) {
      move = ModeAvailability::no("source repository and primary cache are on different filesystems");
    }
  }

  PlannedRepository plan;
  plan.folder = in.folder;
  std::vector<std::size_t> all_unit_files;
  if (!groups.empty()) {
    if (groups.size() > kMaxUnitsPerRepository) {
      return import_failed(fmt::format("repository {} contains more than {} importable units", in.repo_id, kMaxUnitsPerRepository));
    }
    for (const auto& g : groups) {
      // Each unit counts the shared files in full, so unit sizes can add up to more than the
      // repository: 10 shared bytes with weights of 40 and 80 give 50 and 90.
      auto size = add_source_bytes(shared_bytes, g.weight_bytes);
      if (!size) return import_failed("import unit size overflow");
      PlannedUnit pu{import_unit_id("gguf_quant", in.repo_id, in.revision, g.key), merged(g.files, shared), g.files};
      ProbeImportUnit unit;
      unit.kind = UnitKind::gguf_quant;
      unit.id = pu.id;
      unit.label = g.label;
      unit.size_bytes = *size;
      unit.modes = ProbeModes{link_mode(files, pu.files), move, ModeAvailability::yes()};
      unit.hf_repo = in.repo_id;
      unit.revision = in.revision;
      unit.group_key = g.key;
      unit.weight_bytes = g.weight_bytes;
      unit.shared_bytes = shared_bytes;
      unit.shard_count = g.files.size();
      all_unit_files = merged(all_unit_files, pu.files);
      plan.planned_units.push_back(std::move(pu));
      plan.units.push_back(std::move(unit));
    }
  } else {
    std::vector<std::size_t> every(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) every[i] = i;
    std::uint64_t total = 0;
    for (const auto& f : files) {
      auto sum = add_source_bytes(total, f.size);
      if (!sum) return std::unexpected(sum.error());
      total = *sum;
    }
    PlannedUnit pu{import_unit_id("repository", in.repo_id, in.revision, ""), every, every};
    ProbeImportUnit unit;
    unit.kind = UnitKind::repository;
    unit.id = pu.id;
    unit.label = in.repo_id;
    unit.size_bytes = total;
    unit.modes = ProbeModes{link_mode(files, every), move, ModeAvailability::yes()};
    unit.hf_repo = in.repo_id;
    unit.revision = in.revision;
    all_unit_files = every;
    plan.planned_units.push_back(std::move(pu));
    plan.units.push_back(std::move(unit));
  }

  ProbeRepository& repo = plan.repository;
  repo.hf_repo = in.repo_id;
  repo.revision = in.revision;
  // Comes from the caller's walk, not from the unit sizes, which repeat shared files and leave out
  // other formats beside GGUF groups.
  repo.size_bytes = in.walk_total;
  for (const auto& u : plan.units) repo.unit_ids.push_back(u.id);
  repo.root_fully_listed = !*reason;
  repo.modes = ProbeModes{link_mode(files, all_unit_files), move, ModeAvailability::yes()};
  // Checked before the relative path is formed, since a folder outside the source would give one
  // that climbs out through "..".
  if (!path_at_or_under(in.folder, in.source)) return import_failed("repository escaped the selected source folder");
  if (path_equal(in.folder, in.source)) {
    repo.source_relative_path = ".";
  } else {
    repo.source_relative_path = in.folder.lexically_relative(in.source).generic_string();
    if (!base::is_valid_utf8(repo.source_relative_path)) return import_failed("repository path is not valid UTF-8");
  }
  // Moved last, because the link checks above still read `files`; the units' indexes stay valid as
  // the order is kept.
  plan.files = std::move(files);
  return plan;
}

}  // namespace quorvel::import
