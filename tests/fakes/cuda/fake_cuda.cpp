// A fake CUDA driver library for the tests: devices live in host memory, kernel launches run
// CPU versions of the reintegration kernels by name, and the control block (see
// fake_cuda_control.hpp) injects faults, advances a virtual clock and counts resources.
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fakes/cuda/fake_cuda_control.hpp"
#include "gpu/cuda/cuda_api.hpp"

using namespace quorvel::gpu::cuda;
namespace fake = quorvel::testing::fake_cuda;

namespace {

// Exports driver entry points backed by two singletons: the control block that the tests edit, and
// a private state that maps handles to host objects. An entry point takes the control mutex,
// counts itself through injected(), which may end the call with a planned error, then checks its
// arguments and changes state; cuInit has its own counter and result instead. The order is: retain
// a device's context, make it current on the calling thread, allocate memory, load a module, look
// up a function, launch, synchronize. A kernel runs inside the launch call, but its error waits
// for cuCtxSynchronize.
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kOutOfMemory = 2;
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kInvalidImage = 200;
constexpr CUresult kInvalidDevice = 101;
constexpr CUresult kNotFound = 500;
constexpr CUresult kIllegalAddress = 700;

// Plain objects of the library: they go when a test unloads it, so nothing of it is left
// behind (a heap block whose only pointer lived here would be a leak once it is unloaded).
fake::Control& control() {
  static fake::Control instance;
  return instance;
}

// The size is the one requested, not the page-rounded size of the mapping, so device_span also
// catches an overrun that stays inside the last page.
struct Allocation {
  std::uint64_t size = 0;
  int device = 0;
};

struct Module {
  std::string image;
};

// Holds no code: run_kernel picks the CPU version by comparing this name.
struct Function {
  std::string name;
};

// Guarded by the control block's mutex, like the counters, so a handle table and its counter
// change together.
struct State {
  std::map<std::uint64_t, Allocation> device_memory;  // by base address
  std::map<void*, std::uint64_t> host_memory;
  std::map<Module*, std::unique_ptr<Module>> modules;
  std::map<std::string, std::unique_ptr<Function>> functions;
  std::map<int, int> retained;  // device -> references
  // One slot for the whole library, not one per device or thread.
  CUresult pending = 0;         // a kernel's error, reported at the next synchronize
  // The bytes are never read; only their positions matter. Device 2 gets &contexts[2], and
  // cuCtxSetCurrent subtracts the array's start to get 2 back.
  char contexts[64] = {};       // context handles are addresses in here
};

State& state() {
  static State instance;
  return instance;
}

// Each thread has to set its own context. While this is -1, device_at finds no device and the
// calls that need a context answer kInvalidContext.
thread_local int current_device = -1;

// Counts the call and answers the injected failure once it is due. Caller holds the lock.
CUresult injected(const char* name) {
  auto& c = control();
  // The count from before this call is compared. With after = 2, the calls that see 0 and 1 pass,
  // and the one that sees 2 fails, as do later ones while the entry stays in the map.
  const auto count = c.counters.calls[name]++;
  auto it = c.failures.find(name);
  if (it != c.failures.end() && count >= it->second.after) return it->second.code;
  return 0;
}

fake::Device* device_at(int ordinal) {
  auto& devices = control().devices;
  if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= devices.size()) return nullptr;
  return &devices[static_cast<std::size_t>(ordinal)];
}

// Summed anew from the allocation table at each use, so there is no second total to keep in step
// with allocations and frees.
std::uint64_t used_bytes(int device) {
  std::uint64_t used = 0;
  for (const auto& [base, allocation] : state().device_memory) {
    if (allocation.device == device) used += allocation.size;
  }
  return used;
}

// The host pointer behind [address, address + bytes), or null when it leaves an allocation.
std::uint8_t* device_span(CUdeviceptr address, std::uint64_t bytes) {
  auto& memory = state().device_memory;
  // upper_bound finds the first base above the address, so the entry before it is the one
  // allocation that can contain it. For a base of 0x10000 and a size of 4096, address 0x10400
  // leaves room for 3072 bytes; asking for 3073 gives null. Device addresses are host addresses,
  // so the address itself is the pointer returned.
  auto it = memory.upper_bound(address);
  if (it == memory.begin()) return nullptr;
  --it;
  if (address - it->first + bytes > it->second.size) return nullptr;
  return reinterpret_cast<std::uint8_t*>(address);
}

// The fill writes this value and the check recomputes it, so both must be given the same base,
// pattern and mode. Outside mode 0 the word depends on its global index: index 5 with pattern 0xFF
// gives 0xFA. Multiplying the high half by an odd constant keeps indexes exactly 2^32 apart from
// giving the same word: 0x100000005 gives 0x9E377943.
std::uint32_t expected_word(std::uint64_t g, std::uint32_t pattern, std::uint32_t mode) {
  if (mode == 0) return pattern;
  const auto low = static_cast<std::uint32_t>(g);
  const auto high = static_cast<std::uint32_t>(g >> 32);
  return low ^ (high * 0x9E3779B9u) ^ pattern;
}

// Copies parameter i out of the launch array, where each entry points at a value. Nothing here
// checks the type or the array's length, so T and i must match the kernel's parameter list.
template <typename T>
T param(void** params, int i) {
  T value;
  std::memcpy(&value, params[i], sizeof(T));
  return value;
}

// Returns the kernel's error to cuLaunchKernel, which stores it for the next synchronize. The
// buffer is checked before the clock moves, so a kernel with a bad buffer adds no work time.
// Unused when the launch entry point is compiled out.
[[maybe_unused]] CUresult run_kernel(const Function& function, std::uint64_t threads, void** params) {
  auto& c = control();
  if (function.name == "vrel_fill" || function.name == "vrel_check") {
    const auto buf = param<std::uint64_t>(params, 0);
    const auto n = param<std::uint64_t>(params, 1);
    const auto base = param<std::uint64_t>(params, 2);
    const auto pattern = param<std::uint32_t>(params, 3);
    const auto mode = param<std::uint32_t>(params, 4);
    auto* words = reinterpret_cast<std::uint32_t*>(device_span(buf, n * 4));
    if (words == nullptr) return kIllegalAddress;
    c.clock_ns += static_cast<std::int64_t>(n) * c.memory_ns_per_word;
    if (function.name == "vrel_fill") {
      for (std::uint64_t i = 0; i < n; ++i) words[i] = expected_word(i + base, pattern, mode);
      // The fault is applied after the fill and by global index: stuck word 10 with base 8 and n 4
      // is words[2]. It shows up in a check only if it changes the value: with mask 1 stuck high,
      // 4 becomes 5, but 5 stays 5.
      if (c.stuck_word && *c.stuck_word >= base && *c.stuck_word < base + n) {
        auto& word = words[*c.stuck_word - base];
        word = c.stuck_high ? (word | c.stuck_mask) : (word & ~c.stuck_mask);
      }
      return 0;
    }
    // Parameter 5 is read for the check alone, so a fill can be launched with five parameters. The
    // result is added to the counter already in device memory, which lets several checks share one
    // total; the caller has to zero it before the first.
    auto* errors = reinterpret_cast<std::uint64_t*>(device_span(param<std::uint64_t>(params, 5), 8));
    if (errors == nullptr) return kIllegalAddress;
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < n; ++i) wrong += words[i] != expected_word(i + base, pattern, mode) ? 1 : 0;
    *errors += wrong;
    return 0;
  }
  if (function.name == "vrel_burn") {
    const auto out = param<std::uint64_t>(params, 0);
    const auto iters = param<std::uint32_t>(params, 1);
    auto* floats = reinterpret_cast<float*>(device_span(out, threads * 4));
    if (floats == nullptr) return kIllegalAddress;
    // Time depends on the iterations, not on the number of threads, as if the threads ran side by
    // side.
    c.clock_ns += static_cast<std::int64_t>(iters) * c.burn_ns_per_iter;
    const float m = 0.99999988079071044921875f;  // 1 - 2^-23
    const float a = 1.0e-7f;
    for (std::uint64_t t = 0; t < threads; ++t) {
      // The factor is 2^-24, so neighbouring threads start from slightly different values. Thread
      // 0 starts its eight channels at 0.5 to 0.9375, and with zero iterations it stores their
      // sum, 5.75.
      const float x = static_cast<float>(static_cast<std::uint32_t>(t)) * 5.9604644775390625e-8f;
      float ch[8];
      for (int k = 0; k < 8; ++k) ch[k] = x + (0.5f + 0.0625f * static_cast<float>(k));
      for (std::uint32_t it = 0; it < iters; ++it) {
        for (int round = 0; round < 4; ++round) {
          // fma rounds once per step; a separate multiply and add could round twice and end in
          // different bits. In exact arithmetic the values are drawn towards a / (1 - m), about
          // 0.84, so long runs stay bounded.
          for (auto& v : ch) v = std::fma(v, m, a);
        }
      }
      // Float addition is not associative, so this pairwise order is part of the result;
      // regrouping the sum can change its last bits.
      floats[t] = ((ch[0] + ch[1]) + (ch[2] + ch[3])) + ((ch[4] + ch[5]) + (ch[6] + ch[7]));
    }
    return 0;
  }
  return kInvalidValue;
}

}  // namespace

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even
// from a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// The name has to stay equal to kControlSymbol. The block lives inside the library, so the pointer
// is good only while the library is loaded.
FAKE_EXPORT fake::Control* quorvel_fake_cuda_control() { return &control(); }

FAKE_EXPORT CUresult cuInit(unsigned int flags) {
  std::lock_guard lock(control().mutex);
  ++control().counters.init_calls;
  if (flags != 0) return kInvalidValue;
  // The environment wins over init_result, which lets a result be set before anyone can reach the
  // control block. Text that is not a number becomes 0, which is success.
  if (const char* forced = std::getenv("QUORVEL_FAKE_CUDA_INIT_RESULT")) return std::atoi(forced);
  return control().init_result;
}

#ifndef FAKE_CUDA_NO_ERROR_STRING
FAKE_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
  std::lock_guard lock(control().mutex);
  ++control().counters.error_string_calls;
  if (CUresult code = injected("cuGetErrorString")) return code;
  switch (error) {
    case kOutOfMemory: *text = "out of memory"; return 0;
    case 100: *text = "no CUDA-capable device is detected"; return 0;
    case kIllegalAddress: *text = "an illegal memory access was encountered"; return 0;
    case 999: *text = nullptr; return 0;  // a driver that answers without a text
    // The byte 0xff cannot occur in valid UTF-8, so this tests how a caller handles driver text
    // that is not UTF-8.
    case 998: *text = "bad \xff byte"; return 0;
    default: *text = nullptr; return kInvalidValue;
  }
}
#endif

namespace {
// Takes the lock for both exported versions, which therefore must not lock themselves. The name is
// passed in so that calls are counted, and failures injected, separately for each version.
[[maybe_unused]] CUresult get_uuid(CUuuid* uuid, CUdevice device, const char* name) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected(name)) return code;
  auto* d = device_at(device);
  if (d == nullptr || d->uuid_fails) return kInvalidDevice;
  std::memcpy(uuid->bytes, d->uuid.data(), 16);
  return 0;
}
}  // namespace

#if !defined(FAKE_CUDA_NO_UUID) && !defined(FAKE_CUDA_NO_UUID_V2)
FAKE_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) { return get_uuid(uuid, device, "cuDeviceGetUuid_v2"); }
#endif
#ifndef FAKE_CUDA_NO_UUID
FAKE_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) { return get_uuid(uuid, device, "cuDeviceGetUuid"); }
#endif

FAKE_EXPORT CUresult cuDeviceGetCount(int* count) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuDeviceGetCount")) return code;
  *count = static_cast<int>(control().devices.size());
  return 0;
}

FAKE_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuDeviceGet")) return code;
  auto* d = device_at(ordinal);
  if (d == nullptr || d->get_fails) return kInvalidDevice;
  *device = ordinal;
  return 0;
}

FAKE_EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuDeviceGetAttribute")) return code;
  auto* d = device_at(device);
  if (d == nullptr) return kInvalidDevice;
  if (attribute != CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT) return kInvalidValue;
  *value = d->sm_count;
  return 0;
}

FAKE_EXPORT CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuDeviceGetPCIBusId")) return code;
  auto* d = device_at(device);
  if (d == nullptr || d->pci_fails) return kInvalidDevice;
  // The terminator needs room too: a 12-character bus id fits a length of 13, not 12.
  if (length <= 0 || d->pci_bus_id.size() >= static_cast<std::size_t>(length)) return kInvalidValue;
  std::memcpy(bus_id, d->pci_bus_id.c_str(), d->pci_bus_id.size() + 1);
  return 0;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuDevicePrimaryCtxRetain")) return code;
  if (device_at(device) == nullptr) return kInvalidDevice;
  ++control().counters.retains;
  // References are counted per device, and cuCtxSetCurrent accepts the context only while the
  // count is above zero.
  ++state().retained[device];
  *context = reinterpret_cast<CUcontext>(&state().contexts[device]);
  return 0;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuDevicePrimaryCtxRelease_v2")) return code;
  auto it = state().retained.find(device);
  // The zero case matters because entries stay in the map after the last release, and the lookup
  // in cuCtxSetCurrent can also add one at zero.
  if (it == state().retained.end() || it->second == 0) return kInvalidContext;
  --it->second;
  ++control().counters.releases;
  return 0;
}

FAKE_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuCtxSetCurrent")) return code;
  if (context == nullptr) {
    current_device = -1;
  } else {
    const auto offset = reinterpret_cast<char*>(context) - state().contexts;
    // The range test comes first, so a foreign pointer is never used as a device number. On
    // failure the thread keeps its current device and nothing is recorded.
    if (offset < 0 || offset >= 64 || state().retained[static_cast<int>(offset)] == 0) return kInvalidContext;
    current_device = static_cast<int>(offset);
  }
  control().counters.set_current_devices.push_back(current_device);
  return 0;
}

FAKE_EXPORT CUresult cuCtxSynchronize() {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuCtxSynchronize")) return code;
  if (current_device < 0) return kInvalidContext;
  ++control().counters.syncs;
  // Reading the error clears it, so a kernel failure is reported once. An injected failure returns
  // earlier and leaves it for the next synchronize.
  const CUresult pending = state().pending;
  state().pending = 0;
  return pending;
}

FAKE_EXPORT CUresult cuCtxSetLimit(CUlimit limit, std::size_t value) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuCtxSetLimit")) return code;
  // Each call appends two entries, the limit and then its value, so the list is read in pairs.
  control().counters.limits.push_back(static_cast<std::int64_t>(limit));
  control().counters.limits.push_back(static_cast<std::int64_t>(value));
  return 0;
}

FAKE_EXPORT CUresult cuMemGetInfo_v2(std::size_t* free_bytes, std::size_t* total_bytes) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemGetInfo_v2")) return code;
  auto* d = device_at(current_device);
  if (d == nullptr) return kInvalidContext;
  // Free memory is the configured budget less what is allocated, stopped at zero because the
  // unsigned difference would wrap if a test lowered the budget. With a budget of 1 GiB and 256
  // MiB allocated, it reports 768 MiB free and 2 GiB in total.
  const std::uint64_t used = used_bytes(current_device);
  *free_bytes = d->free_bytes > used ? d->free_bytes - used : 0;
  *total_bytes = d->free_bytes + (1ull << 30);
  return 0;
}

FAKE_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* address, std::size_t bytes) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemAlloc_v2")) return code;
  auto* d = device_at(current_device);
  if (d == nullptr) return kInvalidContext;
  if (bytes == 0) return kInvalidValue;
  const std::uint64_t used = used_bytes(current_device);
  // Two separate limits: one for a single block, and one for the sum of the device's live blocks.
  if (bytes > d->max_alloc_bytes || used + bytes > d->free_bytes) return kOutOfMemory;
  // Reserved, not committed: only the pages a kernel touches cost host memory.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return kOutOfMemory;
  const auto base = reinterpret_cast<std::uint64_t>(memory);
  state().device_memory[base] = Allocation{bytes, current_device};
  ++control().counters.allocs;
  ++control().live_device_allocations;
  *address = base;
  return 0;
}

FAKE_EXPORT CUresult cuMemFree_v2(CUdeviceptr address) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemFree_v2")) return code;
  // Only the base address of an allocation matches; a pointer into the middle is refused.
  auto it = state().device_memory.find(address);
  if (it == state().device_memory.end()) return kInvalidValue;
  ::munmap(reinterpret_cast<void*>(address), it->second.size);
  // Erased after the unmapping, which still needs the size from the entry.
  state().device_memory.erase(it);
  ++control().counters.frees;
  --control().live_device_allocations;
  return 0;
}

FAKE_EXPORT CUresult cuMemAllocHost_v2(void** host, std::size_t bytes) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemAllocHost_v2")) return code;
  // Host memory needs a current context but does not count against a device's budget. A request
  // for 0 bytes ends as out of memory, because mmap refuses an empty mapping.
  if (current_device < 0) return kInvalidContext;
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return kOutOfMemory;
  state().host_memory[memory] = bytes;
  ++control().counters.host_allocs;
  ++control().live_host_allocations;
  *host = memory;
  return 0;
}

FAKE_EXPORT CUresult cuMemFreeHost(void* host) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemFreeHost")) return code;
  auto it = state().host_memory.find(host);
  if (it == state().host_memory.end()) return kInvalidValue;
  ::munmap(host, it->second);
  state().host_memory.erase(it);
  ++control().counters.host_frees;
  --control().live_host_allocations;
  return 0;
}

FAKE_EXPORT CUresult cuMemsetD32_v2(CUdeviceptr address, unsigned int value, std::size_t count) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemsetD32_v2")) return code;
  if (current_device < 0) return kInvalidContext;
  // The count is in 32-bit words. A bad range is answered at once, unlike in a kernel, where it
  // surfaces at the next synchronize.
  auto* words = reinterpret_cast<std::uint32_t*>(device_span(address, count * 4));
  if (words == nullptr) return kInvalidValue;
  for (std::size_t i = 0; i < count; ++i) words[i] = value;
  return 0;
}

namespace {
// The flag tells which pointer is the device side; that side alone is checked against the
// allocations. Callers already hold the lock.
CUresult copy(void* destination, const void* source, std::size_t bytes, bool to_device) {
  auto& c = control();
  if (current_device < 0) return kInvalidContext;
  const auto device_address = reinterpret_cast<CUdeviceptr>(to_device ? destination : source);
  if (device_span(device_address, bytes) == nullptr) return kInvalidValue;
  ++(to_device ? c.counters.htod : c.counters.dtoh);
  c.clock_ns += c.copy_ns;
  // A copy above the limit still counts, takes its time and succeeds, but the destination keeps
  // its old contents. Tests must not expect data from such a copy.
  if (bytes <= c.copy_data_limit) std::memcpy(destination, source, bytes);
  return 0;
}
}  // namespace

FAKE_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, std::size_t bytes) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemcpyHtoD_v2")) return code;
  return copy(reinterpret_cast<void*>(destination), source, bytes, true);
}

FAKE_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, std::size_t bytes) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuMemcpyDtoH_v2")) return code;
  return copy(destination, reinterpret_cast<const void*>(source), bytes, false);
}

FAKE_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int option_count,
                                        CUjit_option* options, void** option_values) {
  std::lock_guard lock(control().mutex);
  char* log = nullptr;
  std::size_t log_size = 0;
  // The options and their values are parallel arrays. The log size travels as a number inside the
  // pointer slot, while the buffer is a real pointer.
  for (unsigned i = 0; i < option_count; ++i) {
    if (options[i] == CU_JIT_ERROR_LOG_BUFFER) log = static_cast<char*>(option_values[i]);
    if (options[i] == CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES) log_size = reinterpret_cast<std::uintptr_t>(option_values[i]);
  }
  // Not returned at once, unlike in the other entry points: an injected failure must also reach
  // the code that fills the error log.
  CUresult code = injected("cuModuleLoadDataEx");
  const std::string text = static_cast<const char*>(image);
  // PTX text has to carry a .version directive, so an image without one is treated as no module at
  // all.
  if (code == 0 && text.find(".version") == std::string::npos) code = kInvalidImage;
  if (code != 0) {
    if (log != nullptr && log_size > 0) {
      // One byte is kept for the terminator: a size of 8 takes at most 7 characters of the log.
      const std::size_t n = std::min(log_size - 1, control().module_log.size());
      std::memcpy(log, control().module_log.data(), n);
      log[n] = '\0';
    }
    return code;
  }
  if (current_device < 0) return kInvalidContext;
  auto owned = std::make_unique<Module>();
  owned->image = text;
  *module = reinterpret_cast<CUmodule>(owned.get());
  // std::move is only a cast here; ownership passes in the assignment itself, after the key has
  // been taken from the still owning pointer.
  state().modules[owned.get()] = std::move(owned);
  ++control().counters.module_loads;
  return 0;
}

FAKE_EXPORT CUresult cuModuleUnload(CUmodule module) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuModuleUnload")) return code;
  if (state().modules.erase(reinterpret_cast<Module*>(module)) == 0) return kInvalidValue;
  ++control().counters.module_unloads;
  return 0;
}

// Searches the module's text for the visible entry's declaration. The opening parenthesis belongs
// to the search, so "vrel_fill" does not match a longer name that starts the same way; the text
// must use single spaces and no gap before the parenthesis.
FAKE_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuModuleGetFunction")) return code;
  auto it = state().modules.find(reinterpret_cast<Module*>(module));
  if (it == state().modules.end()) return kInvalidValue;
  // Only visible entries of the loaded text can be looked up.
  if (it->second->image.find(std::string(".visible .entry ") + name + "(") == std::string::npos) return kNotFound;
  // Functions are kept by name alone, so looking a name up again, even through another module,
  // gives the same handle.
  auto& slot = state().functions[name];
  if (!slot) slot = std::make_unique<Function>(Function{name});
  *function = reinterpret_cast<CUfunction>(slot.get());
  return 0;
}

#ifndef FAKE_CUDA_NO_LAUNCH
FAKE_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                    unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                    unsigned int shared_bytes, CUstream stream, void** params, void** extra) {
  std::lock_guard lock(control().mutex);
  if (CUresult code = injected("cuLaunchKernel")) return code;
  if (current_device < 0) return kInvalidContext;
  if (function == nullptr || params == nullptr || extra != nullptr || stream != nullptr || shared_bytes != 0) return kInvalidValue;
  // Accepts one-dimensional launches with blocks of exactly 256 threads, so the thread count is
  // grid_x * 256.
  if (grid_y != 1 || grid_z != 1 || block_y != 1 || block_z != 1 || block_x != 256 || grid_x == 0) return kInvalidValue;
  const auto& f = *reinterpret_cast<Function*>(function);
  auto& c = control();
  ++c.counters.launches;
  ++c.counters.kernels[f.name];
  c.clock_ns += c.launch_ns;
  // Widened before multiplying: 2^24 blocks of 256 threads would wrap to 0 in 32 bits.
  const CUresult result = run_kernel(f, std::uint64_t{grid_x} * block_x, params);
  // The first error is kept until a synchronize collects it, and the launch itself still reports
  // success. An unknown kernel name takes this path too.
  if (result != 0 && state().pending == 0) state().pending = result;
  return 0;
}
#endif
