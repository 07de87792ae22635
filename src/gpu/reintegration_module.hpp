// The "gpu_reintegration" command module: starts, cancels and lists the torture tests and
// burn-ins that check a GPU before it returns to service, and stops them when the session ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/module.hpp"
#include "gpu/cuda/reintegration_runs.hpp"

namespace quorvel::gpu {

// Builds the runs' host from the session's GPU provider (tests give their own clocks).
using ReintegrationHostFactory = std::function<cuda::SharedReintegrationHost(core::SharedGpuProvider)>;

// "vrel-reintegration-<kind>-<uuid>-<n>" for the registry; never shown to the controller.
std::string reintegration_workload_name(std::string_view kind, std::string_view uuid, std::uint64_t n);

std::shared_ptr<core::WorkerModule> make_gpu_reintegration_module(core::SharedModuleContext ctx);
std::shared_ptr<core::WorkerModule> make_gpu_reintegration_module(core::SharedModuleContext ctx,
                                                                  ReintegrationHostFactory host_factory);

}  // namespace quorvel::gpu
