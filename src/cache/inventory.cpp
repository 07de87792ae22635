// Cache inventory, GGUF quantisation groups and repository tree functions.
#include "cache/inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/hash64.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/paths.hpp"
#include "cache/private_model.hpp"

namespace quorvel::cache {

namespace {

// Lists the model repositories found on local disks and at the shared origin, and keeps the result
// with a digest for later readers. build_cache_inventory runs the blocking disk walk first, fills
// the remaining room from the origin, and then replaces the stored copy in one step. The disk walk
// accepts a repository only if its ref leads to a snapshot directory, then adds its size and GGUF
// groups. Origin listings pass through a one-slot cache, so that repeated builds need not ask the
// origin again. The stored copy and the listing cache each have their own mutex.
constexpr std::string_view kInventoryLog = "gpu_quorvel_worker::modules::cache::inventory";
constexpr int kMaxTreeDepth = 7;
// Deepest level still read when looking for weight files, counted from 0 at the starting folder;
// the size walk instead stops on reaching its own limit, so it reads levels 0 to 6.
constexpr int kMaxGgufDepth = 64;

bool is_dir_following(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Depth-first walk that appends paths relative to the starting folder, in directory order. The
// visited set holds device and inode pairs, so a directory reachable by two paths is listed only
// under the first one met.
void collect_gguf(const std::filesystem::path& folder, const std::optional<std::string>& prefix, int depth,
                  std::set<std::pair<dev_t, ino_t>>& visited, std::vector<std::string>& out) {
  if (depth > kMaxGgufDepth) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = base::utf8_lossy(it->path().filename().native());
    const std::string rel = prefix ? *prefix + "/" + name : name;
    struct stat st {};
    // stat follows links, so a linked weight file counts like a real one and a dangling link is
    // skipped.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A link back up the tree would otherwise recurse without end.
      if (!visited.emplace(st.st_dev, st.st_ino).second) continue;
      collect_gguf(it->path(), rel, depth + 1, visited, out);
      continue;
    }
    const std::string lowered = base::ascii_lowercase(name);
    // The test uses the lowercased name, so "Model.GGUF" matches too, while the stored path keeps
    // its original case.
    if (std::string_view(lowered).ends_with(".gguf") && !std::string_view(lowered).starts_with("mmproj")) {
      out.push_back(rel);
    }
  }
}

// Matches a quantisation word, in either case, that stands between separators or at an end of the
// text; group 1 is the word without its separators. The pattern is compiled once, on first use.
const RE2& quant_pattern() {
  static const RE2* pattern = [] {
    auto* re = new RE2("(?i)(?:^|[-_.])((?:[it]?q\\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$)");
    if (!re->ok()) {
      log::error(kInventoryLog, "the static GGUF quantization pattern is valid");
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

// Holds one listing at a time; an empty label means there is none. The limit it was requested with
// is kept because the entry count alone cannot tell a complete listing from one that was cut off.
struct OriginCache {
  std::mutex mutex;
  std::optional<std::string> label;
  std::chrono::steady_clock::time_point listed_at;
  std::size_t limit = 0;
  std::vector<OriginEntry> entries;
};

OriginCache& origin_cache() {
  static OriginCache* c = new OriginCache();
  return *c;
}

// One mutex covers the whole inventory, so a reader gets models, digest and truncated flag from
// the same build.
struct Stored {
  std::mutex mutex;
  StoredModelInventory inventory;
};

Stored& stored() {
  static Stored* s = new Stored();
  return *s;
}

struct LocalPart {
  std::vector<Json> entries;
  bool truncated = false;
};

Json entry_json(std::string_view repo, const std::optional<std::string>& revision, std::uint64_t size,
                std::string_view disk) {
  Json entry = Json::object();
  entry["hfRepo"] = repo;
  entry["revision"] = revision ? Json(*revision) : Json(nullptr);
  entry["sizeGb"] = round_gb(size);
  entry["sizeBytes"] = size;
  entry["disk"] = disk;
  return entry;
}

// Visits the primary root first, then the read-only roots in their given order, with names sorted
// inside each root, so the result does not depend on directory order. A repository present on two
// disks yields two entries.
LocalPart build_local_part(const CacheRoots& roots) {
  LocalPart part;
  std::vector<std::pair<std::string, std::string_view>> local;
  local.emplace_back(roots.primary.host_path, "primary");
  for (const auto& extra : roots.read_only_roots) local.emplace_back(extra, "extra");
  for (const auto& [root, disk] : local) {
    const std::filesystem::path hub = hub_dir(root);
    auto names = list_repo_folders(hub);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::filesystem::path folder = hub / name;
      // repo_has_main_snapshot, with the revision kept for the entry.
      const auto revision = read_main_ref(folder);
      if (!revision || !is_dir_following(folder / "snapshots" / *revision)) continue;
      // Tested only once another repository with a snapshot turns up, so exactly 512 entries with
      // nothing after them are not reported as truncated.
      if (part.entries.size() >= kMaxInventoryEntries) {
        part.truncated = true;
        return part;
      }
      const auto repo = repo_id_from_dir_name(name);
      if (!repo) continue;
      std::optional<PrivateModelMetadata> metadata;
      // A repository under this prefix is listed only with its metadata; if that cannot be loaded,
      // the folder is left out rather than shown without it.
      if (repo->starts_with("vrel/")) {
        if (!revision) continue;
        metadata = load_private_model_metadata(folder, *repo, *revision);
        if (!metadata) continue;
      }
      Json entry = entry_json(*repo, revision, dir_size_depth_limited(folder, 0), disk);
      if (metadata) entry["privateMetadata"] = serialize_private_metadata(*metadata);
      // Both quant fields are absent when there are no GGUF groups; otherwise they come from the
      // same list and keep the same order.
      const auto groups = scan_gguf_quants(folder);
      if (!groups.empty()) {
        Json keys = Json::array();
        for (const auto& group : groups) keys.push_back(group.group_key);
        entry["quants"] = std::move(keys);
        entry["quantSelections"] = serialize_quant_groups(groups);
      }
      part.entries.push_back(std::move(entry));
    }
  }
  return part;
}

}  // namespace

// ---- repository trees ----

std::optional<std::string> read_main_ref(const std::filesystem::path& repo) {
  const std::filesystem::path refs = repo / "refs";
  if (!is_dir_following(refs)) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(refs, ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    // A ref name never begins with a dot: such a file is the next ref of a publication that
    // has not been switched yet ("refs/.main.vrel-publish"), and names no published revision.
    if (base::is_valid_utf8(name) && !name.starts_with('.')) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  // Refs "dev" and "v2" choose "dev"; adding "main" chooses "main". If the chosen ref is
  // unreadable or malformed the answer is none, and the other refs are not tried.
  const std::string chosen = std::find(names.begin(), names.end(), "main") != names.end() ? "main" : names.front();
  auto text = base::fs::read_file(refs / chosen);
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*text);
  // Callers append this text to "snapshots" as a folder name, so anything that is not a plain hex
  // revision is refused here.
  if (!is_hex_revision(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool repo_has_main_snapshot(const std::filesystem::path& repo) {
  if (!is_dir_following(repo)) return false;
  const auto revision = read_main_ref(repo);
  return revision && is_dir_following(repo / "snapshots" / *revision);
}

// Adds up file sizes level by level. What cannot be read counts as 0, so the result may be lower
// than the real size but the walk never fails.
std::uint64_t dir_size_depth_limited(const std::filesystem::path& folder, int depth) {
  if (depth >= kMaxTreeDepth) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat keeps links out of the sum: a file that several snapshots link to is counted once,
    // where it really lies, and a link cannot lead the walk out of the folder.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total = base::saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode)) {
      total = base::saturating_add(total, dir_size_depth_limited(it->path(), depth + 1));
    }
  }
  return total;
}

// Selects by name only and in directory order: a plain file with a matching name is returned too,
// and build_local_part drops it later because it has no refs directory. Callers that need a stable
// order must sort.
std::vector<std::string> list_repo_folders(const std::filesystem::path& hub) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(hub, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = base::utf8_lossy(it->path().filename().native());
    if (std::string_view(name).starts_with("models--") && !is_staging_folder_name(name)) out.push_back(std::move(name));
  }
  return out;
}

// ---- GGUF ----

void classify_gguf_files(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                         std::vector<std::string>& out) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  // Registering the starting folder itself means that a link back to it is caught the first time,
  // before its files are listed twice.
  if (::stat(folder.c_str(), &st) == 0) visited.emplace(st.st_dev, st.st_ino);
  collect_gguf(folder, prefix, 0, visited, out);
}

// Scans from left to right and keeps the last match: "f16-model-Q4_K_M" first gives "f16", then
// "Q4_K_M", which is returned. A stem without such a word is returned whole.
std::string gguf_quant_label(std::string_view stem) {
  const RE2& re = quant_pattern();
  const re2::StringPiece text(stem.data(), stem.size());
  re2::StringPiece groups[2];
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    last = std::string(groups[1].data(), groups[1].size());
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // Continues after the whole match, trailing separator included; the fallback of one character
    // guarantees progress, so the loop ends.
    pos = end > pos ? end : pos + 1;
  }
  return last ? *last : std::string(stem);
}

// Groups weight files by key across the snapshots. The first snapshot that has a key owns the
// group, so the order of the names decides which revision is reported.
std::vector<QuantGroup> scan_gguf_quants(const std::filesystem::path& repo) {
  const std::filesystem::path snapshots = repo / "snapshots";
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(snapshots, ec);
  if (ec) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (base::is_valid_utf8(name) && is_dir_following(it->path())) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (const auto main = read_main_ref(repo)) {
    if (auto found = std::find(names.begin(), names.end(), *main); found != names.end()) {
      // Moves the main snapshot to the front and keeps the others in order: a, b, main, c becomes
      // main, a, b, c.
      std::rotate(names.begin(), found, found + 1);
    }
  }
  std::vector<QuantGroup> groups;
  for (const auto& snapshot : names) {
    std::vector<std::string> files;
    classify_gguf_files(snapshots / snapshot, std::nullopt, files);
    for (const auto& rel : files) {
      const std::string key = gguf_shard_group_name(rel);
      struct stat st {};
      const std::uint64_t size =
          ::stat((snapshots / snapshot / rel).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const QuantGroup& g) { return g.group_key == key; });
      if (group != groups.end()) {
        // Only files of the owning snapshot add to a group. Two files of 5 GB and 4 GB under one
        // key make 9 GB, and the same files in another snapshot leave it at 9.
        if (group->revision == snapshot && std::find(group->files.begin(), group->files.end(), rel) == group->files.end()) {
          group->files.push_back(rel);
          group->weight_bytes = base::saturating_add(group->weight_bytes, size);
        }
        continue;
      }
      const auto slash = rel.rfind('/');
      std::string_view stem = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
      if (stem.ends_with(".gguf") || stem.ends_with(".GGUF")) stem.remove_suffix(5);
      groups.push_back(QuantGroup{key, gguf_quant_label(stem), {rel}, size, snapshot});
    }
  }
  for (auto& group : groups) std::sort(group.files.begin(), group.files.end());
  // Equal weights are ordered by label, and full ties keep the order in which they were found, so
  // the result is repeatable.
  std::stable_sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });
  // Cutting after the sort drops the heaviest groups: of 40, the 8 largest are lost.
  if (groups.size() > kMaxQuantGroups) groups.resize(kMaxQuantGroups);
  return groups;
}

Json serialize_quant_groups(const std::vector<QuantGroup>& groups) {
  // Built once and passed on by reference; the strings are the key names in the resulting JSON.
  static const auto group_record = base::json::Record<QuantGroup>("QuantGroup")
                                       .required("groupKey", &QuantGroup::group_key)
                                       .required("label", &QuantGroup::label)
                                       .required("files", &QuantGroup::files)
                                       .required("weightBytes", &QuantGroup::weight_bytes)
                                       .required("revision", &QuantGroup::revision);
  return base::json::vector_of(std::cref(group_record)).encode(groups);
}

// ---- stored inventory ----

std::string inventory_digest(const std::vector<Json>& entries) {
  // Turns each entry into one line, for example "org/m@abc@primary@a,b@" for an entry without
  // private metadata. Sizes are not part of the line, so a change of size alone leaves the digest
  // as it was.
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  auto text_of = [](const Json& entry, const char* key) -> std::string {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& entry : entries) {
    std::string disk = "primary";
    if (const auto it = entry.find("disk"); it != entry.end() && it->is_string()) disk = it->get<std::string>();
    std::string quants;
    if (const auto it = entry.find("quants"); it != entry.end() && it->is_array()) {
      for (const auto& q : *it) {
        if (!quants.empty()) quants += ',';
        if (q.is_string()) quants += q.get<std::string>();
      }
    }
    std::string priv;
    if (const auto it = entry.find("privateMetadata"); it != entry.end()) {
      // The replace handler substitutes invalid UTF-8, where the default one would throw.
      priv = it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    lines.push_back(fmt::format("{}@{}@{}@{}@{}", text_of(entry, "hfRepo"), text_of(entry, "revision"), disk, quants, priv));
  }
  // Sorting makes the digest independent of the order of the entries.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return base::hash64_hex(joined);
}

// Both arguments are references used across suspension points, so the caller must keep them alive
// until the coroutine finishes. Readers see the previous inventory until the final assignment.
boost::asio::awaitable<void> build_cache_inventory(const CacheRoots& roots, OriginServices& origin) {
  auto local_job = [&roots] { return build_local_part(roots); };
  LocalPart part = co_await base::run_blocking(std::move(local_job));
  if (!part.truncated && roots.shared && roots.shared_origin_inventory) {
    const std::string label = fmt_origin_location(*roots.shared);
    // Asks for one entry more than still fits, to learn whether something is left over: with 500
    // local entries the limit is 13, 12 fit, and a thirteenth sets the truncated flag. The local
    // part never exceeds 512, so this cannot underflow.
    const std::size_t limit = kMaxInventoryEntries + 1 - part.entries.size();
    auto listed = inventory_cache_lookup(label, limit, kOriginListingMaxAge);
    if (!listed) {
      // A failed listing is logged and not cached: the inventory is still stored with its local
      // entries, and the next build asks again.
      auto fresh = co_await origin.list_inventory(*roots.shared, limit);
      if (fresh) {
        inventory_cache_store(label, limit, *fresh);
        listed = std::move(*fresh);
      } else {
        log::warn(kInventoryLog, "shared origin inventory unavailable", {{"error", fresh.error()}, {"origin", label}});
      }
    }
    if (listed) {
      for (auto& origin_entry : *listed) {
        if (part.entries.size() >= kMaxInventoryEntries) {
          part.truncated = true;
          break;
        }
        if (origin_entry.repo_id.starts_with("vrel/") && !origin_entry.private_metadata) continue;
        Json entry = entry_json(origin_entry.repo_id, origin_entry.revision, origin_entry.size_bytes, "shared");
        if (origin_entry.private_metadata) entry["privateMetadata"] = serialize_private_metadata(*origin_entry.private_metadata);
        part.entries.push_back(std::move(entry));
      }
    }
  }
  // Must be computed before the entries are moved into the stored copy, and doing it here keeps
  // the hashing outside the lock.
  std::string digest = inventory_digest(part.entries);
  auto& s = stored();
  std::lock_guard lock(s.mutex);
  s.inventory = StoredModelInventory{std::move(part.entries), std::move(digest), part.truncated};
}

StoredModelInventory shared_inventory_snapshot() {
  auto& s = stored();
  std::lock_guard lock(s.mutex);
  return s.inventory;
}

// ---- origin listing cache ----

std::optional<std::vector<OriginEntry>> inventory_cache_lookup(std::string_view label, std::size_t limit,
                                                               std::chrono::steady_clock::duration max_age) {
  auto& c = origin_cache();
  std::lock_guard lock(c.mutex);
  if (!c.label || *c.label != label) return std::nullopt;
  if (std::chrono::steady_clock::now() - c.listed_at > max_age) return std::nullopt;
  // A listing that filled its own limit may have been cut off, so it cannot answer a larger
  // request: 13 entries under limit 13 do not serve 20. With 9 entries under limit 13 the listing
  // was complete and serves any limit.
  if (c.limit < limit && c.entries.size() >= c.limit) return std::nullopt;
  std::vector<OriginEntry> out(c.entries.begin(), c.entries.begin() + std::min(limit, c.entries.size()));
  return out;
}

void inventory_cache_store(std::string label, std::size_t limit, std::vector<OriginEntry> entries) {
  auto& c = origin_cache();
  std::lock_guard lock(c.mutex);
  c.label = std::move(label);
  // The age counts from the moment of storing, on a clock that changes of the system time do not
  // affect.
  c.listed_at = std::chrono::steady_clock::now();
  c.limit = limit;
  c.entries = std::move(entries);
}

void clear_inventory_cache() {
  auto& c = origin_cache();
  std::lock_guard lock(c.mutex);
  // Without a label every lookup misses, so the next build with a shared origin lists it anew.
  c.label.reset();
  c.entries.clear();
}

}  // namespace quorvel::cache
