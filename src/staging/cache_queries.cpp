// The read-only cache commands.
#include "staging/cache_queries.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "cache/ownership.hpp"
#include "cache/paths.hpp"
#include "cache/private_model.hpp"
#include "cache/status.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"
#include "docker/engine_containers.hpp"
#include "staging/payloads.hpp"

namespace quorvel::staging {

using core::CommandError;
using core::CommandResult;

namespace {

// Answers questions about models and caches: the files of one snapshot, the state of the shared
// origin, the stored inventories, other caches on the node, and model folders without a valid
// owner. The coroutines take the cache roots from the manifest and, for local folders, hand the
// disk work to the blocking pool. Only describe_model_files also takes the model's target lock.
// pull_inventory needs neither roots nor pool, because its sections are built from snapshots held
// in memory.
constexpr std::size_t kMaxFoundCaches = 32;

CommandResult query_failed(std::string text) { return std::unexpected(CommandError::failed(std::move(text))); }

bool is_repo_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes outside ASCII.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool is_safe_segment(std::string_view s) {
  // "." and ".." consist of permitted characters, so they have to be refused by name; as path
  // components they would point somewhere else.
  return !s.empty() && s != "." && s != ".." && std::all_of(s.begin(), s.end(), is_repo_char);
}

// Reads the entry's own time without following a link. 12 s and 345678901 ns give 12345. A failed
// lookup and a time before 1970 both give 0.
std::int64_t modified_millis(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

// Steps 5 to 11 of the description, with the target lock held by the caller. Blocking.
CommandResult describe_locked(const cache::CacheRoots& roots, const DescribeModelFilesPayload& request,
                              const std::string& node_id) {
  std::error_code ec;
  // Hub and repository are both made canonical, so that the component comparison below shows where
  // the repository really lies.
  const fs::path hub = fs::canonical(cache::hub_dir(roots.primary.host_path), ec);
  if (ec) return query_failed(fmt::format("resolve primary model hub: {}", cache::os_error_text(ec)));
  // canonical() fails for a path that does not exist, which is how an absent model is noticed.
  const fs::path repo = fs::canonical(hub / cache::hf_repo_dir_name(request.hf_repo), ec);
  if (ec)
    return query_failed(fmt::format("model {} is not present in the primary cache: {}", request.hf_repo, cache::os_error_text(ec)));
  const auto inside = std::mismatch(hub.begin(), hub.end(), repo.begin(), repo.end());
  // Refuses a repository folder that links to a place outside the hub, and one that resolves to
  // the hub itself.
  if (inside.first != hub.end() || inside.second == repo.end())
    return query_failed("model repository resolves outside the primary cache");
  const std::optional<std::string> revision = cache::read_main_ref(repo);
  if (!revision || !cache::is_hex_revision(*revision))
    return query_failed(fmt::format("model {} has no complete exact revision", request.hf_repo));
  // Hexadecimal digits may come in either case, so the comparison ignores it.
  if (!base::equals_ascii_nocase(*revision, request.revision))
    return query_failed(fmt::format("model {} holds revision {}, not {}", request.hf_repo, *revision, request.revision));
  // Uses the spelling from the ref and not the one from the request, since folder names can be
  // case-sensitive.
  const fs::path snapshot = repo / "snapshots" / *revision;
  if (!fs::is_directory(snapshot, ec))
    return query_failed(fmt::format("model {} revision {} is incomplete", request.hf_repo, *revision));
  // An exception becomes an ordinary failure result here instead of leaving the blocking task.
  try {
    auto manifest = cache::describe_model_snapshot(repo, snapshot, node_id);
    if (!manifest) return query_failed(manifest.error().text());
    return cache::serialize_weights_manifest(*manifest);
  } catch (const std::exception& e) {
    return query_failed(fmt::format("model description task failed: {}", e.what()));
  }
}

Json models_section() {
  const cache::StoredModelInventory inventory = cache::shared_inventory_snapshot();
  Json models = Json::array();
  for (const Json& entry : inventory.models) models.push_back(entry);
  Json out = Json::object();
  out["models"] = std::move(models);
  out["digest"] = inventory.digest;
  out["truncated"] = inventory.truncated;
  return out;
}

Json containers_section() {
  const docker::EngineInventorySnapshot inventory = docker::snapshot_engine_inventory();
  Json list = Json::array();
  for (const auto& [id, name] : inventory.containers) {
    Json entry = Json::object();
    entry["dockerContainerId"] = id;
    entry["name"] = name;
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["containers"] = std::move(list);
  out["digest"] = inventory.fingerprint;
  return out;
}

// Before the first snapshot exists, cacheReady is null rather than false, so "not known yet"
// differs from "not ready". The status list and the digest are then empty, and cacheCritical is
// false.
Json cache_section() {
  const std::optional<cache::CacheStatusSnapshot> snapshot = cache::cache_status_snapshot();
  Json status = Json::array();
  bool critical = false;
  if (snapshot) {
    for (const Json& record : snapshot->status) {
      // One critical record is enough for the whole section. A record where the field is missing
      // or not a boolean does not count as critical.
      if (const auto c = record.find("critical"); c != record.end() && c->is_boolean() && c->get<bool>()) critical = true;
      status.push_back(record);
    }
  }
  Json out = Json::object();
  out["cacheStatus"] = std::move(status);
  out["cacheReady"] = snapshot ? snapshot->ready : Json(nullptr);
  out["cacheCritical"] = critical;
  out["digest"] = snapshot ? snapshot->fingerprint : std::string();
  return out;
}

// A path that cannot be resolved, such as a missing one, keeps its own spelling, so it can still
// be compared with others.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Stops at the first match; a missing or unreadable folder gives false.
bool has_models_entry(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("models--")) return true;
  return false;
}

bool browse_allowed(const fs::path& path) {
  return cache::classify_browse_path(path.string()).kind == cache::BrowseKind::allowed;
}

// Repository folders of the hub whose refs name an exact revision with its snapshot folder.
std::uint64_t complete_repo_count(const fs::path& hub) {
  std::uint64_t count = 0;
  for (const std::string& name : cache::list_repo_folders(hub)) {
    const fs::path repo = hub / name;
    const auto revision = cache::read_main_ref(repo);
    std::error_code ec;
    if (revision && cache::is_hex_revision(*revision) && fs::is_directory(repo / "snapshots" / *revision, ec)) ++count;
  }
  return count;
}

}  // namespace

// Accepts exactly one slash. The split is at the first one, so a second would fall into the last
// segment and fail its character test: "org/model" passes, while "model", "org/a/b" and "org/.."
// do not.
bool is_safe_repo_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  return is_safe_segment(id.substr(0, slash)) && is_safe_segment(id.substr(slash + 1));
}

asio::awaitable<CommandResult> describe_model_files(const core::ModuleContext& ctx, Json payload) {
  auto decoded = decode_describe_model_files_payload(payload);
  if (!decoded) co_return std::unexpected(CommandError::bad_payload(std::move(decoded.error())));
  const DescribeModelFilesPayload request = std::move(*decoded);
  // Checked before the id becomes part of a path, and before waiting for the lock.
  if (!is_safe_repo_id(request.hf_repo)) co_return query_failed("hfRepo must be a complete safe repository id");
  if (!cache::is_hex_revision(request.revision))
    co_return query_failed("revision must be an exact 40- or 64-character hexadecimal id");
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  auto target = cache::model_target_for_repo(roots.primary.host_path, request.hf_repo, cache::TargetStorage::primary);
  if (!target) co_return query_failed(std::move(target.error()));
  auto lock = cache::model_target_lock(*target);
  if (!lock) co_return query_failed(std::move(lock.error()));
  // The same kind of primary target lock as the owned deletions take, so they cannot remove this
  // model while its files are being described. It is held until the blocking task has finished.
  const cache::ModelTargetGuard held = co_await cache::hold_model_target(*lock);
  auto describe = [&roots, &request, node_id = ctx.node_id] { return describe_locked(roots, request, node_id); };
  co_return co_await base::run_blocking(std::move(describe));
}

asio::awaitable<CommandResult> probe_origin(const core::ModuleContext& ctx, cache::OriginServices& services,
                                            Json payload) {
  // Only a boolean true asks for the measurement; the text "true" or the number 1 does not.
  const bool measure = payload.is_object() && payload.contains("measure") && payload["measure"].is_boolean() &&
                       payload["measure"].get<bool>();
  std::optional<std::string> repo;
  std::optional<std::string> revision;
  if (payload.is_object()) {
    if (auto r = payload.find("hfRepo"); r != payload.end() && r->is_string()) repo = r->get<std::string>();
    if (auto r = payload.find("revision"); r != payload.end() && r->is_string()) revision = r->get<std::string>();
  }
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  Json reply = Json::object();
  // A node without a shared origin is a normal answer and not a failure; the reply then holds only
  // "configured".
  if (!roots.shared) {
    reply["configured"] = false;
    co_return reply;
  }
  const core::SharedOrigin origin = *roots.shared;
  // A failed probe does not fail the command: the reply says ok false with the error in "detail",
  // and both steps below are skipped, leaving readMbps and repo null.
  const auto probed = co_await services.probe(origin);
  Json rate = nullptr;
  Json presence = nullptr;
  if (probed && measure) {
    if (const std::optional<double> mbps = co_await services.measure_read_mbps(origin)) rate = *mbps;
  }
  if (probed && repo) {
    const auto found = co_await services.lookup_origin_repo(origin, *repo);
    // When the lookup itself fails, "repo" stays null, which differs from an object saying that
    // the model is not present.
    if (found) {
      presence = Json::object();
      if (!found->present) {
        presence["present"] = false;
        presence["revision"] = nullptr;
      } else {
        // With a revision in the request, present means that this very revision is there. If "b"
        // is asked for and the origin holds "a", the reply says present false with revision "a".
        // An origin copy without a known revision does not match either.
        presence["present"] = !revision || found->revision == revision;
        presence["revision"] = found->revision ? Json(*found->revision) : Json(nullptr);
      }
    }
  }
  reply["configured"] = true;
  reply["ok"] = probed.has_value();
  reply["detail"] = probed ? Json(nullptr) : Json(probed.error());
  reply["origin"] = cache::fmt_origin_location(origin);
  reply["readMbps"] = std::move(rate);
  reply["repo"] = std::move(presence);
  co_return reply;
}

CommandResult pull_inventory(const Json& payload) {
  const Json* kinds = nullptr;
  if (payload.is_object()) {
    if (auto k = payload.find("kinds"); k != payload.end()) kinds = &*k;
  }
  // One string is enough to go on, and the loop skips elements of other types: ["models", 3]
  // returns the models, while [3] is refused like an empty array.
  const bool has_word =
      kinds != nullptr && kinds->is_array() && std::any_of(kinds->begin(), kinds->end(), [](const Json& k) { return k.is_string(); });
  if (!has_word) return query_failed("kinds must be a non-empty array");
  Json reply = Json::object();
  for (const Json& kind : *kinds) {
    if (!kind.is_string()) continue;
    const std::string& word = kind.get_ref<const std::string&>();
    if (word == "models") reply["models"] = models_section();
    else if (word == "containers") reply["containers"] = containers_section();
    else if (word == "cache") reply["cache"] = cache_section();
    else return query_failed(fmt::format("unknown inventory kind: {}", word));
  }
  return reply;
}

// The order matters, because scan_caches goes through the list from the front and stops at its
// limit.
std::vector<fs::path> default_cache_candidates() {
  std::vector<fs::path> out{fs::path(cache::kDefaultHubHome), fs::path(cache::kDefaultFallbackRoot)};
  for (fs::path& home : cache::home_hf_cache_candidates()) out.push_back(std::move(home));
  for (const char* name : {"HF_HOME", "HF_HUB_CACHE"})
    if (auto value = cache::env_nonempty(name)) out.emplace_back(*value);
  std::vector<fs::path> unique;
  // Keeps the first occurrence of each path, so removing duplicates does not change the order. The
  // comparison is by spelling; different spellings of one folder are caught in scan_caches.
  for (fs::path& p : out)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  return unique;
}

// Reports caches outside the configured roots. Both sides are resolved with canonical_or_self, so
// a configured cache is recognised even when the candidate reaches it through a link.
Json scan_caches(const cache::CacheRoots& roots, const std::vector<fs::path>& candidates) {
  std::vector<fs::path> configured{canonical_or_self(roots.primary.host_path)};
  if (roots.shared) {
    // Only a shared origin given as a path has a local folder to exclude.
    if (const auto* path = std::get_if<core::SharedOriginPath>(&*roots.shared))
      configured.push_back(canonical_or_self(path->host_path));
  }
  for (const cache::CacheRoot& disk : roots.disks) configured.push_back(canonical_or_self(disk.host_path));

  std::vector<fs::path> found;
  Json caches = Json::array();
  for (const fs::path& candidate : candidates) {
    if (found.size() >= kMaxFoundCaches) break;
    const fs::path dir = canonical_or_self(candidate);
    std::error_code ec;
    if (!browse_allowed(dir) || !fs::is_directory(dir, ec)) continue;
    fs::path root;
    if (has_models_entry(cache::hub_dir(dir))) root = dir;
    else if (has_models_entry(dir)) root = dir.parent_path();
    else continue;
    root = canonical_or_self(root);
    // Asked again because the root may be the candidate's parent, and the first test covered only
    // the candidate.
    if (!browse_allowed(root)) continue;
    if (std::find(configured.begin(), configured.end(), root) != configured.end()) continue;
    // Two candidates can lead to one root, for instance a cache root and its own hub folder; it is
    // listed once.
    if (std::find(found.begin(), found.end(), root) != found.end()) continue;
    const fs::path hub = cache::hub_dir(root);
    const std::uint64_t repos = complete_repo_count(hub);
    // Caches without a complete model are left out before they join `found`, so they do not use up
    // the limit and their size is not measured.
    if (repos == 0) continue;
    found.push_back(root);
    Json entry = Json::object();
    entry["path"] = root.string();
    entry["repoCount"] = repos;
    entry["totalGb"] = cache::round_gb(cache::dir_size_depth_limited(hub));
    entry["writable"] = cache::probe_writable(root);
    struct stat st {};
    // The owner is null when the root cannot be examined, so the failure cannot be mistaken for
    // user id 0.
    entry["ownerUid"] = ::stat(root.c_str(), &st) == 0 ? Json(static_cast<std::uint64_t>(st.st_uid)) : Json(nullptr);
    caches.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["caches"] = std::move(caches);
  return reply;
}

asio::awaitable<CommandResult> scan_model_caches(const core::ModuleContext& ctx) {
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  auto scan = [&roots] { return scan_caches(roots, default_cache_candidates()); };
  co_return co_await base::run_blocking(std::move(scan));
}

// Lists the folders that delete_unowned_model may take by path, using the same ownership rule;
// whether a workload uses them is tested only at deletion.
Json unowned_models(const cache::CacheRoots& roots) {
  const fs::path hub = cache::hub_dir(roots.primary.host_path);
  std::vector<fs::path> entries;
  std::error_code ec;
  // A hub that is missing or cannot be read ends the loop at once, so the reply has no models and
  // a total of 0.
  for (fs::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory iteration has no defined order; sorting gives the same folders the same order in
  // each reply.
  std::sort(entries.begin(), entries.end());
  Json models = Json::array();
  std::uint64_t total = 0;
  for (const fs::path& path : entries) {
    std::error_code sec;
    // Links are not followed, so a linked model folder is not listed, just as the deletion refuses
    // it.
    if (!fs::is_directory(fs::symlink_status(path, sec))) continue;
    const std::string name = cache::path_text(path.filename());
    // The worker's own staging and import folders are work in progress, not models.
    if (cache::is_staging_folder_name(name)) continue;
    const auto repo_id = cache::repo_id_from_dir_name(name);
    if (!repo_id) continue;
    const std::optional<std::string> revision = cache::read_main_ref(path);
    bool invalid_private = false;
    if (repo_id->starts_with("vrel/"))
      invalid_private = !revision || !cache::load_private_model_metadata(path, *repo_id, *revision);
    const bool owned = cache::is_owned_repo(path);
    // A marker hides a folder from the list unless its private identity is invalid; the reason
    // field below tells the two cases apart.
    if (owned && !invalid_private) continue;
    // The folder tree is walked only for entries that will be listed.
    const std::uint64_t size = cache::dir_size_depth_limited(path);
    total = base::saturating_add(total, size);
    Json entry = Json::object();
    entry["hfRepo"] = *repo_id;
    entry["revision"] = revision ? Json(*revision) : Json(nullptr);
    entry["path"] = path.string();
    entry["sizeGb"] = cache::round_gb(size);
    entry["lastModifiedAt"] = modified_millis(path);
    entry["reason"] = owned ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["models"] = std::move(models);
  // The total is rounded once from the summed bytes, so it can differ slightly from the sum of the
  // rounded sizes.
  reply["totalGb"] = cache::round_gb(total);
  return reply;
}

asio::awaitable<CommandResult> list_unowned_models(const core::ModuleContext& ctx) {
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  auto list = [&roots] { return unowned_models(roots); };
  co_return CommandResult(co_await base::run_blocking(std::move(list)));
}

}  // namespace quorvel::staging
