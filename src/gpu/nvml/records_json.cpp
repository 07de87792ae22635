// Writers of the GPU provider's records: one table per record, written in its key order.
#include "gpu/nvml/records_json.hpp"

namespace quorvel::gpu {

namespace {

// Turns five GPU structs into JSON by way of tables that pair each key with a struct member. Each
// table is a function-local static, built at the first call and shared by later ones, and the
// functions at the end fetch their table and pass the struct to its encode. No other state is
// kept, so adding or moving a field means changing one chain.
const json::Record<core::GpuSample>& sample_record() {
  using S = core::GpuSample;
  // Each omit_null() belongs to the optional() right before it, so a new field goes after such a
  // pair and not between its halves. A sample with none of the last three values has 11 keys, one
  // with all of them has 14.
  static const auto record = json::Record<S>("GpuSample")
                                 .required("index", &S::index)
                                 .required("name", &S::name)
                                 .required("vram_total", &S::vram_total)
                                 .required("vram_used", &S::vram_used)
                                 .required("ours", &S::ours)
                                 .required("vram_free", &S::vram_free)
                                 .required("utilization", &S::utilization)
                                 .required("utilization_memory", &S::utilization_memory)
                                 .required("temperature", &S::temperature)
                                 .required("power_draw", &S::power_draw)
                                 .required("power_limit", &S::power_limit)
                                 .optional("clock_sm_mhz", &S::clock_sm_mhz).omit_null()
                                 .optional("throttle_reasons", &S::throttle_reasons).omit_null()
                                 .optional("throttle_at", &S::throttle_at).omit_null();
  return record;
}

// Mixes three kinds of field: required ones, optional ones left out when absent, and optional ones
// that stay as null. Moving a field from one kind to another changes which keys a reader can count
// on.
const json::Record<core::GpuInventoryEntry>& inventory_entry_record() {
  using E = core::GpuInventoryEntry;
  // An entry with every optional absent still has 7 keys: index, name, vram_gb and vendor, plus
  // parent_gpu_uuid, nvlink_peers and compute_capability as null. With everything known it has 12.
  static const auto record = json::Record<E>("GpuInventoryEntry")
                                 .required("index", &E::index)
                                 .required("name", &E::name)
                                 .optional("pci_bus_id", &E::pci_bus_id).omit_null()
                                 .optional("gpu_uuid", &E::gpu_uuid).omit_null()
                                 .optional("gpu_uuid_kind", &E::gpu_uuid_kind).omit_null()
                                 .optional("parent_gpu_uuid", &E::parent_gpu_uuid)
                                 .required("vram_gb", &E::vram_gb)
                                 .optional("nvlink_peers", &E::nvlink_peers)
                                 .required("vendor", &E::vendor)
                                 .optional("compute_capability", &E::compute_capability)
                                 .optional("clock_max_mhz", &E::clock_max_mhz).omit_null()
                                 .optional("power_max_limit_w", &E::power_max_limit_w).omit_null();
  return record;
}

// No omit_null() appears in this chain, so the set of keys is the same for every GPU, and an
// absent fan_speed or interconnect_peers changes a value, not the shape.
const json::Record<core::GpuDetails>& details_record() {
  using D = core::GpuDetails;
  // The order of the chain is the order of the output, so power_min_limit comes out after
  // fan_speed, apart from the other power limits. Regrouping the lines would reorder the keys.
  static const auto record = json::Record<D>("GpuDetails")
                                 .required("index", &D::index)
                                 .required("name", &D::name)
                                 .required("pci_bus_id", &D::pci_bus_id)
                                 .required("serial", &D::serial)
                                 .required("vram_total", &D::vram_total)
                                 .required("vram_used", &D::vram_used)
                                 .required("vram_free", &D::vram_free)
                                 .required("vram_physical_gb", &D::vram_physical_gb)
                                 .required("utilization", &D::utilization)
                                 .required("temperature", &D::temperature)
                                 .required("power_draw", &D::power_draw)
                                 .required("power_limit", &D::power_limit)
                                 .required("power_max_limit", &D::power_max_limit)
                                 .required("clock_graphics_mhz", &D::clock_graphics_mhz)
                                 .required("clock_graphics_max_mhz", &D::clock_graphics_max_mhz)
                                 .required("clock_memory_mhz", &D::clock_memory_mhz)
                                 .required("clock_memory_max_mhz", &D::clock_memory_max_mhz)
                                 .required("compute_capability", &D::compute_capability)
                                 .required("pcie_gen", &D::pcie_gen)
                                 .required("pcie_gen_max", &D::pcie_gen_max)
                                 .required("pcie_width", &D::pcie_width)
                                 .required("pcie_width_max", &D::pcie_width_max)
                                 .optional("fan_speed", &D::fan_speed)
                                 .required("power_min_limit", &D::power_min_limit)
                                 .optional("interconnect_peers", &D::interconnect_peers);
  return record;
}

// Key text and member name are independent: the camelCase string is what gets written, the
// snake_case member is where the value comes from. Renaming a member leaves the JSON as it is,
// while editing a string changes it for the readers.
const json::Record<core::GpuHealth>& health_record() {
  using H = core::GpuHealth;
  // All six counters are optional without omit_null(), so a GPU that knows none of them still
  // gives 8 keys, and a reader can tell an unknown counter (null) from one that stands at 0.
  static const auto record = json::Record<H>("GpuHealth")
                                 .required("gpuIndex", &H::gpu_index)
                                 .required("sampledAt", &H::sampled_at)
                                 .optional("eccCorrectedAggregate", &H::ecc_corrected_aggregate)
                                 .optional("eccUncorrectedAggregate", &H::ecc_uncorrected_aggregate)
                                 .optional("retiredPagesSingleBit", &H::retired_pages_single_bit)
                                 .optional("retiredPagesDoubleBit", &H::retired_pages_double_bit)
                                 .optional("retiredPagesPending", &H::retired_pages_pending)
                                 .optional("pcieReplayCounter", &H::pcie_replay_counter);
  return record;
}

const json::Record<core::GpuClockPowerState>& clock_power_record() {
  using C = core::GpuClockPowerState;
  // A state with both locked clocks absent still has 7 keys, two of them null.
  static const auto record = json::Record<C>("GpuClockPowerState")
                                 .required("driverVersion", &C::driver_version)
                                 .required("powerLimitW", &C::power_limit_w)
                                 .required("powerMaxLimitW", &C::power_max_limit_w)
                                 .optional("smClockLockedMhz", &C::sm_clock_locked_mhz)
                                 .required("smClockMaxMhz", &C::sm_clock_max_mhz)
                                 .optional("memClockLockedMhz", &C::mem_clock_locked_mhz)
                                 .required("nvlinkPresent", &C::nvlink_present);
  return record;
}

}  // namespace

// C++ guards the construction of a function-local static, so the first calls may come from several
// threads at once.
Json gpu_sample_json(const core::GpuSample& sample) { return sample_record().encode(sample); }

Json gpu_inventory_entry_json(const core::GpuInventoryEntry& entry) { return inventory_entry_record().encode(entry); }

Json gpu_details_json(const core::GpuDetails& details) { return details_record().encode(details); }

Json gpu_health_json(const core::GpuHealth& health) { return health_record().encode(health); }

Json gpu_clock_power_state_json(const core::GpuClockPowerState& state) { return clock_power_record().encode(state); }

}  // namespace quorvel::gpu
