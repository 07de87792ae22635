// The stage operation commands: "cmd:stage_resources" (one stage operation that brings a
// model and optionally an engine image onto the node), its cancellation with an optional
// purge, the listing, re-pacing and extra sources of running operations, and the inference
// pressure that throttles bulk transfers.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "cache/target_lock.hpp"
#include "core/module.hpp"
#include "staging/resource_stagers.hpp"

namespace quorvel::staging {

inline constexpr std::string_view kLimitsInvalidText =
    "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
inline constexpr std::string_view kPurgeNeedsRepoText = "repoId is required when purge is true";
inline constexpr std::string_view kRegistryUnavailableText = "stage operation registry is unavailable";

// The target-lock key of a repository in the primary cache or in the shared origin (its
// path, or its display string when it is not a plain path).
std::expected<cache::ModelTarget, std::string> stage_model_target(const cache::CacheRoots& roots,
                                                                  std::string_view repo_id,
                                                                  cache::TargetStorage storage);

// The inventory rebuilt after a stage or a purge lists the shared origin through `origin`; the
// model and image come through `stagers`.
asio::awaitable<core::CommandResult> stage_resources(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                     ResourceStagers& stagers, Json payload);
asio::awaitable<core::CommandResult> cancel_stage_resources(const core::ModuleContext& ctx,
                                                            cache::OriginServices& origin, Json payload);
core::CommandResult list_stage_operations();
asio::awaitable<core::CommandResult> update_stage_limits(Json payload);
core::CommandResult extend_stage_sources(Json payload);
core::CommandResult update_inference_pressure(Json payload);

}  // namespace quorvel::staging
