// The "gpu_reintegration" module on the fake libcuda and the fake's virtual clock: payload
// checks, the busy refusals and what they leave behind, torture tests and burn-ins started,
// cancelled and replaced by commands, the registry entries of the runs, and the end of the
// session stopping every run.
#include <dirent.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "cuda_fake.hpp"
#include "support/units.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "gpu/reintegration_module.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu {
namespace {

namespace cuda_fake = testing::fake_cuda;
using base::json::Json;
using core::CommandError;
using namespace std::chrono_literals;
using quorvel::testing::kMiB;
using quorvel::testing::fake_cuda::kRigBytes;
// Drives the reintegration module through its commands and checks the answers, the torture results
// on the outbound queue, the fake driver's counters and the process-wide workload registry. The
// fixture wires a fake provider, a host and a runtime together; the module's runs live on threads
// of their own, which the tests find by name. Because those runs go on after a command has
// answered, state is often polled with eventually, and the host's gates and stall pin a run at a
// known point where a test needs one. A gate has to be closed before the command that starts the
// run.
constexpr std::uint32_t kOwnPid = 4242;

// Threads of this process with the given name, from /proc.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  // -1 keeps a failed listing from passing for zero threads in the checks that expect none.
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread can end between the listing and this open; the read then leaves text empty, which
    // matches no name asked for here. getline also drops the newline that ends comm.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  ::closedir(dir);
  return count;
}

bool on_thread_named(const char* name) {
  char buffer[32] = {};
  ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
  return std::string_view(buffer) == name;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait = 30s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // The condition is tried before the deadline is looked at, so it runs at least once. The wait is
  // real time, not the host's virtual clock, and a condition that blocks can overrun it.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The virtual-clock host with two ways to hold a run: a gate a torture test's open waits
// at, and a stall that keeps a burn-in inside its kernel loop (a driver call that hangs).
class GatedHost : public testing::VirtualClockHost {
 public:
  GatedHost(core::SharedGpuProvider provider, cuda_fake::Control* control, std::uint32_t pid)
      : VirtualClockHost(std::move(provider), control, pid), control_(control) {}

  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    changed_.notify_all();
  }
  bool waiting_at_gate() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  // The same for a burn-in's open.
  void close_burn_in_gate() {
    std::lock_guard lock(mutex_);
    burn_in_gate_open_ = false;
  }
  void open_burn_in_gate() {
    {
      std::lock_guard lock(mutex_);
      burn_in_gate_open_ = true;
    }
    changed_.notify_all();
  }
  bool burn_in_waiting_at_gate() const {
    std::lock_guard lock(mutex_);
    return burn_in_waiting_ > 0;
  }
  // Set by a test to request the stall; burn_in_stalled is the burn-in's reply that it has arrived
  // there.
  std::atomic<bool> stall_burn_in{false};
  mutable std::atomic<bool> burn_in_stalled{false};
  // The most CUDA contexts held at once, as seen when an open returned; opens that returned.
  mutable std::atomic<std::int64_t> most_contexts_held{0};
  mutable std::atomic<int> torture_opens{0};

  // Waits at the gate for its kind of run, then opens through the base host and records how many
  // contexts are held. The wait comes before the real open, so a run held here has no context yet,
  // and the mutex is free again during the open itself.
  std::expected<cuda::CudaTestRig, std::string> open_test_rig(std::string_view uuid, bool burn_in) const override {
    {
      std::unique_lock lock(mutex_);
      int& waiting = burn_in ? burn_in_waiting_ : waiting_;
      const bool& open = burn_in ? burn_in_gate_open_ : gate_open_;
      // With the gate open, wait returns without releasing the mutex, so the count goes up and
      // down unseen; other threads see it above zero just for an open that was really held.
      ++waiting;
      changed_.wait(lock, [&open] { return open; });
      --waiting;
    }
    auto rig = VirtualClockHost::open_test_rig(uuid, burn_in);
    std::int64_t held = 0;
    {
      std::lock_guard lock(control_->mutex);
      // Retains minus releases counts this open's own context too: if a burn-in still had the GPU
      // when a torture test opened it, held would be 2.
      held = control_->counters.retains - control_->counters.releases;
    }
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
    // held is stored or another open has recorded at least as much.
    for (auto seen = most_contexts_held.load(); held > seen && !most_contexts_held.compare_exchange_weak(seen, held);) {
    }
    if (!burn_in) ++torture_opens;
    return rig;
  }
  std::chrono::nanoseconds monotonic_now() const override {
    // The burn-in reads the clock as it works, so blocking here holds it with its context still
    // retained. The name check lets torture threads and the test's own thread read the time
    // meanwhile.
    if (stall_burn_in && on_thread_named("gpu-burn-in")) {
      burn_in_stalled = true;
      while (stall_burn_in) std::this_thread::sleep_for(1ms);
      burn_in_stalled = false;
    }
    return VirtualClockHost::monotonic_now();
  }

 private:
  cuda_fake::Control* control_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool gate_open_ = true;
  bool burn_in_gate_open_ = true;
  mutable int waiting_ = 0;
  mutable int burn_in_waiting_ = 0;
};

// Owns one module with its runtime, provider, host and receiver for the length of a test. Commands
// run to completion on the runtime while the calling thread blocks; the helpers turn the outcomes
// into JSON, and the counter helpers lock the fake's mutex because runs may be changing the
// numbers.
class Module : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks that
    // module exists.
    ASSERT_TRUE(cuda::cuda_driver()) << cuda::cuda_driver().error();
    control = cuda_fake::control_of();
    ASSERT_NE(control, nullptr);
    // The fake driver's state outlives a test, so what an earlier one left goes before devices and
    // timings are set.
    control->reset();
    // Two GPUs with one 64 MiB chunk each; a pass and a burn launch take virtual seconds.
    control->devices = {cuda_fake::device(1, (512 + 64) * kMiB + kRigBytes), cuda_fake::device(2, (512 + 64) * kMiB + kRigBytes)};
    control->memory_ns_per_word = 149;
    control->burn_ns_per_iter = 10'000'000;
    // Registry entries are process-wide: every test has GPU indices of its own.
    provider->add_gpu(next_index, uuid_a);
    provider->add_gpu(next_index + 1, uuid_b);
    provider->thermals = core::GpuThermals{std::nullopt, 61.0, 240.5, 0};
    process_xid_journal().replace(XidJournalState{});

    runtime.start();
    auto [tx, rx] = core::make_outbound_queue(runtime.executor(), 256);
    receiver.emplace(std::move(rx));
    ctx = std::make_shared<core::ModuleContext>(core::ModuleContext{
        "node-1", core::WorkerConfig{}, {}, {}, std::chrono::steady_clock::now(), provider, std::move(tx), nullptr});
    // The module calls this factory when it first needs a host. It hands out the fixture's
    // GatedHost, so gates and stalls set by a test reach the module's runs, and hosts_made shows
    // how often it was asked.
    module = make_gpu_reintegration_module(ctx, [this](core::SharedGpuProvider given) {
      ++hosts_made;
      EXPECT_EQ(given.get(), provider.get()) << "the host is built from the session's provider";
      return std::static_pointer_cast<const cuda::ReintegrationHost>(host);
    });
  }

  void TearDown() override {
    // Stall and gates are lifted before the disconnect: a test that stopped early may have left a
    // run held, and the disconnect waits for runs to end.
    host->stall_burn_in = false;
    host->open_gate();
    host->open_burn_in_gate();
    if (module) runtime.block_on(module->on_disconnect());
    // Waiting for the threads keeps a late run from touching the fake driver's counters after the
    // next SetUp has reset them.
    EXPECT_TRUE(eventually([] { return threads_named("gpu-torture") == 0 && threads_named("gpu-burn-in") == 0; }))
        << "every run ended with the session";
    module.reset();
    ctx.reset();
    runtime.stop();
    runtime.join();
    // Tests get pairs: 100 and 101, then 102 and 103, so a registry entry left behind cannot make
    // a later test's GPU busy.
    next_index += 2;
  }

  core::CommandResult call(std::string_view type, Json payload) {
    return runtime.block_on(module->handle(type, std::move(payload), *ctx));
  }
  // A refusal comes back as a JSON string and a success as the reply object, so one comparison
  // covers both outcomes. The cancel and burn_in helpers do the same.
  Json start(const std::string& uuid, std::uint64_t seconds = 60) {
    auto result = call("cmd:gpu_torture_start", Json{{"gpuUuid", uuid}, {"durationSec", seconds}});
    if (!result) return Json(result.error().message());
    return *result;
  }
  Json cancel(const std::string& uuid) {
    auto result = call("cmd:gpu_torture_cancel", Json{{"gpuUuid", uuid}});
    if (!result) return Json(result.error().message());
    return *result;
  }
  Json burn_in(Json uuids) {
    auto result = call("cmd:gpu_burn_in", Json{{"gpuUuids", std::move(uuids)}});
    if (!result) return Json(result.error().message());
    return *result;
  }

  // The next torture result on the outbound queue.
  // Long enough for a run on a loaded machine under the sanitizers (about 3 s there when quiet).
  std::optional<Json> result_event(std::chrono::milliseconds wait = 30s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (auto message = receiver->try_recv()) {
        if (message->type == "worker:gpu_torture_result") return message->payload;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  std::int64_t contexts_held() const {
    std::lock_guard lock(control->mutex);
    return control->counters.retains - control->counters.releases;
  }
  std::int64_t counter(std::int64_t cuda_fake::Counters::*field) const {
    std::lock_guard lock(control->mutex);
    return control->counters.*field;
  }
  std::int64_t launches_of(const std::string& kernel) const {
    std::lock_guard lock(control->mutex);
    const auto it = control->counters.kernels.find(kernel);
    return it == control->counters.kernels.end() ? 0 : it->second;
  }
  // n is the workload number the module gave the run, counted from 0 in each test's new module:
  // burn-in, uuid_b and 1 give vrel-reintegration-burn-in-, the UUID, then -1.
  std::string registry_key(const char* kind, const std::string& uuid, int n) const {
    return "vrel-reintegration-" + std::string(kind) + "-" + uuid + "-" + std::to_string(n);
  }

  static inline std::uint32_t next_index = 100;
  std::string uuid_a = cuda_fake::uuid_text(1);
  std::string uuid_b = cuda_fake::uuid_text(2);
  cuda_fake::Control* control = nullptr;
  std::shared_ptr<testing::CudaScriptedGpuProvider> provider = std::make_shared<testing::CudaScriptedGpuProvider>();
  // Built from provider, so it must be declared after it; members are initialised in declaration
  // order, before SetUp runs.
  std::shared_ptr<GatedHost> host = std::make_shared<GatedHost>(provider, cuda_fake::control_of(), kOwnPid);
  int hosts_made = 0;
  base::Runtime runtime{2};
  std::optional<core::OutboundReceiver> receiver;
  std::shared_ptr<core::ModuleContext> ctx;
  std::shared_ptr<core::WorkerModule> module;
};

TEST_F(Module, NameCommandsAndStatusFollowTheProvider) {
  EXPECT_EQ(module->name(), "gpu_reintegration");
  const auto commands = module->commands();
  EXPECT_EQ(std::vector<std::string_view>(commands.begin(), commands.end()),
            (std::vector<std::string_view>{"cmd:gpu_torture_start", "cmd:gpu_torture_cancel", "cmd:gpu_burn_in"}));
  EXPECT_EQ(module->status(*ctx), (core::ModuleStatus{"CUDA torture test and burn-in", "gpu_reintegration", true}));
  provider->failure = "NVML init failed: could not load the NVML library";
  EXPECT_EQ(module->status(*ctx),
            (core::ModuleStatus{"NVML init failed: could not load the NVML library", "gpu_reintegration", false}));
  EXPECT_EQ(hosts_made, 0) << "status neither builds the host nor probes CUDA";
  EXPECT_EQ(control->counters.calls.size(), 0u);

  // The worker's own provider on a node without NVML (this one, unless it has a driver): its
  // load error is the detail.
  auto nvml = std::make_shared<NvmlGpuProvider>();
  // With an NVML library present there is no load error to compare, so this part is left out.
  if (nvml->init_error()) {
    const core::ModuleContext without_nvml{"node-1", core::WorkerConfig{}, {}, {}, std::chrono::steady_clock::now(),
                                           nvml, ctx->outbound, nullptr};
    EXPECT_EQ(module->status(without_nvml), (core::ModuleStatus{*nvml->init_error(), "gpu_reintegration", false}));
  }
}

TEST_F(Module, PayloadErrorsNameTheFirstProblemAndChangeNothing) {
  const std::string long_uuid(129, 'G');
  const std::string uuid_error = "gpuUuid must be a GPU UUID of 1..=128 characters";
  const std::string duration_error = "durationSec must be an integer in 60..=3600";
  struct Case {
    const char* type;
    Json payload;
    std::string error;
  };
  // The checks run from the outside in: object, unknown keys, UUID, then duration, so a missing
  // UUID wins over a duration of 59. The duration has to be a JSON integer: 60.0 and "60" are
  // refused although they read as 60. 18446744073709551615 is 2^64 - 1, which would turn into -1
  // in a signed 64-bit integer. The list of 65 is one over its limit.
  const Case cases[] = {
      {"cmd:gpu_torture_start", Json::array(), "payload must be an object"},
      {"cmd:gpu_torture_start", Json("GPU-x"), "payload must be an object"},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 60}, {"force", true}}, "unexpected field force"},
      // Keys are checked before values, in the object's order.
      {"cmd:gpu_torture_start", Json{{"force", true}, {"gpuUuid", 5}}, "unexpected field force"},
      {"cmd:gpu_torture_start", Json{{"durationSec", 59}}, uuid_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", ""}, {"durationSec", 60}}, uuid_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", long_uuid}, {"durationSec", 60}}, uuid_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", 7}, {"durationSec", 60}}, uuid_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 59}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 3601}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 60.5}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 60.0}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", "60"}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", -60}}, duration_error},
      {"cmd:gpu_torture_start", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 18446744073709551615ull}}, duration_error},
      {"cmd:gpu_torture_cancel", Json(nullptr), "payload must be an object"},
      {"cmd:gpu_torture_cancel", Json{{"gpuUuid", "GPU-x"}, {"durationSec", 60}}, "unexpected field durationSec"},
      {"cmd:gpu_torture_cancel", Json::object(), uuid_error},
      {"cmd:gpu_burn_in", Json::array(), "payload must be an object"},
      {"cmd:gpu_burn_in", Json{{"gpuUuid", "GPU-x"}}, "unexpected field gpuUuid"},
      {"cmd:gpu_burn_in", Json::object(), "gpuUuids must be an array"},
      {"cmd:gpu_burn_in", Json{{"gpuUuids", "GPU-x"}}, "gpuUuids must be an array"},
      {"cmd:gpu_burn_in", Json{{"gpuUuids", Json(std::vector<std::string>(65, "GPU-x"))}},
       "gpuUuids holds at most 64 entries"},
      {"cmd:gpu_burn_in", Json{{"gpuUuids", Json::array({"GPU-x", long_uuid})}},
       "gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_burn_in", Json{{"gpuUuids", Json::array({""})}}, "gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_burn_in", Json{{"gpuUuids", Json::array({1})}}, "gpuUuids[] must be a GPU UUID of 1..=128 characters"},
  };
  for (const auto& c : cases) {
    auto result = call(c.type, c.payload);
    ASSERT_FALSE(result) << c.type << " " << c.payload.dump();
    EXPECT_EQ(result.error(), CommandError::bad_payload(c.error)) << c.type << " " << c.payload.dump();
  }
  EXPECT_EQ(control->counters.calls.size(), 0u) << "no failed command reached the driver";
  EXPECT_EQ(threads_named("gpu-torture") + threads_named("gpu-burn-in"), 0);

  // The edges of what is accepted; the refusals above took no workload number.
  EXPECT_EQ(start(uuid_a, 3600), Json({{"started", true}}));
  // Key number 0 is the point here: had a refused command taken a number, this entry would sit
  // under a higher one.
  EXPECT_TRUE(eventually([&] { return docker::WorkloadGpuRegistry::process().entry(registry_key("torture", uuid_a, 0)).has_value(); }));
  EXPECT_EQ(cancel(uuid_a), Json({{"cancelled", true}}));
  ASSERT_TRUE(result_event());
  // 64 entries is the most the list may hold; being the same UUID, they fold into one burn-in.
  EXPECT_EQ(burn_in(Json(std::vector<std::string>(64, uuid_b))), Json({{"gpuUuids", Json::array({uuid_b})}}));
  EXPECT_EQ(burn_in(Json::array()), Json({{"gpuUuids", Json::array()}}));
}

TEST_F(Module, ATortureTestRunsOnceCancelsAndCanStartAgainAfterItsResult) {
  EXPECT_EQ(cancel(uuid_a), Json({{"cancelled", false}})) << "nothing runs yet";
  // Holding the open keeps the first test running, however fast virtual time goes, so the second
  // start is sure to find it.
  host->close_gate();
  EXPECT_EQ(start(uuid_a), Json({{"started", true}}));
  ASSERT_TRUE(eventually([&] { return host->waiting_at_gate(); }));
  EXPECT_EQ(threads_named("gpu-torture"), 1);
  EXPECT_EQ(start(uuid_a), Json("gpu_busy: a torture test already runs on this GPU"));
  // The gate is shared by torture opens, so this run is held as well; the start answers without
  // waiting for the open.
  EXPECT_EQ(start(uuid_b, 60), Json({{"started", true}})) << "another GPU is not busy";
  // Cancel answers while the run is still held; the run acts on it once the gate lets it go on.
  EXPECT_EQ(cancel(uuid_a), Json({{"cancelled", true}}));
  host->open_gate();

  // Two threads finish in no fixed order, so results are looked up by UUID.
  std::map<std::string, Json> results;
  for (int i = 0; i < 2; ++i) {
    auto result = result_event();
    ASSERT_TRUE(result);
    results[(*result)["gpuUuid"].get<std::string>()] = *result;
  }
  EXPECT_EQ(results[uuid_a]["failure"], "cancelled") << results[uuid_a].dump();
  EXPECT_EQ(results[uuid_b]["passed"], true) << results[uuid_b].dump();
  EXPECT_EQ(contexts_held(), 0);
  EXPECT_EQ(control->live_device_allocations, 0);

  // A finished test only makes a cancel answer false; the GPU can be tested again.
  EXPECT_TRUE(eventually([&] { return cancel(uuid_a) == Json({{"cancelled", false}}); }));
  EXPECT_EQ(start(uuid_a), Json({{"started", true}}));
  auto again = result_event();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["passed"], true) << again->dump();
  EXPECT_EQ(hosts_made, 1) << "one host for the module's life";
  // Each run took the next workload number: A, B, then A again.
  const auto entry = docker::WorkloadGpuRegistry::process().entry(registry_key("torture", uuid_a, 2));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->gpus, std::vector<std::uint32_t>{next_index});
  EXPECT_TRUE(entry->released_at.has_value()) << "the run gave its registration back";
  EXPECT_TRUE(docker::WorkloadGpuRegistry::process().entry(registry_key("torture", uuid_b, 1)));
}

TEST_F(Module, BusyGpusAreRefusedAndLeftAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void()> make_busy;
    std::function<void()> clear;
    std::string error;
  };
  const std::string workload = "engine-" + std::to_string(next_index);
  // Each case makes the GPU busy one way and then undoes just that, so a refusal can be put down
  // to its own cause. The workload case clears itself by registering the same name again for an
  // index far from those the tests use: with next_index 106 it moves to 100106.
  const Case cases[] = {
      {"workload",
       [&] { docker::register_workload_gpus(workload, docker::WorkloadOwner::Container, {next_index}); },
       [&] { docker::register_workload_gpus(workload, docker::WorkloadOwner::Container, {100000 + next_index}); },
       "gpu_busy: a GPU Quorvel workload holds this GPU"},
      {"processes",
       [&] {
         std::lock_guard lock(provider->mutex);
         // The worker's own PID is left out of the refusal, and the others keep their order: 31,
         // kOwnPid, 7 is reported as 31, 7.
         provider->processes[uuid_a] = {31, kOwnPid, 7};
       },
       [&] {
         std::lock_guard lock(provider->mutex);
         provider->processes[uuid_a] = {kOwnPid};
       },
       "gpu_busy: compute process(es) PID 31, 7 on this GPU"},
      {"listing",
       [&] {
         std::lock_guard lock(provider->mutex);
         // A failed listing refuses the start as well, since it cannot show that the GPU is free.
         provider->processes_error = "NVML call failed";
       },
       [&] {
         std::lock_guard lock(provider->mutex);
         provider->processes_error.reset();
       },
       "cannot list the compute processes of " + uuid_a + ": NVML call failed"},
  };
  for (const auto& c : cases) {
    c.make_busy();
    EXPECT_EQ(start(uuid_a), Json(c.error)) << c.what;
    EXPECT_EQ(control->counters.retains, 0) << c.what << ": the GPU was not opened";
    c.clear();
  }
  // Every refusal took the UUID out of the torture set again.
  EXPECT_EQ(start(uuid_a), Json({{"started", true}}));
  auto result = result_event();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["passed"], true) << result->dump();
}

TEST_F(Module, BurnInListReplacesTheRunningSet) {
  // The repeated uuid_a is dropped and first appearances keep their order.
  EXPECT_EQ(burn_in(Json::array({uuid_a, uuid_b, uuid_a})), Json({{"gpuUuids", Json::array({uuid_a, uuid_b})}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 2; }));
  EXPECT_EQ(threads_named("gpu-burn-in"), 2);
  // A run registers its GPU just after it opened the context.
  EXPECT_TRUE(eventually([&] {
    return docker::WorkloadGpuRegistry::process().entry(registry_key("burn-in", uuid_a, 0)).has_value() &&
           docker::WorkloadGpuRegistry::process().entry(registry_key("burn-in", uuid_b, 1)).has_value();
  }));

  // Both runs have opened by now, so this is 2. If the new list restarted B, its reopening would
  // raise the count.
  const auto retains = counter(&cuda_fake::Counters::retains);
  EXPECT_EQ(burn_in(Json::array({uuid_b})), Json({{"gpuUuids", Json::array({uuid_b})}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 1 && threads_named("gpu-burn-in") == 1; }))
      << "contexts " << contexts_held() << ", threads " << threads_named("gpu-burn-in");
  EXPECT_EQ(counter(&cuda_fake::Counters::retains), retains) << "B kept its run; nothing was reopened";
  // With A's thread gone its registration must be released, while B's, still running, stays held.
  EXPECT_TRUE(docker::WorkloadGpuRegistry::process().entry(registry_key("burn-in", uuid_a, 0))->released_at);
  EXPECT_FALSE(docker::WorkloadGpuRegistry::process().entry(registry_key("burn-in", uuid_b, 1))->released_at);

  EXPECT_EQ(burn_in(Json::array()), Json({{"gpuUuids", Json::array()}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 0 && threads_named("gpu-burn-in") == 0; }));
  EXPECT_EQ(control->live_device_allocations, 0);
  EXPECT_EQ(control->counters.module_loads, control->counters.module_unloads);
}

TEST_F(Module, ATortureTestTakesTheGpuFromItsBurnInAndGivesItBack) {
  EXPECT_EQ(burn_in(Json::array({uuid_a})), Json({{"gpuUuids", Json::array({uuid_a})}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 1; }));
  const auto retains = counter(&cuda_fake::Counters::retains);

  // Keeps the torture test from retaining a context, so the zero below is the burn-in's doing.
  host->close_gate();
  EXPECT_EQ(start(uuid_a), Json({{"started", true}}));
  ASSERT_TRUE(eventually([&] { return host->waiting_at_gate(); }));
  EXPECT_EQ(contexts_held(), 0) << "the start came back after the burn-in let the GPU go";
  host->open_gate();
  auto result = result_event();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["passed"], true) << result->dump();
  // Two more retains: with 1 before the start, the test makes it 2 and the returning burn-in 3.
  // The context count alone could not tell the returning burn-in from the test.
  EXPECT_TRUE(eventually([&] { return contexts_held() == 1 && counter(&cuda_fake::Counters::retains) == retains + 2; }))
      << "the burn-in took the GPU back after the test";
}

TEST_F(Module, ATortureStartWhileABurnInOpensTheGpuWaitsForItsRelease) {
  // The burn-in is held inside its open, then (once open) inside its kernel loop; a torture
  // test that got going is held at its own open.
  host->close_burn_in_gate();
  host->close_gate();
  host->stall_burn_in = true;
  EXPECT_EQ(burn_in(Json::array({uuid_a})), Json({{"gpuUuids", Json::array({uuid_a})}}));
  ASSERT_TRUE(eventually([&] { return host->burn_in_waiting_at_gate(); }));
  std::atomic<bool> answered{false};
  Json started;
  // The start blocks until the burn-in gives way, so it needs a thread of its own while this one
  // moves the gates.
  std::thread starter([&] {
    started = start(uuid_a);
    answered = true;
  });
  // A start that does not wait for the opening burn-in answers at once. The bounded waits
  // only give such a start time to show itself; one that waits goes on below.
  eventually([&] { return answered.load(); }, 1s);
  host->open_burn_in_gate();
  ASSERT_TRUE(eventually([&] { return host->burn_in_stalled.load(); })) << "the burn-in opened the GPU";
  // Opened while the burn-in still has its context: a torture test that did not wait would open
  // now and push most_contexts_held to 2.
  host->open_gate();
  eventually([&] { return host->torture_opens > 0; }, 500ms);
  // The two bounded waits above have to end before the start gives up on the burn-in, which would
  // turn the answer into a refusal.
  host->stall_burn_in = false;
  starter.join();
  EXPECT_EQ(started, Json({{"started", true}}));
  auto result = result_event(30s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["passed"], true) << result->dump();
  EXPECT_EQ(host->most_contexts_held.load(), 1) << "the test and the burn-in never held the GPU together";
}

TEST_F(Module, ABurnInThatKeepsTheGpuForThreeSecondsRefusesTheStart) {
  EXPECT_EQ(burn_in(Json::array({uuid_a})), Json({{"gpuUuids", Json::array({uuid_a})}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 1; }));
  // A stalled burn-in cannot act on a request to stop, so the start runs into its time limit with
  // the context still retained.
  host->stall_burn_in = true;
  ASSERT_TRUE(eventually([&] { return host->burn_in_stalled.load(); }));

  EXPECT_EQ(start(uuid_a), Json("gpu_busy: the burn-in did not release the GPU in time"));
  EXPECT_EQ(launches_of("vrel_fill"), 0) << "no test ran";
  host->stall_burn_in = false;
  // The refusal left the torture set as it was: the next start takes the GPU over.
  EXPECT_EQ(start(uuid_a), Json({{"started", true}}));
  auto result = result_event();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["passed"], true) << result->dump();
}

TEST_F(Module, TheSessionEndStopsTestsAndBurnIns) {
  EXPECT_EQ(burn_in(Json::array({uuid_b})), Json({{"gpuUuids", Json::array({uuid_b})}}));
  EXPECT_EQ(start(uuid_a, 3600), Json({{"started", true}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 2; }));
  // TearDown disconnects once more, so the call has to work on a session already ended.
  runtime.block_on(module->on_disconnect());
  // Joined: every run has given its GPU back. A joined thread's /proc entry may linger for a
  // moment after the join, so the thread names are waited for.
  EXPECT_EQ(contexts_held(), 0);
  EXPECT_EQ(control->live_device_allocations, 0);
  EXPECT_TRUE(eventually([] { return threads_named("gpu-torture") == 0 && threads_named("gpu-burn-in") == 0; }));
  // A run stopped by the session end still puts its result on the queue.
  auto result = result_event();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["failure"], "cancelled") << result->dump();
  EXPECT_EQ(cancel(uuid_a), Json({{"cancelled", false}})) << "the session's runs are forgotten";
}

TEST_F(Module, TheSessionEndDoesNotWaitForeverOnAHungRun) {
  EXPECT_EQ(burn_in(Json::array({uuid_a})), Json({{"gpuUuids", Json::array({uuid_a})}}));
  ASSERT_TRUE(eventually([&] { return contexts_held() == 1; }));
  host->stall_burn_in = true;
  ASSERT_TRUE(eventually([&] { return host->burn_in_stalled.load(); }));
  // The wait for runs is bounded: with the burn-in stuck at its clock reading, a plain join would
  // hang the test here.
  runtime.block_on(module->on_disconnect());
  EXPECT_TRUE(host->burn_in_stalled) << "it returned while the run still hung";
  EXPECT_EQ(threads_named("gpu-burn-in"), 1);
  host->stall_burn_in = false;
  // The run outlives the session for a while, so the test waits until it has left the fixture's
  // host and the fake driver.
  EXPECT_TRUE(eventually([&] { return threads_named("gpu-burn-in") == 0 && contexts_held() == 0; }))
      << "the run, told to stop, ends once the driver returns";
}

}  // namespace
}  // namespace quorvel::gpu
