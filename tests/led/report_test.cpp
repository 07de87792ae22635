// The discovery report (codes, raw findings, the scan cache, error reports filed once), the
// default preset and its refresh, and the start-up replay of durable effects.
#include <gtest/gtest.h>

#include <fstream>

#include "core/local_state.hpp"
#include "base/log.hpp"
#include "gpu/error_report.hpp"
#include "led/durable_store.hpp"
#include "led/refresh.hpp"
#include "led/report.hpp"
#include "sysfs_tree.hpp"

namespace quorvel::led {
namespace {

using core::Json;

// Runs discovery, the default preset and the durable replay against simulated boards, then checks
// the reports, the chip registers and the stored state. This helper counts one-byte reads of
// register 0 in a bus log, which is how a test can tell a fresh address scan from a cached one.
// Scan results live in a cache the caller owns, while the record of already reported cards is
// process-wide and is reset before each report test. The preset and replay tests use PresetNode,
// which bundles a tree, its chips, a state directory and a separate LED state.
std::size_t scan_probes(const std::vector<sim::Transfer>& log) {
  std::size_t n = 0;
  for (const auto& t : log) n += (t.op == sim::Transfer::Op::write_read && t.bytes == sim::Bytes{0x00} && t.length == 1);
  return n;
}

// Draining empties the queue, so each call returns only what was filed since the last one; nothing
// queued gives an empty list.
std::vector<gpu::ErrorReport> drained_reports() {
  auto drained = gpu::drain_error_reports();
  return drained ? drained->reports : std::vector<gpu::ErrorReport>{};
}

class LedReport : public ::testing::Test {
 protected:
  // Cards are reported once per process, so without this reset a board seen in one test would stay
  // silent in the next.
  void SetUp() override {
    gpu::reset_error_reports_for_tests();
    reset_reported_rgb_cards_for_tests();
  }
};

TEST_F(LedReport, NoAdaptersGiveAnEmptyReport) {
  sim::SysfsTree tree;
  sim::PlatformScope scope(tree);
  RgbScanCache cache;
  EXPECT_EQ(run_rgb_discovery_report(cache), RgbDiscoveryReport{});
  EXPECT_TRUE(drained_reports().empty());
}

TEST_F(LedReport, CodesFindingsAndCardOrder) {
  // The cards are added as 41, 0a, 09 and must come back as 09, 0a, 41, so the report orders them
  // by address and not by discovery or bus number.
  sim::SysfsTree tree;
  tree.add_pci("0000:41:00.0", "pci0000:40", 0x10DE, 0x2684, 0x1043, 0x889C);  // exact ASUS row, ENE answers
  tree.add_pci("0000:0a:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1234, 0x0001);  // unknown vendor, Galax by fallback
  tree.add_pci("0000:09:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1043, 0x1111);  // unopenable
  tree.add_adapter(7, "0000:41:00.0")->add<sim::EneChip>(0x67);
  auto galax = tree.add_adapter(3, "0000:0a:00.0")->add<sim::RegisterFile>(0x23);
  galax->regs[0] = 0x27;
  // The false leaves the adapter listed in sysfs but without a device node to open, which gives
  // the "No such file or directory" finding below.
  tree.add_adapter(2, "0000:09:00.0", false);
  sim::PlatformScope scope(tree);
  RgbScanCache cache;
  const RgbDiscoveryReport report = run_rgb_discovery_report(cache);
  ASSERT_EQ(report.cards.size(), 3u);
  EXPECT_EQ(report.cards[0].pci_bdf, "0000:09:00.0");
  EXPECT_EQ(report.cards[1].pci_bdf, "0000:0a:00.0");
  EXPECT_EQ(report.cards[2].pci_bdf, "0000:41:00.0");

  const RgbCardDiagnosis& closed = report.cards[0];
  EXPECT_EQ(closed.code, RgbDiscoveryCode::DeviceNodeUnavailable);
  ASSERT_TRUE(closed.debug);
  ASSERT_EQ(closed.debug->unopenable_buses.size(), 1u);
  EXPECT_EQ(closed.debug->unopenable_buses[0].error, "i2c error: open /dev/i2c-2: No such file or directory");
  // No bus could be opened, so no address was probed, and the list stays empty.
  EXPECT_TRUE(closed.debug->answering_addresses.empty());

  const Json fallback = card_diagnosis_json(report.cards[1]);
  EXPECT_EQ(fallback["code"], "controllable");
  EXPECT_EQ(fallback["matchedBy"], "pci_slot_fallback");
  EXPECT_EQ(fallback["debug"].dump(),
            R"({"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1234","subsystemDevice":"0x0001","i2cBuses":[3]})");

  const Json exact = card_diagnosis_json(report.cards[2]);
  EXPECT_EQ(exact["matchedBy"], "exact_board");
  EXPECT_EQ(exact["identifiedBy"], "signature");
  EXPECT_EQ(exact["validatedHw"], false);
  // An exact board match needs no raw findings, whereas the fallback match above keeps them
  // although it is controllable too.
  EXPECT_FALSE(exact.contains("debug"));
  EXPECT_EQ(exact["effects"][0].dump(),
            R"({"id":"off","label":"Off","colorsMin":0,"colorsMax":0,"speed":false,"brightness":false,"direction":false})");
  ASSERT_EQ(report.controllable.size(), 2u);
  EXPECT_EQ(report.controllable[1], (RgbControllableGpu{"0000:41:00.0", "asus-ene", "ENE-6K5xx", "exact", 1, 7}));

  const auto reports = drained_reports();
  ASSERT_EQ(reports.size(), 1u);  // only the fallback-matched card
  EXPECT_EQ(reports[0].kind, gpu::ErrorReportKind::hardware_rgb);
  EXPECT_EQ(reports[0].name, "UnsupportedRgbCard(subsys=0x1234:0x0001 dev=0x10de:0x2684)");
  EXPECT_EQ(reports[0].message, "RGB locate works on this card, but no catalog row names this board");
  // The context is compared as text, so both the order of its keys and their spelling are fixed
  // here.
  EXPECT_EQ(reports[0].context->dump(),
            R"({"i2c_buses":"3","discovery_code":"controllable","matched_by":"pci_slot_fallback","identified_by":"signature","driver":"galax / Galax/KFA2 v1","subsystem_vendor":"0x1234","subsystem_device":"0x0001","pci_vendor":"0x10de","pci_device":"0x2684"})");
}

TEST_F(LedReport, UnansweredBoardsAreScannedOnceAndReportedOnce) {
  sim::SysfsTree tree;
  tree.add_pci("0000:01:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1043, 0x1111);  // ASUS, no exact row
  tree.add_pci("0000:02:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1234, 0x0001);  // unknown vendor
  auto asus = tree.add_adapter(1, "0000:01:00.0");
  asus->add<sim::AlwaysAck>(0x67);  // answers, but not with the ENE signature
  auto other = tree.add_adapter(2, "0000:02:00.0");
  other->add<sim::AlwaysAck>(0x49);
  sim::PlatformScope scope(tree);
  RgbScanCache cache;
  const RgbDiscoveryReport first = run_rgb_discovery_report(cache);
  ASSERT_EQ(first.cards.size(), 2u);
  EXPECT_EQ(first.cards[0].code, RgbDiscoveryCode::ControllerNoAck);
  // The last field says whether the address is one of the card's catalogue candidates: 0x67
  // appears in the list below, while 0x49 on the other card does not. That difference separates
  // ControllerNoAck from BoardNotCatalogued.
  EXPECT_EQ(first.cards[0].debug->answering_addresses,
            (std::vector<RgbAnsweringAddress>{{1, 0x67, true}}));
  EXPECT_EQ(first.cards[0].debug->catalog_candidates,
            (std::vector<std::string>{"EneGpu@0x67", "AuraGpuDirect@0x29", "AuraGpuDirect@0x2a"}));
  EXPECT_EQ(first.cards[1].code, RgbDiscoveryCode::BoardNotCatalogued);
  EXPECT_EQ(first.cards[1].debug->answering_addresses, (std::vector<RgbAnsweringAddress>{{2, 0x49, false}}));
  // Nine scan addresses, plus the Galax confirmations of the factory, which look the same.
  EXPECT_EQ(scan_probes(asus->transfers()), 9u + 2u);
  auto reports = drained_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "a device answered at a catalogued RGB address but no driver could identify it");
  // Read as bus 1, address 0x67, with the star marking a catalogued address.
  EXPECT_EQ((*reports[0].context)["answering_addresses"], "1@0x67*");

  // Clearing the log makes the next count cover the second run alone: 2 probes instead of 11.
  asus->clear_log();
  const RgbDiscoveryReport second = run_rgb_discovery_report(cache);
  // The cached answers must give the same report as the first run, raw findings included.
  EXPECT_EQ(second, first);
  EXPECT_EQ(scan_probes(asus->transfers()), 2u);  // the factory still confirms, the scan is not repeated
  EXPECT_TRUE(drained_reports().empty());
}

// Entry 0 gets bus id 00000000:01:00.0, while the simulated tree uses 0000:01:00.0, so matching a
// GPU to its board depends on the domain being normalised. The single digit after the zero limits
// count to 9.
std::vector<core::GpuInventoryEntry> inventory_of(int count) {
  std::vector<core::GpuInventoryEntry> out;
  for (int i = 0; i < count; ++i) {
    core::GpuInventoryEntry e;
    e.index = static_cast<std::uint32_t>(i);
    e.name = "GPU";
    e.vendor = "nvidia";
    e.pci_bus_id = "00000000:0" + std::to_string(i + 1) + ":00.0";
    e.gpu_uuid = "GPU-" + std::to_string(i);
    e.gpu_uuid_kind = "physical";
    out.push_back(e);
  }
  return out;
}

TEST(LedDefaultPreset, PicksTheFirstAcceptableEffect) {
  // Turns a preset into text so that a case fits on one line. Optional settings appear only when
  // the preset has them, which shows that an effect without speed support is given no speed.
  auto pick = [](std::vector<EffectDescriptor> effects) {
    auto preset = default_preset_for(effects);
    if (!preset) return std::string("none");
    std::string out = preset->effect + " colours " + std::to_string(preset->colors.size());
    if (preset->speed) out += " speed " + std::to_string(*preset->speed);
    if (preset->brightness) out += " brightness " + std::to_string(*preset->brightness);
    if (preset->direction) out += " right";
    return out;
  };
  // The number of colours follows the effect's minimum, not its maximum: 1 to 3 gives one, and 2
  // to 7 further down gives two.
  EXPECT_EQ(pick({{"off", "Off", 0, 0}, {"static", "Static", 1, 3}}), "static colours 1");
  EXPECT_EQ(pick({{"rainbow", "Rainbow", 0, 0, true, true, true}}), "rainbow colours 0 speed 50 brightness 100 right");
  EXPECT_EQ(pick({{"rainbow", "Rainbow", 1, 7}}), "rainbow colours 1");
  EXPECT_EQ(pick({{"rainbow", "Rainbow", 2, 7}}), "rainbow colours 2");
  // A static effect that takes no colour is passed over, whereas a rainbow without colours is
  // acceptable.
  EXPECT_EQ(pick({{"static", "Static", 0, 0}, {"direct", "Direct", 1, 1}}), "direct colours 1");
  // A board offering only "off" and "breathing" gets no preset, so it is left as it is.
  EXPECT_EQ(pick({{"off", "Off", 0, 0}, {"breathing", "Breathing", 1, 1}}), "none");
  EXPECT_EQ(default_preset_for(std::vector<EffectDescriptor>{{"static", "Static", 1, 1}})->colors[0], kDefaultPresetColor);
}

// Board i sits at 0000:0(i+1):00.0 on adapter i, which matches entry i of inventory_of. Each node
// has its own state and directory, so a second node behaves like a restarted worker. The scope is
// declared last and is therefore destroyed before the tree.
struct PresetNode {
  sim::SysfsTree tree;
  std::vector<std::shared_ptr<sim::RegisterFile>> chips;
  testing::TempDir dir;
  LedRuntimeState state = init_led_runtime_state();
  std::optional<sim::PlatformScope> scope;
  explicit PresetNode(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string address = "0000:0" + std::to_string(i + 1) + ":00.0";
      tree.add_pci(address, "pci0000:00", 0x10DE, 0x2684, 0x1234, 0x0001);
      auto chip = tree.add_adapter(static_cast<std::uint32_t>(i), address)->add<sim::RegisterFile>(0x51);
      chip->regs[0] = 0x80;  // Galax v2
      chips.push_back(chip);
    }
    scope.emplace(tree);
  }
  LedSessionHandles handles() const { return {state.session_state, state.operation_lock}; }
  std::filesystem::path manifest() const { return dir.path() / "manifest.json"; }
};

TEST(LedDefaultPreset, PassLightsUnlitBoardsSavesThemAndLeavesLitOnesAlone) {
  PresetNode node(2);
  {
    std::lock_guard hold(node.state.session_state->mutex);
    // Even a recorded "off" counts as a choice, so the pass must not light GPU 1.
    node.state.session_state->state.last_effects[1] = LedEffectRequest{"off", {}, {}, {}, {}};
  }
  const auto inventory = inventory_of(2);
  // No selection means that every GPU in the inventory is considered.
  apply_default_led_preset(node.handles(), inventory, std::nullopt, node.manifest());
  EXPECT_EQ(node.chips[0]->regs[0x30], 0x16);  // rainbow
  EXPECT_EQ(node.chips[0]->regs[0x21], 5);     // speed 50
  EXPECT_EQ(node.chips[1]->regs[0x30], 0);
  auto loaded = load_durable_led_effects(node.manifest());
  ASSERT_TRUE(loaded);
  // Only the board that was lit is saved. Its identity is stored in lower case, "gpu-0" for the
  // inventory's "GPU-0".
  ASSERT_EQ(loaded->effects.size(), 1u);
  EXPECT_EQ(loaded->effects[0].request.effect, "rainbow");
  EXPECT_EQ(loaded->effects[0].identity.gpu_uuid, "gpu-0");

  // A GPU with a durable record is left alone by the next pass, even after a restart.
  PresetNode restarted(2);
  // Only the state file is carried over. The new node has no last effects in memory, so the stored
  // record alone must hold the preset back.
  std::filesystem::copy_file(core::worker_state_path(node.manifest()), core::worker_state_path(restarted.manifest()));
  apply_default_led_preset(restarted.handles(), inventory, std::vector<std::uint32_t>{0}, restarted.manifest());
  EXPECT_EQ(restarted.chips[0]->regs[0x30], 0);
}

TEST(LedDefaultPreset, RefreshSelectsControllableCardsWithoutAnEffectOrLocate) {
  PresetNode node(2);
  {
    std::lock_guard hold(node.state.session_state->mutex);
    node.state.session_state->state.last_effects[0] = LedEffectRequest{"off", {}, {}, {}, {}};
  }
  // The third card has no entry in the inventory of two, so there is no GPU index to select for it
  // and it has to be ignored.
  const std::vector<RgbControllableGpu> cards{{"0000:01:00.0", "galax", "c", "exact", 1, 0},
                                              {"0000:02:00.0", "galax", "c", "exact", 1, 1},
                                              {"0000:07:00.0", "galax", "c", "exact", 1, 7}};
  refresh_default_presets(node.handles(), inventory_of(2), cards, node.manifest());
  EXPECT_EQ(node.chips[0]->regs[0x30], 0);
  EXPECT_EQ(node.chips[1]->regs[0x30], 0x16);
}

TEST(LedReplay, PutsStoredEffectsBackAndSkipsUnreadableOrAbsentOnes) {
  PresetNode node(2);
  // Of the five records, two are refused: LOCATE, whatever its case, and gpu-9, whose unknown UUID
  // outweighs an address that does match GPU 0. The other three are applied: external-sync to GPU
  // 1, then static and off to GPU 0, which are matched by address because they carry no UUID.
  std::ofstream(core::worker_state_path(node.manifest())) << R"({"version":1,"ledEffects":[
    {"gpuUuid":"gpu-1","pciBdf":"0000:02:00.0","gpuName":"gpu","vendor":"nvidia","effect":"external-sync"},
    {"pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"nvidia","effect":"LOCATE"},
    {"gpuUuid":"gpu-9","pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"nvidia","effect":"off"},
    {"pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"nvidia","effect":"static","colors":["010203"],"speed":10,"brightness":100},
    {"pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"nvidia","effect":"off"}]})";
  std::vector<std::string> lines;
  base::log::install_for_tests(base::log::Config{});
  // The sink refers to the local list, so it is removed right after the replay and before the
  // first assertion that could leave the test early.
  base::log::set_sink_for_tests([&lines](std::string_view line) { lines.emplace_back(line); });
  auto count = replay_durable_led_effects(node.manifest(), inventory_of(2), node.state.session_state);
  base::log::set_sink_for_tests(nullptr);
  base::log::uninstall_for_tests();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);  // two on GPU 0, in stored order, and one on GPU 1
  EXPECT_EQ(node.chips[1]->regs[0x27], 1);
  EXPECT_EQ(node.chips[0]->regs[0x30], 0x19);  // the later record stays on the board
  {
    std::lock_guard hold(node.state.session_state->mutex);
    // Memory has to agree with the board: the later of GPU 0's two records is the one remembered.
    EXPECT_EQ(node.state.session_state->state.last_effects.at(0).effect, "off");
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("ignoring invalid durable LED state entry"), std::string::npos) << all;
  EXPECT_NE(all.find("Locate is transient and cannot be restored"), std::string::npos) << all;
  EXPECT_NE(all.find("saved GPU identity is not present"), std::string::npos) << all;

  // A file that does not parse fails the whole replay, unlike a single bad record, which is logged
  // and skipped.
  std::ofstream(core::worker_state_path(node.manifest())) << "{";
  EXPECT_FALSE(replay_durable_led_effects(node.manifest(), inventory_of(2), node.state.session_state));
}

}  // namespace
}  // namespace quorvel::led
