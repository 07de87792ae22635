// Throttle state merging.
#include "gpu/throttle.hpp"

#include "gpu/nvml/nvml_provider.hpp"

namespace quorvel::gpu {

// Joins throttle states to GPU samples by GPU index, not position, so the state list may be
// shorter or in another order. The lookup scans from the front, and the merge changes the samples
// in place.
std::vector<std::uint32_t> sample_indices(const std::vector<core::GpuSample>& samples) {
  std::vector<std::uint32_t> out;
  out.reserve(samples.size());
  for (const auto& sample : samples) out.push_back(sample.index);
  return out;
}

const core::GpuThrottleState* throttle_state_of(const std::vector<core::GpuThrottleState>& states,
                                                std::uint32_t index) {
  for (const auto& candidate : states) {
    if (candidate.index == index) return &candidate;
  }
  return nullptr;
}

void merge_throttle_states(std::vector<core::GpuSample>& samples, const std::vector<core::GpuThrottleState>& states,
                           ThrottleAt at) {
  for (auto& sample : samples) {
    const core::GpuThrottleState* state = throttle_state_of(states, sample.index);
    // Without a state the sample keeps its own reasons, clock and time.
    if (state == nullptr) continue;
    sample.throttle_reasons = state->reasons;
    if (state->clock_sm_mhz) sample.clock_sm_mhz = state->clock_sm_mhz;
    // With when_positive, a state time of 0 leaves the sample's earlier throttle_at in place.
    if (at == ThrottleAt::always || state->sampled_at_ms > 0) sample.throttle_at = state->sampled_at_ms;
  }
}

std::uint64_t throttle_bits(const core::GpuThrottleState& state) {
  std::uint64_t bits = 0;
  for (const auto& name : state.reasons) bits |= throttle_reason_bit(name);
  return bits;
}

}  // namespace quorvel::gpu
