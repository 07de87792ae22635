// The stale sweeps of "cmd:evict_stale": cached models unused for a number of days, removed
// with the controller's advice, and engine images unused for a number of days.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/origin.hpp"
#include "core/module.hpp"

namespace quorvel::staging {

// "cmd:evict_stale"; the inventory and cache status it refreshes read the shared origin through
// `origin`.
boost::asio::awaitable<core::CommandResult> evict_stale(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                       base::json::Json payload);

// "worker:images_event" from the engine's image listing; nothing when Docker fails.
boost::asio::awaitable<void> report_image_inventory(const core::ModuleContext& ctx);

// False only for the dangling tag "<none>:<none>".
bool is_named_image_tag(std::string_view tag);

}  // namespace quorvel::staging
