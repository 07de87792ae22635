// Model inventory events: rebuilding the stored inventory silently (refresh_model_inventory)
// or also telling the controller what changed with one "worker:models_event". Both are
// serialised by one process-wide asynchronous lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/inventory.hpp"
#include "core/module.hpp"

namespace quorvel::cache {

inline constexpr std::string_view kModelsEvent = "worker:models_event";

// Rebuilds and stores the inventory without sending anything. Never fails.
boost::asio::awaitable<void> refresh_model_inventory(CacheRoots roots, OriginServices& origin);

// Rebuilds the inventory of the context's manifest and sends the difference to the stored
// one, when there is one. Origins: "external", "removed", "evicted", "imported".
boost::asio::awaitable<void> emit_models_event(const core::ModuleContext& ctx, OriginServices& services,
                                               std::string_view origin);

// hfRepo, revision, disk, quants and private metadata joined with NUL; none without hfRepo.
std::optional<std::string> inventory_entry_key(const base::json::Json& entry);

// The "worker:models_event" payload for the change from `before` to `after`, or none when
// nothing differs.
std::optional<base::json::Json> models_event_payload(std::string_view node_id, const StoredModelInventory& before,
                                                     const StoredModelInventory& after, std::string_view origin);

}  // namespace quorvel::cache
