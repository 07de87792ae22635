// The process-wide record of which GPUs the node's workloads hold (containers, host-process
// engines, GPU reintegration runs). A workload that lets its GPUs go keeps counting as
// holding them for 60 seconds, so telemetry and reintegration do not treat a GPU as free
// while the engine may still be tearing down. Lives for the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::docker {

enum class WorkloadOwner : std::uint8_t { Container = 0, HostProcess = 1 };

struct WorkloadGpuEntry {
  std::vector<std::uint32_t> gpus;  // never empty
  std::optional<std::chrono::steady_clock::time_point> released_at;
  WorkloadOwner owner = WorkloadOwner::Container;

  bool operator==(const WorkloadGpuEntry&) const = default;
};

// How long a released entry still holds its GPUs (it is removed once strictly older).
inline constexpr std::chrono::seconds kWorkloadReleaseGrace{60};
// Keys of GPU reintegration runs; these never make a GPU busy for reintegration itself.
inline constexpr std::string_view kReintegrationWorkloadPrefix = "vrel-reintegration-";

class WorkloadGpuRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  WorkloadGpuRegistry();
  ~WorkloadGpuRegistry();
  WorkloadGpuRegistry(const WorkloadGpuRegistry&) = delete;
  WorkloadGpuRegistry& operator=(const WorkloadGpuRegistry&) = delete;

  // The one registry of the process, created on first use.
  static WorkloadGpuRegistry& process();

  // Inserts or replaces the entry (clearing its release mark); an empty list does nothing.
  void register_gpus(std::string key, WorkloadOwner owner, std::vector<std::uint32_t> gpus);
  // Sets the release instant once; a later call and a missing key change nothing.
  void mark_released(std::string_view key, Clock::time_point now = Clock::now());
  // Every GPU of every entry, after removing entries released more than 60 s before `now`.
  std::set<std::uint32_t> collect_ours(Clock::time_point now = Clock::now());
  // Whether an entry that is not a reintegration run holds `gpu` (held, or released at most
  // 60 s ago). Removes nothing.
  bool gpu_held_by_workload(std::uint32_t gpu, Clock::time_point now = Clock::now()) const;
  // The Docker poll's rule: every unreleased Container entry whose key is not among
  // `running_ids` is marked released at `now`. HostProcess entries are left alone.
  void release_containers_not_in(std::span<const std::string> running_ids, Clock::time_point now = Clock::now());

  std::optional<WorkloadGpuEntry> entry(std::string_view key) const;
  std::size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The operations on the process's registry.
void register_workload_gpus(std::string key, WorkloadOwner owner, std::vector<std::uint32_t> gpus);
void mark_workload_released(std::string_view key);
std::set<std::uint32_t> collect_ours_gpus();
bool gpu_held_by_workload(std::uint32_t gpu);
void release_containers_not_in(std::span<const std::string> running_ids);

}  // namespace quorvel::docker
