// Torture tests and burn-ins on the fake driver, on its virtual clock: the phases, every
// failure kind of the result event, and the burn-in yielding and taking the GPU back, with
// every context and allocation given back.
#include <gtest/gtest.h>

#include <thread>

#include "cuda_fake.hpp"
#include "support/units.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/cuda/reintegration_runs.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu::cuda {
namespace {

namespace fake = testing::fake_cuda;
using base::json::Json;
using namespace std::chrono_literals;
using quorvel::testing::kMiB;
using quorvel::testing::fake_cuda::kRigBytes;
// Base for the Xid times in milliseconds. The Xid case puts events 1 to 3 s after it, which are
// reported, and one 5 s before it, which is left out.
constexpr std::int64_t kEpochMs = 1'700'000'000'000;

// The virtual-clock host with hooks a test uses to change the world at chosen moments.
class HookedHost : public testing::VirtualClockHost {
 public:
  using VirtualClockHost::VirtualClockHost;
  // Runs on the thread that opens the rig, after the open has succeeded and before the caller gets
  // the rig. Tests use it for changes that must come after the "before" readings.
  std::function<void()> after_open;
  // Receives the virtual monotonic time and returns the process list to report at that moment.
  // nullopt, or leaving the hook unset, falls back to the base host's list.
  std::function<std::optional<std::vector<std::uint32_t>>(std::chrono::nanoseconds)> processes_at;

  std::expected<CudaTestRig, std::string> open_test_rig(std::string_view uuid, bool burn_in) const override {
    auto rig = VirtualClockHost::open_test_rig(uuid, burn_in);
    // A failed open skips the hook, so a test's change never happens without a rig.
    if (rig && after_open) after_open();
    return rig;
  }
  core::GpuResult<std::vector<std::uint32_t>> list_compute_processes(std::string_view uuid) const override {
    if (processes_at) {
      if (auto pids = processes_at(monotonic_now())) return *pids;
    }
    return VirtualClockHost::list_compute_processes(uuid);
  }
};

// Fixture for one GPU on the fake driver. Each SetUp builds a new provider and host and resets the
// driver, while the torture set and the recorded events last as long as the fixture object.
class Runs : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(cuda_driver()) << cuda_driver().error();
    control = fake::control_of();
    ASSERT_NE(control, nullptr);
    // Clears what an earlier test left in the driver, so the counters checked later belong to this
    // test alone. It has to come before the settings below.
    control->reset();
    // Of the 576 MiB free once the rig has taken its share, 512 MiB stay untouched and 64 MiB are
    // tested. That is 0.0625 GiB, which the details print as 0.1 GiB.
    control->devices = {fake::device(1, (512 + 64) * kMiB + kRigBytes)};  // one 64 MiB chunk
    control->memory_ns_per_word = 149;      // a memory pass takes about 5 s
    control->burn_ns_per_iter = 10'000'000;  // 5 iterations make a 50 ms launch
    provider = std::make_shared<testing::CudaScriptedGpuProvider>();
    provider->add_gpu(next_index, uuid);
    // In order: memory temperature, core temperature, power and the bit mask of slowdown reasons.
    // nullopt stands for a memory temperature the GPU doesn't report.
    provider->thermals = core::GpuThermals{std::nullopt, 61.0, 240.5, 0};
    host = std::make_shared<HookedHost>(provider, control);
    // The journal is process-wide and the GPU UUID is the same in every test, so Xid events left
    // by one test would otherwise fail the next.
    process_xid_journal().replace(XidJournalState{});
  }

  // Builds a job ready to run, with the GPU already in the torture set as run() expects. The job's
  // callback points into the fixture, so the job must not outlive it.
  TortureJob torture_job(std::uint64_t seconds = 60) {
    TortureJob job;
    job.uuid = uuid;
    job.workload_name = "vrel-reintegration-torture-" + uuid + "-" + std::to_string(next_index);
    job.torture_set = torture_set;
    job.emit = [this](std::string_view type, Json payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(type), std::move(payload));
    };
    job.host = host;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.duration_sec = seconds;
    torture_set->insert(uuid);
    return job;
  }

  // Runs the test to its end on the calling thread and returns the result payload. The result
  // event must come exactly once and last, so a caller that runs a second job in the same fixture
  // has to clear the events first.
  Json run(const TortureJob& job) {
    run_torture_test(job);
    EXPECT_FALSE(torture_set->contains(uuid)) << "the test leaves the torture set";
    // Taken only after the test has returned: emit locks the same non-recursive mutex, so holding
    // it during the run would deadlock.
    std::lock_guard lock(events_mutex);
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "worker:gpu_torture_result");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.first == "worker:gpu_torture_result"; }), 1);
    return events.back().second;
  }

  // Compares acquisitions with releases, so it also holds when nothing was opened. It reads the
  // counters without the lock, so call it only when no thread is using the driver any more.
  void expect_everything_released() const {
    EXPECT_EQ(control->counters.retains, control->counters.releases);
    EXPECT_EQ(control->live_device_allocations, 0);
    EXPECT_EQ(control->counters.module_loads, control->counters.module_unloads);
  }

  static inline std::uint32_t next_index = 10;  // registry entries are process-wide: one GPU index per test
  std::string uuid = fake::uuid_text(1);
  fake::Control* control = nullptr;
  std::shared_ptr<testing::CudaScriptedGpuProvider> provider;
  std::shared_ptr<HookedHost> host;
  std::shared_ptr<TortureSet> torture_set = std::make_shared<TortureSet>();
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;

  // Moves on to an index without a registry entry. Tests that need a fresh GPU halfway through
  // call this or raise the index themselves.
  void TearDown() override { ++next_index; }
};

TEST_F(Runs, ACleanSixtySecondTestPassesAfterMemoryThenCompute) {
  provider->driver_version = "580.65.06";
  provider->health.resize(1);
  provider->health[0].ecc_corrected_aggregate = 3;
  provider->health[0].ecc_uncorrected_aggregate = 0;
  provider->health[0].retired_pages_pending = false;
  provider->thermals = core::GpuThermals{71.5, 61.0, 240.5, 0};
  const TortureJob job = torture_job();
  host->after_open = [&] {
    // The worker's own context as NVML sees it: a new process id that is not foreign.
    std::lock_guard lock(provider->mutex);
    provider->processes[uuid] = {777};
  };
  const Json result = run(job);
  EXPECT_EQ(result["passed"], true) << result.dump();
  EXPECT_EQ(result["failure"], nullptr);
  // The size counts the chunk once, however often it was tested: five passes over 0.0625 GiB still
  // read 0.1 GiB, not 0.3.
  EXPECT_EQ(result["detail"], "0.1 GiB tested over 5 memory pass(es), then sustained compute");
  EXPECT_EQ(result["patternErrors"], 0);
  EXPECT_EQ(result["xidCodes"], Json::array());
  EXPECT_EQ(result["driverVersion"], "580.65.06");
  // Comparing the dumped text fixes the key order and number format as well as the values.
  EXPECT_EQ(result["eccBefore"].dump(), R"({"corrected":3,"uncorrected":0,"retiredPending":false})");
  EXPECT_EQ(result["thermal"].dump(), R"({"maxCoreC":61.0,"maxMemoryC":71.5,"maxPowerW":240.5,"hwThermalSlowdown":false})");
  // Virtual time, so the minute costs no real waiting. The bound is a minimum because the last
  // launch may run past the end.
  EXPECT_GE(result["endedAt"].get<std::int64_t>() - result["startedAt"].get<std::int64_t>(), 60'000);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"gpuUuid", "passed", "failure", "detail", "startedAt", "endedAt", "bootId",
                                            "driverVersion", "eccBefore", "eccAfter", "thermal", "xidCodes",
                                            "patternErrors"}));

  // Progress: memory from the first check, at least 5 s apart, then compute at once when the
  // memory budget (24 s) is spent, and never beyond 1.
  std::vector<std::pair<std::string, std::uint64_t>> progress;
  for (const auto& [type, payload] : events) {
    if (type != "worker:gpu_torture_progress") continue;
    progress.emplace_back(payload["phase"], payload["elapsedSec"]);
    EXPECT_LE(payload["progress"].get<double>(), 1.0);
    EXPECT_EQ(payload["gpuUuid"], uuid);
  }
  ASSERT_GE(progress.size(), 8u);
  EXPECT_EQ(progress.front(), (std::pair<std::string, std::uint64_t>{"memory", 0}));
  // The switch to compute reports at once, so it is the one event exempt from the 5 s spacing
  // checked below.
  const auto first_compute = std::ranges::find_if(progress, [](auto& p) { return p.first == "compute"; });
  ASSERT_NE(first_compute, progress.end());
  // Passes of about 5 s end near 5, 10, 15, 20 and 25 s. The fifth starts before the 24 s budget
  // is spent and runs over it, so compute begins near 25 s; the upper bound leaves room for one
  // more pass.
  EXPECT_GE(first_compute->second, 24u);
  EXPECT_LE(first_compute->second, 30u);
  for (auto it = progress.begin() + 1; it != progress.end(); ++it) {
    if (it == first_compute) continue;
    EXPECT_GE(it->second - (it - 1)->second, 5u) << "progress at " << it->second;
  }
  // One fill per pass over the single chunk, matching the five passes in the detail.
  EXPECT_EQ(control->counters.kernels["vrel_fill"], 5);
  // About 35 s remain for compute; at 50 ms a launch that is around 700, so 100 is a loose lower
  // bound.
  EXPECT_GT(control->counters.kernels["vrel_burn"], 100);
  expect_everything_released();
  // The entry stays in the registry after the run and is only marked as released, so it can still
  // be looked up here.
  const auto entry = docker::WorkloadGpuRegistry::process().entry(job.workload_name);
  ASSERT_TRUE(entry);
  // 10 is the starting value of next_index, so this expects no other test of the fixture to have
  // run earlier in the process.
  EXPECT_EQ(entry->gpus, std::vector<std::uint32_t>{10});
  EXPECT_EQ(entry->owner, docker::WorkloadOwner::HostProcess);
  EXPECT_TRUE(entry->released_at.has_value());
}

TEST_F(Runs, EachFailureKindEndsTheTestWithItsDetail) {
  // One row per failure. arrange runs after SetUp and after the job is built, so it can change
  // either; opened says whether the test got as far as retaining a context.
  struct Case {
    const char* name;
    std::function<void(Runs&, TortureJob&)> arrange;
    const char* failure;
    std::string detail;
    bool opened;
  };
  // In the first row PID 4242 is listed but absent from the detail, because it counts as the
  // worker's own. A cancel flag set before the start still opens the rig, so that row expects one
  // retain. In the last row the mask has two bits set, so the check must test its bit rather than
  // the whole value, and 86.5 rounds to the even 86.
  const std::vector<Case> cases = {
      {"busy at start", [](Runs& t, TortureJob&) { t.provider->processes[t.uuid] = {4242, 999, 1001}; }, "gpu_busy",
       "another process started computing on the GPU (PID 999, 1001)", false},
      {"busy later",
       [](Runs& t, TortureJob&) {
         // The process must appear after the rig is open, since one seen earlier would be caught
         // as busy at start. At 8 s the memory phase is still running.
         t.host->processes_at = [](std::chrono::nanoseconds now) -> std::optional<std::vector<std::uint32_t>> {
           if (now >= 8s) return std::vector<std::uint32_t>{31337};
           return std::nullopt;
         };
       },
       "gpu_busy", "another process started computing on the GPU (PID 31337)", true},
      {"cancelled", [](Runs&, TortureJob& job) { job.cancel->store(true); }, "cancelled", "cancelled", true},
      {"too little memory", [](Runs& t, TortureJob&) { t.control->devices[0].free_bytes = 500 * kMiB + kRigBytes; },
       "cuda_error", "only 500 MiB of VRAM free \u2014 too little to test", true},  // retained, then given back
      {"kernel fails in compute", [](Runs& t, TortureJob&) { t.control->failures["cuLaunchKernel"] = {700, 12}; },
       "cuda_error", "cuLaunchKernel failed (CUresult 700: an illegal memory access was encountered)", true},
      {"stuck bit",
       [](Runs& t, TortureJob&) {
         t.control->stuck_word = 4242;
         t.control->stuck_high = false;  // stuck at 0: only the all-ones pass (2) sees it
       },
       "pattern_mismatch", "1 memory word(s) read back wrong over 0.1 GiB", true},
      {"xid",
       [](Runs&, TortureJob& job) {
         XidJournalState state;
         state.boot_id = "boot-1";
         // Code 79 occurs twice but is reported once, in order of first appearance: "79, 31".
         for (auto [code, at] : {std::pair{79, 1000}, {31, 2000}, {79, 3000}}) {
           state.gpus[job.uuid].events.push_back({static_cast<std::uint64_t>(code), kEpochMs + at});
         }
         state.gpus[job.uuid].events.push_front({13, kEpochMs - 5000});  // before the test
         process_xid_journal().replace(state);
       },
       "xid", "Xid 79, 31 reported during the test", true},
      {"ecc rose",
       [](Runs& t, TortureJob&) {
         t.provider->health.resize(1);
         t.provider->health[0].ecc_uncorrected_aggregate = 2;
         // The count rises only once the rig is open, so the expected "from 2 to 5" also proves
         // that the first reading is taken before that point.
         t.host->after_open = [&t] {
           std::lock_guard lock(t.provider->mutex);
           t.provider->health[0].ecc_uncorrected_aggregate = 5;
         };
       },
       "ecc_uncorrected", "uncorrectable ECC errors rose from 2 to 5", true},
      {"retirement",
       [](Runs& t, TortureJob&) {
         t.provider->health.resize(1);
         // Pending from the start and never changed: unlike the ECC count, this fails on its state
         // alone, without a rise.
         t.provider->health[0].retired_pages_pending = true;
       },
       "retirement_pending", "memory pages are pending retirement: reboot the node before retrying", true},
      {"thermal",
       [](Runs& t, TortureJob&) { t.provider->thermals = core::GpuThermals{std::nullopt, 86.5, 300.0, 0x40 | 0x4}; },
       "thermal_slowdown", "HW thermal slowdown asserted at 86\u00b0C", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a new GPU index, provider and host and a reset driver, as if it were a test
    // of its own.
    TearDown();
    SetUp();
    // SetUp doesn't touch the events, and run() demands exactly one result event.
    events.clear();
    TortureJob job = torture_job();
    c.arrange(*this, job);
    const Json result = run(job);
    EXPECT_EQ(result["passed"], false);
    EXPECT_EQ(result["failure"], c.failure);
    EXPECT_EQ(result["detail"], c.detail);
    // Zero retains shows that a GPU already in use is refused before any context is taken on it.
    EXPECT_EQ(control->counters.retains, c.opened ? 1 : 0);
    expect_everything_released();
  }
}

// Checks the pure functions without driver or host. Every failure is set at once, then each
// reported one is cleared to uncover the next, which proves the order of precedence.
TEST(RunsPure, FailureOrderDetailsAndTheDetailCut) {
  TestWatch watch;
  EXPECT_EQ(evaluate_torture(watch), std::nullopt);
  watch.hw_thermal_slowdown = true;
  watch.slowdown_temp_c = 87.5;  // ties to even
  // The fields are corrected, uncorrected and retirement pending. With the earlier uncorrected
  // count unknown, the later 1 can't be called a rise.
  watch.ecc_after = EccSnapshot{std::nullopt, 1, true};
  watch.ecc_before = EccSnapshot{std::nullopt, std::nullopt, std::nullopt};
  watch.pattern_errors = 3;
  watch.tested_bytes = 40265318400;  // 37.5 GiB
  watch.xid_codes = {48};
  watch.cuda_error = "boom";
  watch.foreign_pids = {7, 8};
  watch.cancelled = true;
  const std::pair<TortureFailureKind, std::string> expected[] = {
      {TortureFailureKind::cancelled, "cancelled"},
      {TortureFailureKind::gpu_busy, "another process started computing on the GPU (PID 7, 8)"},
      {TortureFailureKind::cuda_error, "boom"},
      {TortureFailureKind::xid, "Xid 48 reported during the test"},
      {TortureFailureKind::pattern_mismatch, "3 memory word(s) read back wrong over 37.5 GiB"},
      // before unknown: no ECC failure; the pending retirement is next
      {TortureFailureKind::retirement_pending, "memory pages are pending retirement: reboot the node before retrying"},
      {TortureFailureKind::thermal_slowdown, "HW thermal slowdown asserted at 88\u00b0C"},
  };
  for (const auto& e : expected) {
    auto got = evaluate_torture(watch);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e);
    // Clears just the cause reported last, so the next round must find the next kind in the list.
    // The default branch is the thermal slowdown, the last one expected.
    switch (e.first) {
      case TortureFailureKind::cancelled: watch.cancelled = false; break;
      case TortureFailureKind::gpu_busy: watch.foreign_pids.clear(); break;
      case TortureFailureKind::cuda_error: watch.cuda_error.reset(); break;
      case TortureFailureKind::xid: watch.xid_codes.clear(); break;
      case TortureFailureKind::pattern_mismatch: watch.pattern_errors = 0; break;
      case TortureFailureKind::retirement_pending: watch.ecc_after->retired_pending = false; break;
      default: watch.hw_thermal_slowdown = false; break;
    }
  }
  EXPECT_EQ(evaluate_torture(watch), std::nullopt);
  // Now that the earlier count is known to be 0, the same later count of 1 becomes a failure.
  watch.ecc_before->uncorrected = 0;
  EXPECT_EQ(evaluate_torture(watch),
            (std::pair{TortureFailureKind::ecc_uncorrected, std::string("uncorrectable ECC errors rose from 0 to 1")}));

  // With no snapshot at all, the JSON still has the ECC object, with null in each field.
  watch.ecc_before.reset();
  watch.ecc_after.reset();
  watch.passes = 12;
  const Json passed = torture_result_json(watch, "GPU-x", 5, std::nullopt, std::nullopt);
  EXPECT_EQ(passed["detail"], "37.5 GiB tested over 12 memory pass(es), then sustained compute");
  EXPECT_EQ(passed["eccBefore"].dump(), R"({"corrected":null,"uncorrected":null,"retiredPending":null})");
  EXPECT_EQ(passed["bootId"], nullptr);

  EXPECT_EQ(cut_detail(std::string(500, 'x')), std::string(500, 'x'));
  // The limit is 500 characters including the ellipsis: 600 become 499 plus the ellipsis, while
  // exactly 500 stay whole.
  EXPECT_EQ(cut_detail(std::string(600, 'x')), std::string(499, 'x') + "\u2026");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00b0";  // two bytes each
  std::string kept;
  for (int i = 0; i < 299; ++i) kept += "\u00b0";
  // 300 characters in 600 bytes stay uncut, so the limit counts characters, not bytes.
  EXPECT_EQ(cut_detail(wide), wide);
  // 600 characters are cut to 499: the first 300, then 199 more of two bytes each, then the
  // ellipsis. A cut by bytes could split a character.
  EXPECT_EQ(cut_detail(wide + wide), wide + kept.substr(0, 199 * 2) + "\u2026");

  // The second argument is the worker's own PID, dropped at both places. The third, when given, is
  // the set of PIDs known beforehand, which the next check drops too.
  EXPECT_EQ(foreign_pids({1, 2, 3, 2}, 2, std::nullopt), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(foreign_pids({1, 2, 3}, 9, std::set<std::uint32_t>{1, 3}), (std::vector<std::uint32_t>{2}));
  TestWatch codes;
  // Each code is offered twice. Duplicates are ignored and the list stops at 32, so codes 0 to 31
  // stay and later ones are dropped.
  for (std::uint64_t c = 0; c < 40; ++c) codes.add_xid_codes({c, c});
  EXPECT_EQ(codes.xid_codes.size(), 32u);
  EXPECT_EQ(codes.xid_codes.back(), 31u);
}

class BurnIn : public Runs {
 protected:
  // Unlike torture_job(), this leaves the GPU out of the torture set, because an entry there tells
  // the burn-in to yield.
  BurnInJob burn_job() {
    BurnInJob job;
    job.uuid = uuid;
    job.workload_name = "vrel-reintegration-burn-in-" + uuid + "-" + std::to_string(next_index);
    job.torture_set = torture_set;
    job.host = host;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.holding = std::make_shared<std::atomic<bool>>(false);
    return job;
  }

  // Waits (in real time, bounded) until `condition` holds.
  static bool eventually(const std::function<bool()>& condition) {
    // The burn-in runs on a real thread while its virtual clock can leap ahead, so only real time
    // can bound the wait. A condition that already holds returns without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Locks because the burn-in thread changes the counters meanwhile. Don't call it with
  // control->mutex held.
  std::int64_t retains() {
    std::lock_guard lock(control->mutex);
    return control->counters.retains;
  }

  std::int64_t burn_launches() {
    std::lock_guard lock(control->mutex);
    return control->counters.kernels["vrel_burn"];
  }

  // Holding is set when the GPU is claimed, before it is opened, and the burn-in takes the
  // processes that appear while it opens as its own: a foreign process is only foreign once
  // the open rig has burned.
  bool burning_on_open(std::int64_t opens) {
    // opens is the total number of retains since the driver was reset, not the number since the
    // last call: 2 for the first reopening.
    if (!eventually([&] { return retains() == opens; })) return false;
    // Launches by earlier rigs are already in this count, so only growth beyond it shows that the
    // new rig is burning.
    const auto launched = burn_launches();
    return eventually([&] { return burn_launches() > launched; });
  }
};

// The burn-in on a thread of its own, cancelled and joined however the test ends.
class BurnInRun {
 public:
  // The job is kept by reference and must outlive this object, so tests declare it first. job_ is
  // also declared before thread_, so it is bound before the thread starts using it.
  explicit BurnInRun(const BurnInJob& job) : job_(job), thread_([this] { run_burn_in(job_); }) {}
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would terminate the process.
  ~BurnInRun() { stop(); }
  BurnInRun(const BurnInRun&) = delete;
  BurnInRun& operator=(const BurnInRun&) = delete;
  void stop() {
    // Cancel comes before the join, which would otherwise wait for a burn-in that has no reason to
    // end. The joinable check lets the destructor follow an explicit stop().
    job_.cancel->store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  const BurnInJob& job_;
  std::thread thread_;
};

TEST_F(BurnIn, YieldsToATortureTestAndAForeignProcessAndTakesTheGpuBack) {
  const BurnInJob job = burn_job();
  BurnInRun run(job);
  ASSERT_TRUE(eventually([&] { return job.holding->load(); }));
  ASSERT_TRUE(eventually([&] { return burn_launches() > 3; }));
  auto entry = docker::WorkloadGpuRegistry::process().entry(job.workload_name);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->released_at);

  torture_set->insert(uuid);
  ASSERT_TRUE(eventually([&] { return !job.holding->load(); }));
  {
    // One lock covers both counters, so they are compared as of the same moment.
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->counters.retains, control->counters.releases) << "the rig is gone before the flag clears";
  }
  EXPECT_TRUE(docker::WorkloadGpuRegistry::process().entry(job.workload_name)->released_at);
  torture_set->erase(uuid);
  ASSERT_TRUE(eventually([&] { return job.holding->load(); }));
  ASSERT_TRUE(burning_on_open(2));

  {
    // Added only after the reopened rig has burned; during the open, 5555 would have been taken
    // for the burn-in's own process.
    std::lock_guard lock(provider->mutex);
    provider->processes[uuid] = {5555};
  }
  ASSERT_TRUE(eventually([&] { return !job.holding->load(); }));
  control->clock_ns += 5'000'000'000;
  EXPECT_EQ(retains(), 2) << "no open while another process computes";
  {
    std::lock_guard lock(provider->mutex);
    provider->processes[uuid] = {};
  }
  ASSERT_TRUE(eventually([&] { return job.holding->load(); }));
  EXPECT_TRUE(burning_on_open(3));

  // Stops explicitly so the thread has been joined before the flag and the unlocked counters are
  // read.
  run.stop();
  EXPECT_FALSE(job.holding->load());
  expect_everything_released();
}

TEST_F(BurnIn, NeverOpensAGpuAWorkloadHoldsAndRetriesFailedOpensAfterThirtySeconds) {
  // Held by a container and never released in this test, so the burn-in must keep off this index
  // throughout.
  docker::register_workload_gpus("engine-container-1", docker::WorkloadOwner::Container, {next_index});
  {
    const BurnInJob job = burn_job();
    BurnInRun run(job);
    // The burn-in's own waiting moves the virtual clock, so 3 s passing shows that it kept running
    // without opening the GPU.
    ASSERT_TRUE(eventually([&] { return control->clock_ns.load() > 3'000'000'000; }));
    run.stop();
    EXPECT_EQ(retains(), 0);
    // Not even the device count was asked for, so the registry is consulted before any CUDA call
    // that looks for the GPU.
    EXPECT_EQ(control->counters.calls["cuDeviceGetCount"], 0);
  }
  ++next_index;  // a GPU no workload holds
  // The same UUID must now map to the new index alone, or the burn-in could still find the held
  // one.
  provider->inventory.clear();
  provider->add_gpu(next_index, uuid);
  host = std::make_shared<HookedHost>(provider, control);
  control->failures["cuModuleLoadDataEx"] = {218, 0};
  const BurnInJob job = burn_job();
  // The driver isn't reset between the two parts, so its clock is already past 3 s and the wait
  // has to be relative.
  const auto start = control->clock_ns.load();
  BurnInRun run(job);
  // 65 s takes in the attempts at 0, 30 and 60 s and stops well short of the next one at 90 s.
  ASSERT_TRUE(eventually([&] { return control->clock_ns.load() - start > 65'000'000'000; }));
  run.stop();
  {
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->counters.calls["cuModuleLoadDataEx"], 3) << "at 0 s, after 30 s and after 60 s";
  }
  // Every open failed at the module load, and each must still have given back the context it had
  // retained.
  expect_everything_released();
}

}  // namespace
}  // namespace quorvel::gpu::cuda
