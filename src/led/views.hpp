// The LED state views the controller sees: controllable GPUs, active locates, last effects
// and a diagnosis per GPU, and the LED snapshot of "cmd:host_status".
#pragma once

#include <filesystem>

#include "core/module.hpp"
#include "led/runtime_state.hpp"

namespace quorvel::led {

core::Json controllable_gpus(const core::GpuProvider* gpu, const RgbDiscoveryReport& report);
core::Json active_locate_gpus(SharedLedSessionState& session_state);
core::Json last_effect_entry_view(std::uint32_t gpu_index, const LedEffectRequest& request);
core::Json last_effects_view(SharedLedSessionState& session_state);
core::Json gpu_diagnostics_view(const core::GpuProvider* gpu, const RgbDiscoveryReport& report);

// The discovery report, then the refresh step, then the report into the cache. Blocking.
void background_led_discovery(const LedRuntimeState& state, const Inventory& inventory,
                              const std::filesystem::path& manifest_path);

// The full view when a report is cached; otherwise the pending view, starting one background
// discovery on the blocking pool when none runs.
core::Json led_snapshot(const LedRuntimeState& state, const core::GpuProvider* gpu,
                        const std::filesystem::path& manifest_path);

}  // namespace quorvel::led
