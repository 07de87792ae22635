// Every RGB driver's transfers checked byte for byte against its chip's protocol on the
// simulated bus, with snapshots, restores, parameter scales and refusals.
#include <gtest/gtest.h>

#include "driver_support.hpp"
#include "led/rgb/drivers.hpp"

namespace quorvel::led {
namespace {

using sim::Bytes;
using sim::effect;
using sim::rgb;
using Pairs = std::vector<std::pair<int, int>>;

// Each Rig owns one simulated adapter: chips are added to it, drivers are opened on it, and its
// log records their transfers. Tests that need two separate logs, such as a donor and a receiver
// of a snapshot, make two Rigs.
struct Rig {
  std::shared_ptr<sim::Adapter> adapter = std::make_shared<sim::Adapter>();
};

TEST(LedDriverHelpers, ColourAtRepeatsTheLastColourAndSnapshotsCarryTheirTag) {
  const std::vector<Rgb> colours{rgb(0xFF0000), rgb(0x00FF00)};
  // Index 2 is past the end of a two-colour list, so the last colour comes back. Green packs to
  // the same number in either byte order, which is why the next check uses red to pin the order.
  EXPECT_EQ(color_at(colours, 2), 0x00FF00u);
  EXPECT_EQ(color_at(colours, 0), 0x0000FFu);  // red in the low byte
  // An empty list yields black instead of an out-of-range read.
  EXPECT_EQ(color_at({}, 0), 0u);
  const Bytes snap = tagged_snapshot(0x23, Bytes{1, 2});
  EXPECT_EQ(snap, (Bytes{0x23, 1, 2}));
  // The body is what follows the tag: three stored bytes give a body of two.
  EXPECT_EQ(snapshot_body(snap, 0x23)->size(), 2u);
  // An empty snapshot has no tag to compare, and it gets the same error as one with another
  // controller's tag.
  EXPECT_EQ(snapshot_body(Bytes{}, 0x23).error().message(),
            "unsupported: restore called with a snapshot from a different controller");
}

TEST(LedDriverHelpers, ForeignOrEmptySnapshotIsRefusedWithoutWriting) {
  Rig galax;
  galax.adapter->add<sim::RegisterFile>(0x23);
  auto v1 = make_galax_v1(sim::open(galax.adapter), 0x23);
  // This snapshot starts with the tag 0x23, while the EVGA driver restored below expects 0xE1. It
  // therefore stands for well-formed data from the wrong controller.
  const Bytes foreign = *v1->snapshot();
  Rig evga;
  evga.adapter->add<sim::RegisterFile>(0x49);
  auto pascal = make_evga_gpu_v1(sim::open(evga.adapter), 0x49);
  for (const Bytes& snap : {foreign, Bytes{}}) {
    EXPECT_EQ(pascal->restore(snap).error().message(),
              "unsupported: restore called with a snapshot from a different controller");
  }
  // The tag has to be checked before any bus traffic. Even a harmless-looking unlock or read sent
  // ahead of the refusal would show up in this log.
  EXPECT_TRUE(evga.adapter->transfers().empty());
}

TEST(LedEneDriver, SetColorWritesModeOnceThenRedBlueGreenPerLed) {
  Rig rig;
  auto chip = rig.adapter->add<sim::EneChip>(0x67);
  // The layout gives the LED count, the base of the direct colours and the base of the effect
  // colours. Here set_color writes from 0x8000, three registers per LED, so the second LED starts
  // at 0x8003.
  auto ene = make_ene_gpu(sim::open(rig.adapter), 0x67, EneLayout{2, 0x8000, 0x8010});
  ASSERT_TRUE(ene->set_color(pack(Rgb{0x44, 0x88, 0xCC})));
  // The mode writes, 0x8020 and then 0x80A0, come before the colours. Within an LED the order is
  // red, blue, green: 0x44, 0x88, 0xCC arrives as 0x44, 0xCC, 0x88.
  EXPECT_EQ(sim::ene_writes(rig.adapter->transfers()),
            (Pairs{{0x8020, 1}, {0x80A0, 1}, {0x8000, 0x44}, {0x8001, 0xCC}, {0x8002, 0x88},
                   {0x8003, 0x44}, {0x8004, 0xCC}, {0x8005, 0x88}}));
  rig.adapter->clear_log();
  ASSERT_TRUE(ene->set_color(0));
  EXPECT_EQ(sim::ene_writes(rig.adapter->transfers()).front().first, 0x8000);  // no mode writes again
  // An effect takes the chip out of direct mode by writing 0 to 0x8020. The driver must drop its
  // remembered direct state here, or the next set_color would skip the mode writes and its colours
  // would go to a chip still running the effect.
  const auto e = effect("static", {rgb(0x010203)});
  ASSERT_TRUE(ene->apply_effect(e.validated()));
  rig.adapter->clear_log();
  ASSERT_TRUE(ene->set_color(0));
  EXPECT_EQ(sim::ene_writes(rig.adapter->transfers()).front(), (std::pair<int, int>{0x8020, 1}));
  // Every transfer goes to the chip's own address, the colour as one block per LED.
  for (const auto& t : rig.adapter->transfers()) EXPECT_EQ(t.address, 0x67);
  (void)chip;
}

TEST(LedEneDriver, EffectsWriteEffectSlotsModeSpeedAndDirection) {
  struct Case {
    sim::Effect e;
    Pairs expected;
  };
  // The expected order is effect colours, speed at 0x8022, direction at 0x8023, effect number at
  // 0x8021, then direct mode off and the apply write. The speed scale is inverted: 100 gives 0, 50
  // gives 2 and 0 gives 4. Right is written as 1, and left or no direction as 0. The "direct" case
  // takes the set_color sequence instead and leaves the effect slots alone.
  const std::vector<Case> cases{
      {effect("rainbow", {}, 100, std::nullopt, LedDirection::right),
       {{0x8022, 0}, {0x8023, 1}, {0x8021, 5}, {0x8020, 0}, {0x80A0, 1}}},
      {effect("rainbow", {}, 0, std::nullopt, LedDirection::left),
       {{0x8022, 4}, {0x8023, 0}, {0x8021, 5}, {0x8020, 0}, {0x80A0, 1}}},
      {effect("breathing", {rgb(0x112233)}, 50),
       {{0x8010, 0x11}, {0x8011, 0x33}, {0x8012, 0x22}, {0x8022, 2}, {0x8023, 0}, {0x8021, 2}, {0x8020, 0}, {0x80A0, 1}}},
      {effect("static", {rgb(0x112233)}),
       {{0x8010, 0x11}, {0x8011, 0x33}, {0x8012, 0x22}, {0x8022, 0}, {0x8023, 0}, {0x8021, 1}, {0x8020, 0}, {0x80A0, 1}}},
      {effect("random-flicker", {}, 50), {{0x8022, 2}, {0x8023, 0}, {0x8021, 13}, {0x8020, 0}, {0x80A0, 1}}},
      {effect("direct", {rgb(0x112233)}), {{0x8020, 1}, {0x80A0, 1}, {0x8000, 0x11}, {0x8001, 0x33}, {0x8002, 0x22}}},
  };
  for (const auto& c : cases) {
    // A new chip and driver per case keep the remembered direct mode of one case from changing the
    // writes of the next.
    Rig rig;
    rig.adapter->add<sim::EneChip>(0x67);
    auto ene = make_ene_gpu(sim::open(rig.adapter), 0x67, EneLayout{1, 0x8000, 0x8010});
    ASSERT_TRUE(ene->apply_effect(c.e.validated())) << c.e.request.effect;
    EXPECT_EQ(sim::ene_writes(rig.adapter->transfers()), c.expected) << c.e.request.effect;
  }
}

TEST(LedEneDriver, SnapshotAndRestoreRoundTripAndRefuseShortData) {
  Rig rig;
  auto chip = rig.adapter->add<sim::EneChip>(0x67);
  // Eight LEDs of three bytes fill 24 effect colour registers with 1 to 24, so a shifted or
  // dropped byte shows up in the checks below.
  for (int i = 0; i < 24; ++i) chip->regs[0x8160 + i] = static_cast<std::uint8_t>(i + 1);
  chip->regs[0x8020] = 1;
  chip->regs[0x8021] = 9;
  auto ene = make_ene_gpu(sim::open(rig.adapter), 0x67, EneLayout{8, 0x8100, 0x8160});
  auto snap = ene->snapshot();
  ASSERT_TRUE(snap);
  // The 53 bytes are one tag, four mode registers from 0x8020 to 0x8023, and two colour blocks of
  // 24 bytes each. The effect colours come first, at offset 5.
  ASSERT_EQ(snap->size(), 53u);
  EXPECT_EQ((*snap)[0], 0xE0);
  EXPECT_EQ((*snap)[1], 1);
  EXPECT_EQ((*snap)[2], 9);
  EXPECT_EQ((*snap)[5], 1);  // first effect colour byte
  // Cutting one byte leaves the tag and mode registers whole but the colours incomplete, while the
  // three-byte snapshot below ends inside the mode registers. The two lengths lead to different
  // messages.
  Bytes cut(snap->begin(), snap->end() - 1);
  EXPECT_EQ(ene->restore(cut).error().message(), "unsupported: ENE snapshot is incomplete");
  EXPECT_EQ(ene->restore(Bytes{0xE0, 1, 2}).error().message(), "unsupported: ENE snapshot too short");
  rig.adapter->clear_log();
  // Clearing the simulated registers means that values found afterwards must have been written by
  // restore, not left over from the setup.
  chip->regs.clear();
  ASSERT_TRUE(ene->restore(*snap));
  const auto w = sim::ene_writes(rig.adapter->transfers());
  ASSERT_GE(w.size(), 5u);
  // The effect number, speed and direction follow the colours, and the direct flag with its apply
  // write ends the sequence. Direct mode is 1 here because the snapshot was taken with 0x8020 set
  // to 1.
  EXPECT_EQ(Pairs(w.end() - 5, w.end()), (Pairs{{0x8021, 9}, {0x8022, 0}, {0x8023, 0}, {0x8020, 1}, {0x80A0, 1}}));
  EXPECT_EQ(chip->regs[0x8160 + 23], 24);
  // Direct mode came back on, so a colour change skips the mode writes.
  rig.adapter->clear_log();
  ASSERT_TRUE(ene->set_color(0));
  EXPECT_EQ(sim::ene_writes(rig.adapter->transfers()).front().first, 0x8100);
}

TEST(LedAuraDriver, RegistersSnapshotAndShortRestore) {
  Rig rig;
  auto regs = rig.adapter->add<sim::RegisterFile>(0x29);
  auto aura = make_aura_gpu_direct(sim::open(rig.adapter), 0x29);
  const auto spectrum = effect("spectrum-cycle");
  ASSERT_TRUE(aura->apply_effect(spectrum.validated()));
  // An effect without colours leaves the three colour registers untouched and writes the mode
  // alone.
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), (Pairs{{0x07, 4}}));
  rig.adapter->clear_log();
  const auto breathing = effect("breathing", {rgb(0x112233)});
  ASSERT_TRUE(aura->apply_effect(breathing.validated()));
  // Colours go out before the mode register, in plain red, green, blue order, unlike the ENE
  // chip's red, blue, green.
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), (Pairs{{0x04, 0x11}, {0x05, 0x22}, {0x06, 0x33}, {0x07, 2}}));
  // The register file still holds the breathing writes, so the snapshot is the tag 0xA0 followed
  // by those colours and mode 2.
  EXPECT_EQ(*aura->snapshot(), (Bytes{0xA0, 0x11, 0x22, 0x33, 2}));
  // The tag is right but the mode byte is missing, so this reaches the length check and not the
  // foreign-snapshot refusal.
  EXPECT_EQ(aura->restore(Bytes{0xA0, 0x10, 0x20, 0x30}).error().message(), "unsupported: Aura snapshot too short");
  (void)regs;
}

TEST(LedMsiDriver, FirstGenerationStaticRepeatsTheLastColour) {
  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x68);
  auto msi = make_msi_gpu(sim::open(rig.adapter), 0x68, false);
  // The chip has three colour slots and the request gives two colours. The third slot, at 0x2A to
  // 0x2C, therefore repeats the second colour. Mode register 0x22 is written last, after the
  // colours and brightness.
  const auto e = effect("static", {rgb(0x110000), rgb(0x002200)}, std::nullopt, 50);
  ASSERT_TRUE(msi->apply_effect(e.validated()));
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()),
            (Pairs{{0x26, 0}, {0x30, 0x11}, {0x31, 0}, {0x32, 0}, {0x27, 0}, {0x28, 0x22}, {0x29, 0},
                   {0x2A, 0}, {0x2B, 0x22}, {0x2C, 0}, {0x36, 50}, {0x22, 0x13}}));
}

TEST(LedMsiDriver, SecondGenerationFloorsBrightnessAndSetsDirectionBits) {
  struct Case {
    sim::Effect e;
    Pairs expected;
  };
  // Each sequence starts by writing 0 to 0x2E and 0x1C to 0x22, and ends with the real mode in
  // 0x22. Brightness 0 is raised to 20. Register 0x38 holds the speed step: 24 gives 4, 25 gives 2
  // and 75 gives 1. In 0x46, left sets bit 2 and "wave" adds bit 1, so a left "wave" gives 3 and a
  // left "rainbow-wave" gives 2.
  const std::vector<Case> cases{
      {effect("static", {rgb(0x010203)}, std::nullopt, 0),
       {{0x2E, 0}, {0x22, 0x1C}, {0x30, 1}, {0x31, 2}, {0x32, 3}, {0x36, 20}, {0x22, 0x13}}},
      {effect("rainbow-wave", {}, 24, 100, LedDirection::left),
       {{0x2E, 0}, {0x22, 0x1C}, {0x46, 2}, {0x36, 100}, {0x38, 4}, {0x22, 0x08}}},
      {effect("wave", {rgb(0x010203)}, 25, 100, LedDirection::left),
       {{0x2E, 0}, {0x22, 0x1C}, {0x46, 3}, {0x36, 100}, {0x38, 2}, {0x22, 0x08}}},
      {effect("wave", {rgb(0x010203)}, 75, 100, LedDirection::right),
       {{0x2E, 0}, {0x22, 0x1C}, {0x46, 1}, {0x36, 100}, {0x38, 1}, {0x22, 0x08}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.adapter->add<sim::RegisterFile>(0x68);
    auto msi = make_msi_gpu(sim::open(rig.adapter), 0x68, true);
    ASSERT_TRUE(msi->apply_effect(c.e.validated())) << c.e.request.effect;
    EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), c.expected) << c.e.request.effect;
  }
  // "wave" writes its three colours as whole colour registers, blue first.
  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x68);
  auto msi = make_msi_gpu(sim::open(rig.adapter), 0x68, true);
  const auto wave = effect("wave", {rgb(0x010203)}, 50, 50, LedDirection::right);
  ASSERT_TRUE(msi->apply_effect(wave.validated()));
  const auto w = sim::writes(rig.adapter->transfers());
  EXPECT_EQ(w[3], (Bytes{0x27, 3, 2, 1}));
  EXPECT_EQ(w[5], (Bytes{0x29, 3, 2, 1}));
}

TEST(LedMsiDriver, SnapshotsRestoresAndRefusals) {
  Rig v2;
  v2.adapter->add<sim::RegisterFile>(0x68);
  auto second = make_msi_gpu(sim::open(v2.adapter), 0x68, true);
  const Bytes snap2 = *second->snapshot();
  // A second-generation snapshot holds the tag and a generation byte of 0, with no register
  // values. Restore has no earlier state to bring back, so it succeeds by switching the lights
  // off.
  EXPECT_EQ(snap2, (Bytes{0x33, 0x00}));
  ASSERT_TRUE(second->restore(snap2));
  EXPECT_EQ(sim::reg_writes(v2.adapter->transfers()).back(), (std::pair<int, int>{0x22, 0x13}));  // lights off
  v2.adapter->clear_log();
  const auto rhythm = effect("rhythm", {rgb(1)}, 50, 50);
  // The effect is looked up before the opening writes to 0x2E and 0x22, so a refused effect leaves
  // the chip as it was.
  EXPECT_EQ(second->apply_effect(rhythm.validated()).error().message(),
            "unsupported: effect rhythm is not available on MSI GPU");
  EXPECT_TRUE(v2.adapter->transfers().empty());

  Rig v1;
  auto regs = v1.adapter->add<sim::RegisterFile>(0x68);
  // Distinct values in the mode register and the first red register make it visible which
  // registers the snapshot saved and the restore wrote back.
  regs->regs[0x22] = 0x16;
  regs->regs[0x30] = 0xAB;
  auto first = make_msi_gpu(sim::open(v1.adapter), 0x68, false);
  const Bytes snap1 = *first->snapshot();
  ASSERT_EQ(snap1.size(), 14u);
  // The generation byte after the tag is 1 here, against 0 for the second generation. The saved
  // mode 0x16 comes next.
  EXPECT_EQ(Bytes(snap1.begin(), snap1.begin() + 3), (Bytes{0x33, 0x01, 0x16}));
  v1.adapter->clear_log();
  ASSERT_TRUE(first->restore(snap1));
  const auto w = sim::reg_writes(v1.adapter->transfers());
  EXPECT_EQ(w.front(), (std::pair<int, int>{0x26, 0}));
  EXPECT_EQ(w[1], (std::pair<int, int>{0x30, 0xAB}));
  // Although the mode is stored near the front of the snapshot, restore writes it last, after the
  // colours.
  EXPECT_EQ(w.back(), (std::pair<int, int>{0x22, 0x16}));
  v1.adapter->clear_log();
  // Unlike the ENE and Aura drivers, this one does not refuse a short body that has the right tag.
  // It reports success and turns the lights off.
  ASSERT_TRUE(first->restore(Bytes(snap1.begin(), snap1.end() - 1)));  // 12 data bytes: lights off
  EXPECT_EQ(sim::reg_writes(v1.adapter->transfers()).back(), (std::pair<int, int>{0x22, 0x13}));
}

TEST(LedEvgaDrivers, TuringTimingsAndLocking) {
  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x49);
  auto turing = make_evga_gpu_v2(sim::open(rig.adapter), 0x49);
  const auto flashing = effect("flashing", {rgb(0x010203)}, 100, 80);
  ASSERT_TRUE(turing->apply_effect(flashing.validated()));
  // The chip takes settings between these two sequences. The test joins unlock, settings and lock
  // into one list, so a setting written outside the bracket would break the comparison.
  const Pairs unlock{{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}};
  const Pairs lock{{0x08, 1}, {0x0E, 0xF0}, {0x0E, 0xE0}};
  Pairs expected = unlock;
  // Colour and brightness are written twice, at 0x6C and 0x70. Timings are 16-bit with the low
  // byte first, so 0xF4 then 1 is 0x01F4, or 500. Mode register 0x60 closes the settings.
  for (const auto& p : Pairs{{0x6C, 1}, {0x6D, 2}, {0x6E, 3}, {0x6F, 80}, {0x70, 1}, {0x71, 2}, {0x72, 3}, {0x73, 80},
                             {0x74, 0xF4}, {0x75, 1}, {0x64, 0}, {0x65, 0}, {0x68, 0xF4}, {0x69, 1}, {0x62, 0},
                             {0x63, 0}, {0x66, 0xF4}, {0x67, 1}, {0x60, 0x33}})
    expected.push_back(p);
  expected.insert(expected.end(), lock.begin(), lock.end());
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), expected);

  rig.adapter->clear_log();
  const auto breathing = effect("breathing", {rgb(0x010203)}, 100, 80);
  ASSERT_TRUE(turing->apply_effect(breathing.validated()));
  // For breathing, the five timing words are equal at this speed. Low bytes sit at even registers
  // and high bytes at odd ones, so 0xFA with 0x00 means 250.
  for (const auto& [r, v] : sim::reg_writes(rig.adapter->transfers())) {
    const bool timing = (r >= 0x62 && r <= 0x69) || r == 0x74 || r == 0x75;
    if (timing) {
      EXPECT_EQ(v, (r % 2 == 0) ? 0xFA : 0x00) << r;
    }
  }

  rig.adapter->clear_log();
  const Bytes snap = *turing->snapshot();
  ASSERT_EQ(snap.size(), 24u);
  // Clearing again after the snapshot keeps that call's own bus traffic out of the restore count
  // below.
  rig.adapter->clear_log();
  ASSERT_TRUE(turing->restore(snap));
  const auto w = sim::reg_writes(rig.adapter->transfers());
  // Four unlock writes, 23 saved registers and three lock writes make 30. The saved registers are
  // 0x19, the twenty from 0x60 to 0x73, then 0x74 and 0x75, which is why 0x73 lands at index 24.
  ASSERT_EQ(w.size(), 4u + 23u + 3u);
  EXPECT_EQ(w[4].first, 0x19);
  EXPECT_EQ(w[5].first, 0x60);
  EXPECT_EQ(w[24].first, 0x73);
  EXPECT_EQ(w[25].first, 0x74);
  EXPECT_EQ(w[26].first, 0x75);
}

TEST(LedEvgaDrivers, AmpereBlocks) {
  Rig rig;
  auto sink = rig.adapter->add<sim::FrameSink>(0x2D);
  auto ampere = make_evga_gpu_v3(sim::open(rig.adapter), 0x2D);
  const auto off = effect("off");
  ASSERT_TRUE(ampere->apply_effect(off.validated()));
  // In these block frames the second byte counts the bytes after it: 4 in the first frame and 9 in
  // the second.
  EXPECT_EQ(sink->frames, (std::vector<Bytes>{{0xB2, 4, 0xC6, 0xEB, 0xEA, 0x15},
                                              {0xC0, 9, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}));
  sink->frames.clear();
  const auto cycle = effect("color-cycle", {rgb(0x010203), rgb(0x040506), rgb(0x070809)}, 0, 100);
  ASSERT_TRUE(ampere->apply_effect(cycle.validated()));
  ASSERT_EQ(sink->frames.size(), 4u);
  // The third byte is the number of colours, and each 0xFF after it stands for brightness 100.
  EXPECT_EQ(sink->frames[1], (Bytes{0xE5, 0x04, 3, 0xFF, 0xFF, 0xFF}));
  const Bytes& table = sink->frames[2];
  ASSERT_EQ(table.size(), 32u);
  EXPECT_EQ(table[0], 0xCD);
  EXPECT_EQ(table[1], 0x1E);
  EXPECT_EQ(Bytes(table.begin() + 2, table.begin() + 6), (Bytes{0xFF, 1, 2, 3}));
  // Three colours of four bytes, brightness first, fill table offsets 0 to 11. The remaining
  // places up to offset 27 are padded with 0xFF.
  for (int i = 12; i < 28; ++i) EXPECT_EQ(table[2 + i], 0xFF) << i;
  // Speed 0 gives a time of 20000, sent low byte first as 0x20, 0x4E.
  EXPECT_EQ(table[30], 20000 & 0xFF);
  EXPECT_EQ(table[31], 20000 >> 8);
  EXPECT_EQ(sink->frames[3][2], 4);  // mode
  // The snapshot is the tag alone and carries no lighting state.
  EXPECT_EQ(*ampere->snapshot(), (Bytes{0xE3}));
}

TEST(LedEvgaDrivers, PascalShortRestoreAndGp102FixedAddress) {
  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x49);
  auto pascal = make_evga_gpu_v1(sim::open(rig.adapter), 0x49);
  // Three data bytes after a valid tag are too few for the full register set. The driver accepts
  // the call and writes 0 to 0x0C instead of applying part of the data.
  ASSERT_TRUE(pascal->restore(Bytes{0xE1, 1, 2, 3}));
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), (Pairs{{0x0C, 0}}));

  Rig gp;
  gp.adapter->add<sim::RegisterFile>(0x49);
  // This factory takes no address. With devices present at both 0x49 and 0x4A, a transfer to the
  // wrong one would still succeed, so the address check below is what catches it.
  gp.adapter->add<sim::RegisterFile>(0x4A);
  auto gp102 = make_evga_gp102(sim::open(gp.adapter));
  ASSERT_TRUE(gp102->set_color(pack(Rgb{1, 2, 3})));
  for (const auto& t : gp.adapter->transfers()) EXPECT_EQ(t.address, 0x4A);
  EXPECT_EQ(sim::reg_writes(gp.adapter->transfers()),
            (Pairs{{0x0C, 1}, {0x0E, 0xE5}, {0x0E, 0xE9}, {0x09, 1}, {0x0A, 2}, {0x0B, 3}, {0x0E, 0xE0}}));
}

TEST(LedGigabyteDrivers, FusionOneCommandsAndTheZeroWritesAt0x62) {
  for (const std::uint8_t address : {0x62, 0x47}) {
    Rig rig;
    auto sink = rig.adapter->add<sim::FrameSink>(address);
    auto fusion = make_gigabyte_fusion_gpu(sim::open(rig.adapter), address);
    ASSERT_TRUE(fusion->set_color(pack(Rgb{1, 2, 3})));
    // At 0x62 the same command is followed by eight more writes, doubling the count to 16.
    // Elsewhere it is eight one-byte frames, starting with 0x40 and the red value.
    EXPECT_EQ(sink->frames.size(), address == 0x62 ? 16u : 8u);
    EXPECT_EQ(sink->frames[0], (Bytes{0x40}));
    EXPECT_EQ(sink->frames[1], (Bytes{1}));
  }
  Rig rig;
  auto sink = rig.adapter->add<sim::FrameSink>(0x47);
  auto fusion = make_gigabyte_fusion_gpu(sim::open(rig.adapter), 0x47);
  const auto breathing = effect("breathing", {rgb(0x010203)}, 100, 100);
  ASSERT_TRUE(fusion->apply_effect(breathing.validated()));
  // The last four one-byte frames are the mode command: 0x88, mode 2, then speed 100 scaled to 9
  // and brightness 100 scaled to 0x63, which is 99.
  std::vector<Bytes> tail(sink->frames.end() - 4, sink->frames.end());
  EXPECT_EQ(tail, (std::vector<Bytes>{{0x88}, {0x02}, {0x09}, {0x63}}));
}

TEST(LedGigabyteDrivers, FusionTwoFramesPerZone) {
  Rig rig;
  auto sink = rig.adapter->add<sim::FrameSink>(0x63);
  auto fusion = make_gigabyte_fusion2_gpu(sim::open(rig.adapter), 0x63);
  const Rgb a = rgb(0x0A0B0C), b = rgb(0x1A1B1C), c = rgb(0x2A2B2C);
  const auto tricolor = effect("tricolor", {a, b, c}, 50, 100);
  ASSERT_TRUE(fusion->apply_effect(tricolor.validated()));
  // There are five zones, each with one mode frame and four colour frames, giving 25. Zone 4
  // starts at frame 20, so its first colour frame is number 21 and its command is 0xB0 + 4 * 4 =
  // 0xC0.
  ASSERT_EQ(sink->frames.size(), 25u);
  EXPECT_EQ(sink->frames[0], (Bytes{0x88, 11, 3, 0x63, 3, 1, 0, 0}));
  EXPECT_EQ(sink->frames[1], (Bytes{0xB0, 11, 0x0A, 0x0B, 0x0C, 0x1A, 0x1B, 0x1C}));
  // A colour frame holds two colours. The list a, b, c fills 0xB0 with a and b, and c is repeated
  // through the rest of the zone's eight places.
  EXPECT_EQ(sink->frames[2], (Bytes{0xB1, 11, 0x2A, 0x2B, 0x2C, 0x2A, 0x2B, 0x2C}));
  EXPECT_EQ(sink->frames[4], (Bytes{0xB3, 11, 0x2A, 0x2B, 0x2C, 0x2A, 0x2B, 0x2C}));
  EXPECT_EQ(sink->frames[21][0], 0xC0);  // zone 4
  sink->frames.clear();
  const auto cycle = effect("color-cycle", {}, 50, 100);
  ASSERT_TRUE(fusion->apply_effect(cycle.validated()));
  // Without colours, the mode frames are all that is left, one per zone.
  EXPECT_EQ(sink->frames.size(), 5u);
  sink->frames.clear();
  const auto stat = effect("static", {a}, std::nullopt, 100);
  ASSERT_TRUE(fusion->apply_effect(stat.validated()));
  EXPECT_EQ(sink->frames[0], (Bytes{0x88, 1, 3, 0x63, 0, 1, 0, 0}));
  EXPECT_EQ(sink->frames[1], (Bytes{0xB0, 1, 0x0A, 0x0B, 0x0C, 0x0A, 0x0B, 0x0C}));
  // This frame carries the colour once and leaves its second place zero, whereas the 0xB0 frame
  // above repeats it.
  EXPECT_EQ(sink->frames[5], (Bytes{0xB1, 1, 0x0A, 0x0B, 0x0C, 0, 0, 0}));
  EXPECT_EQ(sink->frames[7], (Bytes{0x40, 0x0A, 0x0B, 0x0C, 4, 0, 0, 0}));
  sink->frames.clear();
  ASSERT_TRUE(fusion->set_color(0));
  // A plain colour change uses 2 in the third byte, where the static effect without a speed uses
  // 3.
  EXPECT_EQ(sink->frames[0], (Bytes{0x88, 1, 2, 0x63, 0, 1, 0, 0}));
}

TEST(LedGigabyteDrivers, BlackwellSixtyFourByteFrames) {
  Rig rig;
  auto sink = rig.adapter->add<sim::FrameSink>(0x75);
  auto blackwell = make_gigabyte_fusion2_blackwell(sim::open(rig.adapter), 0x75);
  const auto off = effect("off");
  ASSERT_TRUE(blackwell->apply_effect(off.validated()));
  ASSERT_EQ(sink->frames.size(), 6u);
  for (std::uint8_t z = 0; z < 6; ++z) {
    // Comparing whole 64-byte frames also checks that the padding is zero. Across the six frames,
    // the zone number in byte 9 is the one thing that changes.
    Bytes expected(64, 0);
    expected[0] = 0x12;
    expected[1] = 0x01;
    expected[3] = 0x04;
    expected[4] = 0x0A;
    expected[9] = z;
    EXPECT_EQ(sink->frames[z], expected);
  }
}

TEST(LedPnyDrivers, RegisterProgrammesFramesAndChannels) {
  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x49);
  auto pny = make_pny_gpu(sim::open(rig.adapter), 0x49);
  const auto cycle = effect("color-cycle", {}, 40);
  ASSERT_TRUE(pny->apply_effect(cycle.validated()));
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), (Pairs{{0xE0, 1}, {0xE1, 0}, {0xE2, 40}, {0xE3, 0x1F}}));
  rig.adapter->clear_log();
  const auto strobe = effect("strobe", {rgb(0x010203)}, 100, 70);
  ASSERT_TRUE(pny->apply_effect(strobe.validated()));
  // Speed 100 is written to 0xE2 as 0xFF, while brightness 70 goes to 0xE7 unscaled.
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()),
            (Pairs{{0xE0, 2}, {0xE1, 0}, {0xE2, 0xFF}, {0xE3, 0}, {0xE4, 1}, {0xE5, 2}, {0xE6, 3}, {0xE7, 70}, {0xE8, 5}}));

  Rig lov;
  auto sink = lov.adapter->add<sim::FrameSink>(0x60);
  auto lovelace = make_pny_lovelace(sim::open(lov.adapter), 0x60);
  // The delay runs opposite to the speed, from 25 at speed 0 down to 0 at 100. Speed 200 must stop
  // at 0 too, since going below it would wrap round in a byte.
  for (const auto& [speed, expected] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 25}, {100, 0}, {200, 0}}) {
    sink->frames.clear();
    const auto breathing = effect("breathing", {rgb(0x010203)}, speed);
    ASSERT_TRUE(lovelace->apply_effect(breathing.validated()));
    EXPECT_EQ(sink->frames, (std::vector<Bytes>{{0x02, 2, 0xFF, expected, 0, 1, 2, 3}})) << int(speed);
  }
  sink->frames.clear();
  const auto wave = effect("wave", {}, 0, 100);
  ASSERT_TRUE(lovelace->apply_effect(wave.validated()));
  // The delay range depends on the effect: speed 0 gives 191 for "wave", against 25 for
  // "breathing" above and 95 for "neon" below.
  EXPECT_EQ(sink->frames[0][3], 191);

  // With flag 1 the card has a fourth zone and an extra channel 0x0F, written after 0x04 and 0x02.
  // A solid colour then takes 47 frames instead of 43, and "neon" takes one frame per channel.
  for (const std::uint8_t flag : {0, 1}) {
    Rig epic;
    auto frames = epic.adapter->add<sim::FrameSink>(0x60);
    auto epicx = make_pny_argb_epic_x(sim::open(epic.adapter), 0x60, flag);
    EXPECT_EQ(epicx->zones(), flag ? 4u : 3u);
    ASSERT_TRUE(epicx->set_color(pack(Rgb{1, 2, 3})));
    EXPECT_EQ(frames->frames.size(), flag ? 3u + 44u : 2u + 41u);
    EXPECT_EQ(frames->frames[0], (Bytes{0x04, 0x09, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(frames->frames[1], (Bytes{0x04, 0x09, 0xFF, 0, 0, 1, 2, 3}));
    EXPECT_EQ(frames->frames.back()[0], flag ? 0x0F : 0x02);
    frames->frames.clear();
    const auto neon = effect("neon", {}, 0, 100);
    ASSERT_TRUE(epicx->apply_effect(neon.validated()));
    std::vector<Bytes> expected{{0x04, 4, 0xFF, 95, 0, 0, 0, 0}, {0x02, 4, 0xFF, 95, 0, 0, 0, 0}};
    if (flag) expected.push_back(Bytes{0x0F, 4, 0xFF, 95, 0, 0, 0, 0});
    EXPECT_EQ(frames->frames, expected);
  }
}

TEST(LedGalaxAndColorfulDrivers, RegistersChecksumsAndRestores) {
  Rig colorful;
  auto sink = colorful.adapter->add<sim::FrameSink>(0x61);
  auto igame = make_colorful(sim::open(colorful.adapter), 0x61);
  ASSERT_TRUE(igame->set_color(pack(Rgb{0x10, 0x20, 0x30})));
  ASSERT_TRUE(igame->turn_off());
  // The last two bytes are the sum of the bytes before them, low byte first. The fixed part adds
  // up to 0x2AE; with 0x10 + 0x20 + 0x30 it becomes 0x30E, sent as 0x0E, 0x03. Black leaves 0x2AE.
  EXPECT_EQ(sink->frames, (std::vector<Bytes>{{0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x10, 0x20, 0x30, 0x0E, 0x03},
                                              {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0, 0, 0, 0xAE, 0x02}}));

  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x51);
  auto v2 = make_galax_v2(sim::open(rig.adapter), 0x51);
  // Brightness becomes a step from 1 to 3, so even 0 is written as 1. Speed 50 is written as 5 to
  // both 0x21 and 0x22.
  for (const auto& [brightness, value] : std::vector<std::pair<std::uint8_t, int>>{{50, 2}, {100, 3}, {0, 1}}) {
    rig.adapter->clear_log();
    const auto stat = effect("static", {rgb(0x010203)}, 50, brightness);
    ASSERT_TRUE(v2->apply_effect(stat.validated()));
    EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()),
              (Pairs{{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x21, 5}, {0x22, 5}, {0x2D, value}, {0x27, 0}, {0x30, 1}}));
  }
  rig.adapter->clear_log();
  const auto rainbow = effect("rainbow", {}, 50, 50);
  ASSERT_TRUE(v2->apply_effect(rainbow.validated()));
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()), (Pairs{{0x21, 5}, {0x22, 5}, {0x2D, 2}, {0x27, 0}, {0x30, 0x16}}));
  rig.adapter->clear_log();
  // The body needs eight bytes. With seven, restore still succeeds but switches the lights off by
  // writing 0x64 to 0x2D.
  ASSERT_TRUE(v2->restore(Bytes{0x51, 1, 2, 3, 4, 5, 6, 7}));  // 7 data bytes: lights off
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()).back(), (std::pair<int, int>{0x2D, 0x64}));
  rig.adapter->clear_log();
  ASSERT_TRUE(v2->restore(Bytes{0x51, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sim::reg_writes(rig.adapter->transfers()),
            (Pairs{{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x21, 4}, {0x22, 5}, {0x27, 6}, {0x2D, 7}, {0x30, 8}}));

  Rig g1;
  g1.adapter->add<sim::RegisterFile>(0x23);
  auto v1 = make_galax_v1(sim::open(g1.adapter), 0x23);
  const auto breathing = effect("breathing", {rgb(0x010203)});
  ASSERT_TRUE(v1->apply_effect(breathing.validated()));
  EXPECT_EQ(sim::reg_writes(g1.adapter->transfers()), (Pairs{{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x06, 0}}));
  // The snapshot reads back registers 0x02 to 0x06 behind the tag, so it mirrors the writes just
  // checked.
  EXPECT_EQ(*v1->snapshot(), (Bytes{0x23, 1, 2, 3, 4, 0}));
}

TEST(LedDrivers, StopAtTheFirstFailedTransferAndGuardTheirForms) {
  Rig rig;
  rig.adapter->add<sim::RegisterFile>(0x51);
  // The index counts from zero, so the third transfer fails. The log includes the failed one,
  // which makes three entries the proof that the driver stopped there.
  rig.adapter->fail_transfer = 2;
  auto v2 = make_galax_v2(sim::open(rig.adapter), 0x51);
  const auto r = v2->set_color(pack(Rgb{1, 2, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "i2c error: I2C_RDWR ioctl failed: No such device or address");
  EXPECT_EQ(rig.adapter->transfers().size(), 3u);  // nothing after the failed one

  Rig evga;
  evga.adapter->add<sim::RegisterFile>(0x49);
  auto pascal = make_evga_gpu_v1(sim::open(evga.adapter), 0x49);
  // The sim::Effect helper builds the validated form without running validate_effect, so a form
  // with a speed that "static" does not take can reach the driver. The driver's own guard must
  // refuse it before touching the bus.
  const auto wrong = effect("static", {rgb(1)}, 50);
  EXPECT_EQ(pascal->apply_effect(wrong.validated()).error().message(),
            "unsupported: effect static has unexpected validated parameter form speed");
  EXPECT_TRUE(evga.adapter->transfers().empty());
}

}  // namespace
}  // namespace quorvel::led
