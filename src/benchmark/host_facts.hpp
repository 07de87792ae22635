// Facts about the node the benchmark tool cannot measure itself (locked clock, physical
// cores, the PCIe link under load) and the PCIe error counters compared around each run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/gpu_provider.hpp"
#include "core/module.hpp"
#include "gpu/cuda/bandwidth.hpp"

namespace quorvel::benchmark {

struct BenchHostFacts {
  std::optional<std::uint32_t> locked_clock_mhz;
  std::uint32_t cpu_physical_cores = 1;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
  bool operator==(const BenchHostFacts&) const = default;
};

struct AerTotals {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;
  bool operator==(const AerTotals&) const = default;
};

// The facts and the first GPU's clock and power record (none when the list is empty or it
// cannot be read).
struct HostFactsResult {
  BenchHostFacts facts;
  std::optional<core::GpuClockPowerState> clock_power;
};

// Folds the bandwidth measurement into the PCIe facts.
void apply_bandwidth_results(BenchHostFacts& facts, const std::vector<gpu::cuda::BandwidthResult>& results);

// Whether VREL_BENCH_PCIE_PROBE lets the probe run (only "0" stops it).
bool pcie_probe_enabled();

boost::asio::awaitable<HostFactsResult> compute_host_facts(const core::ModuleContext& ctx,
                                                           std::vector<std::int64_t> gpus);

// The sum of each AER counter over the listed GPUs (every GPU when the list is empty).
std::optional<AerTotals> aer_totals_from(const base::json::Json& collected, const std::vector<std::int64_t>& gpus);
std::optional<AerTotals> pcie_aer_totals(const core::GpuProvider& gpu, const std::vector<std::int64_t>& gpus,
                                         const std::filesystem::path& sysfs_root = "/sys/bus/pci/devices");

}  // namespace quorvel::benchmark
