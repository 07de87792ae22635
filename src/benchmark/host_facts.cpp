// Host facts of a run list and the PCIe AER totals around a run.
#include "benchmark/host_facts.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "gpu/cuda/pcie_bandwidth_command.hpp"
#include "gpu/pcie.hpp"
#include "link/host_facts.hpp"

namespace quorvel::benchmark {

namespace {

// Gathers node facts for a run list and sums PCIe error counters for its GPUs. compute_host_facts
// reads the first GPU's clock state, measures PCIe bandwidth when the probe is enabled and no
// listed GPU is busy, and counts physical cores; a step that yields nothing leaves its fields at
// their defaults. Link figures are folded to the lowest value, so the slowest GPU sets them. The
// AER functions work apart from this, on collected JSON.
void lower_into(std::optional<std::uint32_t>& slot, std::uint32_t value) {
  slot = slot ? std::min(*slot, value) : value;
}

}  // namespace

void apply_bandwidth_results(BenchHostFacts& facts, const std::vector<gpu::cuda::BandwidthResult>& results) {
  for (const auto& r : results) {
    if (r.link_gen_under_load) lower_into(facts.pcie_min_gen, *r.link_gen_under_load);
    if (r.link_width_under_load) lower_into(facts.pcie_min_width, *r.link_width_under_load);
    std::optional<double> value;
    // The slower direction counts for a GPU: 24.0 to the device and 21.5 back give 21.5. If a next
    // GPU gives 12.0, the fact becomes 12.0.
    if (r.h2d_gbps && r.d2h_gbps) {
      value = std::min(*r.h2d_gbps, *r.d2h_gbps);
    } else if (r.h2d_gbps) {
      value = r.h2d_gbps;
    } else if (r.d2h_gbps) {
      value = r.d2h_gbps;
    }
    if (value) facts.pcie_bandwidth_gbps = facts.pcie_bandwidth_gbps ? std::min(*facts.pcie_bandwidth_gbps, *value) : *value;
  }
}

bool pcie_probe_enabled() {
  const char* v = std::getenv("VREL_BENCH_PCIE_PROBE");
  return v == nullptr || std::string_view(v) != "0";
}

asio::awaitable<HostFactsResult> compute_host_facts(const core::ModuleContext& ctx, std::vector<std::int64_t> gpus) {
  HostFactsResult out;
  const core::SharedGpuProvider provider = ctx.gpu;
  // The range is tested before the cast to 32 bits; otherwise -1 or 4,294,967,296 would turn into
  // the index of some other GPU.
  if (!gpus.empty() && provider && gpus.front() >= 0 && gpus.front() <= std::numeric_limits<std::uint32_t>::max()) {
    const auto first = static_cast<std::uint32_t>(gpus.front());
    auto read = [provider, first] { return provider->read_clock_power_state(first); };
    out.clock_power = co_await base::run_blocking(std::move(read));
    if (out.clock_power) out.facts.locked_clock_mhz = out.clock_power->sm_clock_locked_mhz;
  }
  if (pcie_probe_enabled() && provider && !gpus.empty()) {
    auto describe = [provider] { return provider->describe_gpus(); };
    auto details = co_await base::run_blocking(std::move(describe));
    if (details) {
      std::vector<gpu::cuda::BandwidthTarget> targets;
      for (std::int64_t g : gpus) {
        const auto it = std::find_if(details->begin(), details->end(),
                                     [g](const core::GpuDetails& d) { return static_cast<std::int64_t>(d.index) == g; });
        // Indices the provider does not know are dropped, and the others are still measured.
        if (it != details->end()) targets.push_back(gpu::cuda::BandwidthTarget{g, it->pci_bus_id});
      }
      // One busy GPU among those listed is enough to skip the measurement for all of them.
      const bool busy = !gpu::cuda::busy_gpu_indices(*details, gpus).empty();
      if (!targets.empty() && !busy) {
        auto measured = co_await gpu::cuda::run_bandwidth_measurement(std::move(targets), ctx);
        if (measured) apply_bandwidth_results(out.facts, *measured);
      }
    }
  }
  auto cores = [] { return link::read_host_cpu_info(link::logical_cpu_count()).physical_cores; };
  out.facts.cpu_physical_cores = co_await base::run_blocking(std::move(cores));
  co_return out;
}

std::optional<AerTotals> aer_totals_from(const Json& collected, const std::vector<std::int64_t>& gpus) {
  if (!collected.is_object()) return std::nullopt;
  const auto list = collected.find("gpus");
  if (list == collected.end() || !list->is_array()) return std::nullopt;
  // A sum stays unset until a counter is seen, which keeps "not reported" apart from a total of
  // zero.
  std::optional<std::uint64_t> sums[3];
  static constexpr std::string_view kNames[3] = {"correctable", "nonfatal", "fatal"};
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    if (!gpus.empty()) {
      const auto index = element.find("index");
      if (index == element.end() || !index->is_number_unsigned()) continue;
      const auto value = index->get<std::uint64_t>();
      // The cast can wrap: 18,446,744,073,709,551,615 would become -1 and match a -1 in the list.
      // The upper bound rejects such values.
      if (std::find(gpus.begin(), gpus.end(), static_cast<std::int64_t>(value)) == gpus.end() ||
          value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        continue;
      }
    }
    const auto exists = element.find("exists");
    if (exists == element.end() || !exists->is_boolean() || !exists->get<bool>()) continue;
    for (int k = 0; k < 3; ++k) {
      const auto counter = element.find(kNames[k]);
      // Counters are taken one by one, so a GPU that lacks one still adds to the other two.
      if (counter == element.end() || !counter->is_object()) continue;
      const auto total = counter->find("total");
      if (total == counter->end() || !total->is_number_unsigned()) continue;
      const auto add = total->get<std::uint64_t>();
      const std::uint64_t before = sums[k].value_or(0);
      sums[k] = base::saturating_add(before, add);
    }
  }
  if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
  // Sums are kept in 64 bits and cut only here: 5,000,000,000 is reported as 4,294,967,295 instead
  // of wrapping to a small number.
  auto capped = [](const std::optional<std::uint64_t>& v) -> std::optional<std::uint32_t> {
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
  };
  return AerTotals{capped(sums[0]), capped(sums[1]), capped(sums[2])};
}

std::optional<AerTotals> pcie_aer_totals(const core::GpuProvider& gpu, const std::vector<std::int64_t>& gpus,
                                         const std::filesystem::path& sysfs_root) {
  return aer_totals_from(gpu::collect_pcie_aer(gpu, sysfs_root), gpus);
}

}  // namespace quorvel::benchmark
