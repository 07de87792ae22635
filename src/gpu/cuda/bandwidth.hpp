// In-process PCIe bandwidth measurement: pinned host memory to device memory and back, timed
// with the CUDA driver, while the GPU's link state is sampled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/gpu_provider.hpp"
#include "core/module.hpp"

namespace quorvel::gpu::cuda {

inline constexpr std::uint64_t kBandwidthBufferBytes = 268'435'456;
inline constexpr int kBandwidthWarmupCopies = 3;
inline constexpr int kBandwidthTimedCopies = 20;

struct BandwidthTarget {
  std::int64_t gpu = 0;
  std::string pci_bus_id;
};

struct BandwidthResult {
  std::int64_t gpu = 0;
  std::optional<double> h2d_gbps;
  std::optional<double> d2h_gbps;
  std::optional<std::string> error;
  std::optional<std::uint32_t> link_gen_under_load;
  std::optional<std::uint32_t> link_width_under_load;

  bool operator==(const BandwidthResult&) const = default;
};

using BandwidthOutcome = std::expected<std::vector<BandwidthResult>, std::string>;

struct BandwidthOptions {
  const char* library = "libcuda.so.1";  // tests load a fake by path
  std::function<std::chrono::nanoseconds()> clock;  // monotonic; steady clock when empty
};

// The matching key of a PCI bus id: trimmed, lower case, domain widened or cut to four digits.
std::string normalize_cuda_bus_id(std::string_view text);

// GB/s of the timed phase, one decimal, halves away from zero.
double bandwidth_gbps(double seconds);

// Blocking: opens libcuda for this one measurement and measures the targets one by one.
BandwidthOutcome measure_pcie_bandwidth(const std::vector<BandwidthTarget>& targets, const core::GpuProvider& provider,
                                        const BandwidthOptions& options = {});

// Runs the measurement on the blocking pool.
boost::asio::awaitable<BandwidthOutcome> run_bandwidth_measurement(std::vector<BandwidthTarget> targets,
                                                                   const core::ModuleContext& ctx);

// The "cmd:pcie_bandwidth" data for the requested GPUs, the busy set and a measurement
// (pure: the command builds it from the provider's records and the measurement's outcome).
core::Json bandwidth_command_data(const std::vector<BandwidthResult>& results, const std::set<std::int64_t>& busy);

// The requested indices of a payload: "gpuIds" integers in order, or every GPU's index.
std::vector<std::int64_t> requested_gpu_indices(const core::Json& payload, const std::vector<core::GpuDetails>& details);

}  // namespace quorvel::gpu::cuda
