// LED sessions against Galax boards on a fake sysfs tree: batches with per-GPU failures and
// durable saves, single effects, locate and clear with snapshot or preset, and a batch whose
// thread cannot be started.
#include <gtest/gtest.h>

#include <fstream>

#include "core/local_state.hpp"
#include "driver_support.hpp"
#include "led/session.hpp"
#include "sysfs_tree.hpp"

namespace quorvel::led {
namespace {

using core::Json;
using sim::rgb;

// The bus number is `i + 1`, so GPU 1 sits at 0000:02:00.0, the address the expected error text of
// the first test carries. The single leading zero is fixed, which gives a two-digit bus as long as
// `i` is at most 8.
std::string address(int i) { return "0000:0" + std::to_string(i + 1) + ":00.0"; }

// Three GPUs; each board with `chips[i]` has a Galax v1 controller at 0x23.
struct Node {
  // Members are destroyed in reverse order: `scope`, declared last, goes first and puts the
  // previous platform back before the tree and its temporary folder disappear.
  sim::SysfsTree tree;
  std::vector<std::shared_ptr<sim::Adapter>> adapters;
  std::vector<std::shared_ptr<sim::RegisterFile>> chips;
  testing::TempDir state_dir;
  LedRuntimeState state = init_led_runtime_state();
  std::optional<sim::PlatformScope> scope;

  // The length of `lit` sets the number of boards. A false entry still gets its PCI device and I2C
  // adapter, but nothing is attached at 0x23, so transfers to it fail as if no chip were there.
  explicit Node(std::vector<bool> lit = {true, true, true}) {
    for (std::size_t i = 0; i < lit.size(); ++i) {
      tree.add_pci(address(static_cast<int>(i)), "pci0000:00", 0x10DE, 0x2684, 0x1234, 0x0001);
      adapters.push_back(tree.add_adapter(static_cast<std::uint32_t>(10 + i), address(static_cast<int>(i))));
      std::shared_ptr<sim::RegisterFile> chip;
      if (lit[i]) {
        chip = adapters.back()->add<sim::RegisterFile>(0x23);
        chip->regs[0] = 0x30;
        chip->regs[2] = 0x11;  // red before anything happens
      }
      // A null pointer is stored for a dark board so that `chips[i]`, `adapters[i]` and GPU index
      // `i` stay aligned. Tests must not dereference the entry of a dark board.
      chips.push_back(chip);
    }
    // The platform copies the tree's adapter map at this point, so the adapters have to be added
    // first. Devices attached later to an existing adapter are still seen, because the map holds
    // shared pointers.
    scope.emplace(tree);
  }
  LedSessionHandles handles() const { return {state.session_state, state.operation_lock}; }
  std::filesystem::path manifest() const { return state_dir.path() / "manifest.json"; }
  LedBatchTarget target(int i) const {
    return LedBatchTarget{static_cast<std::uint32_t>(i), LedIdentity{address(i), "gpu", "nvidia", std::nullopt}};
  }
  // Reads what was saved on disk rather than the state in memory. An unreadable or absent state
  // gives an empty list, so a test that needs to know that no file was created has to check the
  // path itself.
  std::vector<Json> stored() const {
    auto s = core::read_worker_state(core::worker_state_path(manifest()));
    return s ? s->led_effects : std::vector<Json>{};
  }
};

// The three channels differ, so a test can tell them apart in the chip: green 0x50 lands in
// register 3 and blue 0xFF in register 4.
const LedEffectRequest kStatic{"static", {Rgb{0, 0x50, 0xFF}}, {}, {}, {}};

// GPU 1 has a bus but no controller. Its failure must appear in its own result while the reply as
// a whole stays ok and durable.
TEST(LedBatchSession, PerGpuFailuresStayInsideTheReplyAndOnlyAppliedBoardsAreSaved) {
  Node node({true, false, true});
  auto reply = apply_led_effect_batch({node.target(0), node.target(1), node.target(2)}, kStatic, node.manifest(),
                                      node.handles());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["intent"], "effect_batch");
  EXPECT_EQ((*reply)["durable"], true);
  const Json& results = (*reply)["results"];
  ASSERT_EQ(results.size(), 3u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(results[0].dump(), R"({"gpuIndex":0,"ok":true,"applied":true,"durable":true})");
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_EQ(results[1]["error"],
            "capability unavailable: 0000:02:00.0: i2c bus present but no known RGB controller answered");
  EXPECT_EQ(results[1]["durable"], false);
  EXPECT_EQ(results[2]["gpuIndex"], 2);
  EXPECT_EQ(node.chips[0]->regs[3], 0x50);
  EXPECT_EQ(node.chips[2]->regs[4], 0xFF);
  const auto stored = node.stored();
  // Two entries for three targets: the failed board leaves no gap, and the saved order follows the
  // targets.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["pciBdf"], address(0));
  EXPECT_EQ(stored[1]["pciBdf"], address(2));
  // `last_effects` is read under the session mutex. The lock is held to the end of the test, so no
  // session call may be added below it.
  std::lock_guard hold(node.state.session_state->mutex);
  EXPECT_EQ(node.state.session_state->state.last_effects.size(), 2u);
}

TEST(LedBatchSession, AllFailingSavesNothingAndALocatedGpuIsRefused) {
  Node dark({false, false});
  auto none = apply_led_effect_batch({dark.target(0), dark.target(1)}, kStatic, dark.manifest(), dark.handles());
  ASSERT_TRUE(none);
  // With nothing applied there is nothing to save, so the batch counts as durable even though no
  // single result does.
  EXPECT_EQ((*none)["durable"], true);
  for (const auto& r : (*none)["results"]) EXPECT_EQ(r["durable"], false);
  EXPECT_FALSE(std::filesystem::exists(core::worker_state_path(dark.manifest())));

  // This second node is built while `dark` is still alive. Its scope saves the platform of `dark`,
  // and reverse destruction unwinds the two in the right order.
  Node node({true, true});
  ASSERT_TRUE(locate_gpu(0, node.target(0).identity, node.handles()));
  auto reply = apply_led_effect_batch({node.target(0), node.target(1)}, kStatic, node.manifest(), node.handles());
  ASSERT_TRUE(reply);
  // A located GPU is refused inside its own result, and the other GPU of the batch still gets the
  // effect.
  EXPECT_EQ((*reply)["results"][0]["error"], "GPU 0 is being located; clear locate before applying an effect");
  EXPECT_EQ((*reply)["results"][1]["ok"], true);
}

TEST(LedBatchSession, AThreadThatCannotStartFailsTheBatchAndReleasesEverything) {
  Node node({true, true, true});
  // Starts are counted from 0 and the batch has three targets: starts 0 to 2 prepare, 3 to 5
  // apply. So 1 hits the second preparation thread and 4 the second effect thread.
  for (const int failing : {1, 4}) {  // a preparation thread, then an effect thread
    int started = 0;
    set_led_thread_starter_for_tests([&started, failing](std::function<void()> body) {
      if (started++ == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    });
    auto reply = apply_led_effect_batch({node.target(0), node.target(1), node.target(2)}, kStatic, node.manifest(),
                                        node.handles());
    // Reset before the assertions, because a failed ASSERT returns at once and would leave a
    // starter that refers to the dead local `started`.
    set_led_thread_starter_for_tests(nullptr);
    ASSERT_FALSE(reply);
    // `rfind(prefix, 0)` can match only at position 0, so this is a starts-with check. The rest of
    // the message is system error text, which differs between platforms.
    EXPECT_EQ(reply.error().message().rfind("effect batch task failed: ", 0), 0u) << reply.error().message();
    // Taking the lock proves that the failed batch gave it back. It has to be unlocked again for
    // the next round.
    ASSERT_TRUE(node.state.operation_lock->mutex.try_lock());
    node.state.operation_lock->mutex.unlock();
    EXPECT_TRUE(node.stored().empty());
  }
  // Effect threads that were already waiting left without touching their boards.
  EXPECT_EQ(node.chips[0]->regs[3], 0);
}

TEST(LedSingleSession, AppliesSavesAndReportsAFailedSave) {
  Node node({true});
  auto reply = apply_single_led_effect(0, node.target(0).identity, kStatic, node.manifest(), node.handles());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->dump(),
            R"({"ok":true,"gpuIndex":0,"intent":"effect","effect":"static","vendor":"galax","chip":"Galax/KFA2 v1","applied":true,"durable":true})");
  const LedEffectRequest wrong{"static", {}, {}, {}, {}};
  EXPECT_EQ(apply_single_led_effect(0, node.target(0).identity, wrong, node.manifest(), node.handles()).error().message(),
            "unsupported: effect \"static\" expects 1..=1 colors, got 0");

  // A regular file stands where the path needs a folder, so the state cannot be saved, whatever
  // rights the test runs with.
  std::ofstream(node.state_dir.path() / "blocker") << "x";
  const auto unreachable = node.state_dir.path() / "blocker" / "manifest.json";
  auto unsaved = apply_single_led_effect(0, node.target(0).identity, kStatic, unreachable, node.handles());
  ASSERT_TRUE(unsaved);
  // The board was changed before the save failed, so the call still succeeds and reports the lost
  // durability in separate fields.
  EXPECT_EQ((*unsaved)["applied"], true);
  EXPECT_EQ((*unsaved)["durable"], false);
  EXPECT_TRUE((*unsaved)["persistenceError"].is_string());
}

TEST(LedLocateSession, LocateClearsOthersKeepsTheFirstSnapshotAndRestoresIt) {
  Node node({true, true});
  auto reply = locate_gpu(0, node.target(0).identity, node.handles());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->dump(),
            R"({"ok":true,"gpuIndex":0,"intent":"locate","vendor":"galax","chip":"Galax/KFA2 v1","zones":1,"restoreCapability":"exact","restorePresetKnown":false,"color":"cccccc","brightness":80,"animation":"static"})");
  EXPECT_EQ(node.chips[0]->regs[2], 0xCC);
  // A second snapshot would record the 0xCC of the locate light itself, and clearing would then
  // restore that instead of 0x11.
  ASSERT_TRUE(locate_gpu(0, node.target(0).identity, node.handles()));  // again: no new snapshot
  ASSERT_TRUE(locate_gpu(1, node.target(1).identity, node.handles()));  // clears GPU 0 first
  EXPECT_EQ(node.chips[0]->regs[2], 0x11);                              // the lighting from before the first locate
  EXPECT_EQ(node.chips[1]->regs[2], 0xCC);
  {
    std::lock_guard hold(node.state.session_state->mutex);
    EXPECT_EQ(node.state.session_state->state.active_locates.size(), 1u);
  }
  auto cleared = clear_locate_command(1, node.handles());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->dump(), R"({"ok":true,"gpuIndex":1,"intent":"clear"})");
  EXPECT_EQ(node.chips[1]->regs[2], 0x11);
  // Emptying the log here means that any transfer found below belongs to the second clear.
  node.adapters[1]->clear_log();
  auto again = clear_locate_command(1, node.handles());
  EXPECT_EQ(again->dump(), R"({"ok":true,"gpuIndex":1,"intent":"clear","note":"no active locate"})");
  EXPECT_TRUE(node.adapters[1]->transfers().empty());
}

TEST(LedLocateSession, AKnownLastEffectIsPutBackAndAFailedLightStillCountsAsLocated) {
  Node node({true});
  ASSERT_TRUE(apply_single_led_effect(0, node.target(0).identity, kStatic, node.manifest(), node.handles()));
  auto reply = locate_gpu(0, node.target(0).identity, node.handles());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["restorePresetKnown"], true);
  ASSERT_TRUE(clear_locate_command(0, node.handles()));
  EXPECT_EQ(node.chips[0]->regs[3], 0x50);  // the static effect again, not the snapshot

  Node failing({true});
  // Discovery (5 transfers), the snapshot (5 reads), then the first locate write fails.
  failing.adapters[0]->fail_transfer = 10;
  // Transfers count from 0: discovery uses 0 to 4 and the snapshot 5 to 9, so number 10 is the
  // first locate write.
  auto lit = locate_gpu(0, failing.target(0).identity, failing.handles());
  ASSERT_FALSE(lit);
  EXPECT_EQ(lit.error().message().rfind("i2c error: ", 0), 0u) << lit.error().message();
  {
    std::lock_guard hold(failing.state.session_state->mutex);
    // The locate stays recorded although its write failed, so its snapshot can still be put back
    // by a clear.
    EXPECT_TRUE(failing.state.session_state->state.active_locates.contains(0));
  }
  // The fault also covers transfers after number 10, so without this reset the restoring writes
  // would fail too.
  failing.adapters[0]->fail_transfer.reset();
  ASSERT_TRUE(clear_locate_command(0, failing.handles()));
  // No effect was applied on this node, so the clear falls back to the snapshot value.
  EXPECT_EQ(failing.chips[0]->regs[2], 0x11);
}

}  // namespace
}  // namespace quorvel::led
