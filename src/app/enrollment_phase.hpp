// The enrollment phase of the run sequence: a node without an identity enrolls from the
// controller-managed local enrollment file, or over the LAN (directed discovery of the
// configured controllers, else a broadcast search) without a token, retrying with bounded
// waits until it has an identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/gpu_provider.hpp"
#include "core/worker_error.hpp"
#include "link/reenroll.hpp"
#include "link/renewal.hpp"

namespace quorvel::app {

enum class EnrollmentOutcome : std::uint8_t { Enrolled, Stopped };

// Both waits start at 2 s and double up to 30 s.
std::chrono::milliseconds next_enrollment_wait(std::chrono::milliseconds current);

struct EnrollmentPhaseOptions {
  link::EnrollmentOps enrollment;                       // empty members: the real ones
  link::Sleeper sleep;                                  // empty: steady_sleep
  std::function<boost::asio::awaitable<void>()> shutdown;  // empty: core::shutdown_signal
};

// Enrolled (identity persisted, health back to worker), Stopped (a tokenless refusal, then
// the shutdown signal), or the configuration error that ends the run.
boost::asio::awaitable<std::expected<EnrollmentOutcome, core::WorkerError>> enrollment_phase(
    core::WorkerConfig config, core::SharedGpuProvider gpu, std::uint64_t gpu_count, EnrollmentPhaseOptions options = {});

}  // namespace quorvel::app
