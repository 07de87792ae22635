// The JSON forms of the GPU provider's records, keys in the order their readers expect:
// snake_case for samples, inventory and details, camelCase for health and clock/power state.
#pragma once

#include "base/json.hpp"
#include "core/gpu_provider.hpp"

namespace quorvel::gpu {

// `clock_sm_mhz`, `throttle_reasons` and `throttle_at` are left out when absent.
Json gpu_sample_json(const core::GpuSample& sample);
// `pci_bus_id`, `gpu_uuid`, `gpu_uuid_kind`, `clock_max_mhz`, `power_max_limit_w` are left out
// when absent; `parent_gpu_uuid`, `nvlink_peers` and `compute_capability` are null.
Json gpu_inventory_entry_json(const core::GpuInventoryEntry& entry);
// The 25 keys of "cmd:gpu_details"; absent optionals are null.
Json gpu_details_json(const core::GpuDetails& details);
// "gpuIndex", "sampledAt" and the counters, null when unknown.
Json gpu_health_json(const core::GpuHealth& health);
// "driverVersion" ... "nvlinkPresent"; absent clocks are null.
Json gpu_clock_power_state_json(const core::GpuClockPowerState& state);

}  // namespace quorvel::gpu
