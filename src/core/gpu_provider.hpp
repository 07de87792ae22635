// The one window onto the node's GPUs: the abstract GpuProvider every GPU query and write goes
// through, and the records its operations return. The NVML implementation lives in src/gpu;
// the run sequence creates the single provider and shares it by reference count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// What `count_gpus` found; `gpu_count` is 0 whenever `gpu_error` is set.
struct GpuCount {
  std::uint32_t gpu_count = 0;
  std::optional<std::string> gpu_error;

  bool operator==(const GpuCount&) const = default;
};

// One GPU's periodic sample. Memory in MiB (bytes / 2^20, rounded down), power in watts
// (milliwatts / 1000, not rounded). `ours`, `throttle_reasons` and `throttle_at` are left
// for the telemetry module to fill.
struct GpuSample {
  std::uint32_t index = 0;
  std::string name;  // "NVIDIA GPU" when NVML cannot name it
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;
  std::uint64_t vram_free = 0;
  double utilization = 0;
  double utilization_memory = 0;
  double temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::optional<std::vector<std::string>> throttle_reasons;
  std::optional<std::int64_t> throttle_at;

  bool operator==(const GpuSample&) const = default;
};

// One physical GPU or MIG instance as "worker:gpu_inventory" reports it.
struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> pci_bus_id;  // as NVML reports it, eight-digit domain
  std::optional<std::string> gpu_uuid;
  std::optional<std::string> gpu_uuid_kind;  // "physical" or "mig"
  std::optional<std::string> parent_gpu_uuid;
  double vram_gb = 0;  // GiB, one decimal
  std::optional<std::vector<std::uint32_t>> nvlink_peers;
  std::string vendor;  // "nvidia"
  std::optional<std::string> compute_capability;  // "8.0"
  std::optional<std::uint32_t> clock_max_mhz;
  std::optional<double> power_max_limit_w;  // watts, one decimal

  bool operator==(const GpuInventoryEntry&) const = default;
};

// One requested GPU's throttle state; `sampled_at_ms` is shared by every record of one call.
struct GpuThrottleState {
  std::uint32_t index = 0;
  std::vector<std::string> reasons;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::int64_t sampled_at_ms = 0;

  bool operator==(const GpuThrottleState&) const = default;
};

// One requested GPU's error counters; absent values are unknown.
struct GpuHealth {
  std::uint32_t gpu_index = 0;
  std::int64_t sampled_at = 0;  // Unix milliseconds
  std::optional<std::uint64_t> ecc_corrected_aggregate;
  std::optional<std::uint64_t> ecc_uncorrected_aggregate;
  std::optional<std::uint64_t> retired_pages_single_bit;
  std::optional<std::uint64_t> retired_pages_double_bit;
  std::optional<bool> retired_pages_pending;
  std::optional<std::uint64_t> pcie_replay_counter;

  bool operator==(const GpuHealth&) const = default;
};

// One GPU's thermal sample for the burn-in limits.
struct GpuThermals {
  std::optional<double> memory_temp_c;  // only when NVML gives a value above 0
  double gpu_temp_c = 0;
  double power_w = 0;
  std::uint64_t throttle_bits = 0;  // throttle-reason mask & 0x1ff

  bool operator==(const GpuThermals&) const = default;
};

// One GPU's detail record for "cmd:gpu_details" and its other readers. Numbers NVML cannot
// give are 0 and texts empty, except the optional ones.
struct GpuDetails {
  std::uint32_t index = 0;
  std::string name;
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double vram_physical_gb = 0;
  std::uint32_t utilization = 0;
  std::uint32_t temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  double power_max_limit = 0;
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::uint32_t> fan_speed;
  double power_min_limit = 0;
  std::optional<std::vector<std::uint32_t>> interconnect_peers;

  bool operator==(const GpuDetails&) const = default;
};

// One GPU's clock and power settings as the benchmark pipeline records them.
struct GpuClockPowerState {
  std::string driver_version;
  double power_limit_w = 0;
  double power_max_limit_w = 0;
  std::optional<std::uint32_t> sm_clock_locked_mhz;
  std::uint32_t sm_clock_max_mhz = 0;
  std::optional<std::uint32_t> mem_clock_locked_mhz;
  bool nvlink_present = false;

  bool operator==(const GpuClockPowerState&) const = default;
};

// The current PCIe link of one GPU.
struct PcieLinkState {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;

  bool operator==(const PcieLinkState&) const = default;
};

// A failing operation answers with a text: the NVML error's own message, the saved load
// error ("NVML init failed: ..."), or "NVML unavailable" when none was saved.
template <typename T>
using GpuResult = std::expected<T, std::string>;

// Every operation is synchronous, may block inside NVML (call it from the blocking pool in
// async code) and is safe from any thread at once: implementations keep their little
// mutable state behind their own lock.
class GpuProvider {
 public:
  virtual ~GpuProvider() = default;

  // 1: "nvidia"; never fails and touches no library.
  virtual std::string_view provider_name() const = 0;
  // 2: never fails; trouble is reported in `gpu_error` with a count of 0.
  virtual GpuCount count_gpus() const = 0;
  // 3: none on any trouble.
  virtual std::optional<std::string> read_driver_version() const = 0;
  // 4: one sample per GPU in index order; no partial list.
  virtual GpuResult<std::vector<GpuSample>> sample_gpus() const = 0;
  // 5: physical GPUs and their MIG instances.
  virtual GpuResult<std::vector<GpuInventoryEntry>> list_gpu_inventory() const = 0;
  // 6: one state per requested index, in request order; fails at the first GPU that fails.
  virtual GpuResult<std::vector<GpuThrottleState>> read_throttle_state(const std::vector<std::uint32_t>& indices) const = 0;
  // 7: one record per requested index, in request order; fails at the first GPU that fails.
  virtual GpuResult<std::vector<GpuHealth>> read_gpu_health(const std::vector<std::uint32_t>& indices) const = 0;
  // 8: process ids running compute work on the GPU with that UUID.
  virtual GpuResult<std::vector<std::uint32_t>> list_compute_processes(std::string_view gpu_uuid) const = 0;
  // 9
  virtual GpuResult<GpuThermals> sample_gpu_thermals(std::string_view gpu_uuid) const = 0;
  // 10: one record per GPU.
  virtual GpuResult<std::vector<GpuDetails>> describe_gpus() const = 0;
  // 11: none when NVML is unavailable or the GPU cannot be opened.
  virtual std::optional<GpuClockPowerState> read_clock_power_state(std::uint32_t index) const = 0;
  // 12: none on any trouble.
  virtual std::optional<PcieLinkState> read_pcie_link(std::uint32_t index) const = 0;
  // 13
  virtual GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) const = 0;
  // 14: on success the pair is remembered for the index; on failure nothing changes.
  virtual GpuResult<void> set_locked_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) const = 0;
  // 15: on success the index is forgotten.
  virtual GpuResult<void> reset_locked_clocks(std::uint32_t index) const = 0;
  // 16: written, read back and compared (within 2 W counts as success).
  virtual GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const = 0;
};

// The one provider of the process, shared by the run sequence, the connect loop and every
// session's module context.
using SharedGpuProvider = std::shared_ptr<const GpuProvider>;

}  // namespace quorvel::core
