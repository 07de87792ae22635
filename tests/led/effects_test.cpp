// Colour texts, effect validation, board identities, the stored record of durable effects,
// finding a stored effect's GPU, and the durable store in the local state file.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/local_state.hpp"
#include "driver_support.hpp"
#include "led/durable_store.hpp"
#include "led/effects.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::led {
namespace {

using sim::rgb;

TEST(LedColours, ParseFormatAndRefuse) {
  EXPECT_EQ(parse_hex_color("FFaa00"), (Rgb{255, 170, 0}));
  EXPECT_EQ(format_hex_color(Rgb{255, 170, 0}), "ffaa00");
  EXPECT_EQ(format_hex_color(Rgb{0, 255, 8}), "00ff08");
  // The refused texts cover a leading '#', five and seven digits, a space that brings the length
  // to six, letters outside the hex range, and an empty text.
  for (const std::string bad : {"#ffaa00", "ffaa0", "ffaa000", " ffaa0", "gg0000", ""}) {
    EXPECT_EQ(parse_hex_color(bad).error().message(), "invalid color: expected 6 hex digits without '#', got \"" + bad + "\"")
        << bad;
  }
  EXPECT_EQ(debug_quoted("a\"b\\c\t\n\r" + std::string(1, '\0') + "\x01"), "\"a\\\"b\\\\c\\t\\n\\r\\0\\u{1}\"");
}

TEST(LedValidation, ChecksIdColourCountThenSpeedBrightnessDirection) {
  // After the id and label come the smallest and largest colour count, then whether the effect
  // takes speed, brightness and direction. A parameter it takes is required, and one it does not
  // take is refused.
  const std::vector<EffectDescriptor> effects{{"static", "Static", 1, 1, false, false, false},
                                              {"breathing", "Breathing", 1, 2, true, false, false},
                                              {"wave", "Wave", 0, 255, true, true, true}};
  auto check = [&](LedEffectRequest r) {
    auto v = validate_effect(r, effects);
    return v ? std::string("ok ") + v->form.name() : v.error().message();
  };
  EXPECT_EQ(check({"static", {}, {}, {}, {}}), "unsupported: effect \"static\" expects 1..=1 colors, got 0");
  EXPECT_EQ(check({"breathing", {}, 50, {}, {}}), "unsupported: effect \"breathing\" expects 1..=2 colors, got 0");
  EXPECT_EQ(check({"nope", {}, {}, {}, {}}), "unsupported: unknown RGB effect \"nope\"");
  EXPECT_EQ(check({"static", {rgb(1)}, 10, {}, {}}), "unsupported: effect \"static\" does not accept parameter speed");
  // This request has two faults, a missing speed and a brightness that is not accepted. The speed
  // message wins because parameters are checked in the order speed, brightness, direction.
  EXPECT_EQ(check({"breathing", {rgb(1)}, {}, 10, {}}), "unsupported: effect \"breathing\" requires parameter speed");
  EXPECT_EQ(check({"wave", {}, 1, {}, LedDirection::left}), "unsupported: effect \"wave\" requires parameter brightness");
  // The colour count is capped at 255 before it is compared, so 300 colours pass a limit of 255.
  // The next check shows the cap in its message, which says 255 for 300 colours.
  EXPECT_EQ(check({"wave", std::vector<Rgb>(300), 1, 2, LedDirection::left}), "ok speed+brightness+direction");
  const std::vector<EffectDescriptor> small{{"x", "X", 0, 3, false, false, false}};
  EXPECT_EQ(validate_effect(LedEffectRequest{"x", std::vector<Rgb>(300), {}, {}, {}}, small).error().message(),
            "unsupported: effect \"x\" expects 0..=3 colors, got 255");
}

TEST(LedIdentities, NormaliseAndResolveAgainstTheInventory) {
  // The address is trimmed, name and vendor are lower-cased, and a UUID of blanks becomes no UUID.
  // A blank vendor, as below, is an error instead.
  auto id = normalize_led_identity(" 0000:01:00.0 ", "NVIDIA RTX", "NVIDIA", std::string_view("   "));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (LedIdentity{"0000:01:00.0", "nvidia rtx", "nvidia", std::nullopt}));
  EXPECT_EQ(normalize_led_identity("0000:01:00.0", "x", " ", std::nullopt).error(),
            "LED identity requires a PCI address, GPU name and vendor");

  core::GpuInventoryEntry physical;
  physical.index = 0;
  physical.name = "GPU A";
  physical.vendor = "nvidia";
  physical.pci_bus_id = "00000000:01:00.0";
  physical.gpu_uuid = "GPU-AAAA";
  physical.gpu_uuid_kind = "physical";
  // The MIG entry copies the physical card, so both share one PCI address. Its own UUID differs,
  // and physical_gpu_uuid must return the parent's, lower-cased.
  core::GpuInventoryEntry mig = physical;
  mig.index = 1;
  mig.gpu_uuid = "MIG-1";
  mig.gpu_uuid_kind = "mig";
  mig.parent_gpu_uuid = "GPU-AAAA";
  const Inventory inventory{physical, mig};
  EXPECT_EQ(physical_gpu_uuid(mig), "gpu-aaaa");
  // The inventory's eight-digit PCI domain is shortened to four digits so that it compares equal
  // to stored identities.
  EXPECT_EQ(inventory_led_identity(physical)->pci_bdf, "0000:01:00.0");

  const LedEffectRequest request{"static", {}, {}, {}, {}};
  DurableLedEffect by_uuid{LedIdentity{"0000:01:00.0", "gpu a", "nvidia", "gpu-aaaa"}, request};
  EXPECT_EQ(resolve_durable_effect_gpu(by_uuid, inventory)->first, 0u);
  // Address, name and vendor all match the card, yet a different UUID is enough to refuse. This
  // keeps an effect from moving to another card placed in the same slot; the address decides when
  // no UUID was saved.
  DurableLedEffect stranger{LedIdentity{"0000:01:00.0", "gpu a", "nvidia", "gpu-bbbb"}, request};
  EXPECT_EQ(resolve_durable_effect_gpu(stranger, inventory).error(),
            "saved GPU identity is not present (uuid=Some(\"gpu-bbbb\"), pciBdf=0000:01:00.0)");
  DurableLedEffect by_address{LedIdentity{"0000:01:00.0", "gpu a", "nvidia", std::nullopt}, request};
  EXPECT_EQ(resolve_durable_effect_gpu(by_address, inventory)->second, "0000:01:00.0");
  DurableLedEffect none{LedIdentity{"0000:09:00.0", "gpu a", "nvidia", std::nullopt}, request};
  EXPECT_EQ(resolve_durable_effect_gpu(none, inventory).error(),
            "saved GPU identity is not present (uuid=None, pciBdf=0000:09:00.0)");
  const std::vector<DurableLedEffect> all{by_uuid, stranger, by_address};
  // The unmatched effect is dropped without an error, and the two that match the same card each
  // give an index, so duplicates stay.
  EXPECT_EQ(durable_effect_gpu_indices(all, inventory), (std::vector<std::uint32_t>{0, 0}));
  const std::string address[1] = {"0000:01:00.0"};
  EXPECT_EQ(gpu_index_for_pci_address(address, inventory), 0u);
  const std::uint32_t excluded[1] = {0};
  // Excluding index 0 leaves the MIG entry. Asking for an index that is not in the inventory, as
  // below, gives an empty list.
  EXPECT_EQ(select_inventory_gpus(inventory, excluded, std::nullopt).size(), 1u);
  EXPECT_TRUE(select_inventory_gpus(inventory, {}, std::vector<std::uint32_t>{7}).empty());
}

TEST(LedStoredRecords, WriteAndReadRules) {
  const LedIdentity id{"0000:01:00.0", "gpu", "nvidia", std::nullopt};
  auto written = durable_effect_to_persisted(DurableLedEffect{id, {"static", {}, {}, {}, {}}});
  ASSERT_TRUE(written);
  // Absent options and an empty colour list are left out of the record instead of being written as
  // null or [].
  EXPECT_EQ(written->second.dump(), R"({"pciBdf":"0000:01:00.0","gpuName":"gpu","vendor":"nvidia","effect":"static"})");
  EXPECT_EQ(durable_effect_to_persisted(DurableLedEffect{id, {"LoCaTe", {}, {}, {}, {}}}).error(),
            "Locate is transient and cannot be persisted");

  // The prefix "decode: " separates records whose JSON shape is refused from those that decode and
  // then break a rule on effects.
  auto read = [](const char* text) -> std::string {
    auto json = base::json::parse(text);
    auto stored = core::decode_persisted_led_effect(*json);
    if (!stored) return "decode: " + stored.error();
    auto effect = durable_led_effect_from_persisted(*stored);
    return effect ? "ok" : effect.error();
  };
  const std::string base = R"("pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v")";
  EXPECT_EQ(read(("{" + base + R"(,"effect":"LOCATE"})").c_str()), "Locate is transient and cannot be restored");
  // The value 150 decodes and is then refused by the 0 to 100 rule, whereas 300 and -1 below
  // already fail in decoding. A null speed counts as absent.
  EXPECT_EQ(read(("{" + base + R"(,"effect":"s","speed":150})").c_str()), "LED speed and brightness must be between 0 and 100");
  EXPECT_EQ(read(("{" + base + R"(,"effect":"s","speed":null})").c_str()), "ok");
  EXPECT_NE(read(("{" + base + R"(,"effect":"s","speed":300})").c_str()).find("decode: "), std::string::npos);
  EXPECT_NE(read(("{" + base + R"(,"effect":"s","speed":-1})").c_str()).find("decode: "), std::string::npos);
  EXPECT_NE(read(("{" + base + R"(,"effect":"s","extra":1})").c_str()).find("decode: "), std::string::npos);
  EXPECT_EQ(read(("{" + base + R"(,"effect":"s","colors":["00ff00","#00ff00"]})").c_str()),
            "invalid color: expected 6 hex digits without '#', got \"#00ff00\"");
}

TEST(LedDurableStore, UpsertsByIdentityKeepsUnreadableRecordsAndSkipsNeedlessWrites) {
  testing::TempDir dir;
  const auto manifest = dir.path() / "manifest.json";
  const auto state = dir.path() / "worker-state.json";
  // The first two records share a PCI address but differ in GPU name, so they are separate
  // identities. The third lacks required fields and must survive as an unreadable record.
  std::ofstream(state) << R"({"version":1,"ledEffects":[
    {"pciBdf":"0000:01:00.0","gpuName":"gpu a","vendor":"nvidia","effect":"static","colors":["010203"]},
    {"pciBdf":"0000:01:00.0","gpuName":"gpu b","vendor":"nvidia","effect":"static","colors":["010203"]},
    {"pciBdf":"0000:01:00.0","effect":"broken"}]})";
  ::chmod(state.c_str(), 0644);

  auto loaded = load_durable_led_effects(manifest);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->effects.size(), 2u);
  ASSERT_EQ(loaded->errors.size(), 1u);
  // Entry numbers count from zero, so the third record is reported as entry 2, and the two good
  // ones still load.
  EXPECT_EQ(loaded->errors[0].rfind("LED state entry 2: ", 0), 0u) << loaded->errors[0];

  // "GPU A" must match the stored "gpu a" after normalising. This updates record 0, while the
  // second effect is new and is appended, taking the file from three records to four.
  const DurableLedEffect update{LedIdentity{"0000:01:00.0", "GPU A", "nvidia", std::nullopt}, {"rainbow", {}, 50, {}, {}}};
  const DurableLedEffect fresh{LedIdentity{"0000:02:00.0", "gpu c", "nvidia", "gpu-c"}, {"static", {rgb(0x0050ff)}, {}, {}, {}}};
  const std::vector<DurableLedEffect> batch{update, fresh};
  ASSERT_TRUE(persist_durable_led_effects(manifest, batch));
  auto stored = core::read_worker_state(state);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->led_effects.size(), 4u);
  // The whole record is replaced, not merged: the old colours are gone because the new effect has
  // none.
  EXPECT_EQ(stored->led_effects[0].dump(),
            R"({"pciBdf":"0000:01:00.0","gpuName":"gpu a","vendor":"nvidia","effect":"rainbow","speed":50})");
  EXPECT_EQ(stored->led_effects[1]["gpuName"], "gpu b");
  EXPECT_EQ(stored->led_effects[2]["effect"], "broken");  // kept as it was
  EXPECT_EQ(stored->led_effects[3]["gpuUuid"], "gpu-c");
  // The file was set to 0644 earlier, so the write must also have tightened its mode.
  EXPECT_TRUE(core::has_private_mode(state));

  // The same effects again change nothing, so the file is not rewritten.
  struct stat before {};
  ::stat(state.c_str(), &before);
  std::filesystem::remove(dir.path() / "worker-state.json.tmp");
  ::chmod(dir.path().c_str(), 0500);
  const bool writable_anyway = ::access(dir.path().c_str(), W_OK) == 0;  // root ignores the mode
  // In a directory without write permission a rewrite would fail for an ordinary user, so success
  // shows that the write was skipped.
  EXPECT_TRUE(persist_durable_led_effects(manifest, batch));
  ::chmod(dir.path().c_str(), 0700);
  struct stat after {};
  ::stat(state.c_str(), &after);
  // Root can write anyway, so the inode is compared too: replacing the file by a rename would
  // change it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  if (!writable_anyway) {
    const std::vector<DurableLedEffect> other{DurableLedEffect{LedIdentity{"0000:03:00.0", "d", "nvidia", {}}, {"x", {}, {}, {}, {}}}};
    ::chmod(dir.path().c_str(), 0500);
    // This is the counter-check: with a changed effect, the same read-only directory does make the
    // call fail.
    EXPECT_FALSE(persist_durable_led_effects(manifest, other));
    ::chmod(dir.path().c_str(), 0700);
  }
  const std::vector<DurableLedEffect> locate{DurableLedEffect{fresh.identity, {"locate", {}, {}, {}, {}}}};
  EXPECT_EQ(persist_durable_led_effects(manifest, locate).error(), "Locate is transient and cannot be persisted");

  std::ofstream(state) << "{not json";
  // A state file that cannot be parsed stops loading and saving alike; saving reports the error
  // instead of starting from an empty state.
  EXPECT_FALSE(load_durable_led_effects(manifest));
  EXPECT_FALSE(persist_durable_led_effects(manifest, batch));
}

}  // namespace
}  // namespace quorvel::led
