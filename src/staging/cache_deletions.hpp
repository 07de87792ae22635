// The cache deletions: an unowned model folder of the primary hub (chosen by path), a model
// the worker owns (by repository id), one GGUF quantisation group of an owned model, and a
// model on the shared origin. Every refusal begins with a code and a colon; no model a
// running engine reads is ever deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/origin.hpp"
#include "core/module.hpp"

namespace quorvel::staging {

// Each rebuilds the inventory afterwards, the shared origin listed through `origin`;
// "cmd:delete_origin_model" also deletes through it.
asio::awaitable<core::CommandResult> delete_unowned_model(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                          base::json::Json payload);
asio::awaitable<core::CommandResult> delete_cached_model(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                         base::json::Json payload);
asio::awaitable<core::CommandResult> delete_cached_model_files(const core::ModuleContext& ctx,
                                                               cache::OriginServices& origin,
                                                               base::json::Json payload);
asio::awaitable<core::CommandResult> delete_origin_model(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                         base::json::Json payload);

// The blocking part of a quantisation deletion, with the write guard held by the caller:
// removes the group's files of every snapshot (only those whose canonical path lies inside
// the repository), then the blobs they referenced that no snapshot references any more, and
// repairs "refs/main". Returns the bytes freed.
std::expected<std::uint64_t, std::string> remove_quant_group(const std::filesystem::path& repo,
                                                             std::string_view group_key);

}  // namespace quorvel::staging
