// "cmd:pcie_bandwidth": measures host/device copy bandwidth of the requested GPUs in this
// process with libcuda and marks which of them were busy while it measured.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/gpu_provider.hpp"
#include "core/module.hpp"

namespace quorvel::gpu::cuda {

// The requested indices whose GPU has more than 1024 MiB of memory in use; for each index the
// first record with that index is consulted, an index without a GPU is never busy.
std::set<std::int64_t> busy_gpu_indices(const std::vector<core::GpuDetails>& details,
                                        const std::vector<std::int64_t>& requested);

// Always succeeds: every problem is reported inside the data ("image", "results",
// "isolated", "error").
boost::asio::awaitable<core::CommandResult> pcie_bandwidth_command(const core::ModuleContext& ctx,
                                                                   const core::Json& payload);

}  // namespace quorvel::gpu::cuda
