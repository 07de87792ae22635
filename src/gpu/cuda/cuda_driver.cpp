// Run-time loading of the CUDA driver library and its result texts.
#include "gpu/cuda/cuda_driver.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvel::gpu::cuda {

// Loads the CUDA driver with dlopen, turns symbol names into typed function pointers and builds
// the table that the process shares. load_cuda_driver opens the library, looks up names through
// resolve_entry and calls cuInit along the way; cuda_driver keeps its first outcome in a static.
// Until the table is complete a LibraryHandle owns the library, so an early return closes it, and
// release then hands the raw handle to the table. The last two functions turn result codes into
// error texts.
LibraryHandle::~LibraryHandle() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// Without the self check, assigning a handle to itself would close the library and lose the
// handle. The source is emptied so that one owner remains to close it.
LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

namespace {

// dlerror returns null when no error is pending, and a std::string must not be built from null.
// Reading the message also clears it, so it is fetched once.
std::string cuda_loader_message() {
  const char* message = ::dlerror();
  return message != nullptr ? std::string(message) : std::string("unknown error");
}

}  // namespace

std::expected<LibraryHandle, std::string> open_libcuda(const char* file) {
  ::dlerror();
  void* handle = ::dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected("CUDA driver library (libcuda.so.1) not available: " + cuda_loader_message() +
                           " \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'");
  }
  return LibraryHandle(handle);
}

// A null from dlsym is not by itself a failure, so the error message decides. It is cleared before
// the lookup, since an older one would make a found symbol look missing.
std::expected<void*, std::string> resolve_entry(const LibraryHandle& library, const char* name) {
  ::dlerror();
  void* address = ::dlsym(library.get(), name);
  const char* message = ::dlerror();
  if (message != nullptr) return std::unexpected(fmt::format("libcuda missing {}: {}", name, message));
  // A symbol that resolves to null must never be called.
  if (address == nullptr) return std::unexpected(fmt::format("libcuda missing {}: symbol has a null address", name));
  return address;
}

std::expected<SharedCudaDriver, std::string> load_cuda_driver(const char* file) {
  auto opened = open_libcuda(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  LibraryHandle library = std::move(*opened);
  auto table = std::make_shared<CudaDriver>();

  auto uuid = resolve_as<PFN_cuDeviceGetUuid>(library, "cuDeviceGetUuid_v2");
  // Falls back to the unsuffixed name with the same signature. If both are missing, the error
  // names this second one.
  if (!uuid) uuid = resolve_as<PFN_cuDeviceGetUuid>(library, "cuDeviceGetUuid");
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  table->device_get_uuid = *uuid;

  auto init = resolve_as<PFN_cuInit>(library, "cuInit");
  if (!init) return std::unexpected(std::move(init.error()));
  if (const CUresult code = (*init)(0); code != CUDA_SUCCESS) {
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", code));
  }
  // A failed lookup is ignored here; the slot stays null and check_cuda_result then leaves out the
  // driver's text.
  if (auto text = resolve_as<PFN_cuGetErrorString>(library, "cuGetErrorString")) table->get_error_string = *text;

  std::string error;
  auto need = [&]<typename Fn>(Fn& slot, const char* name) {
    if (!error.empty()) return;  // later names are not tried
    auto entry = resolve_as<Fn>(library, name);
    if (entry) {
      slot = *entry;
    } else {
      error = std::move(entry.error());
    }
  };
  need(table->device_get_count, "cuDeviceGetCount");
  need(table->device_get, "cuDeviceGet");
  need(table->device_get_attribute, "cuDeviceGetAttribute");
  need(table->primary_ctx_retain, "cuDevicePrimaryCtxRetain");
  need(table->primary_ctx_release, "cuDevicePrimaryCtxRelease_v2");
  need(table->ctx_set_current, "cuCtxSetCurrent");
  need(table->ctx_synchronize, "cuCtxSynchronize");
  need(table->ctx_set_limit, "cuCtxSetLimit");
  need(table->mem_get_info, "cuMemGetInfo_v2");
  need(table->mem_alloc, "cuMemAlloc_v2");
  need(table->mem_free, "cuMemFree_v2");
  need(table->memset_d32, "cuMemsetD32_v2");
  need(table->memcpy_dtoh, "cuMemcpyDtoH_v2");
  need(table->module_load_data_ex, "cuModuleLoadDataEx");
  need(table->module_unload, "cuModuleUnload");
  need(table->module_get_function, "cuModuleGetFunction");
  need(table->launch_kernel, "cuLaunchKernel");
  if (!error.empty()) return std::unexpected(std::move(error));

  // Ownership is given up only after the last required name has resolved. Releasing earlier would
  // leave the library open after a failed load.
  table->library = library.release();
  return SharedCudaDriver(std::move(table));
}

std::expected<SharedCudaDriver, std::string> cuda_driver() {
  // Initialisation of a local static runs once even with concurrent first callers; the others wait
  // for it. The returned copies share one table.
  static const std::expected<SharedCudaDriver, std::string> slot = load_cuda_driver(kLibcudaName);
  return slot;
}

std::string cuda_step_error(CUresult code, std::string_view step) {
  return fmt::format("{} failed (CUresult {})", step, code);
}

std::expected<void, std::string> check_cuda_result(const CudaDriver* driver, CUresult code, std::string_view step) {
  if (code == CUDA_SUCCESS) return {};
  if (driver != nullptr && driver->get_error_string != nullptr) {
    // The text lookup can itself fail or leave this null, and the short form below then still
    // reports the code.
    const char* text = nullptr;
    if (driver->get_error_string(code, &text) == CUDA_SUCCESS && text != nullptr) {
      return std::unexpected(fmt::format("{} failed (CUresult {}: {})", step, code, base::utf8_lossy(text)));
    }
  }
  return std::unexpected(cuda_step_error(code, step));
}

}  // namespace quorvel::gpu::cuda
