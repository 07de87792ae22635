// Model inventory events.
#include "cache/models_event.hpp"

#include <map>

#include "base/async_sync.hpp"
#include "base/runtime.hpp"
#include "cache/layout.hpp"
#include "core/events.hpp"

namespace quorvel::cache {

namespace {

// Rebuilds the model inventory and works out what changed as a set difference. inventory_entry_key
// turns an entry into one comparable string, and models_event_payload compares the keys before and
// after a rebuild. Both coroutines hold one lock across the rebuild, so rebuilds started here
// never overlap and a before/after pair belongs to a single one.
base::AsyncMutex& inventory_lock() {
  // Never deleted, so the lock stays valid for coroutines that still use it while statics are
  // destroyed at exit.
  static auto* lock = new base::AsyncMutex();
  return *lock;
}

// The values point into `entries`, which must outlive the map. Entries without a key are dropped,
// and of two with the same key the later one stays.
std::map<std::string, const Json*> index_by_key(const std::vector<Json>& entries) {
  std::map<std::string, const Json*> out;
  for (const auto& entry : entries) {
    if (auto key = inventory_entry_key(entry)) out.insert_or_assign(std::move(*key), &entry);
  }
  return out;
}

}  // namespace

// The fields have fixed places, and a missing one stays empty: repo "org/m" alone gives "org/m",
// NUL, NUL, "primary", NUL, NUL. A missing disk thus equals an explicit "primary". Quants keep
// their order, so the same ones reordered make a different key.
std::optional<std::string> inventory_entry_key(const Json& entry) {
  const auto repo = entry.find("hfRepo");
  if (repo == entry.end() || !repo->is_string()) return std::nullopt;
  std::string key = repo->get<std::string>();
  key += '\0';
  if (const auto it = entry.find("revision"); it != entry.end() && it->is_string()) key += it->get<std::string>();
  key += '\0';
  const auto disk = entry.find("disk");
  key += disk != entry.end() && disk->is_string() ? disk->get<std::string>() : std::string("primary");
  key += '\0';
  if (const auto it = entry.find("quants"); it != entry.end() && it->is_array()) {
    bool first = true;
    for (const auto& q : *it) {
      if (!first) key += ',';
      first = false;
      if (q.is_string()) key += q.get<std::string>();
    }
  }
  key += '\0';
  if (const auto it = entry.find("privateMetadata"); it != entry.end()) {
    // The replace handler matters because the default one throws on invalid UTF-8.
    key += it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return key;
}

// Fields outside the key do not count as a change. A new revision of a model shows up twice, as
// one entry added and one removed.
std::optional<Json> models_event_payload(std::string_view node_id, const StoredModelInventory& before,
                                         const StoredModelInventory& after, std::string_view origin) {
  const auto old_index = index_by_key(before.models);
  const auto new_index = index_by_key(after.models);
  Json added = Json::array();
  for (const auto& [key, entry] : new_index) {
    if (!old_index.contains(key)) added.push_back(*entry);
  }
  Json removed = Json::array();
  for (const auto& [key, entry] : old_index) {
    if (new_index.contains(key)) continue;
    Json gone = Json::object();
    // Indexing a const object needs the key to exist; index_by_key guarantees it by dropping
    // entries without hfRepo.
    gone["hfRepo"] = (*entry)["hfRepo"];
    if (const auto it = entry->find("revision"); it != entry->end() && it->is_string()) gone["revision"] = *it;
    if (const auto it = entry->find("disk"); it != entry->end() && it->is_string()) gone["disk"] = *it;
    removed.push_back(std::move(gone));
  }
  if (added.empty() && removed.empty() && before.truncated == after.truncated) return std::nullopt;
  const std::string reason = added.empty() && origin == "external" ? std::string("removed") : std::string(origin);
  Json payload = Json::object();
  payload["nodeId"] = node_id;
  if (!added.empty()) payload["added"] = std::move(added);
  if (!removed.empty()) payload["removed"] = std::move(removed);
  payload["reason"] = reason;
  payload["truncated"] = after.truncated;
  return payload;
}

asio::awaitable<void> refresh_model_inventory(CacheRoots roots, OriginServices& origin) {
  auto held = co_await inventory_lock().lock();
  co_await build_cache_inventory(roots, origin);
}

asio::awaitable<void> emit_models_event(const core::ModuleContext& ctx, OriginServices& services,
                                        std::string_view origin_in) {
  // Copied into the coroutine frame, so the text stays valid across the suspensions below.
  const std::string origin(origin_in);
  // Resolved before taking the lock, so a slow mount does not hold up other rebuilds at this step.
  CacheRoots roots = co_await cache_roots_on_blocking_pool(ctx.manifest_path);
  std::optional<Json> payload;
  {
    auto held = co_await inventory_lock().lock();
    // Taken under the same lock as the rebuild; otherwise a refresh in between could have its
    // changes reported here.
    const StoredModelInventory before = shared_inventory_snapshot();
    co_await build_cache_inventory(roots, services);
    const StoredModelInventory after = shared_inventory_snapshot();
    payload = models_event_payload(ctx.node_id, before, after, origin);
  }
  if (payload) core::emit_event_value(ctx.outbound, kModelsEvent, std::move(*payload));
}

}  // namespace quorvel::cache
