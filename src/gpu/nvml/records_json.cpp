// Writers of the GPU provider's records.
#include "gpu/nvml/records_json.hpp"

namespace quorvel::gpu {

namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename T>
void put_if_present(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

Json gpu_sample_json(const core::GpuSample& sample) {
  Json out = Json::object();
  out["index"] = sample.index;
  out["name"] = sample.name;
  out["vram_total"] = sample.vram_total;
  out["vram_used"] = sample.vram_used;
  out["ours"] = sample.ours;
  out["vram_free"] = sample.vram_free;
  out["utilization"] = sample.utilization;
  out["utilization_memory"] = sample.utilization_memory;
  out["temperature"] = sample.temperature;
  out["power_draw"] = sample.power_draw;
  out["power_limit"] = sample.power_limit;
  put_if_present(out, "clock_sm_mhz", sample.clock_sm_mhz);
  put_if_present(out, "throttle_reasons", sample.throttle_reasons);
  put_if_present(out, "throttle_at", sample.throttle_at);
  return out;
}

Json gpu_inventory_entry_json(const core::GpuInventoryEntry& entry) {
  Json out = Json::object();
  out["index"] = entry.index;
  out["name"] = entry.name;
  put_if_present(out, "pci_bus_id", entry.pci_bus_id);
  put_if_present(out, "gpu_uuid", entry.gpu_uuid);
  put_if_present(out, "gpu_uuid_kind", entry.gpu_uuid_kind);
  out["parent_gpu_uuid"] = or_null(entry.parent_gpu_uuid);
  out["vram_gb"] = entry.vram_gb;
  out["nvlink_peers"] = or_null(entry.nvlink_peers);
  out["vendor"] = entry.vendor;
  out["compute_capability"] = or_null(entry.compute_capability);
  put_if_present(out, "clock_max_mhz", entry.clock_max_mhz);
  put_if_present(out, "power_max_limit_w", entry.power_max_limit_w);
  return out;
}

Json gpu_details_json(const core::GpuDetails& details) {
  Json out = Json::object();
  out["index"] = details.index;
  out["name"] = details.name;
  out["pci_bus_id"] = details.pci_bus_id;
  out["serial"] = details.serial;
  out["vram_total"] = details.vram_total;
  out["vram_used"] = details.vram_used;
  out["vram_free"] = details.vram_free;
  out["vram_physical_gb"] = details.vram_physical_gb;
  out["utilization"] = details.utilization;
  out["temperature"] = details.temperature;
  out["power_draw"] = details.power_draw;
  out["power_limit"] = details.power_limit;
  out["power_max_limit"] = details.power_max_limit;
  out["clock_graphics_mhz"] = details.clock_graphics_mhz;
  out["clock_graphics_max_mhz"] = details.clock_graphics_max_mhz;
  out["clock_memory_mhz"] = details.clock_memory_mhz;
  out["clock_memory_max_mhz"] = details.clock_memory_max_mhz;
  out["compute_capability"] = details.compute_capability;
  out["pcie_gen"] = details.pcie_gen;
  out["pcie_gen_max"] = details.pcie_gen_max;
  out["pcie_width"] = details.pcie_width;
  out["pcie_width_max"] = details.pcie_width_max;
  out["fan_speed"] = or_null(details.fan_speed);
  out["power_min_limit"] = details.power_min_limit;
  out["interconnect_peers"] = or_null(details.interconnect_peers);
  return out;
}

Json gpu_health_json(const core::GpuHealth& health) {
  Json out = Json::object();
  out["gpuIndex"] = health.gpu_index;
  out["sampledAt"] = health.sampled_at;
  out["eccCorrectedAggregate"] = or_null(health.ecc_corrected_aggregate);
  out["eccUncorrectedAggregate"] = or_null(health.ecc_uncorrected_aggregate);
  out["retiredPagesSingleBit"] = or_null(health.retired_pages_single_bit);
  out["retiredPagesDoubleBit"] = or_null(health.retired_pages_double_bit);
  out["retiredPagesPending"] = or_null(health.retired_pages_pending);
  out["pcieReplayCounter"] = or_null(health.pcie_replay_counter);
  return out;
}

Json gpu_clock_power_state_json(const core::GpuClockPowerState& state) {
  Json out = Json::object();
  out["driverVersion"] = state.driver_version;
  out["powerLimitW"] = state.power_limit_w;
  out["powerMaxLimitW"] = state.power_max_limit_w;
  out["smClockLockedMhz"] = or_null(state.sm_clock_locked_mhz);
  out["smClockMaxMhz"] = state.sm_clock_max_mhz;
  out["memClockLockedMhz"] = or_null(state.mem_clock_locked_mhz);
  out["nvlinkPresent"] = state.nvlink_present;
  return out;
}

}  // namespace quorvel::gpu
