// Galax/KFA2 (two register-file generations) and Colorful (one checksummed frame per change)
// drivers.
#include <array>

#include "led/rgb/driver_base.hpp"

namespace quorvel::led {
namespace {

// Drives three kinds of card by writing either single registers or one checksummed frame. Each
// class gets its name and effect table from an Identity passed to Described, and apply_effect
// translates an effect id into the values the chip expects. The two Galax classes save and restore
// the registers they change, so their snapshot lists must cover what set_color and apply_effect
// write. Colorful sends the whole colour state in one frame and routes its only effect through
// set_color.
constexpr std::array<EffectDescriptor, 4> kGalaxV1Effects{{
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"cycle-breathing", "Cycle Breathing", 0, 0, false, false, false},
}};

// Red, green, blue, variant and mode.
constexpr std::array<std::uint8_t, 5> kGalaxV1Snapshot{0x02, 0x03, 0x04, 0x05, 0x06};

constexpr drv::Identity kGalaxV1Identity{"galax", "Galax/KFA2 v1", 1, "exact", kGalaxV1Effects};

class GalaxV1 final : public drv::Described<kGalaxV1Identity> {
 public:
  using Described::Described;

  // Stores the colour before selecting the mode, and writes the same variant and mode as the
  // "static" effect.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(reg_rgb(0x02, c));
    RGB_TRY(reg(0x05, 0x00));
    return reg(0x06, 0x01);
  }

  RgbResult<std::vector<std::uint8_t>> snapshot() override { return register_snapshot(0x23, get_all(kGalaxV1Snapshot)); }
  // The 0x23 and the register list must stay the same as in snapshot, or saved data would no
  // longer fit. turn_off is handed along as a callback.
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_registers(snapshot, 0x23, kGalaxV1Snapshot, [this] { return turn_off(); });
  }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    std::uint8_t variant = 0, mode = 0;
    // Each branch sets both values in one statement with the comma operator; a semicolon between
    // them would break the else chain.
    if (id == "static") variant = 0x00, mode = 0x01;
    else if (id == "breathing") variant = 0x04, mode = 0x00;
    else if (id == "rainbow") variant = 0x84, mode = 0x02;
    else if (id == "cycle-breathing") variant = 0x84, mode = 0x40;
    else return std::unexpected(unexpected_form_error(id, effect.form));
    // Checked before the first write, so an effect with unexpected parameters changes no register.
    if (!effect.form.is(false, false, false)) return std::unexpected(unexpected_form_error(id, effect.form));
    // The two rainbow-like effects carry no colour, so the colour registers keep their earlier
    // values.
    if (effect.colors().size() == 1) RGB_TRY(reg_rgb(0x02, color_at(effect.colors(), 0)));
    RGB_TRY(reg(0x05, variant));
    return reg(0x06, mode);
  }
};

constexpr std::array<EffectDescriptor, 5> kGalaxV2Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, true, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"rainbow", "Rainbow", 0, 0, true, true, false},
    {"external-sync", "External Sync", 0, 0, false, false, false},
}};
// Colour, the two speed registers, sync, brightness and mode. A register newly written by this
// class belongs here too, or restore would not bring it back.
constexpr std::array<std::uint8_t, 8> kGalaxV2Snapshot{0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};

constexpr drv::Identity kGalaxV2Identity{"galax", "Galax/KFA2 v2", 1, "exact", kGalaxV2Effects};

class GalaxV2 final : public drv::Described<kGalaxV2Identity> {
 public:
  using Described::Described;

  // Clears the sync register as well, so a plain colour also ends "external-sync". Brightness is
  // set to 0x64, which is 100.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(reg_rgb(0x02, c));
    RGB_TRY(reg(0x27, 0x00));
    RGB_TRY(reg(0x30, 0x01));
    return reg(0x2D, 0x64);
  }

  RgbResult<std::vector<std::uint8_t>> snapshot() override { return register_snapshot(0x51, get_all(kGalaxV2Snapshot)); }
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_registers(snapshot, 0x51, kGalaxV2Snapshot, [this] { return turn_off(); }, true);
  }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    // "static" and "external-sync" share mode 0x01 and differ in the sync register.
    std::uint8_t mode = 0, sync = 0;
    bool parameters = false;
    if (id == "off") mode = 0x19;
    else if (id == "static") mode = 0x01, parameters = true;
    else if (id == "breathing") mode = 0x02, parameters = true;
    else if (id == "rainbow") mode = 0x16, parameters = true;
    else if (id == "external-sync") mode = 0x01, sync = 1;
    else return std::unexpected(unexpected_form_error(id, form));
    // Speed and brightness must both be present or both absent, as the effect demands. This makes
    // the dereferences below valid.
    if (!form.is(parameters, parameters, false)) return std::unexpected(unexpected_form_error(id, form));
    if (effect.colors().size() == 1) RGB_TRY(reg_rgb(0x02, color_at(effect.colors(), 0)));
    // "off" and "external-sync" skip this block and leave speed and brightness as they were.
    if (parameters) {
      const auto speed = static_cast<std::uint8_t>(drv::scale(*form.speed, 9, 50));
      RGB_TRY(reg(0x21, speed));
      RGB_TRY(reg(0x22, speed));
      RGB_TRY(reg(0x2D, static_cast<std::uint8_t>(drv::scale(*form.brightness, 2, 150))));
    }
    // Written for each effect, also when 0, so that leaving "external-sync" clears the flag.
    RGB_TRY(reg(0x27, sync));
    return reg(0x30, mode);
  }
};

constexpr std::array<EffectDescriptor, 1> kColorfulEffects{{{"direct", "Direct", 1, 1, false, false, false}}};

constexpr drv::Identity kColorfulIdentity{"colorful", "Colorful iGame", 1, "off", kColorfulEffects};

class Colorful final : public drv::Described<kColorfulIdentity> {
 public:
  using Described::Described;

  // The checksum is the 16-bit sum of the first nine bytes, stored low byte first. For pure red
  // the sum is 686 + 255 = 941 = 0x3AD, so the frame ends in 0xAD, 0x03. The largest sum, for
  // white, is 1451, so it can't overflow.
  RgbResult<void> set_color(PackedRgb c) override {
    std::array<std::uint8_t, 11> frame{0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, red_of(c), green_of(c), blue_of(c), 0, 0};
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < 9; ++i) sum = static_cast<std::uint16_t>(sum + frame[i]);
    frame[9] = sum & 0xFF;
    frame[10] = sum >> 8;
    return send(frame);
  }
  RGB_OFF_SNAPSHOT(0x61)
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    if (effect.id() == "direct" && effect.form.is(false, false, false)) return set_color(color_at(effect.colors(), 0));
    return std::unexpected(unexpected_form_error(effect.id(), effect.form));
  }
};

}  // namespace

// The driver classes are local to this file, so these functions are how other code creates them;
// each passes the bus on to the new driver.
RgbControllerPtr make_galax_v1(I2cBusPtr bus, std::uint8_t address) { return drv::make<GalaxV1>(std::move(bus), address); }
RgbControllerPtr make_galax_v2(I2cBusPtr bus, std::uint8_t address) { return drv::make<GalaxV2>(std::move(bus), address); }
RgbControllerPtr make_colorful(I2cBusPtr bus, std::uint8_t address) { return drv::make<Colorful>(std::move(bus), address); }

}  // namespace quorvel::led
