// Folding a GPU's throttle state into its sample, and the throttle state as NVML bits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/gpu_provider.hpp"

namespace quorvel::gpu {

// The GPU indices of the samples, in order: what the throttle states are read for.
std::vector<std::uint32_t> sample_indices(const std::vector<core::GpuSample>& samples);

// The first state of GPU `index` in `states`, or null.
const core::GpuThrottleState* throttle_state_of(const std::vector<core::GpuThrottleState>& states,
                                                std::uint32_t index);

// For every sample with a state in `states` (matched by index): "throttle_reasons" become
// the state's names, its SM clock (when it has one) replaces the sample's, and
// "throttle_at" becomes the state's time — always, or only when it is above 0.
enum class ThrottleAt : std::uint8_t { always, when_positive };
void merge_throttle_states(std::vector<core::GpuSample>& samples, const std::vector<core::GpuThrottleState>& states,
                           ThrottleAt at);

// The OR of the NVML bits of the state's reason names.
std::uint64_t throttle_bits(const core::GpuThrottleState& state);

}  // namespace quorvel::gpu
