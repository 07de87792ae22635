// The "led" module end to end: payload checks, GPU resolution through the NVML provider on
// the fake NVML, sessions on the simulated bus, the refresh reply, the host-status snapshot,
// the status rules and the ledBinary fallback run with small scripts.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/error_report.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "led/fallback.hpp"
#include "led/led_module.hpp"
#include "led/report.hpp"
#include "led/views.hpp"
#include "sysfs_tree.hpp"

namespace quorvel::led {
namespace {

namespace fake = testing::fake_nvml;
using core::Json;

// Sends commands through the LED module as a worker would and checks three things: the reply, the
// registers left in a simulated chip, and the snapshot built from shared state. The fixture joins
// a fake GPU inventory to a fake sysfs tree, and most tests go through its run helper, which
// blocks until the module's task is done. LED state is process-wide, so each fixture test clears
// its locates and waits for background discovery before the tree goes away. The fake library path
// must be in place before the provider is created, hence this constant, which SetUp checks first.
const bool kOnFakePath = fake::run_with_library_path(fake::full_dir());

// Without a bus the bus_id key is left out altogether, not set to null; that is how the third GPU
// comes to have no usable address.
nlohmann::json gpu(const char* uuid, std::optional<const char*> bus) {
  nlohmann::json g = {{"name", "Fake GPU"}, {"uuid", uuid}, {"memory_mib", {{"total", 81559}, {"used", 0}, {"free", 81559}}}};
  if (bus) g["bus_id"] = *bus;
  return g;
}

// The three GPUs cover three outcomes: GPU 0 has a PCI device, an adapter and a chip; GPU 1 has a
// bus id but no device in the tree; GPU 2 has no bus id. Member order matters, since destruction
// runs backwards: the module and context go before the runtime, and the platform scope goes before
// the tree it was built on.
class LedModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kOnFakePath);
    fake_.emplace(nlohmann::json{{"driver_version", "550.54.15"},
                                 {"gpus",
                                  {gpu("GPU-00000000-0000-0000-0000-000000000000", "00000000:01:00.0"),
                                   gpu("GPU-11111111-0000-0000-0000-000000000000", "00000000:02:00.0"),
                                   gpu("GPU-22222222-0000-0000-0000-000000000000", std::nullopt)}}});
    provider_ = std::make_shared<gpu::NvmlGpuProvider>();
    tree_.add_pci("0000:01:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1234, 0x0001);
    chip_ = tree_.add_adapter(4, "0000:01:00.0")->add<sim::RegisterFile>(0x23);
    chip_->regs[0] = 0x30;
    scope_.emplace(tree_);
    manifest_ = dir_.path() / "manifest.json";
    // The context carries only the manifest's path, so a test can rewrite the file later and the
    // next command or status call sees the new content.
    write_manifest(std::nullopt);
    runtime_.start();
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 4);
    ctx_.emplace(core::ModuleContext{"node-1", core::WorkerConfig{}, manifest_, dir_.path(), {}, provider_, std::move(tx), nullptr});
    module_ = make_led_module(env_);
  }
  void TearDown() override {
    // The process-wide LED state outlives the test; leave no locate behind.
    for (std::uint32_t i = 0; i < 3; ++i) (void)run("cmd:host_led", Json{{"intent", "clear"}, {"gpuIndex", i}});
    // A background discovery a snapshot started must end on the fake tree, never on the host's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The members are still alive here, because they are destroyed only after TearDown returns, so
    // the discovery keeps seeing the fake tree while this loop waits.
    while (led_runtime_state().discovery_pending->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Replaces the whole manifest. With no value the ledBinary key is absent, which differs from the
  // blank string one test writes.
  void write_manifest(std::optional<std::string> led_binary) {
    Json m = {{"image", "x"}, {"dataRoot", "/d"}};
    if (led_binary) m["ledBinary"] = *led_binary;
    std::ofstream(manifest_) << m.dump();
  }
  core::CommandResult run(const std::string& type, Json payload) {
    return runtime_.block_on(module_->handle(type, std::move(payload), *ctx_));
  }
  // A success is returned as "ok: " plus the reply, so one string comparison covers both outcomes
  // and an unexpected success shows what came back. The last row of the payload table relies on
  // this.
  std::string error_of(Json payload) {
    auto r = run("cmd:host_led", std::move(payload));
    return r ? std::string("ok: ") + r->dump() : r.error().message();
  }
  std::string script(const std::string& body) {
    // The counter gives each script its own name, led-0.sh, then led-1.sh, so a later script never
    // overwrites an earlier one.
    const auto path = dir_.path() / ("led-" + std::to_string(scripts_++) + ".sh");
    // The temporary stream closes at the end of this statement. Linux can refuse to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::optional<fake::FakeNvml> fake_;
  core::SharedGpuProvider provider_;
  sim::SysfsTree tree_;
  std::shared_ptr<sim::RegisterFile> chip_;
  std::optional<sim::PlatformScope> scope_;
  ::quorvel::testing::TempDir dir_;
  std::filesystem::path manifest_;
  base::Runtime runtime_{2};
  std::optional<core::ModuleContext> ctx_;
  // The first callable answers the root check and the second names the runtime; fixed here, they
  // keep the result independent of the account and host running the tests.
  LedModuleEnvironment env_{[] { return true; }, [] { return std::string("docker"); }};
  std::shared_ptr<core::WorkerModule> module_;
  int scripts_ = 0;
};

TEST_F(LedModuleTest, PayloadChecksComeFirstAndNameTheProblem) {
  const std::string bad = "bad payload: ";
  struct Case {
    Json payload;
    std::string error;
  };
  // Several rows break two rules at once and so pin the order of the checks: "wave" without an
  // index reports the index, 33 zeros report the count and not the duplicates, and {0, "x", 0}
  // reports the bad entry before the repeated 0. The value 4294967296 is one more than 32 bits
  // hold and would wrap to GPU 0 if it were narrowed unchecked. The final row is a success:
  // clearing an unknown GPU has nothing to undo.
  const std::vector<Case> cases{
      {{{"intent", "locate"}, {"gpuIndex", -1}}, bad + "missing or invalid gpuIndex"},
      {{{"intent", "locate"}, {"gpuIndex", 1.5}}, bad + "missing or invalid gpuIndex"},
      {{{"intent", "locate"}, {"gpuIndex", "0"}}, bad + "missing or invalid gpuIndex"},
      {{{"intent", "locate"}, {"gpuIndex", 4294967296ull}}, bad + "missing or invalid gpuIndex"},
      {{{"intent", "wave"}}, bad + "missing or invalid gpuIndex"},
      {{{"intent", "wave"}, {"gpuIndex", 0}}, bad + "intent must be \"locate\", \"clear\" or \"effect\", got Some(\"wave\")"},
      {{{"gpuIndex", 0}}, bad + "intent must be \"locate\", \"clear\" or \"effect\", got None"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"color", nullptr}}, bad + "locate color is fixed to static 80%-white"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", ""}}, bad + "missing or invalid effect"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"colors", {"#00ff00"}}},
       bad + "invalid color: expected 6 hex digits without '#', got \"#00ff00\""},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"colors", {255}}}, bad + "effect colors must be hex strings"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"direction", "Left"}},
       bad + "direction must be \"left\" or \"right\", got \"Left\""},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"speed", 101}}, bad + "speed must be an integer from 0 to 100"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"speed", nullptr}}, bad + "speed must be an integer from 0 to 100"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"brightness", -3}},
       bad + "brightness must be an integer from 0 to 100"},
      {{{"intent", "effect_batch"}}, bad + "missing or invalid gpuIndices"},
      {{{"intent", "effect_batch"}, {"gpuIndices", Json::array()}}, bad + "gpuIndices must contain between 1 and 32 GPUs"},
      {{{"intent", "effect_batch"}, {"gpuIndices", std::vector<int>(33, 0)}}, bad + "gpuIndices must contain between 1 and 32 GPUs"},
      {{{"intent", "effect_batch"}, {"gpuIndices", {0, 1, 0}}}, bad + "gpuIndices must not contain duplicates"},
      {{{"intent", "effect_batch"}, {"gpuIndices", {0, "x", 0}}}, bad + "invalid GPU index in gpuIndices"},
      {{{"intent", "locate"}, {"gpuIndex", 7}}, bad + "unknown GPU index 7"},
      {{{"intent", "locate"}, {"gpuIndex", 2}}, "GPU 2 has no usable PCI bus id"},
      {{{"intent", "effect"}, {"gpuIndex", 1}, {"effect", "static"}, {"colors", {"00ff00"}}},
       "capability unavailable: 0000:02:00.0: no GPU i2c bus found in sysfs"},
      {{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}}, "unsupported: effect \"static\" expects 1..=1 colors, got 0"},
      {{{"intent", "clear"}, {"gpuIndex", 9}}, R"(ok: {"ok":true,"gpuIndex":9,"intent":"clear","note":"no active locate"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.payload), c.error) << c.payload.dump();
  EXPECT_TRUE(chip_->regs[2] == 0 && chip_->regs[6] == 0);  // no refused request reached the board
}

TEST_F(LedModuleTest, EffectLocateAndBatchReachTheBoard) {
  // Here colors is a string and direction a number. Neither is refused as malformed: the colors
  // count as absent, so the effect itself complains about getting 0.
  auto effect = run("cmd:host_led", Json{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"},
                                         {"colors", "ignored"}, {"direction", 3}});
  EXPECT_EQ(effect.error().message(), "unsupported: effect \"static\" expects 1..=1 colors, got 0");
  // The intent decides the route: with one present, args is ignored and the ledBinary fallback is
  // not tried.
  effect = run("cmd:host_led", Json{{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"colors", {"FF8000"}},
                                    {"args", {"ignored"}}});
  ASSERT_TRUE(effect) << effect.error().message();
  EXPECT_EQ((*effect)["durable"], true);
  EXPECT_EQ(chip_->regs[2], 0xFF);
  EXPECT_EQ(chip_->regs[3], 0x80);

  auto located = run("cmd:host_led", Json{{"intent", "locate"}, {"gpuIndex", 0}});
  ASSERT_TRUE(located) << located.error().message();
  EXPECT_EQ((*located)["restorePresetKnown"], true);
  // Locate is white at 80 percent: 0.8 times 255 is 204, or 0xCC. The clear below must bring back
  // the 0xFF red of the earlier effect.
  EXPECT_EQ(chip_->regs[2], 0xCC);
  auto snapshot = module_->snapshot(*ctx_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["activeLocateGpus"].dump(), "[0]");
  ASSERT_TRUE(run("cmd:host_led", Json{{"intent", "clear"}, {"gpuIndex", 0}}));
  EXPECT_EQ(chip_->regs[2], 0xFF);

  // GPU 1 has no bus and is listed first on purpose: results follow the request order, and its
  // failure must not keep GPU 0 from being lit.
  auto batch = run("cmd:host_led", Json{{"intent", "effect_batch"}, {"gpuIndices", {1, 0}}, {"effect", "rainbow"}});
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)["results"][0]["gpuIndex"], 1);
  EXPECT_EQ((*batch)["results"][0]["ok"], false);
  EXPECT_EQ((*batch)["results"][1]["ok"], true);
  EXPECT_EQ(chip_->regs[6], 0x02);
  auto view = module_->snapshot(*ctx_);
  const Json& last = (*view)["lastEffects"];
  ASSERT_FALSE(last.empty());
  // The batch's rainbow has replaced the static effect as GPU 0's last effect, and the parameters
  // that were not given are left out of the JSON.
  EXPECT_EQ(last[0].dump(), R"({"gpuIndex":0,"effect":{"effect":"rainbow"}})");
}

TEST_F(LedModuleTest, RefreshRepliesWithTheViewsAndTheSnapshotBecomesFull) {
  gpu::reset_error_reports_for_tests();
  reset_reported_rgb_cards_for_tests();
  auto reply = run("cmd:host_led_refresh", Json(nullptr));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["controllableGpus"].dump(), "[0]");
  const Json& diagnostics = (*reply)["gpuDiagnostics"];
  ASSERT_EQ(diagnostics.size(), 3u);
  EXPECT_EQ(diagnostics[0]["code"], "controllable");
  // The key order is part of the check: sorted keys would put "code" ahead of "pciBdf".
  EXPECT_EQ(diagnostics[0].items().begin().key(), "pciBdf");
  EXPECT_EQ(diagnostics[1].dump(),
            R"({"gpuIndex":1,"pciBdf":"0000:02:00.0","code":"no_i2c_adapter","detail":"no GPU-owned i2c adapter was found in sysfs"})");
  EXPECT_EQ(diagnostics[2].dump(),
            R"({"gpuIndex":2,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"})");
  auto snapshot = module_->snapshot(*ctx_);
  ASSERT_TRUE(snapshot);
  // The refresh has already produced a report, so the snapshot can give the full view at once
  // without starting a discovery.
  EXPECT_TRUE(snapshot->contains("gpuDiagnostics"));
  EXPECT_FALSE(snapshot->contains("discoveryPending"));
}

TEST(LedSnapshotPending, FirstSnapshotStartsOneBackgroundDiscovery) {
  sim::SysfsTree tree;
  sim::PlatformScope scope(tree);
  // A state of its own, not the process-wide one, guarantees that no earlier test has already
  // filled in a report.
  LedRuntimeState state = init_led_runtime_state();
  ::quorvel::testing::TempDir dir;
  Json first;
  Json second;
  {
    // Holding the scan cache keeps the started discovery from finishing between the two
    // snapshots: on an empty tree it would otherwise race the second one.
    std::lock_guard hold(state.scan_cache->mutex);
    // This thread holds the scan cache's mutex, so the call must return without taking it; a
    // snapshot that waited for the scan would hang here.
    first = led_snapshot(state, nullptr, dir.path() / "manifest.json");
    second = led_snapshot(state, nullptr, dir.path() / "manifest.json");
  }
  // While discovery is pending, the controllable and diagnostic lists are left out, so a reader
  // can tell "not known yet" from "none found".
  EXPECT_EQ(first.dump(), R"({"activeLocateGpus":[],"lastEffects":[],"discoveryPending":true})");
  EXPECT_EQ(second["discoveryPending"], true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json full;
  // The lock was released at the end of the block above, so the background scan can now finish.
  // Each round asks for a new snapshot until the pending mark is gone.
  while (std::chrono::steady_clock::now() < deadline) {
    full = led_snapshot(state, nullptr, dir.path() / "manifest.json");
    if (!full.contains("discoveryPending")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(full.dump(), R"({"controllableGpus":[],"activeLocateGpus":[],"lastEffects":[],"gpuDiagnostics":[]})");
  EXPECT_FALSE(state.discovery_pending->load());
}

TEST_F(LedModuleTest, StatusFollowsRuntimeRootAndLedBinary) {
  auto status = [&](bool root, std::string runtime) {
    return led_module_status(*ctx_, LedModuleEnvironment{[root] { return root; }, [runtime] { return runtime; }});
  };
  // The process runtime rules out i2c even for root, so this case is decided before the root check
  // can help.
  EXPECT_EQ(status(true, "process"), (core::ModuleStatus{"i2c controls unavailable in process runtime", "led", false}));
  EXPECT_EQ(status(true, "docker").detail, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)");
  EXPECT_EQ(status(false, "docker"),
            (core::ModuleStatus{"unavailable: no native i2c RGB locate and no ledBinary configured", "led", false}));
  // A ledBinary made up only of spaces counts as not configured.
  write_manifest("   ");
  EXPECT_FALSE(status(false, "docker").available);
  write_manifest("/bin/true");
  EXPECT_EQ(status(false, "docker"),
            (core::ModuleStatus{"manifest ledBinary fallback (native i2c locate unavailable)", "led", true}));
}

TEST_F(LedModuleTest, LedBinaryFallbackRunsTheProgramWithCheckedArguments) {
  // A payload without an intent goes to the ledBinary fallback, which needs a manifest entry.
  EXPECT_EQ(error_of(Json{{"args", {"a"}}}), "capability unavailable: no ledBinary configured in the manifest");
  const auto marker = dir_.path() / "ran";
  // The script reports its first two arguments, their count and whether the token variable reached
  // it, then leaves a marker file to prove that it ran.
  write_manifest(script("echo \"$1|$2|$#|${VREL_HANDOVER_TOKEN:-none}\"; echo oops >&2; touch " + marker.string() + "; exit 3"));
  ::setenv("VREL_HANDOVER_TOKEN", "secret", 1);
  auto reply = run("cmd:host_led", Json{{"args", {"mode=static", 5, "color_#ff00aa,1.5-x"}}});
  ::unsetenv("VREL_HANDOVER_TOKEN");
  ASSERT_TRUE(reply) << reply.error().message();
  // The number 5 is dropped because it is not a string, so the script counts two arguments and the
  // colour becomes the second. The token was set in this process, yet the script prints "none".
  // Exit code 3 makes "ok" false but is still a reply, not an error.
  EXPECT_EQ(reply->dump(), R"({"ok":false,"code":3,"stdout":"mode=static|color_#ff00aa,1.5-x|2|none\n","stderr":"oops\n"})");
  // Removed so that the marker can exist later only if one of the refused calls below had run the
  // script.
  std::filesystem::remove(marker);
  // One bad argument refuses the whole command, even next to a good one. The empty string and 65
  // characters test the length limits.
  for (const std::string& bad : std::vector<std::string>{"a b", "a;b", "a/b", "", std::string(65, 'a')}) {
    EXPECT_EQ(error_of(Json{{"args", {"ok", bad}}}), "bad payload: led argument contains characters that are not allowed") << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));  // nothing ran
  // An args value that is not an array means no arguments, not a bad payload.
  auto no_args = run("cmd:host_led", Json{{"args", "text"}});
  ASSERT_TRUE(no_args);
  EXPECT_EQ((*no_args)["stdout"], "||0|none\n");

  // A process ended by a signal has no exit code, so the reply carries null; a program that cannot
  // be started at all is an error instead.
  write_manifest(script("kill -9 $$"));
  auto killed = run("cmd:host_led", Json{{"args", Json::array()}});
  ASSERT_TRUE(killed);
  EXPECT_TRUE((*killed)["code"].is_null());
  write_manifest((dir_.path() / "missing").string());
  EXPECT_EQ(error_of(Json{{"args", Json::array()}}), "failed to exec led binary: No such file or directory");
}

TEST(LedBinary, ABoundedWaitEndsAHungProgramAndCapsItsOutput) {
  ::quorvel::testing::TempDir dir;
  const auto path = dir.path() / "hang.sh";
  // The background sleep inherits the script's output pipe and would keep it open for 30 seconds,
  // so waiting for end of file alone would outlast the 300 ms limit. The 100000 bytes written
  // first are far above the 1000 that may be kept.
  std::ofstream(path) << "#!/bin/sh\nhead -c 100000 /dev/zero\nsleep 30 &\nsleep 30\n";
  ::chmod(path.c_str(), 0755);
  auto outcome = run_led_binary(path.string(), {}, std::chrono::milliseconds(300), 1000);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->code);  // killed
  EXPECT_EQ(outcome->stdout_bytes.size(), 1000u);
  // The worker's own variables are removed and the rest keep their order.
  EXPECT_EQ(led_binary_environment({"PATH=/bin", "VREL_TOKEN=t", "NOTIFY_SOCKET=/x", "HOME=/root"}),
            (std::vector<std::string>{"PATH=/bin", "HOME=/root"}));
}

}  // namespace
}  // namespace quorvel::led
