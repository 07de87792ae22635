/*
 * Records which GPUs each workload holds, in one map guarded by a mutex. Release has two stages:
 * marking an entry stamps a time, and its GPUs still count until kWorkloadReleaseGrace has passed.
 * Registering the same key again with GPUs replaces the entry and clears the stamp. Expired
 * entries are erased in collect_ours, while the const queries leave them in place. The free
 * functions at the end apply these operations to the one process-wide instance.
 */
#include "docker/workload_gpu_registry.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::docker {
namespace {

// With `is_transparent` here and std::equal_to<> in the map, find accepts a string_view without
// building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

bool released_past_grace(const WorkloadGpuEntry& entry, WorkloadGpuRegistry::Clock::time_point now) {
  // The comparison is strict: an entry released exactly one grace period ago still counts.
  return entry.released_at && now - *entry.released_at > kWorkloadReleaseGrace;
}

}  // namespace

struct WorkloadGpuRegistry::State {
  mutable std::mutex mu;
  std::unordered_map<std::string, WorkloadGpuEntry, TextHash, std::equal_to<>> entries;
};

WorkloadGpuRegistry::WorkloadGpuRegistry() : state_(std::make_unique<State>()) {}
WorkloadGpuRegistry::~WorkloadGpuRegistry() = default;

WorkloadGpuRegistry& WorkloadGpuRegistry::process() {
  // Never deleted, so calls made while other statics are destroyed at exit still reach a live
  // registry.
  static WorkloadGpuRegistry* instance = new WorkloadGpuRegistry();  // lives for the process
  return *instance;
}

void WorkloadGpuRegistry::register_gpus(std::string key, WorkloadOwner owner, std::vector<std::uint32_t> gpus) {
  // An empty list leaves an earlier entry of this key as it is.
  if (gpus.empty()) return;
  WorkloadGpuEntry entry{std::move(gpus), std::nullopt, owner};
  std::lock_guard lock(state_->mu);
  state_->entries.insert_or_assign(std::move(key), std::move(entry));
}

void WorkloadGpuRegistry::mark_released(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entries.find(key);
  // The first release time stands, so repeated end events don't prolong the grace.
  if (it != state_->entries.end() && !it->second.released_at) it->second.released_at = now;
}

std::set<std::uint32_t> WorkloadGpuRegistry::collect_ours(Clock::time_point now) {
  std::set<std::uint32_t> ours;
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->entries, [now](const auto& item) { return released_past_grace(item.second, now); });
  for (const auto& [key, entry] : state_->entries) ours.insert(entry.gpus.begin(), entry.gpus.end());
  return ours;
}

bool WorkloadGpuRegistry::gpu_held_by_workload(std::uint32_t gpu, Clock::time_point now) const {
  std::lock_guard lock(state_->mu);
  return std::ranges::any_of(state_->entries, [gpu, now](const auto& item) {
    const auto& [key, entry] = item;
    // Tests the grace itself, since nothing is erased here. Keys with the reintegration prefix are
    // skipped, although collect_ours counts their GPUs.
    return !key.starts_with(kReintegrationWorkloadPrefix) && !released_past_grace(entry, now) &&
           std::ranges::find(entry.gpus, gpu) != entry.gpus.end();
  });
}

void WorkloadGpuRegistry::release_containers_not_in(std::span<const std::string> running_ids, Clock::time_point now) {
  const std::unordered_set<std::string_view> running(running_ids.begin(), running_ids.end());
  std::lock_guard lock(state_->mu);
  for (auto& [key, entry] : state_->entries) {
    // Entries of other owners are left alone, since the list speaks only for containers.
    if (entry.owner == WorkloadOwner::Container && !entry.released_at && !running.contains(key))
      entry.released_at = now;
  }
}

std::optional<WorkloadGpuEntry> WorkloadGpuRegistry::entry(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::nullopt;
  // A copy, usable after the lock is gone; it may already be past its grace if collect_ours has
  // not run since.
  return it->second;
}

std::size_t WorkloadGpuRegistry::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

void register_workload_gpus(std::string key, WorkloadOwner owner, std::vector<std::uint32_t> gpus) {
  WorkloadGpuRegistry::process().register_gpus(std::move(key), owner, std::move(gpus));
}
void mark_workload_released(std::string_view key) { WorkloadGpuRegistry::process().mark_released(key); }
std::set<std::uint32_t> collect_ours_gpus() { return WorkloadGpuRegistry::process().collect_ours(); }
bool gpu_held_by_workload(std::uint32_t gpu) { return WorkloadGpuRegistry::process().gpu_held_by_workload(gpu); }
void release_containers_not_in(std::span<const std::string> running_ids) {
  WorkloadGpuRegistry::process().release_containers_not_in(running_ids);
}

}  // namespace quorvel::docker
