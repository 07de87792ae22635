// Cache roots, hub layout and the browse policy.
#include "cache/layout.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_stamp.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/current_roots.hpp"
#include "cache/paths.hpp"
#include "core/local_state.hpp"
#include "core/manifest_cache.hpp"
#include "core/manifest_file.hpp"

namespace quorvel::cache {

namespace {

// Turns the manifest, environment variables and stored worker state into a CacheRoots value, and
// maps repository ids to hub folders and back. resolve_cache_roots makes the decisions;
// cache_roots adds the stored local path, cache_roots_from_manifest reads the manifest first, and
// current_cache_roots keeps the last result until its inputs change. Directory walks treat a
// failed listing as the end of the data, so sizes and listings can be partial without an error.
// The browse policy stands apart: it judges a host path by its text and then by its canonical
// form.
constexpr std::string_view kRepoPrefix = "models--";
// Deep enough for any real model tree; a link cycle stops here at the latest.
constexpr int kMaxWalkDepth = 64;

std::string hub_home() {
  if (auto home = env_nonempty("HF_HOME")) return *home;
  return std::string(kDefaultHubHome);
}

// Compares whole components, so "/etc/ssl" is under "/etc" but "/etcetera" is not. Equal paths
// count as a match, and an empty prefix matches everything.
bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// Adds to `total` in place, so a folder that fails to list keeps what was counted before it. The
// caller must enter the starting folder in `visited` first, or a link back to it would be walked a
// second time.
void add_dir_size(const fs::path& dir, int depth, std::set<std::pair<dev_t, ino_t>>& visited, std::uint64_t& total) {
  if (depth > kMaxWalkDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // stat follows links, so a link to a folder shows up as that folder and its device and inode
    // can be checked below. Dangling links and entries that vanished meanwhile are skipped.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!visited.emplace(st.st_dev, st.st_ino).second) continue;
      add_dir_size(it->path(), depth + 1, visited, total);
    } else {
      total = base::saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
  }
}

// The lexical verdict of one path text (steps "too broad" and "system directory").
std::optional<BrowseVerdict> lexical_refusal(std::string_view shown, const std::vector<std::string>& parts) {
  // These paths are refused on an exact match only: "/var" is too broad, while "/var/lib" passes
  // this list and the next one. The system directories below also cover everything beneath them.
  static const std::vector<std::vector<std::string>> kTooBroad = {
      path_components("/"), path_components("/root"), path_components("/home"), path_components("/var")};
  static const char* const kSystem[] = {"/bin",  "/boot",  "/dev",  "/etc",   "/lib",
                                        "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                        "/sbin", "/sys",   "/usr",  "/var/lib/containerd",
                                        "/var/lib/docker", "/var/lib/kubelet", "/var/run"};
  for (const auto& broad : kTooBroad) {
    if (parts == broad) {
      return BrowseVerdict{BrowseKind::too_broad, "Browse to a specific subdirectory before selecting a cache folder.",
                           std::nullopt};
    }
  }
  for (const char* dir : kSystem) {
    if (starts_with_components(parts, path_components(dir))) {
      // `shown` serves the message alone and `parts` decides. For a link, the message therefore
      // names the path the user typed together with the system directory it leads into.
      return BrowseVerdict{BrowseKind::denied, fmt::format("\"{}\" is at or under the system directory {}", shown, dir),
                           std::nullopt};
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- resolution ----

std::optional<std::string> env_nonempty(const char* name) {
  // The text is copied at once because getenv returns storage that a later change of the
  // environment may overwrite. Invalid UTF-8 is treated like an unset variable, so callers move on
  // to their next choice.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // Canonical forms are used only when both exist. If one path cannot be resolved, both are
  // compared as written, so a resolved path is never set against an unresolved one and a link may
  // then differ from its target.
  if (!ea && !eb) return path_components(ca.native()) == path_components(cb.native());
  return path_components(a.native()) == path_components(b.native());
}

// Works in a fixed order: copy the manifest disks, choose the primary, then settle the shared
// origin and the read-only list. The last two compare against the primary's path, so they cannot
// move ahead of that choice.
CacheRoots resolve_cache_roots(const std::optional<core::Manifest>& manifest,
                               const std::optional<std::string>& local_models_path, bool create) {
  const auto cache_host = env_nonempty("VREL_CACHE_HOST_PATH");
  const auto hf_home = env_nonempty("HF_HOME");
  const auto shared_env = env_nonempty("VREL_MODELS_SHARED_PATH");
  const std::string home = hub_home();

  CacheRoots roots;
  if (manifest) {
    for (const auto& disk : manifest->cache_disks) {
      CacheRoot root;
      root.host_path = disk.host_path;
      // A missing or blank container path means the disk appears in the container at the hub home.
      root.container_path =
          disk.container_path && core::is_non_blank(*disk.container_path) ? *disk.container_path : home;
      root.label = disk.label;
      root.budget_gb = disk.budget_gb;
      root.read_only = disk.read_only;
      roots.disks.push_back(std::move(root));
    }
  }
  bool have_primary = false;
  for (auto& disk : roots.disks) {
    if (!disk.read_only) {
      // The flag is set before the copy, so both the entry in `disks` and `primary` carry it. They
      // are separate objects from then on, and a later change to one does not reach the other.
      disk.is_default_download = true;
      roots.primary = disk;
      have_primary = true;
      break;
    }
  }
  // Reached with no manifest, no disks or read-only disks alone. The primary must be writable, so
  // a root is made up from the first source that is set: VREL_CACHE_HOST_PATH, HF_HOME, the stored
  // local path, then the built-in default. Both environment variables thus win over the stored
  // path.
  if (!have_primary) {
    std::string path = cache_host  ? *cache_host
                       : hf_home   ? *hf_home
                       : local_models_path ? *local_models_path
                                   : std::string(kDefaultFallbackRoot);
    if (create) {
      std::error_code ec;
      fs::create_directories(path, ec);  // its absence shows up in the status and first write
    }
    CacheRoot fallback;
    fallback.host_path = std::move(path);
    fallback.container_path = home;
    fallback.label = std::string(kFallbackLabel);
    fallback.is_default_download = true;
    // Copied here and moved on the next line; the other way round, the list would receive an
    // emptied root.
    roots.disks.push_back(fallback);
    roots.primary = std::move(fallback);
  }

  // An origin in the manifest wins, and VREL_MODELS_SHARED_PATH counts only when the manifest
  // names none.
  if (manifest && manifest->shared_origin) {
    roots.shared = *manifest->shared_origin;
    if (auto* nfs = std::get_if<core::SharedOriginNfs>(&*roots.shared)) {
      // fmt_origin_location picks its three-part form for a subpath that is merely present, so a
      // blank one is removed here.
      if (nfs->subpath && !core::is_non_blank(*nfs->subpath)) nfs->subpath.reset();
    }
  } else if (shared_env) {
    roots.shared = core::SharedOriginPath{*shared_env};
  }
  if (roots.shared) {
    if (const auto* path = std::get_if<core::SharedOriginPath>(&*roots.shared)) {
      // A shared origin in the same folder as the primary would make the cache its own source, so
      // it is dropped. NFS origins have no host path to compare and stay.
      if (same_path(path->host_path, roots.primary.host_path)) roots.shared.reset();
    }
  }

  for (const auto& disk : roots.disks) {
    // A read-only disk that resolves to the primary's folder is left out, since that folder is
    // also the writable root.
    if (disk.read_only && !same_path(disk.host_path, roots.primary.host_path)) roots.read_only_roots.push_back(disk.host_path);
  }
  // Without a manifest the defaults of CacheRoots hold: no free-space floor, unmanaged models not
  // allowed, and the shared origin inventory on.
  if (manifest) {
    roots.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
    roots.allow_unmanaged = manifest->eviction.allow_unmanaged;
    roots.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  return roots;
}

std::expected<std::optional<std::string>, std::string> read_local_models_path() {
  const fs::path state = core::worker_state_path(core::manifest_path());
  // Held until the function returns, so the load runs entirely under the worker state lock.
  std::lock_guard lock(core::worker_state_lock());
  auto loaded = core::load_worker_state(state);
  if (!loaded) return std::unexpected(loaded.error().message());
  // An empty optional is a success here and means no path is stored; only a failed load takes the
  // error side.
  return loaded->local_models_path;
}

CacheRoots cache_roots(const std::optional<core::Manifest>& manifest) {
  auto stored = read_local_models_path();
  return resolve_cache_roots(manifest, stored ? *stored : std::nullopt, true);
}

CacheRoots cache_roots_from_manifest(const fs::path& manifest_path) {
  std::optional<core::Manifest> manifest;
  if (auto read = core::read_manifest(manifest_path)) manifest = std::move(*read);
  return cache_roots(manifest);
}

boost::asio::awaitable<CacheRoots> cache_roots_on_blocking_pool(fs::path manifest_path) {
  auto resolve = [path = std::move(manifest_path)] { return cache_roots_from_manifest(path); };
  co_return co_await base::run_blocking(std::move(resolve));
}

namespace {

// What the cache roots are resolved from. Compared by hand: g++ 12 leaves the member
// comparisons of a defaulted operator== undefined at link time here.
struct RootInputs {
  // Compared by pointer, so a newly read manifest counts as a change even if its content is the
  // same. Holding the pointer keeps the old object alive, which stops a new one from reusing its
  // address and passing for it.
  std::shared_ptr<const core::ManifestRead> manifest;
  base::fs::FileStamp state;
  std::optional<std::string> cache_host, hf_home, shared;
  bool same_as(const RootInputs& o) const {
    return manifest == o.manifest && state == o.state && cache_host == o.cache_host && hf_home == o.hf_home &&
           shared == o.shared;
  }
};

}  // namespace

// Keeps a single result together with the inputs it came from. The result is shared and const, so
// callers may hold it while a newer one takes its place.
std::shared_ptr<const CacheRoots> current_cache_roots(const fs::path& manifest_path) {
  using Inputs = RootInputs;
  static std::mutex lock;
  static std::optional<Inputs> kept_inputs;
  static std::shared_ptr<const CacheRoots> kept;

  // The initialisers follow the member order of RootInputs; three of them share a type, so a swap
  // would compile. The inputs are sampled before the resolution: if the state file changes
  // meanwhile, the older stamp is stored and the next call resolves again.
  Inputs now{core::current_manifest(manifest_path), base::fs::file_stamp(core::worker_state_path(core::manifest_path())),
             env_nonempty("VREL_CACHE_HOST_PATH"), env_nonempty("HF_HOME"), env_nonempty("VREL_MODELS_SHARED_PATH")};
  {
    std::lock_guard guard(lock);
    if (kept && kept_inputs && kept_inputs->same_as(now)) return kept;
  }
  std::optional<core::Manifest> manifest;
  if (*now.manifest) manifest = **now.manifest;
  // Runs without the lock, because reading files and resolving paths can be slow. Two callers may
  // therefore resolve at the same time; each returns its own result and the later one is kept.
  auto roots = std::make_shared<const CacheRoots>(cache_roots(manifest));
  std::lock_guard guard(lock);
  kept_inputs = std::move(now);
  kept = roots;
  return roots;
}

// ---- hub layout ----

fs::path hub_dir(const fs::path& root) { return root / "hub"; }

bool is_hex_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "org/model" becomes "models--org--model".
std::string hf_repo_dir_name(std::string_view repo_id) {
  std::string out(kRepoPrefix);
  for (const char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

fs::path hub_repo_dir(const fs::path& root, std::string_view repo_id) {
  return hub_dir(root) / hf_repo_dir_name(repo_id);
}

// Reads from left to right, taking a pair of hyphens as "/" and keeping a single one:
// "models--org--my-model" gives "org/my-model". The bare prefix names no repository and gives
// none.
std::optional<std::string> repo_id_from_dir_name(std::string_view name) {
  if (!name.starts_with(kRepoPrefix) || name.size() == kRepoPrefix.size()) return std::nullopt;
  name.remove_prefix(kRepoPrefix.size());
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 2) == "--") {
      out += '/';
      i += 2;
    } else {
      out += name[i++];
    }
  }
  return out;
}

std::expected<void, std::string> validate_repo_id(std::string_view repo_id) {
  auto refuse = [&] { return std::unexpected(fmt::format("invalid repository id \"{}\"", base::utf8_lossy(repo_id))); };
  for (const char c : repo_id) {
    // Where char is signed, bytes of multi-byte UTF-8 are negative and would pass for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return refuse();
  }
  for (const std::string_view segment : base::fs::split_path(repo_id)) {
    if (segment.empty() || segment == "." || segment == "..") return refuse();
  }
  // "--" would make two ids share a folder name only through "/": "a/b" and "a--b" map to one
  // folder, which the folder-keyed target locks handle; nothing to refuse here.
  return {};
}

std::expected<fs::path, std::string> checked_hub_repo_dir(const fs::path& root, std::string_view repo_id) {
  if (auto valid = validate_repo_id(repo_id); !valid) return std::unexpected(std::move(valid.error()));
  return hub_repo_dir(root, repo_id);
}

bool is_staging_folder_name(std::string_view name) {
  return name.find(".staging-tmp") != std::string_view::npos || name.find(".vrel-import-") != std::string_view::npos;
}

std::string gguf_shard_group_name(std::string_view file_name) {
  const std::string lowered = base::ascii_lowercase(file_name);
  constexpr std::string_view kSuffix = ".gguf";
  constexpr std::size_t kTail = 15;  // "-" 5 digits "-of-" 5 digits
  if (!std::string_view(lowered).ends_with(kSuffix)) return std::string(file_name);
  const std::string_view stem = std::string_view(lowered).substr(0, lowered.size() - kSuffix.size());
  // Must come before the subtraction below, which would wrap around for a stem shorter than the
  // tail.
  if (stem.size() < kTail) return std::string(file_name);
  const std::string_view tail = stem.substr(stem.size() - kTail);
  auto digits = [](std::string_view s) {
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // "Model-00001-of-00003.GGUF" has the lowered stem "model-00001-of-00003". Its last 15
  // characters split into "-", "00001", "-of-" and "00003", which leaves "model" and gives
  // "model.gguf". A name that fails a test is returned in its original case.
  if (tail[0] != '-' || !digits(tail.substr(1, 5)) || tail.substr(6, 4) != "-of-" || !digits(tail.substr(10, 5))) {
    return std::string(file_name);
  }
  return std::string(stem.substr(0, stem.size() - kTail)) + std::string(kSuffix);
}

std::vector<HubRepoEntry> scan_hub_repos(const fs::path& hub) {
  std::vector<HubRepoEntry> out;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = base::utf8_lossy(it->path().filename().native());
    // Staging folders named after a repository start with the prefix too, so the prefix test alone
    // would list them as models.
    if (!std::string_view(name).starts_with(kRepoPrefix) || is_staging_folder_name(name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    // `name` may hold replacement characters, so file access must go through `path`, which keeps
    // the original bytes. The time is that of the folder itself, which a write deeper in the tree
    // does not change.
    out.push_back(HubRepoEntry{std::move(name), it->path(), dir_size_bytes(it->path()),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  return out;
}

std::uint64_t dir_size_bytes(const fs::path& path) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  // Entering the top folder first keeps a link back to it from being counted as a subfolder.
  if (::stat(path.c_str(), &st) == 0) visited.emplace(st.st_dev, st.st_ino);
  std::uint64_t total = 0;
  add_dir_size(path, 0, visited, total);
  return total;
}

// Substring matching leans towards "in use": a reference to "org/model-large" also marks
// "org/model".
bool repo_in_use(std::string_view dir_name, const std::vector<std::string>& in_use) {
  const auto repo = repo_id_from_dir_name(dir_name);
  for (const auto& item : in_use) {
    if (item.find(dir_name) != std::string::npos) return true;
    if (repo && item.find(*repo) != std::string::npos) return true;
  }
  return false;
}

// ---- discovery ----

std::vector<fs::path> home_hf_cache_candidates(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end && out.size() < 64; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path() / ".cache/huggingface");
  }
  return out;
}

// Looks directly inside `path`, so for a cache root the folder to test is hub_dir(root). Stops at
// the first match.
bool dir_has_hub_repos(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (base::utf8_lossy(it->path().filename().native()).starts_with(kRepoPrefix)) return true;
  }
  return false;
}

// Compares text alone: unlike same_path, it resolves no links and does not touch the disk.
bool path_list_contains(const fs::path& path, const std::vector<std::string>& list) {
  const auto wanted = path_components(path.native());
  for (const auto& item : list) {
    if (path_components(item) == wanted) return true;
  }
  return false;
}

// ---- browse policy ----

BrowseVerdict classify_browse_path(std::string_view path) {
  const auto parts = path_components(path);
  // Runs before the ".." test, so "/etc/../data" is reported as a system directory and
  // "/data/../etc" as having a forbidden segment.
  if (auto refused = lexical_refusal(path, parts)) return std::move(*refused);
  for (const auto& part : parts) {
    if (part == "..") {
      return BrowseVerdict{BrowseKind::denied, fmt::format("\"{}\" must not contain \"..\" segments", path), std::nullopt};
    }
  }
  BrowseVerdict verdict{BrowseKind::allowed, "Allowed by the fixed node policy.", std::nullopt};
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  // A path that cannot be resolved, such as a folder not yet created, stays allowed on its text
  // alone, with `canonical` left empty.
  if (!ec) {
    // A link can lead a harmless-looking name into a system directory.
    if (auto refused = lexical_refusal(path, path_components(canonical.native()))) return std::move(*refused);
    verdict.canonical = canonical.string();
  }
  return verdict;
}

}  // namespace quorvel::cache
