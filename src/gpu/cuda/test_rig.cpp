// Opening a GPU for a reintegration test, its memory passes and its adaptive burn.
#include "gpu/cuda/test_rig.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "gpu/cuda/kernels_ptx.hpp"

namespace quorvel::gpu::cuda {

// Drives one GPU through the CUDA driver library: it finds the device by UUID, loads the test
// kernels, takes video memory, and then runs fill-and-check passes or timed burns. open_test_rig
// builds a CudaTestRig, which owns everything acquired and gives it back in release(). The context
// is made current on the opening thread, so passes, burns and release belong on that thread. A
// burn-in rig has no memory chunks and is meant for burn_for alone. Errors come back as text that
// includes the name of the failed driver call.
std::chrono::nanoseconds steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

CudaTestRig::~CudaTestRig() { release(); }

// The new object has no driver yet, so the release() inside the assignment returns at once.
CudaTestRig::CudaTestRig(CudaTestRig&& other) noexcept { *this = std::move(other); }

CudaTestRig& CudaTestRig::operator=(CudaTestRig&& other) noexcept {
  if (this == &other) return *this;
  release();
  driver = std::move(other.driver);
  chunks = std::move(other.chunks);
  device = other.device;
  context = other.context;
  retained = std::exchange(other.retained, false);
  module = std::exchange(other.module, nullptr);
  fill = other.fill;
  check = other.check;
  burn = other.burn;
  burn_out = std::exchange(other.burn_out, 0);
  error_counter = std::exchange(other.error_counter, 0);
  sm_count = other.sm_count;
  burn_grid = other.burn_grid;
  burn_iters = other.burn_iters;
  // A moved-from vector is only promised to be valid, so clearing it makes sure no chunk can be
  // freed twice.
  other.chunks.clear();
  return *this;
}

// Memory and module live in the context and go first, the context reference next, and the driver
// last because every call needs it. Handles are reset as they are freed, so a second call does
// nothing. Driver errors are ignored, as a destructor couldn't report them.
void CudaTestRig::release() noexcept {
  if (!driver) return;
  const CudaDriver& d = *driver;
  for (const auto& chunk : chunks) d.mem_free(chunk.address);
  chunks.clear();
  if (burn_out != 0) d.mem_free(std::exchange(burn_out, 0));
  if (error_counter != 0) d.mem_free(std::exchange(error_counter, 0));
  if (module != nullptr) d.module_unload(std::exchange(module, nullptr));
  if (retained) {
    d.primary_ctx_release(device);
    retained = false;
  }
  driver.reset();
}

std::string format_cuda_uuid(const CUuuid& uuid) {
  std::string out = "GPU-";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups. The unsigned cast
    // keeps bytes from 0x80 up from being formatted as negative numbers.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", static_cast<unsigned char>(uuid.bytes[i]));
  }
  return out;
}

std::expected<CudaTestRig, std::string> open_test_rig(std::string_view uuid, bool burn_in) {
  auto loaded = cuda_driver();
  if (!loaded) return std::unexpected(loaded.error());
  CudaTestRig rig;  // whatever it acquired is given back if the open fails
  rig.driver = *loaded;
  const CudaDriver& d = *rig.driver;
  auto check = [&d](CUresult code, std::string_view step) { return check_cuda_result(&d, code, step); };

  int count = 0;
  if (auto ok = check(d.device_get_count(&count), "cuDeviceGetCount"); !ok) return std::unexpected(ok.error());
  bool found = false;
  for (int ordinal = 0; ordinal < count && !found; ++ordinal) {
    CUdevice device = 0;
    if (d.device_get(&device, ordinal) != CUDA_SUCCESS) continue;
    CUuuid raw{};
    // A device that can't be queried is skipped, so one bad card doesn't prevent opening another.
    // Matching goes by UUID because CUDA ordinals need not follow the NVML order.
    if (d.device_get_uuid(&raw, device) != CUDA_SUCCESS) continue;
    if (base::equals_ascii_nocase(format_cuda_uuid(raw), uuid)) {
      rig.device = device;
      found = true;
    }
  }
  if (!found) return std::unexpected(fmt::format("no CUDA device matches {}", uuid));

  if (auto ok = check(d.primary_ctx_retain(&rig.context, rig.device), "cuDevicePrimaryCtxRetain"); !ok) {
    return std::unexpected(ok.error());
  }
  rig.retained = true;
  if (auto ok = check(d.ctx_set_current(rig.context), "cuCtxSetCurrent"); !ok) return std::unexpected(ok.error());
  // The limits apply to the current context, so this follows cuCtxSetCurrent. The results are
  // dropped: a refused limit doesn't fail the open.
  d.ctx_set_limit(CU_LIMIT_STACK_SIZE, 256);
  d.ctx_set_limit(CU_LIMIT_PRINTF_FIFO_SIZE, 4096);
  d.ctx_set_limit(CU_LIMIT_MALLOC_HEAP_SIZE, 4096);

  std::vector<char> log(4096, '\0');
  CUjit_option options[2] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
  // The driver expects the buffer size as the pointer value itself, not as a pointer to a number.
  void* values[2] = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(log.size()))};
  if (auto ok = check(d.module_load_data_ex(&rig.module, kReintegrationPtx, 2, options, values), "cuModuleLoadDataEx");
      !ok) {
    // Cleared so that release() doesn't try to unload a module that was never loaded.
    rig.module = nullptr;
    const std::string_view bytes(log.data(), ::strnlen(log.data(), log.size()));
    return std::unexpected(ok.error() + ": " + std::string(base::trim_ascii_whitespace(base::utf8_lossy(bytes))));
  }
  for (auto [slot, name] : {std::pair{&rig.fill, "vrel_fill"}, {&rig.check, "vrel_check"}, {&rig.burn, "vrel_burn"}}) {
    if (auto ok = check(d.module_get_function(slot, rig.module, name), "cuModuleGetFunction"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  int sm = 0;
  if (auto ok = check(d.device_get_attribute(&sm, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, rig.device),
                      "cuDeviceGetAttribute");
      !ok) {
    return std::unexpected(ok.error());
  }
  // Keeps the count at 1 or more, since every grid size is a multiple of it. With 80
  // multiprocessors the burn grid is 640 blocks, and its output buffer, at 1024 bytes per block,
  // takes 640 KiB.
  rig.sm_count = sm >= 2 ? static_cast<std::uint32_t>(sm) : 1;
  rig.burn_grid = rig.sm_count * 8;
  if (burn_in && rig.burn_grid >= kBurnGridLimit) {
    return std::unexpected(std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));
  }
  if (auto ok = check(d.mem_alloc(&rig.burn_out, std::size_t{rig.burn_grid} * 1024), "cuMemAlloc"); !ok) {
    rig.burn_out = 0;
    return std::unexpected(ok.error());
  }
  if (auto ok = check(d.mem_alloc(&rig.error_counter, 8), "cuMemAlloc"); !ok) {
    rig.error_counter = 0;
    return std::unexpected(ok.error());
  }
  if (burn_in) return rig;

  std::size_t free_bytes = 0, total_bytes = 0;
  if (auto ok = check(d.mem_get_info(&free_bytes, &total_bytes), "cuMemGetInfo"); !ok) return std::unexpected(ok.error());
  // Leaves a reserve for others on the card. The comparison comes first because the unsigned
  // subtraction would wrap around when less than the reserve is free.
  std::uint64_t usable = free_bytes > kUntouchedFreeBytes ? free_bytes - kUntouchedFreeBytes : 0;
  if (usable < kSmallestChunkBytes) {
    return std::unexpected(
        fmt::format("only {} MiB of VRAM free \u2014 too little to test", static_cast<std::uint64_t>(free_bytes) >> 20));
  }
  // Rounds down to whole MiB, so 10.5 MiB becomes 10 MiB.
  usable &= ~((1ull << 20) - 1);
  std::uint64_t chunk = kFirstChunkBytes;
  std::optional<std::string> failure;
  // Takes memory in large pieces and halves the piece size after each refusal, without raising it
  // again. The loop ends when less than the smallest chunk is left or a request at the smallest
  // size is refused. Such a refusal matters only if no chunk was obtained; otherwise the test runs
  // on what it has.
  while (usable >= kSmallestChunkBytes) {
    const std::uint64_t size = std::min(usable, chunk);
    CUdeviceptr address = 0;
    if (auto ok = check(d.mem_alloc(&address, size), "cuMemAlloc")) {
      rig.chunks.push_back({address, size});
      usable -= size;
      failure.reset();
    } else if (chunk <= kSmallestChunkBytes) {
      failure = ok.error();
      break;
    } else {
      chunk /= 2;
    }
  }
  if (failure && rig.chunks.empty()) return std::unexpected(std::move(*failure));
  return rig;
}

std::uint64_t total_test_bytes(const CudaTestRig& rig) {
  std::uint64_t total = 0;
  for (const auto& chunk : rig.chunks) total += chunk.bytes;
  return total;
}

namespace {

// Starts grid blocks of kThreadsPerBlock threads and returns without waiting for them. The driver
// copies the parameters during the call, so callers may pass addresses of locals.
std::expected<void, std::string> launch(const CudaTestRig& rig, CUfunction function, unsigned grid, void** params) {
  const CudaDriver& d = *rig.driver;
  return check_cuda_result(&d, d.launch_kernel(function, grid, 1, 1, kThreadsPerBlock, 1, 1, 0, nullptr, params, nullptr),
                           "cuLaunchKernel");
}

}  // namespace

std::expected<std::uint64_t, std::string> run_memory_pass(CudaTestRig& rig, std::uint32_t mode, std::uint32_t pattern) {
  const CudaDriver& d = *rig.driver;
  // Clears the 8-byte counter as two 32-bit words, so each pass counts from zero.
  if (auto ok = check_cuda_result(&d, d.memset_d32(rig.error_counter, 0, 2), "cuMemsetD32"); !ok) {
    return std::unexpected(ok.error());
  }
  const unsigned grid = rig.sm_count * 16;
  // Every chunk is filled before the first is checked, so a write that lands in another chunk can
  // show up as a mismatch there.
  for (const bool checking : {false, true}) {
    std::uint64_t base = 0;
    for (const auto& chunk : rig.chunks) {
      std::uint64_t address = chunk.address;
      std::uint64_t words = chunk.bytes / 4;
      // Word numbers run on across chunks and restart for the check, so both kernels get the same
      // number for a word. Chunks of 4096 and 2048 bytes start at 0 and 1024.
      std::uint64_t first = base;
      std::uint32_t p = pattern, m = mode;
      std::uint64_t errors = rig.error_counter;
      void* params[6] = {&address, &words, &first, &p, &m, &errors};
      if (auto ok = launch(rig, checking ? rig.check : rig.fill, grid, params); !ok) return std::unexpected(ok.error());
      base += words;
    }
  }
  if (auto ok = check_cuda_result(&d, d.ctx_synchronize(), "cuCtxSynchronize"); !ok) return std::unexpected(ok.error());
  std::uint64_t mismatches = 0;
  if (auto ok = check_cuda_result(&d, d.memcpy_dtoh(&mismatches, rig.error_counter, 8), "cuMemcpyDtoH"); !ok) {
    return std::unexpected(ok.error());
  }
  return mismatches;
}

// Steers one kernel towards 0.05 s, changing by at most a factor of 4 per step. At 1000
// iterations, 0.1 s gives 500, while 0.001 s asks for 50 times more and gets 4000. One iteration
// taking 1 s rounds to 0 and is raised to 1.
std::uint32_t adapt_burn_iters(std::uint32_t iters, double seconds) {
  const double factor = std::clamp(0.05 / std::max(seconds, 0.000001), 0.25, 4.0);
  const double next = std::clamp(std::round(static_cast<double>(iters) * factor), 0.0, 4294967295.0);
  const auto value = static_cast<std::uint32_t>(next);
  return std::min(value == 0 ? 1u : value, kBurnItersMax);
}

std::expected<void, std::string> burn_for(CudaTestRig& rig, std::chrono::nanoseconds duration, const MonotonicClock& clock) {
  const CudaDriver& d = *rig.driver;
  const auto start = clock();
  // Time is checked between kernels, so the call can overrun by about one kernel. The tuned
  // iteration count stays in the rig, and the next call starts from it.
  while (clock() - start < duration) {
    const auto t0 = clock();
    std::uint64_t out = rig.burn_out;
    std::uint32_t iters = rig.burn_iters;
    void* params[2] = {&out, &iters};
    if (auto ok = launch(rig, rig.burn, rig.burn_grid, params); !ok) return ok;
    if (auto ok = check_cuda_result(&d, d.ctx_synchronize(), "cuCtxSynchronize"); !ok) return ok;
    const double seconds = std::chrono::duration<double>(clock() - t0).count();
    rig.burn_iters = adapt_burn_iters(rig.burn_iters, seconds);
  }
  return {};
}

}  // namespace quorvel::gpu::cuda
