// The controller factory's confirming transfers, sysfs adapter scanning, board catalog
// matching and the discovery walk, on the simulated bus and a fake sysfs tree.
#include <gtest/gtest.h>

#include "led/rgb/discovery.hpp"
#include "led/rgb/factory.hpp"
#include "sysfs_tree.hpp"

namespace quorvel::led {
namespace {

using K = RgbControllerKind;
using M = RgbMatchSource;

// The parameters run in a different order from RgbCandidate's own fields, so that the two facts
// most tests leave at their defaults can come last.
RgbCandidate candidate(K kind, std::uint8_t address, M by = M::VendorCatalog, bool validated = false) {
  return RgbCandidate{validated, by, kind, address};
}

TEST(LedFactory, TheFirstAnsweringCandidateWinsWithItsOwnMatchFacts) {
  auto adapter = std::make_shared<sim::Adapter>();
  auto galax = adapter->add<sim::RegisterFile>(0x23);
  // This value is what confirms the Galax v1 candidate; the table below shows the same kind
  // failing with 0x80 in the register.
  galax->regs[0] = 0x27;
  // Nothing sits at 0x51, so the factory has to move on to the second entry. The two candidates
  // differ in source and validation flag, which reveals whose facts end up in the match.
  const std::vector<RgbCandidate> list{candidate(K::GalaxV2, 0x51), candidate(K::GalaxV1, 0x23, M::ExactBoard, true)};
  auto made = make_rgb_controller(sim::open(adapter), 0, list);
  ASSERT_TRUE(made.match);
  EXPECT_EQ(made.match->controller->chip(), "Galax/KFA2 v1");
  EXPECT_EQ(made.match->matched_by, M::ExactBoard);
  EXPECT_TRUE(made.match->validated_hw);
  EXPECT_EQ(made.match->identified_by, RgbIdentification::Signature);

  auto empty = make_rgb_controller(sim::open(adapter), 0, {});
  EXPECT_FALSE(empty.match);
  // Without a match the bus is handed back, so the caller still holds it.
  EXPECT_TRUE(empty.bus);
}

TEST(LedFactory, EachKindConfirmsTheWayItsChipAnswers) {
  struct Case {
    const char* name;
    K kind;
    std::uint8_t address;
    std::function<void(sim::Adapter&)> chip;
    bool passes;
    // Only looked at when the row passes; rows that expect a refusal can leave it at the default.
    RgbIdentification id = RgbIdentification::Signature;
  };
  // The values are copied into the closure: an initializer_list's array dies with the
  // full expression that built the case table.
  auto regs = [](std::uint8_t address, std::initializer_list<std::pair<int, int>> list) {
    return [address, values = std::vector<std::pair<int, int>>(list)](sim::Adapter& a) {
      auto r = a.add<sim::RegisterFile>(address);
      for (const auto& [k, v] : values) r->regs[k] = static_cast<std::uint8_t>(v);
    };
  };
  auto replies = [](std::uint8_t address, std::vector<sim::Bytes> answers) {
    // Queues the answers in order, so a row lists exactly what successive reads return. An empty
    // list still puts a device at the address that acknowledges.
    return [address, answers](sim::Adapter& a) {
      auto s = a.add<sim::FrameSink>(address);
      for (const auto& r : answers) s->replies.push_back(r);
    };
  };
  // Rows marked VendorPresence pass with an empty register file: an answer at the address is
  // enough, and the weaker evidence is recorded as such. The others need particular contents, and
  // their failing twins differ only slightly, such as 0x88 for 0x89, 0x13 for 0x12, or a Blackwell
  // reply of two bytes. Fusion v1 depends on the address: at 0x48 it passes with no reply queued,
  // elsewhere the second reply decides.
  const std::vector<Case> cases{
      {"aura magic", K::AuraGpuDirect, 0x29, regs(0x29, {{0x20, 0x15}, {0x21, 0x89}}), true},
      {"aura wrong magic", K::AuraGpuDirect, 0x29, regs(0x29, {{0x20, 0x15}, {0x21, 0x88}}), false},
      {"msi presence", K::MsiGpu, 0x68, regs(0x68, {}), true, RgbIdentification::VendorPresence},
      {"nothing at the address", K::MsiGpuV2, 0x68, [](sim::Adapter&) {}, false},
      {"fusion v1 at 0x48 needs only the ack", K::GigabyteFusionGpu, 0x48, replies(0x48, {}), true},
      {"fusion v1 elsewhere reads back", K::GigabyteFusionGpu, 0x47, replies(0x47, {{0xAB}, {0x12}}), true},
      {"fusion v1 bad readback", K::GigabyteFusionGpu, 0x47, replies(0x47, {{0xAB}, {0x13}}), false},
      {"fusion 2", K::GigabyteFusion2Gpu, 0x63, replies(0x63, {{0xAB, 0, 0, 0}}), true},
      {"blackwell", K::GigabyteFusion2Blackwell, 0x75, replies(0x75, {{1, 1, 1, 0}}), true},
      {"blackwell short", K::GigabyteFusion2Blackwell, 0x75, replies(0x75, {{1, 1}}), false},
      {"evga v3 six bytes", K::EvgaGpuV3, 0x2D, regs(0x2D, {}), true, RgbIdentification::VendorPresence},
      {"gp102", K::EvgaGp102, 0x49, regs(0x49, {{0x04, 0x1F}}), true},
      {"gp102 wrong", K::EvgaGp102, 0x49, regs(0x49, {{0x04, 0x20}}), false},
      {"galax v2", K::GalaxV2, 0x51, regs(0x51, {{0x00, 0x80}}), true},
      {"galax v1 wrong", K::GalaxV1, 0x23, regs(0x23, {{0x00, 0x80}}), false},
      {"colorful", K::Colorful, 0x61, replies(0x61, {{0xAA, 0xEF, 0x81, 0}}), true},
      {"pny presence", K::PnyArgbEpicX, 0x60, regs(0x60, {}), true, RgbIdentification::VendorPresence},
  };
  for (const auto& c : cases) {
    // Each row gets its own adapter, so no chip or queued reply is carried over to the next.
    auto adapter = std::make_shared<sim::Adapter>();
    c.chip(*adapter);
    const std::vector<RgbCandidate> list{candidate(c.kind, c.address)};
    auto made = make_rgb_controller(sim::open(adapter), 1, list);
    // Not fatal, so one wrong row does not hide the results of the others.
    EXPECT_EQ(made.match.has_value(), c.passes) << c.name;
    if (made.match) {
      EXPECT_EQ(made.match->identified_by, c.id) << c.name;
    }
  }
  // Fusion v1 at 0x48: the later zero writes may fail, the first write decides.
  auto adapter = std::make_shared<sim::Adapter>();
  adapter->add<sim::FrameSink>(0x48);
  adapter->fail_transfer = 1;
  const std::vector<RgbCandidate> list{candidate(K::GigabyteFusionGpu, 0x48)};
  EXPECT_TRUE(make_rgb_controller(sim::open(adapter), 0, list).match);
}

TEST(LedFactory, EneSignatureAndChipDescriptionChooseLayoutAndLedCount) {
  struct Case {
    const char* name;
    std::uint8_t byte2;
    std::uint8_t byte3;
    std::uint32_t zones;
    std::uint16_t direct;
  };
  // The chip name selects both the register that holds the LED count and the base of the direct
  // colours. The unnamed chip counts from byte2, limited to 1 through 64, so 0 becomes 1 and 200
  // becomes 64. The AUMA0-E6K5-1110 row takes its 9 from byte3, and the ARION row its 4 from
  // byte2, yet both write at 0x8100 instead of 0x8000.
  for (const Case& c : {Case{"", 0, 9, 1, 0x8000}, Case{"", 200, 9, 64, 0x8000}, Case{"AUMA0-E6K5-1110", 4, 9, 9, 0x8100},
                        Case{"ROG STRIX ARION", 4, 9, 4, 0x8100}}) {
    auto adapter = std::make_shared<sim::Adapter>();
    auto chip = adapter->add<sim::EneChip>(0x67);
    chip->set_name(c.name);
    chip->regs[0x1C02] = c.byte2;
    chip->regs[0x1C03] = c.byte3;
    const std::vector<RgbCandidate> list{candidate(K::EneGpu, 0x67)};
    auto made = make_rgb_controller(sim::open(adapter), 0, list);
    ASSERT_TRUE(made.match) << c.name;
    EXPECT_EQ(made.match->controller->zones(), c.zones) << c.name;
    // Drops the transfers made while confirming the chip; otherwise the index below would not
    // count from the start of set_color.
    adapter->clear_log();
    ASSERT_TRUE(made.match->controller->set_color(0));
    // The third write of set_color is the first to carry the direct address, so its register shows
    // which layout was chosen.
    EXPECT_EQ(sim::ene_writes(adapter->transfers())[2].first, c.direct) << c.name;
  }
  auto adapter = std::make_shared<sim::Adapter>();
  auto chip = adapter->add<sim::EneChip>(0x67);
  chip->signature = false;  // register 0xA5 answers 0x00 instead of 0x05
  const std::vector<RgbCandidate> list{candidate(K::EneGpu, 0x67)};
  // The chip is still on the bus at 0x67, so presence alone does not confirm this kind.
  EXPECT_FALSE(make_rgb_controller(sim::open(adapter), 0, list).match);
}

TEST(LedCatalog, CandidatesFollowTheCatalogAndTheFallbackPairs) {
  // Reduces each candidate to kind, address and source. The order is kept because the factory
  // takes the first candidate that answers.
  auto pairs = [](const std::vector<RgbCandidate>& list) {
    std::vector<std::tuple<K, int, M>> out;
    for (const auto& c : list) out.emplace_back(c.kind, c.address, c.matched_by);
    return out;
  };
  using T = std::vector<std::tuple<K, int, M>>;
  // These five pairs are what a board without any catalog entry gets, in the order they will be
  // tried.
  const T fallback{{K::EneGpu, 0x67, M::PciSlotFallback}, {K::AuraGpuDirect, 0x29, M::PciSlotFallback},
                   {K::AuraGpuDirect, 0x2A, M::PciSlotFallback}, {K::GalaxV2, 0x51, M::PciSlotFallback},
                   {K::GalaxV1, 0x23, M::PciSlotFallback}};
  // An exact board row comes first, then the vendor's rows, then the fallback. The pair of EneGpu
  // and 0x67 stays twice because exact and vendor rows are not merged, but fallback pairs already
  // listed are left out, so only the two Galax ones remain of the five.
  EXPECT_EQ(pairs(match_board_catalog(PciIds{0x1043, 0x889C, 0x10DE, 0x2684})),
            (T{{K::EneGpu, 0x67, M::ExactBoard}, {K::EneGpu, 0x67, M::VendorCatalog}, {K::AuraGpuDirect, 0x29, M::VendorCatalog},
               {K::AuraGpuDirect, 0x2A, M::VendorCatalog}, {K::GalaxV2, 0x51, M::PciSlotFallback},
               {K::GalaxV1, 0x23, M::PciSlotFallback}}));
  EXPECT_EQ(pairs(match_board_catalog(PciIds{0x1234, 1, 0x10DE, 1})), fallback);
  // This vendor gets no general rows: an unlisted device falls back entirely, while device 0x4044
  // below leads with a kind of its own.
  EXPECT_EQ(pairs(match_board_catalog(PciIds{0x1458, 0x1111, 0x10DE, 1})), fallback);
  EXPECT_EQ(pairs(match_board_catalog(PciIds{0x7377, 0x1111, 0x10DE, 1})), fallback);
  EXPECT_EQ(std::get<0>(pairs(match_board_catalog(PciIds{0x1458, 0x4044, 0x10DE, 1}))[0]), K::GigabyteFusion2Gpu);
  // A missing subsystem device rules out an exact match but not the vendor rows. The Galax pairs
  // then come from the catalog and are not repeated among the fallback pairs.
  const auto nvidia = pairs(match_board_catalog(PciIds{0x10DE, std::nullopt, 0x10DE, 1}));
  EXPECT_EQ(nvidia, (T{{K::GalaxV2, 0x51, M::VendorCatalog}, {K::GalaxV1, 0x23, M::VendorCatalog},
                       {K::EneGpu, 0x67, M::PciSlotFallback}, {K::AuraGpuDirect, 0x29, M::PciSlotFallback},
                       {K::AuraGpuDirect, 0x2A, M::PciSlotFallback}}));
  struct Msi {
    std::optional<std::uint16_t> vendor, device;
    K kind;
  };
  // The subsystem vendor is the same each time, and the GPU's own ids decide the generation.
  // Device 0x2684 gives v2 and 0x2204 gives v1, as does the other GPU vendor; an unknown device on
  // the first vendor is taken as v2.
  for (const Msi& m : {Msi{0x10DE, 0x2684, K::MsiGpuV2}, Msi{0x10DE, 0x2204, K::MsiGpu}, Msi{0x1002, 0x7000, K::MsiGpu},
                       Msi{0x10DE, std::nullopt, K::MsiGpuV2}}) {
    const auto list = match_board_catalog(PciIds{0x1462, 1, m.vendor, m.device});
    // One vendor row plus the five fallback pairs, none of which uses 0x68. Being fatal, the check
    // also guards the access to list[0].
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].kind, m.kind);
    EXPECT_EQ(list[0].address, 0x68);
  }
}

TEST(LedSysfs, HexFilesAndAdapterScanRules) {
  sim::SysfsTree tree;
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read. Opening the file again replaces the old contents.
  std::ofstream(tree.root() / "id") << "  0X10DE\n";
  EXPECT_EQ(read_sysfs_hex_u16(tree.root() / "id"), std::nullopt);  // only a lower-case 0x is removed
  std::ofstream(tree.root() / "id") << " 0x10de\n";
  EXPECT_EQ(read_sysfs_hex_u16(tree.root() / "id"), 0x10DE);
  std::ofstream(tree.root() / "id") << "10DE";
  // The prefix and the trailing newline are both optional, and upper-case digits are accepted.
  EXPECT_EQ(read_sysfs_hex_u16(tree.root() / "id"), 0x10DE);
  EXPECT_EQ(read_sysfs_hex_u16(tree.root() / "missing"), std::nullopt);

  // The GPU below hangs behind this bridge, so its sysfs path contains both addresses and the scan
  // has to choose the nearest one.
  tree.add_pci("0000:00:01.0", "pci0000:00", 0x8086, 0x1234, std::nullopt, std::nullopt);
  tree.add_pci("0000:01:00.0", "pci0000:00/0000:00:01.0", 0x10DE, 0x2684, 0x1043, 0x889C);
  tree.add_adapter(3, "0000:01:00.0");
  tree.add_adapter(1, "0000:00:01.0");  // a bridge is the nearest PCI parent: skipped
  tree.add_i2c_entry("i2c-abc", tree.root() / "sys/devices/x/i2c-abc");
  tree.add_i2c_entry("i2c-", tree.root() / "sys/devices/x/i2c-");
  // This entry lies beneath the GPU's adapter but names a device on the bus, not a bus, so it must
  // not produce a second result for adapter 3.
  tree.add_i2c_entry("3-0050", tree.root() / "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3/3-0050");
  // The plus sign is accepted by the number parsing, so this entry counts as adapter 7, whereas
  // "abc" and an empty number are dropped.
  tree.add_i2c_entry("i2c-+7", tree.root() / "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-7");
  auto adapters = scan_i2c_adapters(tree.platform());
  // Directory order is not fixed, so the result is sorted before it is compared.
  std::sort(adapters.begin(), adapters.end(), [](auto& a, auto& b) { return a.adapter < b.adapter; });
  EXPECT_EQ(adapters, (std::vector<GpuI2cAdapter>{{3, "0000:01:00.0"}, {7, "0000:01:00.0"}}));
  // PciIds lists the pair that add_pci takes last first: 0x1043 and 0x889C lead here but were the
  // final arguments above. Mixing up the two orders would look up the wrong board.
  EXPECT_EQ(read_pci_ids(tree.platform(), "0000:01:00.0"), (PciIds{0x1043, 0x889C, 0x10DE, 0x2684}));
}

TEST(LedDiscovery, ReasonsWhenNoControllerAnswers) {
  const std::string prefix = "no controllable RGB controller for 0000:01:00.0: ";
  {
    sim::SysfsTree tree;
    EXPECT_EQ(discover_rgb_controller(tree.platform(), "0000:01:00.0").error().message(),
              prefix + "no GPU i2c bus found in sysfs");
    RgbPlatform missing = tree.platform();
    // A missing i2c directory is reported as no controller, not as a separate file error.
    missing.i2c_devices_root = tree.root() / "nowhere";
    EXPECT_EQ(discover_rgb_controller(missing, "0000:01:00.0").error().kind(), RgbError::Kind::NoController);
  }
  {
    sim::SysfsTree tree;
    tree.add_pci("0000:01:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1234, 1);
    // The false leaves the adapter visible in sysfs without a device node that can be opened,
    // which leads to the hint about the kernel module.
    tree.add_adapter(2, "0000:01:00.0", false);
    EXPECT_EQ(discover_rgb_controller(tree.platform(), "0000:01:00.0").error().message(),
              prefix +
                  "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)");
    // Adapter 2 still cannot be opened, but one bus that opens is enough to change the reason to
    // no controller answering. The board is not in the catalog, so the fallback candidates are the
    // ones tried.
    tree.add_adapter(5, "0000:01:00.0");
    EXPECT_EQ(discover_rgb_controller(tree.platform(), "0000:01:00.0").error().message(),
              prefix + "i2c bus present but no known RGB controller answered");
    // The address is compared exactly.
    EXPECT_EQ(discover_rgb_controller(tree.platform(), "0000:01:00.0 ").error().message(),
              "no controllable RGB controller for 0000:01:00.0 : no GPU i2c bus found in sysfs");
  }
}

TEST(LedDiscovery, FindsTheControllerOnTheGpusOwnAdapter) {
  sim::SysfsTree tree;
  tree.add_pci("0000:01:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1462, 0x5103);
  // A second card with identical ids, so only the PCI address can tell the two adapters apart.
  tree.add_pci("0000:02:00.0", "pci0000:00", 0x10DE, 0x2684, 0x1462, 0x5103);
  // An empty register file is enough, because this kind is confirmed by presence at 0x68.
  tree.add_adapter(4, "0000:01:00.0")->add<sim::RegisterFile>(0x68);
  auto other = tree.add_adapter(6, "0000:02:00.0");
  auto controller = discover_rgb_controller(tree.platform(), "0000:01:00.0");
  ASSERT_TRUE(controller) << controller.error().message();
  // The v2 name follows from GPU device 0x2684, which the catalog maps to the second generation
  // for this board vendor.
  EXPECT_EQ((*controller)->chip(), "MSI-ITE9 (v2)");
  // The other card's bus must see no transfer at all; probing it could disturb a device that was
  // not asked for.
  EXPECT_TRUE(other->transfers().empty());
}

}  // namespace
}  // namespace quorvel::led
