// A GpuProvider for tests that need one in a module context: NVML "absent" by default (every
// failing operation answers `failure`), or a node with the given count and inventory.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/gpu_provider.hpp"

namespace quorvel::testing {

class FakeGpuProvider : public core::GpuProvider {
 public:
  std::optional<std::string> failure = std::string("NVML unavailable");
  std::uint32_t gpu_count = 0;
  std::optional<std::string> driver_version;
  std::vector<core::GpuInventoryEntry> inventory;
  mutable std::atomic<int> count_calls{0};

  std::string_view provider_name() const override { return "nvidia"; }
  core::GpuCount count_gpus() const override {
    count_calls.fetch_add(1);
    if (failure) return core::GpuCount{0, failure};
    return core::GpuCount{gpu_count, std::nullopt};
  }
  std::optional<std::string> read_driver_version() const override { return failure ? std::nullopt : driver_version; }
  core::GpuResult<std::vector<core::GpuSample>> sample_gpus() const override { return fail_or<std::vector<core::GpuSample>>(); }
  core::GpuResult<std::vector<core::GpuInventoryEntry>> list_gpu_inventory() const override {
    if (failure) return std::unexpected(*failure);
    return inventory;
  }
  core::GpuResult<std::vector<core::GpuThrottleState>> read_throttle_state(const std::vector<std::uint32_t>&) const override {
    return fail_or<std::vector<core::GpuThrottleState>>();
  }
  core::GpuResult<std::vector<core::GpuHealth>> read_gpu_health(const std::vector<std::uint32_t>&) const override {
    return fail_or<std::vector<core::GpuHealth>>();
  }
  core::GpuResult<std::vector<std::uint32_t>> list_compute_processes(std::string_view) const override {
    return fail_or<std::vector<std::uint32_t>>();
  }
  core::GpuResult<core::GpuThermals> sample_gpu_thermals(std::string_view) const override {
    return fail_or<core::GpuThermals>();
  }
  core::GpuResult<std::vector<core::GpuDetails>> describe_gpus() const override { return fail_or<std::vector<core::GpuDetails>>(); }
  std::optional<core::GpuClockPowerState> read_clock_power_state(std::uint32_t) const override { return std::nullopt; }
  std::optional<core::PcieLinkState> read_pcie_link(std::uint32_t) const override { return std::nullopt; }
  core::GpuResult<void> set_persistence_mode(std::uint32_t, bool) const override { return fail_or<void>(); }
  core::GpuResult<void> set_locked_clocks(std::uint32_t, std::uint32_t, std::uint32_t) const override { return fail_or<void>(); }
  core::GpuResult<void> reset_locked_clocks(std::uint32_t) const override { return fail_or<void>(); }
  core::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) const override { return fail_or<void>(); }

 private:
  template <typename T>
  core::GpuResult<T> fail_or() const {
    if (failure) return std::unexpected(*failure);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return T{};
    }
  }
};

}  // namespace quorvel::testing
