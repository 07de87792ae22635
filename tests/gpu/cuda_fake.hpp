// Test access to the fake CUDA driver: its control block in the loaded "libcuda.so.1", a GPU
// provider whose answers a test scripts, and a reintegration host on the fake's virtual clock.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/cuda/fake_cuda_control.hpp"
#include "gpu/cuda/reintegration_runs.hpp"
#include "support/fake_gpu_provider.hpp"

namespace quorvel::testing {

namespace fake_cuda {

// The control block of the library at `file` (the one the worker opened when it is the
// plain name), or null when it cannot be loaded.
inline Control* control_of(const char* file = "libcuda.so.1") {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<ControlFn>(::dlsym(handle, kControlSymbol));
  return fn != nullptr ? fn() : nullptr;  // the handle stays open for the process
}

inline std::array<std::uint8_t, 16> uuid_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 16 + i);
  return bytes;
}

// The NVML text of the UUID made by uuid_bytes(seed), upper case as NVML may report it.
inline std::string uuid_text(std::uint8_t seed, bool upper = false) {
  static const char* digits_lower = "0123456789abcdef";
  static const char* digits_upper = "0123456789ABCDEF";
  const char* digits = upper ? digits_upper : digits_lower;
  const auto bytes = uuid_bytes(seed);
  std::string out = "GPU-";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline Device device(std::uint8_t seed, std::uint64_t free_bytes, int sm_count = 1) {
  Device d;
  d.uuid = uuid_bytes(seed);
  d.pci_bus_id = "0000:" + std::to_string(10 + seed) + ":00.0";
  d.sm_count = sm_count;
  d.free_bytes = free_bytes;
  return d;
}

// What a one-multiprocessor rig allocates before it sizes the test: burn output and counter.
inline constexpr std::uint64_t kRigBytes = 8 * 1024 + 8;

}  // namespace fake_cuda

// A provider whose GPU answers the test sets (under its lock) while runs read them.
class CudaScriptedGpuProvider : public FakeGpuProvider {
 public:
  CudaScriptedGpuProvider() { failure.reset(); }

  mutable std::mutex mutex;
  std::map<std::string, std::vector<std::uint32_t>> processes;  // by UUID
  std::optional<std::string> processes_error;
  std::optional<core::GpuThermals> thermals;
  std::vector<core::GpuHealth> health;
  std::vector<core::GpuDetails> details;
  std::optional<std::string> details_error;
  std::vector<std::optional<core::PcieLinkState>> links;  // one per read, last one repeats
  mutable std::size_t link_reads = 0;

  void add_gpu(std::uint32_t index, const std::string& uuid) {
    core::GpuInventoryEntry entry;
    entry.index = index;
    entry.gpu_uuid = uuid;
    entry.gpu_uuid_kind = "physical";
    inventory.push_back(entry);
    gpu_count = static_cast<std::uint32_t>(inventory.size());
  }

  core::GpuResult<std::vector<std::uint32_t>> list_compute_processes(std::string_view uuid) const override {
    std::lock_guard lock(mutex);
    if (processes_error) return std::unexpected(*processes_error);
    auto it = processes.find(std::string(uuid));
    return it == processes.end() ? std::vector<std::uint32_t>{} : it->second;
  }
  core::GpuResult<core::GpuThermals> sample_gpu_thermals(std::string_view) const override {
    std::lock_guard lock(mutex);
    if (!thermals) return std::unexpected(std::string("no thermals"));
    return *thermals;
  }
  core::GpuResult<std::vector<core::GpuHealth>> read_gpu_health(const std::vector<std::uint32_t>&) const override {
    std::lock_guard lock(mutex);
    return health;
  }
  core::GpuResult<std::vector<core::GpuDetails>> describe_gpus() const override {
    std::lock_guard lock(mutex);
    if (details_error) return std::unexpected(*details_error);
    return details;
  }
  std::optional<core::PcieLinkState> read_pcie_link(std::uint32_t) const override {
    std::lock_guard lock(mutex);
    if (links.empty()) return std::nullopt;
    return links[std::min(link_reads++, links.size() - 1)];
  }
};

// Runs see the fake's virtual clock: work the fake runs and every sleep advance it, so long
// tests pass in a moment. A sleep also yields the thread for a millisecond.
class VirtualClockHost : public gpu::cuda::ReintegrationHost {
 public:
  VirtualClockHost(core::SharedGpuProvider provider, fake_cuda::Control* control, std::uint32_t pid = 4242)
      : ReintegrationHost(std::move(provider)), control_(control), pid_(pid) {}

  std::uint32_t own_pid() const override { return pid_; }
  std::int64_t now_ms() const override { return 1'700'000'000'000 + control_->clock_ns.load() / 1'000'000; }
  std::chrono::nanoseconds monotonic_now() const override { return std::chrono::nanoseconds(control_->clock_ns.load()); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    control_->clock_ns += duration.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  fake_cuda::Control* control_;
  std::uint32_t pid_;
};

}  // namespace quorvel::testing
