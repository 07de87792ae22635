// The daemon's run sequence: everything that does not depend on the controller (build
// information, configuration, GPU probe, local state, LED replay, Xid journal, health
// endpoint), then an identity (enrolling when there is none), then the connect loop until
// SIGTERM or SIGINT.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/enrollment_phase.hpp"
#include "app/startup_services.hpp"
#include "core/gpu_provider.hpp"
#include "core/health.hpp"
#include "core/worker_error.hpp"
#include "link/connect_loop.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::app {

// The effective user id of "/proc/self/status" is 0 (false when it cannot be read).
bool is_effective_root(const std::filesystem::path& proc_status = "/proc/self/status");

struct RunOptions {
  std::function<core::SharedGpuProvider()> make_gpu_provider;  // empty: the NVML provider
  std::shared_ptr<CacheRoots> cache_roots;                     // null: no cache root
  std::shared_ptr<LedEffects> led;                             // null: nothing to replay
  std::shared_ptr<core::HealthHandover> health_handover;      // null: never a handover
  workload::SharedWorkloadHooks workload_hooks;                // null: the reap at start frees no GPUs
  link::ConnectLoopOptions connect;
  EnrollmentPhaseOptions enrollment;
};

// Success after a shutdown signal (or a stopped enrollment phase), else the fatal error.
boost::asio::awaitable<std::expected<void, core::WorkerError>> run_worker(RunOptions options);

}  // namespace quorvel::app
