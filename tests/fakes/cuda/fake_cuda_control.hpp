// The control block of the fake CUDA driver library: the test finds it with dlsym in the same
// loaded "libcuda.so.1" the worker opened, describes devices, injects faults and reads the
// counters that prove every resource was given back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing::fake_cuda {

struct Device {
  std::array<std::uint8_t, 16> uuid{};
  std::string pci_bus_id;          // what cuDeviceGetPCIBusId writes
  int sm_count = 1;
  std::uint64_t free_bytes = 1ull << 30;
  std::uint64_t max_alloc_bytes = ~0ull;  // a larger single allocation fails (out of memory)
  bool get_fails = false;          // cuDeviceGet
  bool uuid_fails = false;         // cuDeviceGetUuid*
  bool pci_fails = false;          // cuDeviceGetPCIBusId
};

// An entry point that returns `code` once `after` calls of it succeeded.
struct Failure {
  int code = 1;
  int after = 0;
};

struct Counters {
  std::int64_t retains = 0, releases = 0;
  std::int64_t allocs = 0, frees = 0;
  std::int64_t host_allocs = 0, host_frees = 0;
  std::int64_t module_loads = 0, module_unloads = 0;
  std::int64_t launches = 0, syncs = 0;
  std::int64_t htod = 0, dtoh = 0;
  std::int64_t init_calls = 0, error_string_calls = 0;
  std::map<std::string, std::int64_t> calls;       // by entry-point name
  std::map<std::string, std::int64_t> kernels;     // launches by kernel name
  std::vector<std::int64_t> limits;                // cuCtxSetLimit values, in call order
  std::vector<int> set_current_devices;            // -1 for a null context
};

struct Control {
  std::mutex mutex;
  std::vector<Device> devices;
  std::map<std::string, Failure> failures;
  int init_result = 0;
  std::string module_log;               // written into the error-log buffer on a failing load
  // A stuck bit: the word of global index `stuck_word` (index + base) keeps `stuck_mask`
  // set (stuck_high) or cleared when the fill kernel writes it.
  std::optional<std::uint64_t> stuck_word;
  std::uint32_t stuck_mask = 1;
  bool stuck_high = true;
  // Virtual time, advanced by the work the fake "runs": read by the tests' clocks.
  std::atomic<std::int64_t> clock_ns{0};
  std::int64_t burn_ns_per_iter = 0;      // per launched burn-kernel iteration
  std::int64_t memory_ns_per_word = 0;    // per word a fill or check kernel touches
  std::int64_t copy_ns = 0;               // per host/device copy
  std::int64_t launch_ns = 0;             // per launch, besides the work
  std::uint64_t copy_data_limit = 64ull << 20;  // bigger copies are only accounted
  Counters counters;
  std::int64_t live_device_allocations = 0;
  std::int64_t live_host_allocations = 0;
  int current_retained = 0;             // retains minus releases

  void reset() {
    std::lock_guard lock(mutex);
    devices.clear();
    failures.clear();
    init_result = 0;
    module_log.clear();
    stuck_word.reset();
    stuck_mask = 1;
    stuck_high = true;
    clock_ns = 0;
    burn_ns_per_iter = memory_ns_per_word = copy_ns = launch_ns = 0;
    copy_data_limit = 64ull << 20;
    counters = {};
  }
};

// The symbol the fake exports for the tests.
inline constexpr const char* kControlSymbol = "quorvel_fake_cuda_control";
using ControlFn = Control* (*)();

}  // namespace quorvel::testing::fake_cuda
