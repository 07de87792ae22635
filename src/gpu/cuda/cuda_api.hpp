// Our own declarations of the few CUDA driver types, constants and entry-point signatures the
// worker uses. The driver library is opened at run time; no vendor header is included.
#pragma once

#include <cstddef>

namespace quorvel::gpu::cuda {

using CUresult = int;       // 0 is success
using CUdevice = int;       // a handle obtained from an ordinal
using CUdeviceptr = unsigned long long;  // 64-bit device address

// These tags are declared but not defined, so the code can hold and pass the pointers but cannot
// look inside or take the size of what they point to. Separate tags make the handle types
// distinct: passing a module where a context is expected does not compile, which plain void
// pointers would allow.
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

// The driver writes sixteen raw bytes through the pointer, so the array must keep this size. The
// bytes are not text and carry no terminator.
struct CUuuid {
  char bytes[16];
};

// The values are part of the driver's binary interface. The library is reached through looked-up
// pointers, so neither compiler nor linker would notice a wrong number.
enum CUlimit : int {
  CU_LIMIT_STACK_SIZE = 0,
  CU_LIMIT_PRINTF_FIFO_SIZE = 1,
  CU_LIMIT_MALLOC_HEAP_SIZE = 2,
};

// cuModuleLoadDataEx reads an array of these next to an array of void pointers, where position i
// of one belongs to position i of the other. The int base fixes the element size of the first
// array. A scalar such as the buffer size travels in the pointer value itself.
enum CUjit_option : int {
  CU_JIT_ERROR_LOG_BUFFER = 5,
  CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6,
};

// Passed to cuDeviceGetAttribute, which writes its answer into an int.
enum CUdevice_attribute : int {
  CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
};

// Results are compared with this by name, because success is zero and would read as false in a
// plain condition.
inline constexpr CUresult CUDA_SUCCESS = 0;

extern "C" {
using PFN_cuInit = CUresult (*)(unsigned int flags);
using PFN_cuGetErrorString = CUresult (*)(CUresult error, const char** text);
using PFN_cuDeviceGetUuid = CUresult (*)(CUuuid* uuid, CUdevice device);
using PFN_cuDeviceGetCount = CUresult (*)(int* count);
using PFN_cuDeviceGet = CUresult (*)(CUdevice* device, int ordinal);
using PFN_cuDeviceGetAttribute = CUresult (*)(int* value, CUdevice_attribute attribute, CUdevice device);
using PFN_cuDeviceGetPCIBusId = CUresult (*)(char* bus_id, int length, CUdevice device);
using PFN_cuDevicePrimaryCtxRetain = CUresult (*)(CUcontext* context, CUdevice device);
using PFN_cuDevicePrimaryCtxRelease = CUresult (*)(CUdevice device);
using PFN_cuCtxSetCurrent = CUresult (*)(CUcontext context);
using PFN_cuCtxSynchronize = CUresult (*)();
using PFN_cuCtxSetLimit = CUresult (*)(CUlimit limit, std::size_t value);
using PFN_cuMemGetInfo = CUresult (*)(std::size_t* free_bytes, std::size_t* total_bytes);
using PFN_cuMemAlloc = CUresult (*)(CUdeviceptr* address, std::size_t bytes);
using PFN_cuMemFree = CUresult (*)(CUdeviceptr address);
using PFN_cuMemAllocHost = CUresult (*)(void** host, std::size_t bytes);
using PFN_cuMemFreeHost = CUresult (*)(void* host);
using PFN_cuMemsetD32 = CUresult (*)(CUdeviceptr address, unsigned int value, std::size_t count);
using PFN_cuMemcpyHtoD = CUresult (*)(CUdeviceptr destination, const void* source, std::size_t bytes);
using PFN_cuMemcpyDtoH = CUresult (*)(void* destination, CUdeviceptr source, std::size_t bytes);
using PFN_cuModuleLoadDataEx = CUresult (*)(CUmodule* module, const void* image, unsigned int option_count,
                                            CUjit_option* options, void** option_values);
using PFN_cuModuleUnload = CUresult (*)(CUmodule module);
using PFN_cuModuleGetFunction = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using PFN_cuLaunchKernel = CUresult (*)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                        unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                        unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                        void** params, void** extra);
}

}  // namespace quorvel::gpu::cuda
