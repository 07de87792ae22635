// What seeding borrows from staging: its bandwidth limiter (which also yields to inference
// through the traffic gate) and its "worker:activity" phase senders.
#pragma once

#include <cstdint>
#include <functional>

#include "nfs/seed.hpp"
#include "staging/traffic_gate.hpp"

namespace quorvel::app {

using SeedLimiterFactory = std::function<staging::SharedBandwidthLimiter(std::uint64_t bytes_per_second)>;

// The seed hooks over staging; `new_limiter` builds the seed's limiter (tests give one whose
// clock they hold).
nfs::SeedHooks staging_seed_hooks(SeedLimiterFactory new_limiter = {});

}  // namespace quorvel::app
