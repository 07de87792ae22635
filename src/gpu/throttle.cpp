// Throttle state merging.
#include "gpu/throttle.hpp"

#include "gpu/nvml/nvml_provider.hpp"

namespace quorvel::gpu {

void merge_throttle_states(std::vector<core::GpuSample>& samples, const std::vector<core::GpuThrottleState>& states,
                           ThrottleAt at) {
  for (auto& sample : samples) {
    const core::GpuThrottleState* state = nullptr;
    for (const auto& candidate : states) {
      if (candidate.index == sample.index) {
        state = &candidate;
        break;
      }
    }
    if (state == nullptr) continue;
    sample.throttle_reasons = state->reasons;
    if (state->clock_sm_mhz) sample.clock_sm_mhz = state->clock_sm_mhz;
    if (at == ThrottleAt::always || state->sampled_at_ms > 0) sample.throttle_at = state->sampled_at_ms;
  }
}

std::uint64_t throttle_bits(const core::GpuThrottleState& state) {
  std::uint64_t bits = 0;
  for (const auto& name : state.reasons) bits |= throttle_reason_bit(name);
  return bits;
}

}  // namespace quorvel::gpu
