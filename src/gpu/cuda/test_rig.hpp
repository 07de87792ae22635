// The CUDA resources one reintegration test holds on one GPU: memory chunks under test, the
// loaded kernels and the burn buffers, opened for a GPU UUID and used from one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "gpu/cuda/cuda_driver.hpp"

namespace quorvel::gpu::cuda {

inline constexpr std::uint64_t kUntouchedFreeBytes = 512ull << 20;
inline constexpr std::uint64_t kSmallestChunkBytes = 64ull << 20;
inline constexpr std::uint64_t kFirstChunkBytes = 1ull << 30;
inline constexpr std::uint32_t kBurnGridLimit = 262'144;
inline constexpr std::uint32_t kBurnItersStart = 256;
inline constexpr std::uint32_t kBurnItersMax = 4'194'304;
inline constexpr unsigned kThreadsPerBlock = 256;

// Monotonic time as the caller measures it (injectable for tests).
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds steady_now();

struct DeviceChunk {
  CUdeviceptr address = 0;
  std::uint64_t bytes = 0;
};

class CudaTestRig {
 public:
  CudaTestRig() = default;
  ~CudaTestRig();
  CudaTestRig(CudaTestRig&& other) noexcept;
  CudaTestRig& operator=(CudaTestRig&& other) noexcept;
  CudaTestRig(const CudaTestRig&) = delete;
  CudaTestRig& operator=(const CudaTestRig&) = delete;

  SharedCudaDriver driver;
  std::vector<DeviceChunk> chunks;
  CUdevice device = 0;
  CUcontext context = nullptr;
  bool retained = false;
  CUmodule module = nullptr;
  CUfunction fill = nullptr;
  CUfunction check = nullptr;
  CUfunction burn = nullptr;
  CUdeviceptr burn_out = 0;
  CUdeviceptr error_counter = 0;
  std::uint32_t sm_count = 1;
  std::uint32_t burn_grid = 8;
  std::uint32_t burn_iters = kBurnItersStart;

 private:
  void release() noexcept;
};

// "GPU-" and the 16 bytes as lower-case hex grouped 8-4-4-4-12.
std::string format_cuda_uuid(const CUuuid& uuid);

std::expected<CudaTestRig, std::string> open_test_rig(std::string_view uuid, bool burn_in);
std::uint64_t total_test_bytes(const CudaTestRig& rig);
std::expected<std::uint64_t, std::string> run_memory_pass(CudaTestRig& rig, std::uint32_t mode, std::uint32_t pattern);
std::expected<void, std::string> burn_for(CudaTestRig& rig, std::chrono::nanoseconds duration,
                                          const MonotonicClock& clock = steady_now);

// The next burn iteration count after a launch that took `seconds`, aiming at 50 ms.
std::uint32_t adapt_burn_iters(std::uint32_t iters, double seconds);

}  // namespace quorvel::gpu::cuda
