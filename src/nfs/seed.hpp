// Seeding: "cmd:seed_model_to_origin" publishes the node's complete copy of one repository
// into the shared origin (a mounted path through the staged copy, an NFS export through a
// resumable remote staging folder renamed into place).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/copy.hpp"
#include "cache/origin.hpp"
#include "cache/weights.hpp"
#include "core/module.hpp"
#include "nfs/session.hpp"

namespace quorvel::nfs {

struct SeedModelPayload {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<cache::WeightsManifest> manifest;
};

// An object with these keys or an array of up to three values in that order.
base::json::Result<SeedModelPayload> decode_seed_payload(const base::json::Json& value);

// A failed publication and the report kind it carries ("storage.origin", "storage.disk", none).
struct PublishError {
  std::string text;
  std::optional<std::string> kind;
};

// What seeding borrows from the staging side; unset members keep the defaults (a pacer of
// its own, and "worker:activity" events sent directly).
struct SeedHooks {
  // The seed's pacing at `bytes_per_second`.
  std::function<cache::ByteLimiter(std::uint64_t bytes_per_second)> make_limiter;
  // The "publishing to shared cache" phase of the model, and the clearing of the activity.
  std::function<void(const core::ModuleContext& ctx, std::string_view repo)> announce;
  std::function<void(const core::ModuleContext& ctx)> clear;
};

// The seed's own pacer: reserves bytes ÷ rate on one timeline and sleeps until the slot starts.
cache::ByteLimiter make_rate_limiter(std::uint64_t bytes_per_second);

// "cmd:seed_model_to_origin"; the origin's snapshots are read and the inventory rebuilt through
// `services`, the seed paced and announced through `hooks`.
boost::asio::awaitable<core::CommandResult> seed_model_to_origin(cache::OriginServices& services, SeedHooks hooks,
                                                                 base::json::Json payload,
                                                                 const core::ModuleContext& ctx);

// Publishes local repository folder `local` as `folder_name` in the origin's hub, with the
// ownership marker `marker` written after the rename; three attempts.
boost::asio::awaitable<std::expected<void, PublishError>> publish_to_nfs_origin(Origin origin, std::filesystem::path local,
                                                                                std::string folder_name,
                                                                                std::string marker,
                                                                                cache::ByteLimiter limiter);

// The bytes of a local tree with links counted by their own size (each blob once).
std::uint64_t tree_bytes_nofollow(const std::filesystem::path& root);

}  // namespace quorvel::nfs
