// Our driver declarations against the toolkit's own header, checked by the compiler: built
// only where the toolkit is installed. The header's types live in the global namespace,
// ours in quorvel::gpu::cuda; each entry point's type is carried over to our types and must
// then be exactly our pointer type.
#include <cuda.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "gpu/cuda/cuda_api.hpp"

namespace q = quorvel::gpu::cuda;

namespace {

// The header's types under the names we give them. Its result code and enumerations are C
// enums (an unsigned underlying type to g++); ours are int-based: same size, same passing.
template <typename T>
struct Ours {
  using type = T;
};
template <>
struct Ours<::CUresult> {
  using type = q::CUresult;
};
template <>
struct Ours<::CUlimit> {
  using type = q::CUlimit;
};
template <>
struct Ours<::CUjit_option> {
  using type = q::CUjit_option;
};
template <>
struct Ours<::CUdevice_attribute> {
  using type = q::CUdevice_attribute;
};
template <>
struct Ours<::CUuuid> {
  using type = q::CUuuid;
};
template <>
struct Ours<::CUctx_st> {
  using type = q::CUctx_st;
};
template <>
struct Ours<::CUmod_st> {
  using type = q::CUmod_st;
};
template <>
struct Ours<::CUfunc_st> {
  using type = q::CUfunc_st;
};
template <>
struct Ours<::CUstream_st> {
  using type = q::CUstream_st;
};
template <typename T>
struct Ours<T*> {
  using type = typename Ours<T>::type*;
};
template <typename T>
struct Ours<const T> {
  using type = const typename Ours<T>::type;
};
template <typename R, typename... A>
struct Ours<R (*)(A...)> {
  using type = typename Ours<R>::type (*)(typename Ours<A>::type...);
};
template <typename T>
using ours_t = typename Ours<T>::type;

template <typename Theirs, typename Mine>
constexpr bool same_layout = sizeof(Theirs) == sizeof(Mine) && alignof(Theirs) == alignof(Mine);

// Plain types.
static_assert(std::is_same_v<::CUdevice, q::CUdevice>);
static_assert(std::is_same_v<::CUdeviceptr, q::CUdeviceptr>);
static_assert(sizeof(q::CUdeviceptr) == 8);
static_assert(same_layout<::CUresult, q::CUresult>);
static_assert(std::is_signed_v<q::CUresult>);
static_assert(same_layout<::CUuuid, q::CUuuid>);
static_assert(same_layout<::CUlimit, q::CUlimit>);
static_assert(same_layout<::CUjit_option, q::CUjit_option>);
static_assert(same_layout<::CUdevice_attribute, q::CUdevice_attribute>);
static_assert(same_layout<::CUcontext, q::CUcontext>);

// Values.
static_assert(static_cast<int>(::CUDA_SUCCESS) == q::CUDA_SUCCESS);
static_assert(static_cast<int>(::CU_LIMIT_STACK_SIZE) == q::CU_LIMIT_STACK_SIZE);
static_assert(static_cast<int>(::CU_LIMIT_PRINTF_FIFO_SIZE) == q::CU_LIMIT_PRINTF_FIFO_SIZE);
static_assert(static_cast<int>(::CU_LIMIT_MALLOC_HEAP_SIZE) == q::CU_LIMIT_MALLOC_HEAP_SIZE);
static_assert(static_cast<int>(::CU_JIT_ERROR_LOG_BUFFER) == q::CU_JIT_ERROR_LOG_BUFFER);
static_assert(static_cast<int>(::CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES) == q::CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES);
static_assert(static_cast<int>(::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT) == q::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT);

// Entry points, by the names the header maps them to (cuMemAlloc is cuMemAlloc_v2 there).
#define QUORVEL_SAME_ENTRY(name) static_assert(std::is_same_v<ours_t<decltype(&::name)>, q::PFN_##name>, #name)
QUORVEL_SAME_ENTRY(cuInit);
QUORVEL_SAME_ENTRY(cuGetErrorString);
QUORVEL_SAME_ENTRY(cuDeviceGetUuid);
QUORVEL_SAME_ENTRY(cuDeviceGetCount);
QUORVEL_SAME_ENTRY(cuDeviceGet);
QUORVEL_SAME_ENTRY(cuDeviceGetAttribute);
QUORVEL_SAME_ENTRY(cuDeviceGetPCIBusId);
QUORVEL_SAME_ENTRY(cuDevicePrimaryCtxRetain);
QUORVEL_SAME_ENTRY(cuDevicePrimaryCtxRelease);
QUORVEL_SAME_ENTRY(cuCtxSetCurrent);
QUORVEL_SAME_ENTRY(cuCtxSynchronize);
QUORVEL_SAME_ENTRY(cuCtxSetLimit);
QUORVEL_SAME_ENTRY(cuMemGetInfo);
QUORVEL_SAME_ENTRY(cuMemAlloc);
QUORVEL_SAME_ENTRY(cuMemFree);
QUORVEL_SAME_ENTRY(cuMemAllocHost);
QUORVEL_SAME_ENTRY(cuMemFreeHost);
QUORVEL_SAME_ENTRY(cuMemsetD32);
QUORVEL_SAME_ENTRY(cuMemcpyHtoD);
QUORVEL_SAME_ENTRY(cuMemcpyDtoH);
QUORVEL_SAME_ENTRY(cuModuleLoadDataEx);
QUORVEL_SAME_ENTRY(cuModuleUnload);
QUORVEL_SAME_ENTRY(cuModuleGetFunction);
QUORVEL_SAME_ENTRY(cuLaunchKernel);
#undef QUORVEL_SAME_ENTRY

#define QUORVEL_EXPANDED_(name) #name
#define QUORVEL_EXPANDED(name) QUORVEL_EXPANDED_(name)

}  // namespace

namespace quorvel::testing {

// The symbol names the header binds those entry points to (after its versioning macros), for
// the run-time check that the worker looks up exactly these.
std::vector<std::string> header_entry_point_symbols() {
  return {
      QUORVEL_EXPANDED(cuInit),
      QUORVEL_EXPANDED(cuGetErrorString),
      QUORVEL_EXPANDED(cuDeviceGetUuid),
      QUORVEL_EXPANDED(cuDeviceGetCount),
      QUORVEL_EXPANDED(cuDeviceGet),
      QUORVEL_EXPANDED(cuDeviceGetAttribute),
      QUORVEL_EXPANDED(cuDeviceGetPCIBusId),
      QUORVEL_EXPANDED(cuDevicePrimaryCtxRetain),
      QUORVEL_EXPANDED(cuDevicePrimaryCtxRelease),
      QUORVEL_EXPANDED(cuCtxSetCurrent),
      QUORVEL_EXPANDED(cuCtxSynchronize),
      QUORVEL_EXPANDED(cuCtxSetLimit),
      QUORVEL_EXPANDED(cuMemGetInfo),
      QUORVEL_EXPANDED(cuMemAlloc),
      QUORVEL_EXPANDED(cuMemFree),
      QUORVEL_EXPANDED(cuMemAllocHost),
      QUORVEL_EXPANDED(cuMemFreeHost),
      QUORVEL_EXPANDED(cuMemsetD32),
      QUORVEL_EXPANDED(cuMemcpyHtoD),
      QUORVEL_EXPANDED(cuMemcpyDtoH),
      QUORVEL_EXPANDED(cuModuleLoadDataEx),
      QUORVEL_EXPANDED(cuModuleUnload),
      QUORVEL_EXPANDED(cuModuleGetFunction),
      QUORVEL_EXPANDED(cuLaunchKernel),
  };
}

}  // namespace quorvel::testing
