// The NVML implementation of the GPU provider, with the value helpers its records share
// (PCI bus id normalisation, nominal memory sizes, throttle-reason names, watt rounding).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gpu_provider.hpp"

namespace quorvel::gpu {

namespace nvml {
class NvmlLibrary;
}

// The NVML bus id "00000000:3B:00.0" in the sysfs form "0000:3b:00.0"; none for absent or
// malformed input.
std::optional<std::string> normalize_pci_bdf(std::optional<std::string_view> bus_id);

// The marketed memory size in GB closest to `mib` (ties go to the smaller size).
double nominal_vram_gb(std::uint64_t mib);

// The names of the throttle-reason bits set in `mask`, in table order (not bit order); the
// idle bit has no name.
std::vector<std::string> throttle_reason_names(std::uint64_t mask);
// The NVML bit of a named throttle reason; 0 for a name the table does not hold.
std::uint64_t throttle_reason_bit(std::string_view name);

// Half away from zero, to one decimal.
double round_one_decimal(double value);
// Watts to one decimal from NVML's milliwatts: round(mW / 100) / 10.
double milliwatts_to_watts_one_decimal(std::uint64_t milliwatts);

// GPU indices this process locked the clocks of, with the (min, max) MHz it locked them to.
class LockedClockTable {
 public:
  void insert(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz);
  void remove(std::uint32_t index);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> find(std::uint32_t index) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> entries_;
};

class NvmlGpuProvider final : public core::GpuProvider {
 public:
  // Loads "libnvidia-ml.so.1" and initialises NVML; a failure is kept as the init error
  // ("NVML init failed: " + cause) and every operation then reports it.
  NvmlGpuProvider();
  // A provider that never touches NVML: every operation fails with `init_error`, or with
  // "NVML unavailable" when there is none.
  explicit NvmlGpuProvider(std::optional<std::string> init_error);
  ~NvmlGpuProvider() override;
  NvmlGpuProvider(const NvmlGpuProvider&) = delete;
  NvmlGpuProvider& operator=(const NvmlGpuProvider&) = delete;

  const std::optional<std::string>& init_error() const { return init_error_; }

  std::string_view provider_name() const override;
  core::GpuCount count_gpus() const override;
  std::optional<std::string> read_driver_version() const override;
  core::GpuResult<std::vector<core::GpuSample>> sample_gpus() const override;
  core::GpuResult<std::vector<core::GpuInventoryEntry>> list_gpu_inventory() const override;
  core::GpuResult<std::vector<core::GpuThrottleState>> read_throttle_state(
      const std::vector<std::uint32_t>& indices) const override;
  core::GpuResult<std::vector<core::GpuHealth>> read_gpu_health(const std::vector<std::uint32_t>& indices) const override;
  core::GpuResult<std::vector<std::uint32_t>> list_compute_processes(std::string_view gpu_uuid) const override;
  core::GpuResult<core::GpuThermals> sample_gpu_thermals(std::string_view gpu_uuid) const override;
  core::GpuResult<std::vector<core::GpuDetails>> describe_gpus() const override;
  std::optional<core::GpuClockPowerState> read_clock_power_state(std::uint32_t index) const override;
  std::optional<core::PcieLinkState> read_pcie_link(std::uint32_t index) const override;
  core::GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) const override;
  core::GpuResult<void> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                          std::uint32_t max_mhz) const override;
  core::GpuResult<void> reset_locked_clocks(std::uint32_t index) const override;
  core::GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const override;

 private:
  // The availability gate: the library, or the text every operation fails with.
  core::GpuResult<const nvml::NvmlLibrary*> available() const;

  std::optional<std::string> init_error_;
  std::unique_ptr<nvml::NvmlLibrary> nvml_;
  mutable LockedClockTable locked_clocks_;
};

}  // namespace quorvel::gpu
