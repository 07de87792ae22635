// Whole-repository fetch from an NFS origin: the repository folder (refs, snapshots, blobs
// and their links) copied into "<repo>.staging-tmp" beside the local folder, resumed across
// attempts and stage operations, then renamed into place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cache/copy.hpp"
#include "cache/origin.hpp"
#include "core/manifest.hpp"
#include "transfer/plan_progress.hpp"

namespace quorvel::transfer {

inline constexpr int kRepoFetchAttempts = 3;

using RepoProgress = std::function<void(ByteUpdate, std::uint64_t)>;

// True when a link read from an origin may be recreated at `link_path` (both relative to the
// repository folder): a relative target that stays inside the repository.
bool link_stays_inside(std::string_view link_path, std::string_view target);
// True when every component of a listed path is a real name (not empty, ".", "..", and
// without NUL).
bool listed_path_is_safe(std::string_view path);
// Why a listing that runs through its own links is refused: an entry below a listed link, or
// a link whose target passes through a listed link before its last component (each link is
// judged from its own folder as if every component were a real folder, which holds only
// when none of them is a link). Nothing when the listing is free of both.
std::optional<std::string> entry_through_listed_link(const cache::OriginRepoListing& listing);

// Whole-repository fetch of `repo_id` from an NFS origin, read through `services`, into
// `repo_dir` by way of its staging folder; interrupted attempts resume after `pause`.
boost::asio::awaitable<std::expected<void, std::string>> nfs_repo_fetch(cache::OriginServices& services,
                                                                       const core::SharedOriginNfs& origin,
                                                                       const std::string& repo_id,
                                                                       const std::filesystem::path& repo_dir,
                                                                       cache::ByteLimiter limiter,
                                                                       RepoProgress progress,
                                                                       std::chrono::milliseconds pause =
                                                                           std::chrono::milliseconds(500));

}  // namespace quorvel::transfer
