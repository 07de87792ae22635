// Eviction with the controller's advice: the candidates, the advice request and the removal
// of what it allows; the reclaim before staging.
#include "staging/eviction.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/async_time.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "cache/disk_space.hpp"
#include "cache/inventory.hpp"
#include "cache/models_event.hpp"
#include "cache/ownership.hpp"
#include "cache/target_lock.hpp"
#include "cache/weights.hpp"
#include "cache/write_guard.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"
#include "link/incoming.hpp"
#include "staging/census.hpp"

namespace quorvel::staging {

namespace {

// Frees room in the primary cache by asking the controller which model folders may go and removing
// only what its answer names. The reclaim turns the budget and the free-space floor into one
// deficit, narrows the listed folders to those that may be offered, requests advice on the oldest
// and hands the answer to the removal loop. That loop gets its choice, stop test and report as
// callbacks, so the running totals stay with the caller. Target locks are looked at when offering
// and taken at removal, because a model can come into use while the answer is awaited.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at zero: a plain unsigned 3 - 5 would wrap round and turn a cache with room to spare into
// an enormous deficit.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t gib_to_bytes(double gib) {
  const double bytes = gib * kGiB;
  // Written as a negated test so that NaN, for which every comparison is false, also ends here as
  // zero.
  if (!(bytes > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to the integer type
  // would be undefined, so it is clamped first.
  if (bytes >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(bytes);
}

// Keeps request ids apart within this process when two requests fall in the same millisecond.
std::atomic<std::uint64_t>& request_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The target lock of the candidate, taken without waiting; none when someone holds it.
std::optional<cache::ModelTargetGuard> try_hold_target(const cache::CacheRoots& roots, const EvictionCandidate& c) {
  auto target = cache::model_target_for_repo(roots.primary.host_path, c.repo_id, cache::TargetStorage::primary);
  if (!target) return std::nullopt;
  auto lock = cache::model_target_lock(*target);
  if (!lock) return std::nullopt;
  auto guard = (*lock)->try_lock();
  if (!guard) return std::nullopt;
  return cache::ModelTargetGuard{std::move(*lock), std::move(*guard)};
}

// Answers true when the target or its lock cannot be had, so a model whose state is unknown is not
// offered. The answer is a snapshot that reserves nothing; evict_candidate takes the lock itself.
bool target_lock_held(const cache::CacheRoots& roots, const EvictionCandidate& c) {
  auto target = cache::model_target_for_repo(roots.primary.host_path, c.repo_id, cache::TargetStorage::primary);
  if (!target) return true;
  auto lock = cache::model_target_lock(*target);
  return !lock || (*lock)->is_locked();
}

// Removes the folder under a write guard so the cache watch stays quiet; its markers go
// only once the folder is gone. Blocking.
std::expected<void, std::string> remove_candidate(const EvictionCandidate& c) {
  const cache::RepoWriteGuard writing = cache::begin_repo_write(c.repo_id);
  std::error_code ec;
  // Does not follow links, so a symlink standing at the path is not a directory and is refused.
  const auto status = fs::symlink_status(c.path, ec);
  if (ec || !fs::is_directory(status)) return std::unexpected(fmt::format("{}: model folder is gone", c.path.string()));
  // May fail after deleting part of the tree; the early return then leaves both markers in place.
  fs::remove_all(c.path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", c.path.string(), ec.message()));
  cache::remove_lock_marker(c.path);
  cache::remove_verification_marker(c.path);
  return {};
}

// Holds the candidate's target lock (when free) and removes it on the blocking pool.
asio::awaitable<std::expected<void, std::string>> evict_candidate(const cache::CacheRoots& roots,
                                                                  const EvictionCandidate& c) {
  // Lives in the coroutine frame, so the lock stays held across the wait below until the removal
  // has ended.
  auto held = try_hold_target(roots, c);
  if (!held) co_return std::unexpected(std::string("model target is in use"));
  // The reference capture relies on this coroutine staying suspended until the removal has run,
  // and on the caller keeping the candidate alive meanwhile.
  auto remove = [&c] { return remove_candidate(c); };
  auto removed = co_await base::run_blocking(std::move(remove));
  co_return removed;
}

}  // namespace

std::vector<EvictionCandidate> list_eviction_candidates(const cache::CacheRoots& roots) {
  std::vector<EvictionCandidate> out;
  for (cache::HubRepoEntry& entry : cache::scan_hub_repos(cache::hub_dir(roots.primary.host_path))) {
    auto repo_id = cache::repo_id_from_dir_name(entry.name);
    if (!repo_id) continue;
    EvictionCandidate c;
    // The revision and ownership are read through the entry's path, so both must come before the
    // path is moved out below.
    c.revision = cache::read_main_ref(entry.path);
    c.owned = cache::is_owned_repo(entry.path);
    c.dir_name = std::move(entry.name);
    c.path = std::move(entry.path);
    c.repo_id = std::move(*repo_id);
    c.size_bytes = entry.size_bytes;
    c.modified_secs = entry.modified_secs;
    out.push_back(std::move(c));
  }
  return out;
}

Json eviction_advice_payload(std::string_view request_id, std::string_view disk_id, double needed_gb,
                             const std::vector<EvictionCandidate>& candidates) {
  Json list = Json::array();
  for (const EvictionCandidate& c : candidates) {
    Json entry = Json::object();
    entry["hfRepo"] = c.repo_id;
    // A folder without a main revision gets no key at all, rather than a null.
    if (c.revision) entry["revision"] = *c.revision;
    // The unit is 2^30 bytes: 1610612736 bytes are sent as 1.5.
    entry["sizeGb"] = static_cast<double>(c.size_bytes) / kGiB;
    entry["lastUsedAt"] = c.modified_secs;
    entry["owned"] = c.owned;
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["requestId"] = request_id;
  out["diskId"] = disk_id;
  out["neededGb"] = needed_gb;
  out["candidates"] = std::move(list);
  return out;
}

asio::awaitable<std::vector<link::EvictionAllowedModel>> request_eviction_advice(
    std::string disk_id, double needed_gb, std::vector<EvictionCandidate> candidates,
    std::chrono::steady_clock::duration timeout, const core::ModuleContext& ctx) {
  const std::string request_id =
      fmt::format("{}-{}-{}", ctx.node_id, core::unix_millis_now(), request_counter().fetch_add(1));
  auto [sender, receiver] = base::Oneshot<link::EvictionAdvice>::channel();
  link::EvictionAdviceRegistry& registry = link::eviction_advice_registry();
  // The waiter is registered before the request goes out, so even an immediate answer finds it.
  // When registration is refused, nothing is sent.
  if (!registry.insert(request_id, std::move(sender))) co_return std::vector<link::EvictionAllowedModel>{};
  core::emit_event_value(ctx.outbound, kEvictionAdviceRequest,
                         eviction_advice_payload(request_id, disk_id, needed_gb, candidates));
  auto answer = co_await base::with_deadline(timeout, receiver.recv());
  // The outer layer is empty when the time ran out, the inner one when the channel closed without
  // an answer. Both fall through to the removal of the registry entry, so unanswered requests do
  // not pile up there.
  if (answer && *answer) co_return std::move(**answer);
  (void)registry.remove(request_id);
  co_return std::vector<link::EvictionAllowedModel>{};
}

// Compares ids exactly, unlike take_allowed, and leaves the list as it is. The pointer refers into
// the vector and is good only until that changes.
const EvictionCandidate* match_allowed(const std::vector<EvictionCandidate>& candidates,
                                       const link::EvictionAllowedModel& allowed) {
  for (const EvictionCandidate& c : candidates) {
    if (c.repo_id != allowed.hf_repo) continue;
    // A candidate with no known revision fails this test too, since an empty optional differs from
    // a filled one.
    if (allowed.revision && c.revision != allowed.revision) continue;
    return &c;
  }
  return nullptr;
}

std::optional<EvictionCandidate> take_allowed(std::vector<EvictionCandidate>& candidates,
                                              const link::EvictionAllowedModel& allowed) {
  // The hub's repository ids ignore letter case: "Org/Model" names models--org--model.
  const auto same_id = [&allowed](const EvictionCandidate& c) {
    return base::equals_ascii_nocase(c.repo_id, allowed.hf_repo);
  };
  const auto found = std::ranges::find_if(candidates, [&](const EvictionCandidate& c) {
    return same_id(c) && (!allowed.revision || c.revision == allowed.revision);
  });
  if (found == candidates.end()) return std::nullopt;
  // Moved out before the erase, which shifts the later elements down over this one. The rest keep
  // their order.
  EvictionCandidate taken = std::move(*found);
  candidates.erase(found);
  return taken;
}

// The setting for unmanaged models lifts only the ownership demand; use by an engine or a held
// lock still rules a folder out. The lock is looked at last, after the cheaper tests.
bool offerable_candidate(const cache::CacheRoots& roots, const EvictionCandidate& c, const std::vector<std::string>& in_use) {
  return (c.owned || roots.allow_unmanaged) && !cache::repo_in_use(c.dir_name, in_use) && !target_lock_held(roots, c);
}

void sort_oldest_first(std::vector<EvictionCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.modified_secs < b.modified_secs; });
}

asio::awaitable<EvictionCount> evict_allowed(const cache::CacheRoots& roots,
                                             const std::vector<link::EvictionAllowedModel>& allowed,
                                             const AllowedPick& pick, const EvictionDone& done,
                                             const EvictionHeard& evicted) {
  EvictionCount count;
  for (const link::EvictionAllowedModel& entry : allowed) {
    // Asked again after each removal, so the loop stops at the first folder that reaches the goal,
    // though that folder may overshoot it.
    if (done()) break;
    // A copy owned by this frame, because evict_candidate works on a reference to it across its
    // suspension.
    const std::optional<EvictionCandidate> c = pick(entry);
    if (!c) continue;
    auto removed = co_await evict_candidate(roots, *c);
    if (!removed) {
      log::warn(kEvictionLog, "failed to evict", {{"model", c->dir_name}, {"error", removed.error()}});
      // A failed removal adds nothing to the totals, so the stop test sees no progress and the
      // next allowed entry gets its turn.
      continue;
    }
    ++count.removed;
    // Counts the size found at listing time, not a fresh measurement of the disk.
    count.freed = base::saturating_add(count.freed, c->size_bytes);
    evicted(*c);
  }
  co_return count;
}

asio::awaitable<void> reclaim_cache_space(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                          std::uint64_t needed_bytes,
                                          std::optional<std::string> staging_repo_id) {
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  // A budget of zero or less counts as no budget, and the floor below is treated alike. Without
  // either limit there is nothing to enforce and the disk is not scanned.
  const std::optional<double> budget_gb =
      roots.primary.budget_gb && *roots.primary.budget_gb > 0 ? roots.primary.budget_gb : std::nullopt;
  const std::optional<double> floor_gb =
      roots.free_space_floor_gb && *roots.free_space_floor_gb > 0 ? roots.free_space_floor_gb : std::nullopt;
  if (!budget_gb && !floor_gb) co_return;

  auto list = [&roots] { return list_eviction_candidates(roots); };
  std::vector<EvictionCandidate> listed = co_await base::run_blocking(std::move(list));
  std::uint64_t used = 0;
  // Sums every listed folder, including those that may not be evicted, because they fill the
  // budget as well.
  for (const EvictionCandidate& c : listed) used = base::saturating_add(used, c.size_bytes);
  auto free_of = [path = roots.primary.host_path] { return cache::free_space_bytes(path); };
  const std::optional<std::uint64_t> free = co_await base::run_blocking(std::move(free_of));

  std::uint64_t deficit = 0;
  // Without a budget this is the largest value, so the budget half of the stop test below holds
  // from the start.
  const std::uint64_t budget = budget_gb ? gib_to_bytes(*budget_gb) : kMax;
  // With a budget of 100 GiB, 90 used and 20 needed, the deficit is 10 GiB.
  if (budget_gb) deficit = sub_sat(base::saturating_add(used, needed_bytes), budget);
  // With a floor of 50 GiB, 20 needed and 40 free, the floor asks for 30 GiB. The larger demand
  // wins instead of the sum, since each freed byte serves both limits. When the free space cannot
  // be read, the floor is left out.
  if (floor_gb && free) deficit = std::max(deficit, sub_sat(base::saturating_add(needed_bytes, gib_to_bytes(*floor_gb)), *free));
  if (deficit == 0) co_return;

  const WorkloadCensus census = co_await workload_census();
  // Without the census a model in use by a running engine could be offered, so nothing is evicted;
  // the caller continues with staging.
  if (!census) {
    log::warn(kEvictionLog, "cannot tell which models running engines use — evicting nothing", {{"error", census.error()}});
    co_return;
  }
  std::vector<EvictionCandidate> candidates;
  for (EvictionCandidate& c : listed) {
    if (staging_repo_id && c.repo_id == *staging_repo_id) continue;
    // Moves entries out of the full listing, which is why the used total had to be summed earlier.
    if (offerable_candidate(roots, c, *census)) candidates.push_back(std::move(c));
  }
  sort_oldest_first(candidates);

  std::uint64_t freed = 0;
  bool evicted = false;
  if (!candidates.empty()) {
    // The controller is offered the oldest ones; what it allows is looked for among all.
    std::vector<EvictionCandidate> offered(candidates.begin(),
                                           candidates.begin() + static_cast<std::ptrdiff_t>(
                                                                    std::min(candidates.size(), kMaxOfferedCandidates)));
    const std::vector<link::EvictionAllowedModel> allowed = co_await request_eviction_advice(
        roots.primary.host_path, static_cast<double>(deficit) / kGiB, std::move(offered), kEvictionAdviceTimeout, ctx);
    // A candidate taken is not offered again, whether its removal works or not.
    const AllowedPick take = [&candidates](const link::EvictionAllowedModel& entry) { return take_allowed(candidates, entry); };
    // Both halves are needed. If 90 GiB are used, 20 needed, the budget is 100 and the floor asks
    // for 30, then freeing 10 satisfies the budget, but removals go on until 30 are freed.
    const EvictionDone enough = [&] { return budget >= base::saturating_add(needed_bytes, used) && freed >= deficit; };
    const EvictionHeard reclaimed = [&](const EvictionCandidate& c) {
      // Runs before the next stop test, which reads these same two totals.
      used = sub_sat(used, c.size_bytes);
      freed = base::saturating_add(freed, c.size_bytes);
      log::info(kEvictionLog, "evicted to reclaim cache space",
                {{"model", c.dir_name}, {"size_gb", static_cast<double>(c.size_bytes) / kGiB}});
    };
    const EvictionCount count = co_await evict_allowed(roots, allowed, take, enough, reclaimed);
    evicted = count.removed > 0;
  }
  // One event covers all removals. It depends on the number removed rather than the bytes freed,
  // so the loss of a folder of size zero is announced too.
  if (evicted) co_await cache::emit_models_event(ctx, origin, "evicted");
  if (freed < deficit)
    log::warn(kEvictionLog, "cache still over its limit after eviction — no more evictable models, proceeding anyway",
              {{"deficit_gb", static_cast<double>(deficit) / kGiB}, {"freed_gb", static_cast<double>(freed) / kGiB}});
}

}  // namespace quorvel::staging
