// The hwctl module against the NVML provider on the full fake NVML: presets and explicit
// values become the expected NVML writes in order, failures carry the blocking reason.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/hwctl.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;
using base::json::Json;
using Lines = std::vector<std::string>;

// Set during static initialisation, before any test runs. SetUp asserts it, so no test of the
// fixture goes on when it is false.
const bool kHwctlOnFakePath = fake::run_with_library_path(fake::full_dir());

// The constraints are in milliwatts and bound the power cases below: 500 W is cut to 400000 and 50
// W is raised to 100000.
nlohmann::json gpu(const char* name, const char* bus) {
  return {{"name", name},
          {"uuid", std::string("GPU-") + bus},
          {"bus_id", bus},
          {"memory_mib", {{"total", 81559}, {"used", 10}, {"free", 81549}}},
          {"limit_constraints_mw", {100000, 400000}},
          {"enforced_limit_mw", 300000},
          {"management_limit_mw", 300000}};
}

// The position in the list is the gpuIndex of the commands. The two models differ on purpose: the
// "bench" target has a preset clock of 1200 MHz for the first, while the second needs an explicit
// mhz or watts.
nlohmann::json hwctl_two_gpus() {
  return {{"driver_version", "550.54.15"},
          {"gpus", {gpu("NVIDIA A100-SXM4-80GB", "00000000:3B:00.0"), gpu("NVIDIA GeForce GTX 1080", "00000000:86:00.0")}}};
}

// Root with CAP_SYS_ADMIN unless told otherwise.
struct Writer {
  // The CapEff mask has bit 21, CAP_SYS_ADMIN, set, so with root left at true nothing blocks a
  // write. The lambdas copy their values, but env.proc_status points into dir, so a copy of env is
  // of use only while this Writer lives.
  explicit Writer(bool root = true, std::string runtime = "docker") {
    std::ofstream(dir.path() / "status") << "Name:\tworker\nCapEff:\t000001ffffffffff\n";
    env.is_effective_root = [root] { return root; };
    env.proc_status = dir.path() / "status";
    env.engine_runtime_kind = [runtime] { return runtime; };
  }
  testing::TempDir dir;
  HwctlEnvironment env;
};

class Hwctl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kHwctlOnFakePath);
    // The fake is in place before the provider is built on it. A test that replaces fake_ has to
    // build a new provider as well and put it into ctx_.
    fake_.emplace(hwctl_two_gpus());
    provider_ = std::make_shared<NvmlGpuProvider>();
    // Just the sender is kept: these tests look at command results and the NVML log, not at queued
    // messages.
    auto [tx, rx] = core::make_outbound_queue(io_.get_executor(), 4);
    ctx_.emplace(core::ModuleContext{"node-1", core::WorkerConfig{}, {}, {}, {}, provider_, std::move(tx), nullptr});
  }
  core::CommandResult run(const std::string& type, const Json& payload, const HwctlEnvironment& env) {
    return run_hwctl_command(type, payload, *ctx_, env);
  }
  // The writes since the last call.
  Lines writes() {
    // seen_ is an offset into the raw log. It is moved to the end before the init lines are erased
    // from the copy, so it counts those too: with 3 lines seen and 5 logged, the last two are
    // looked at. Writes that a test does not collect turn up in its next call.
    Lines lines = fake_->log_lines();
    Lines out(lines.begin() + static_cast<std::ptrdiff_t>(seen_), lines.end());
    seen_ = lines.size();
    std::erase(out, "nvmlInit_v2");
    return out;
  }

  // Members are destroyed in reverse order: the context with its sender goes before io_, whose
  // executor the queue was made with, and the provider goes before the fake.
  std::optional<fake::FakeNvml> fake_;
  std::shared_ptr<NvmlGpuProvider> provider_;
  boost::asio::io_context io_;
  std::optional<core::ModuleContext> ctx_;
  std::size_t seen_ = 0;
};

TEST_F(Hwctl, HostNvidiaPlans) {
  Writer w;
  struct Case {
    Json payload;
    Lines writes;
    std::string applied;
  };
  // A clock lock is preceded by switching persistence mode on, while a power limit or a reset is
  // not. mhz locks both ends and wins over maxMhz, which locks from 0 up; 1410.6 is rounded to
  // 1411. A target that is not a string, such as 7, is ignored when a clock is given. Watts become
  // milliwatts after clamping, and "applied" reports the clamped value: 500 W asked gives 400 W
  // applied.
  const std::vector<Case> cases = {
      {{{"gpuIndex", 0}, {"target", "unlock"}},
       {"nvmlDeviceResetGpuLockedClocks 0"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null})"},
      {{{"gpuIndex", 0}, {"target", "bench"}},
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 1200 1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})"},
      {{{"gpuIndex", 1}, {"target", "bench"}, {"watts", 150}},
       {"nvmlDeviceSetPowerManagementLimit 1 150000"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":150})"},
      {{{"gpuIndex", 1}, {"target", "bench"}, {"mhz", 1410.6}},
       {"nvmlDeviceSetPersistenceMode 1 1", "nvmlDeviceSetGpuLockedClocks 1 1411 1411"},
       R"({"reset":false,"lockMinMhz":1411,"lockMaxMhz":1411,"powerW":null})"},
      {{{"gpuIndex", 0}, {"maxMhz", 1500}},
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 0 1500"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":1500,"powerW":null})"},
      {{{"gpuIndex", 0}, {"mhz", 1200}, {"maxMhz", 1500}, {"target", 7}},
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 1200 1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})"},
      {{{"gpuIndex", 0}, {"watts", 500}},
       {"nvmlDeviceSetPowerManagementLimit 0 400000"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":400})"},
      {{{"gpuIndex", 0}, {"watts", 50}},
       {"nvmlDeviceSetPowerManagementLimit 0 100000"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":100})"},
      {{{"gpuIndex", 1}, {"target", "max"}},
       {"nvmlDeviceResetGpuLockedClocks 1", "nvmlDeviceSetPowerManagementLimit 1 400000"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":400})"},
  };
  for (const auto& c : cases) {
    const auto result = run("cmd:host_nvidia", c.payload, w.env);
    ASSERT_TRUE(result) << c.payload.dump() << ": " << result.error().message();
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_EQ((*result)["gpuIndex"], c.payload["gpuIndex"]);
    // Comparing the dumped text checks the key order too, and that settings left alone appear as
    // null instead of being dropped.
    EXPECT_EQ((*result)["applied"].dump(), c.applied) << c.payload.dump();
    // Collected in each round, so a case sees its own writes and none from the case before.
    EXPECT_EQ(writes(), c.writes) << c.payload.dump();
  }
}

TEST_F(Hwctl, HostNvidiaRefusals) {
  Writer w;
  Writer process(true, "process");
  struct Case {
    Json payload;
    const HwctlEnvironment* env;
    std::string error;
  };
  // The first payload names no setting either, yet the runtime is what gets reported, so that
  // refusal takes precedence. A string index counts as missing, the same as a negative one. Watts
  // of 0 or below count as not given, which leaves nothing to apply and ends in the same error as
  // an unknown model without mhz.
  const std::vector<Case> cases = {
      {{{"gpuIndex", 0}}, &process.env, "capability unavailable: hwctl writes unavailable in process runtime"},
      {Json::object(), &w.env, "bad payload: gpuIndex is required"},
      {{{"gpuIndex", -1}}, &w.env, "bad payload: gpuIndex is required"},
      {{{"gpuIndex", "0"}}, &w.env, "bad payload: gpuIndex is required"},
      {{{"gpuIndex", 0}, {"target", "turbo"}}, &w.env, "bad payload: unknown target: turbo"},
      {{{"gpuIndex", 1}, {"target", "bench"}}, &w.env, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {{{"gpuIndex", 0}, {"watts", 0}}, &w.env, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {{{"gpuIndex", 0}, {"watts", -5}}, &w.env, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
  };
  for (const auto& c : cases) {
    const auto result = run("cmd:host_nvidia", c.payload, *c.env);
    ASSERT_FALSE(result) << c.payload.dump();
    EXPECT_EQ(result.error().message(), c.error) << c.payload.dump();
  }
  // One check after the loop covers all the cases, because writes() returns everything logged
  // since the test began.
  EXPECT_EQ(writes(), Lines{}) << "a refused command writes nothing";
}

TEST_F(Hwctl, FailedStepNamesTheStepAndTheBlocker) {
  auto description = hwctl_two_gpus();
  // Makes the locked-clocks call fail on GPU 0 alone; GPU 1 and the other calls keep working,
  // which the throttle part below depends on.
  description["gpus"][0]["returns"] = {{"nvmlDeviceSetGpuLockedClocks", 4}};
  fake_.emplace(description);
  provider_ = std::make_shared<NvmlGpuProvider>();
  ctx_->gpu = provider_;
  // The offset belonged to the log of the replaced fake and would skip lines of the new one.
  seen_ = 0;
  Writer not_root(false);
  // Missing root does not stop the command up front. The steps are tried in order, persistence
  // succeeds, the lock fails, and the reason is then added to the error. The finished step is not
  // rolled back.
  const auto result = run("cmd:host_nvidia", {{"gpuIndex", 0}, {"mhz", 1300}}, not_root.env);
  ASSERT_FALSE(result);
  const std::string text = result.error().message();
  EXPECT_TRUE(text.starts_with("could not lock clocks to 1300\u20131300 MHz: ")) << text;
  EXPECT_TRUE(text.ends_with(" \u2014 the worker is not running as root")) << text;
  EXPECT_EQ(writes(), Lines{"nvmlDeviceSetPersistenceMode 0 1"}) << "the persistence step stays done";

  Writer root;
  // The four caps take different paths: a lock on GPU 1, a lock on GPU 0 that fails, an entry
  // without maxMhz that resets GPU 1, and an entry without gpuIndex that is skipped.
  const auto throttles = run("cmd:apply_throttles",
                             {{"caps", {{{"gpuIndex", 1}, {"maxMhz", 1500}}, {{"gpuIndex", 0}, {"maxMhz", 900}}, {{"gpuIndex", 1}}, {{"maxMhz", 900}}}}},
                             root.env);
  ASSERT_TRUE(throttles);
  // Entries are counted, not GPUs: both successful ones are for GPU 1. The skipped entry is in
  // neither "applied" nor "failed".
  EXPECT_EQ((*throttles)["applied"], 2);
  ASSERT_EQ((*throttles)["failed"].size(), 1u);
  EXPECT_EQ((*throttles)["failed"][0]["gpuIndex"], 0);
  const std::string failed = (*throttles)["failed"][0]["error"];
  EXPECT_TRUE(failed.starts_with("could not lock clocks to 0\u2013900 MHz: ")) << failed;
  EXPECT_EQ(failed.find("\u2014"), std::string::npos) << "writes are possible: no blocker";
  // The writes follow the order of the caps, and the failure on GPU 0 does not keep the later
  // reset from running.
  EXPECT_EQ(writes(), (Lines{"nvmlDeviceSetPersistenceMode 1 1", "nvmlDeviceSetGpuLockedClocks 1 0 1500",
                             "nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceResetGpuLockedClocks 1"}));
  // Here the braces build a single object, not a list holding one, so caps has the wrong type.
  const auto not_array = run("cmd:apply_throttles", {{"caps", {{"gpuIndex", 0}}}}, root.env);
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().message(), "bad payload: caps must be an array");
}

TEST_F(Hwctl, DetailsAndStatus) {
  Writer root;
  const auto details = run("cmd:gpu_details", Json::object(), root.env);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 2u);
  // Guards the number of fields per GPU; adding or removing a detail field means changing it.
  EXPECT_EQ((*details)[0].size(), 25u);
  EXPECT_EQ((*details)[1]["name"], "NVIDIA GeForce GTX 1080");

  auto module = make_hwctl_module(nullptr, root.env);
  // The provider comes from the context passed to each status call. The same module therefore
  // reports no GPU further down, once ctx_->gpu has been replaced.
  EXPECT_EQ(module->status(*ctx_), (core::ModuleStatus{"2 GPU(s), NVML writes enabled", "hwctl", true}));
  Writer user(false);
  auto blocked = make_hwctl_module(nullptr, user.env);
  // Lacking root changes the text while the flag stays true; the flag turns false below, when
  // there is no GPU.
  EXPECT_EQ(blocked->status(*ctx_),
            (core::ModuleStatus{"2 GPU(s), NVML writes unavailable \u2014 the worker is not running as root", "hwctl", true}));

  fake_.emplace(nlohmann::json{{"gpus", nlohmann::json::array()}});
  ctx_->gpu = std::make_shared<NvmlGpuProvider>();
  EXPECT_EQ(module->status(*ctx_), (core::ModuleStatus{"no GPU present", "hwctl", false}));
  EXPECT_EQ(require_root_admin(*ctx_->gpu, root.env).error(), "no NVML-capable GPU on this node");
}

TEST(RequireRootAdmin, CapabilityLine) {
  testing::TempDir dir;
  testing::FakeGpuProvider gpu;
  gpu.failure.reset();
  // One GPU and no failure get the check past its provider conditions, so the cases depend on the
  // status file alone.
  gpu.gpu_count = 1;
  const std::string no_cap = "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  struct Case {
    std::string status;
    std::optional<std::string> error;
  };
  // CAP_SYS_ADMIN is bit 21: 0x200000 is that bit by itself, and 0x1fffff holds bits 0 to 20,
  // everything below it. CapEffX must not be taken for CapEff, and blanks around the value are
  // allowed. A value that is not hexadecimal, is empty or has no line counts as lacking the
  // capability.
  const std::vector<Case> cases = {
      {"CapEff:\t0000000000200000\n", std::nullopt},
      {"CapEffX: 0\nCapEff:  000001ffffffffff  \n", std::nullopt},
      {"CapEff:\t00000000001fffff\n", no_cap},
      {"CapEff:\tzz\n", no_cap},
      {"CapEff:\t\n", no_cap},
      {"Name: x\n", no_cap},
  };
  HwctlEnvironment env;
  env.is_effective_root = [] { return true; };
  env.proc_status = dir.path() / "status";
  for (const auto& c : cases) {
    std::ofstream(env.proc_status, std::ios::trunc) << c.status;
    const auto result = require_root_admin(gpu, env);
    if (c.error) {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error(), *c.error) << c.status;
    } else {
      EXPECT_TRUE(result) << c.status << (result ? "" : result.error());
    }
  }
  // The file still holds the last case, "Name: x", so the key is absent here; in the next line it
  // is the file that is absent.
  EXPECT_EQ(read_proc_status_field("CapEffX:", env.proc_status), std::nullopt);
  EXPECT_EQ(read_proc_status_field("Name:", dir.path() / "absent"), std::nullopt);
  // Restores a sufficient mask, so that the provider failure is the one thing left to report.
  std::ofstream(env.proc_status, std::ios::trunc) << "CapEff:\t0000000000200000\n";
  gpu.failure = "NVML init failed: gone";
  EXPECT_EQ(require_root_admin(gpu, env).error(), "NVML is unavailable: NVML init failed: gone");
  // Without constraints the value is rounded but not clamped, 150.5 to 151, and a value that is
  // not finite gives none.
  EXPECT_EQ(clamp_power_limit_w(nullptr, 150.5), 151u);
  EXPECT_EQ(clamp_power_limit_w(nullptr, std::numeric_limits<double>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace quorvel::gpu
