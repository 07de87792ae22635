// Eviction: the worker removes cached models only with the controller's advice — before a
// model is staged into a primary cache that would exceed its budget or free-space floor, and
// in the stale sweep of "cmd:evict_stale" (staging/stale_sweeps.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "core/module.hpp"
#include "link/envelope.hpp"

namespace quorvel::staging {

inline constexpr std::string_view kEvictionLog = "gpu_quorvel_worker::modules::cache::eviction";
inline constexpr double kGiB = 1073741824.0;
inline constexpr std::chrono::seconds kEvictionAdviceTimeout{15};
inline constexpr std::string_view kEvictionAdviceRequest = "worker:eviction_advice_request";
// The most candidates one advice request before staging offers.
inline constexpr std::size_t kMaxOfferedCandidates = 512;

// One "models--" folder of the primary hub.
struct EvictionCandidate {
  std::string dir_name;
  std::filesystem::path path;
  std::string repo_id;
  std::optional<std::string> revision;  // "refs/main"
  std::uint64_t size_bytes = 0;
  std::int64_t modified_secs = 0;
  bool owned = false;
};

// The primary hub's folders whose names convert to repository ids, in listing order.
// Blocking.
std::vector<EvictionCandidate> list_eviction_candidates(const cache::CacheRoots& roots);

// The advice request's payload.
base::json::Json eviction_advice_payload(std::string_view request_id, std::string_view disk_id, double needed_gb,
                                         const std::vector<EvictionCandidate>& candidates);

// Asks the controller which candidates may go and waits up to `timeout` for the answer;
// no answer, a full queue or a lost session give the empty list.
asio::awaitable<std::vector<link::EvictionAllowedModel>> request_eviction_advice(
    std::string disk_id, double needed_gb, std::vector<EvictionCandidate> candidates,
    std::chrono::steady_clock::duration timeout, const core::ModuleContext& ctx);

// The first candidate with the allowed repository id (and revision, when it names one).
const EvictionCandidate* match_allowed(const std::vector<EvictionCandidate>& candidates,
                                       const link::EvictionAllowedModel& allowed);

// Before staging: the first candidate whose repository id is the allowed one ignoring ASCII
// letter case (and whose "refs/main" is the allowed revision, when it names one), taken out
// of the list.
std::optional<EvictionCandidate> take_allowed(std::vector<EvictionCandidate>& candidates,
                                              const link::EvictionAllowedModel& allowed);

// Whether the candidate may be offered: owned (or unmanaged ones allowed), used by none of
// `in_use`, its target lock free.
bool offerable_candidate(const cache::CacheRoots& roots, const EvictionCandidate& c, const std::vector<std::string>& in_use);

// Oldest modification first, equal times in listing order.
void sort_oldest_first(std::vector<EvictionCandidate>& candidates);

// What the removals of one advice answer came to.
struct EvictionCount {
  std::uint32_t removed = 0;
  std::uint64_t freed = 0;
};

// The candidate an allowed entry names; none skips the entry.
using AllowedPick = std::function<std::optional<EvictionCandidate>(const link::EvictionAllowedModel&)>;
// Asked before each entry: true ends the removals.
using EvictionDone = std::function<bool()>;
// Told of each candidate removed.
using EvictionHeard = std::function<void(const EvictionCandidate&)>;

// Removes what the advice allows, entry by entry in the controller's order, each under its
// target lock (a removal that fails is logged and skipped).
asio::awaitable<EvictionCount> evict_allowed(const cache::CacheRoots& roots,
                                             const std::vector<link::EvictionAllowedModel>& allowed,
                                             const AllowedPick& pick, const EvictionDone& done,
                                             const EvictionHeard& evicted);

// Before staging `needed_bytes` into the primary cache: frees what its budget and floor ask
// for, with the controller's advice. Never offers `staging_repo_id` nor a model whose target
// lock is held. Returns when done; staging goes on whatever it achieved. The models event it
// sends lists the shared origin through `origin`.
asio::awaitable<void> reclaim_cache_space(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                          std::uint64_t needed_bytes,
                                          std::optional<std::string> staging_repo_id = std::nullopt);

}  // namespace quorvel::staging
