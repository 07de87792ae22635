// Loading the CUDA driver library at run time: opening "libcuda.so.1", resolving entry
// points, the process-wide table the reintegration runs use, and result codes as error texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gpu/cuda/cuda_api.hpp"

namespace quorvel::gpu::cuda {

inline constexpr const char* kLibcudaName = "libcuda.so.1";

// A dlopen handle, closed on destruction unless released.
class LibraryHandle {
 public:
  LibraryHandle() = default;
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  ~LibraryHandle();
  LibraryHandle(LibraryHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;

  void* get() const { return handle_; }
  // Keeps the library loaded for the rest of the process.
  void* release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  void* handle_ = nullptr;
};

// Opens the driver library (lazy binding, local scope). `file` exists for tests that load a
// library by path; the worker always opens "libcuda.so.1".
std::expected<LibraryHandle, std::string> open_libcuda(const char* file = kLibcudaName);

// Looks `name` up; a missing symbol (or a null address) is "libcuda missing <name>: <why>".
std::expected<void*, std::string> resolve_entry(const LibraryHandle& library, const char* name);

template <typename Fn>
std::expected<Fn, std::string> resolve_as(const LibraryHandle& library, const char* name) {
  auto address = resolve_entry(library, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<Fn>(*address);
}

// The driver entry points of the reintegration runs; immutable once built.
struct CudaDriver {
  void* library = nullptr;  // stays open until the process ends
  PFN_cuGetErrorString get_error_string = nullptr;  // optional
  PFN_cuDeviceGetUuid device_get_uuid = nullptr;
  PFN_cuDeviceGetCount device_get_count = nullptr;
  PFN_cuDeviceGet device_get = nullptr;
  PFN_cuDeviceGetAttribute device_get_attribute = nullptr;
  PFN_cuDevicePrimaryCtxRetain primary_ctx_retain = nullptr;
  PFN_cuDevicePrimaryCtxRelease primary_ctx_release = nullptr;
  PFN_cuCtxSetCurrent ctx_set_current = nullptr;
  PFN_cuCtxSynchronize ctx_synchronize = nullptr;
  PFN_cuCtxSetLimit ctx_set_limit = nullptr;
  PFN_cuMemGetInfo mem_get_info = nullptr;
  PFN_cuMemAlloc mem_alloc = nullptr;
  PFN_cuMemFree mem_free = nullptr;
  PFN_cuMemsetD32 memset_d32 = nullptr;
  PFN_cuMemcpyDtoH memcpy_dtoh = nullptr;
  PFN_cuModuleLoadDataEx module_load_data_ex = nullptr;
  PFN_cuModuleUnload module_unload = nullptr;
  PFN_cuModuleGetFunction module_get_function = nullptr;
  PFN_cuLaunchKernel launch_kernel = nullptr;
};

using SharedCudaDriver = std::shared_ptr<const CudaDriver>;

// Builds a table from the library at `file`, calling cuInit once. On failure the library is
// closed again.
std::expected<SharedCudaDriver, std::string> load_cuda_driver(const char* file = kLibcudaName);

// The process's table: the first call loads it, every later call returns the same table or
// the same error text; a failed load is never retried.
std::expected<SharedCudaDriver, std::string> cuda_driver();

// "<step> failed (CUresult <code>[: <driver text>])"; success for code 0.
std::expected<void, std::string> check_cuda_result(const CudaDriver* driver, CUresult code, std::string_view step);

// The short form, for users without cuGetErrorString.
std::string cuda_step_error(CUresult code, std::string_view step);

}  // namespace quorvel::gpu::cuda
