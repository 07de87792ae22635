// Torture tests and burn-ins of one GPU, each on a thread of its own: what they see of the
// world (ReintegrationHost), what a torture test accumulates (TestWatch) and how it is judged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/gpu_provider.hpp"
#include "base/json.hpp"
#include "gpu/cuda/test_rig.hpp"

namespace quorvel::gpu::cuda {

struct EccSnapshot {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;

  bool operator==(const EccSnapshot&) const = default;
};

// Everything a run reads or changes outside its rig. Virtual so that tests can replace the
// clocks and sleeping; the rest works from the provider, the Xid journal and the registry.
class ReintegrationHost {
 public:
  explicit ReintegrationHost(core::SharedGpuProvider provider);
  virtual ~ReintegrationHost() = default;

  virtual core::GpuResult<std::vector<std::uint32_t>> list_compute_processes(std::string_view uuid) const;
  virtual core::GpuResult<core::GpuThermals> sample_gpu_thermals(std::string_view uuid) const;
  virtual std::optional<EccSnapshot> ecc_snapshot(std::string_view uuid) const;
  virtual std::optional<std::string> driver_version() const;
  virtual std::optional<std::string> journal_boot_id() const;
  // Codes of the GPU's journal events with from <= at <= to, oldest first.
  virtual std::vector<std::uint64_t> xid_codes_between(std::string_view uuid, std::int64_t from, std::int64_t to) const;
  virtual bool gpu_held_by_workload(std::string_view uuid) const;
  virtual void set_gpu_registration(std::string_view uuid, const std::string& name, bool on) const;
  virtual std::expected<CudaTestRig, std::string> open_test_rig(std::string_view uuid, bool burn_in) const;
  virtual std::uint32_t own_pid() const;
  virtual std::int64_t now_ms() const;
  virtual std::chrono::nanoseconds monotonic_now() const;
  virtual void sleep_for(std::chrono::nanoseconds duration) const;

  // The first non-MIG inventory entry whose UUID matches ignoring ASCII case; cached.
  std::optional<std::uint32_t> gpu_index_for_uuid(std::string_view uuid) const;

 private:
  core::SharedGpuProvider provider_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, std::uint32_t> index_cache_;
};

using SharedReintegrationHost = std::shared_ptr<const ReintegrationHost>;

// GPUs with a torture test starting or running, and the burn-ins opening or holding each
// GPU, shared by the module and the runs. Both sides hand a GPU over under its one lock: a
// burn-in claims the GPU before it opens it, so it never opens one a torture test has taken,
// and a torture start that inserts the GPU sees every burn-in that claimed it first.
class TortureSet {
 public:
  bool insert(const std::string& uuid);  // false when already there
  void erase(const std::string& uuid);
  bool contains(const std::string& uuid) const;

  // A burn-in about to open the GPU: false while a torture test has it; otherwise the burn-in
  // counts as holding it until release_burn_in.
  bool claim_for_burn_in(const std::string& uuid);
  void release_burn_in(const std::string& uuid);
  // Whether some burn-in (also one already told to stop) opens or holds the GPU.
  bool burn_in_holds(const std::string& uuid) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> uuids_;
  std::map<std::string, int> burn_ins_;
};

// Offers one event to the session (never waits).
using EventSink = std::function<void(std::string_view type, base::json::Json payload)>;

struct TortureJob {
  std::string uuid;
  std::string workload_name;
  std::shared_ptr<TortureSet> torture_set;
  EventSink emit;
  SharedReintegrationHost host;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t duration_sec = 60;
};

struct BurnInJob {
  std::string uuid;
  std::string workload_name;
  std::shared_ptr<TortureSet> torture_set;
  SharedReintegrationHost host;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> holding;
};

enum class TortureFailureKind : std::uint8_t {
  cancelled,
  gpu_busy,
  cuda_error,
  xid,
  pattern_mismatch,
  ecc_uncorrected,
  retirement_pending,
  thermal_slowdown,
};

std::string_view torture_failure_name(TortureFailureKind kind);

struct TestWatch {
  std::optional<EccSnapshot> ecc_before;
  std::optional<EccSnapshot> ecc_after;
  double max_core_c = 0;
  double max_power_w = 0;
  std::optional<double> max_memory_c;
  bool hw_thermal_slowdown = false;
  double slowdown_temp_c = 0;
  std::vector<std::uint32_t> foreign_pids;
  std::vector<std::uint64_t> xid_codes;
  std::optional<std::string> cuda_error;
  std::uint64_t pattern_errors = 0;
  std::uint64_t tested_bytes = 0;
  std::uint64_t passes = 0;
  bool cancelled = false;
  std::chrono::nanoseconds start{};
  std::int64_t started_at = 0;
  std::chrono::nanoseconds duration{};
  std::optional<std::chrono::nanoseconds> last_sample;
  std::optional<std::chrono::nanoseconds> last_progress;
  std::optional<std::set<std::uint32_t>> baseline;

  void add_xid_codes(const std::vector<std::uint64_t>& codes);
};

// The given ids, in order, that are neither `own` nor in the baseline.
std::vector<std::uint32_t> foreign_pids(const std::vector<std::uint32_t>& pids, std::uint32_t own,
                                        const std::optional<std::set<std::uint32_t>>& baseline);
// The processes the just-opened rig added (as NVML sees the worker), plus the own id.
std::set<std::uint32_t> baseline_pids(const ReintegrationHost& host, std::string_view uuid,
                                      const std::vector<std::uint32_t>& before);

std::optional<std::pair<TortureFailureKind, std::string>> evaluate_torture(const TestWatch& watch);

enum class Tick : std::uint8_t { proceed, stop };
Tick watch_tick(TestWatch& watch, const TortureJob& job, std::string_view phase);

// At most 500 characters: longer texts keep 499 and end in U+2026.
std::string cut_detail(std::string text);

base::json::Json torture_result_json(const TestWatch& watch, const std::string& uuid, std::int64_t ended_at,
                               const std::optional<std::string>& boot_id, const std::optional<std::string>& driver);

// Thread bodies.
void run_torture_test(const TortureJob& job);
void run_burn_in(const BurnInJob& job);

}  // namespace quorvel::gpu::cuda
