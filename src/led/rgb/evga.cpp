// EVGA drivers, one per controller generation: Pascal (plain registers), Turing (unlocked
// and locked around every change), Ampere (SMBus-style blocks) and GP102 (fixed address 0x4A).
#include <array>

#include "led/rgb/driver_base.hpp"

namespace quorvel::led {
namespace {

// Effects are looked up by id in apply_effect, so the order is free, but a new row needs its own
// branch there or it is rejected.
constexpr std::array<EffectDescriptor, 4> kPascalEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
}};

// Red, green, blue and mode.
constexpr std::array<std::uint8_t, 4> kPascalRegisters{0x09, 0x0A, 0x0B, 0x0C};

constexpr drv::Identity kEvgaGpuV1Identity{"evga", "EVGA Pascal", 1, "exact", kPascalEffects};

class EvgaGpuV1 final : public drv::Described<kEvgaGpuV1Identity> {
 public:
  using Described::Described;

  // The colour goes first and mode 1 second, so a chip coming from another mode turns static with
  // the new colour already loaded.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(reg_rgb(0x09, c));
    return reg(0x0C, 1);
  }
  // Mode 0 switches the lights off without touching the colour registers, unlike the inherited
  // turn_off, which writes black.
  RgbResult<void> turn_off() override { return reg(0x0C, 0); }

  RgbResult<std::vector<std::uint8_t>> snapshot() override { return register_snapshot(0xE1, get_all(kPascalRegisters)); }
  // A snapshot with fewer than four values turns the lights off instead of failing; a wrong tag is
  // still an error.
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_registers(snapshot, 0xE1, kPascalRegisters, [this] { return turn_off(); });
  }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    if (!effect.form.is(false, false, false)) return std::unexpected(unexpected_form_error(id, effect.form));
    if (id == "off") return turn_off();
    if (id == "static") return set_color(color_at(effect.colors(), 0));
    if (id == "rainbow") return reg(0x0C, 2);
    // Same registers as set_color but mode 5, so the chip animates the colour itself.
    if (id == "breathing") {
      RGB_TRY(reg_rgb(0x09, color_at(effect.colors(), 0)));
      return reg(0x0C, 5);
    }
    return std::unexpected(unexpected_form_error(id, effect.form));
  }
};

constexpr std::array<EffectDescriptor, 5> kTuringEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"flashing", "Flashing", 1, 2, true, true, false},
}};

constexpr drv::Identity kEvgaGpuV2Identity{"evga", "EVGA Turing", 1, "exact", kTuringEffects};

class EvgaGpuV2 final : public drv::Described<kEvgaGpuV2Identity> {
 public:
  using Described::Described;

  // Gives the same register sequence as mode_write with mode 1, black as second colour, brightness
  // 100 and no timing.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(unlock());
    RGB_TRY(reg_rgb(0x6C, c));
    RGB_TRY(reg(0x6F, 100));
    RGB_TRY(reg_rgb(0x70, 0));
    RGB_TRY(reg(0x73, 100));
    RGB_TRY(reg(0x60, 1));
    return lock();
  }
  // Goes through mode_write, so besides mode 0 it also clears both colours and both brightness
  // registers.
  RgbResult<void> turn_off() override { return mode_write(0, 0, 0, 0, std::nullopt, false); }

  RgbResult<std::vector<std::uint8_t>> snapshot() override { return register_snapshot(0xE2, get_all(snapshot_registers())); }

  // The snapshot must hold exactly 23 values, since they are matched to registers by position
  // alone; any other count turns the lights off. The writes need the same unlock and lock as a
  // colour change.
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    auto body = snapshot_body(snapshot, 0xE2);
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->size() != 23) return turn_off();
    RGB_TRY(unlock());
    RGB_TRY(put_all(snapshot_registers(), *body));
    return lock();
  }

  // Each branch checks id and form together, so brightness and speed are read only when the form
  // says they are present. A known id with the wrong form falls through to the error at the end.
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    const auto& colours = effect.colors();
    if (id == "off" && form.is(false, false, false)) return turn_off();
    if ((id == "static" || id == "spectrum-cycle") && form.is(false, true, false)) {
      const std::uint8_t b = static_cast<std::uint8_t>(drv::scale(*form.brightness, 100, 0));
      if (id == "static") return mode_write(0x01, color_at(colours, 0), 0, b, std::nullopt, false);
      return mode_write(0x0F, 0, 0, b, std::nullopt, false);
    }
    if ((id == "breathing" || id == "flashing") && form.is(true, true, false)) {
      const std::uint8_t b = static_cast<std::uint8_t>(drv::scale(*form.brightness, 100, 0));
      const unsigned s = *form.speed > 100 ? 100 : *form.speed;
      if (id == "breathing") {
        // The timing is 125 minus the speed: 125 at speed 0, 75 at 50 and 25 at 100. mode_write
        // multiplies it by ten.
        return mode_write(0x22, color_at(colours, 0), color_at(colours, 1), b, (12550 - 100 * s) / 100, false);
      }
      // Flashing uses 250 minus twice the speed, so 250 at speed 0 and 50 at 100, and asks for
      // zeroing of two of the five timing pairs.
      return mode_write(0x33, color_at(colours, 0), color_at(colours, 1), b, (25050 - 200 * s) / 100, true);
    }
    return std::unexpected(unexpected_form_error(id, form));
  }

 private:
  // Builds the list shared by snapshot and restore: 0x19, then 0x60 to 0x75 without a gap. This
  // covers the mode, both colours with their brightness and the timing registers mode_write uses.
  // Changing the order or count breaks the 23-value check or the meaning of stored snapshots.
  static std::array<std::uint8_t, 23> snapshot_registers() {
    std::array<std::uint8_t, 23> regs{};
    regs[0] = 0x19;
    for (std::uint8_t i = 0; i < 20; ++i) regs[1 + i] = 0x60 + i;
    regs[21] = 0x74;
    regs[22] = 0x75;
    return regs;
  }
  // The four values must reach 0x0E in this order; they open each change, and lock() closes it.
  RgbResult<void> unlock() {
    for (const std::uint8_t v : {0xE5, 0xE9, 0xF5, 0xF9}) RGB_TRY(reg(0x0E, v));
    return {};
  }
  RgbResult<void> lock() {
    RGB_TRY(reg(0x08, 0x01));
    RGB_TRY(reg(0x0E, 0xF0));
    return reg(0x0E, 0xE0);
  }
  // Common path for the off state and all effects: unlock, colours with brightness, optional
  // timing, mode, lock. The mode is written after everything it depends on. Without a timing, the
  // timing registers keep their old values.
  RgbResult<void> mode_write(std::uint8_t mode, PackedRgb first, PackedRgb second, std::uint8_t brightness,
                             std::optional<unsigned> timing, bool zeroing) {
    RGB_TRY(unlock());
    RGB_TRY(reg_rgb(0x6C, first));
    RGB_TRY(reg(0x6F, brightness));
    RGB_TRY(reg_rgb(0x70, second));
    RGB_TRY(reg(0x73, brightness));
    if (timing) {
      // Split into low and high bytes. Breathing at speed 50 has timing 75, so t is 750, or
      // 0x02EE: low byte 0xEE, high byte 0x02. The largest value, 2500, fits easily in 16 bits.
      const auto t = static_cast<std::uint16_t>(10 * *timing);
      // With zeroing, the pairs at 0x64 and 0x62 get 0 while those at 0x74, 0x68 and 0x66 still
      // get t; otherwise all five hold the same value.
      const std::uint16_t v = zeroing ? 0 : t;
      const std::uint8_t tl = t & 0xFF, th = t >> 8, vl = v & 0xFF, vh = v >> 8;
      for (const auto& [r, b] : std::initializer_list<std::pair<std::uint8_t, std::uint8_t>>{
               {0x74, tl}, {0x75, th}, {0x64, vl}, {0x65, vh}, {0x68, tl},
               {0x69, th}, {0x62, vl}, {0x63, vh}, {0x66, tl}, {0x67, th}}) {
        RGB_TRY(reg(r, b));
      }
    }
    RGB_TRY(reg(0x60, mode));
    return lock();
  }
};

constexpr std::array<EffectDescriptor, 9> kAmpereEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"color-cycle", "Color Cycle", 2, 7, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"star", "Star", 0, 0, true, true, false},
    {"color-stack", "Color Stack", 2, 7, true, true, true},
}};

constexpr drv::Identity kEvgaGpuV3Identity{"evga", "EVGA Ampere", 1, "off", kAmpereEffects};

class EvgaGpuV3 final : public drv::Described<kEvgaGpuV3Identity> {
 public:
  using Described::Described;

  // Full brightness, 0xFF, comes before the colour bytes. The mode block is sent last, and unlike
  // the Turing driver there is no closing lock.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(unlock());
    RGB_TRY(block(0xC1, {0xFF, red_of(c), green_of(c), blue_of(c)}));
    return mode_block(1);
  }
  // Restoring goes through the inherited turn_off, which is black in mode 1, whereas the off
  // effect below selects mode 0.
  RGB_OFF_SNAPSHOT(0xE3)

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    const auto& colours = effect.colors();
    if (id == "off" && form.is(false, false, false)) {
      RGB_TRY(unlock());
      return mode_block(0);
    }
    if (id == "static" && form.is(false, true, false)) {
      const PackedRgb c = color_at(colours, 0);
      RGB_TRY(unlock());
      RGB_TRY(block(0xC1, {brightness(form), red_of(c), green_of(c), blue_of(c)}));
      return mode_block(1);
    }
    const bool stack = id == "color-stack";
    // Off and static have returned by now if their form fitted. What remains needs speed and
    // brightness, and color-stack a direction too, so the reads below have values to work with.
    if (!(stack ? form.is(true, true, true) : form.is(true, true, false))) {
      return std::unexpected(unexpected_form_error(id, form));
    }
    const std::uint8_t br = brightness(form);
    const unsigned s = *form.speed > 100 ? 100 : *form.speed;
    // Linear from 20000 at speed 0 to 1000 at speed 100, rounded to nearest; speed 50 gives 10500,
    // or 0x2904, sent low byte first as 0x04, 0x29. A higher speed means a smaller value.
    const unsigned p = ((100 - s) * 20000 + s * 1000 + 50) / 100;
    const std::uint8_t pl = p & 0xFF, ph = (p >> 8) & 0xFF;
    if (id == "breathing") {
      const PackedRgb a = color_at(colours, 0), b = color_at(colours, 1);
      RGB_TRY(unlock());
      RGB_TRY(block(0xC5, {br, red_of(a), green_of(a), blue_of(a), red_of(b), green_of(b), blue_of(b), pl, ph}));
      return mode_block(2);
    }
    // These two differ only in the data register and the mode number; the payload is brightness
    // and the 16-bit speed value.
    if (id == "spectrum-cycle" || id == "rainbow-wave") {
      const bool spectrum = id == "spectrum-cycle";
      RGB_TRY(unlock());
      RGB_TRY(block(spectrum ? 0xC9 : 0xD1, {br, pl, ph}));
      return mode_block(spectrum ? 3 : 5);
    }
    if (id == "wave") {
      // Wave has its own range, 355 down to 10. Speed 50 gives 18300 / 100 = 183, the exact 182.5
      // rounded up. Values above 255 are why it still needs two bytes.
      const unsigned wv = ((100 - s) * 355 + s * 10 + 50) / 100;
      const PackedRgb c = color_at(colours, 0);
      RGB_TRY(unlock());
      RGB_TRY(block(0xD5, {br, red_of(c), green_of(c), blue_of(c), static_cast<std::uint8_t>(wv & 0xFF),
                           static_cast<std::uint8_t>(wv >> 8)}));
      return mode_block(6);
    }
    if (id == "star") {
      // Star runs from 10000 down to 500, with 5250 at speed 50.
      const unsigned rv = ((100 - s) * 10000 + s * 500 + 50) / 100;
      RGB_TRY(unlock());
      RGB_TRY(block(0xD9, {br, static_cast<std::uint8_t>(rv & 0xFF), static_cast<std::uint8_t>(rv >> 8)}));
      return mode_block(7);
    }
    if (id == "color-cycle" || stack) {
      const auto count = static_cast<std::uint8_t>(colours.size() > 7 ? 7 : colours.size());
      // Seven slots of four bytes: brightness, red, green, blue. Unused slots stay 0xFF, so with
      // three colours the first 12 bytes are filled and 16 remain. The table keeps its length, and
      // the speed bytes after it land at offsets 28 and 29 whatever the number of colours.
      std::vector<std::uint8_t> table(28, 0xFF);
      for (std::size_t k = 0; k < count; ++k) {
        const PackedRgb c = pack(colours[k]);
        table[4 * k] = br;
        table[4 * k + 1] = red_of(c);
        table[4 * k + 2] = green_of(c);
        table[4 * k + 3] = blue_of(c);
      }
      table.push_back(pl);
      table.push_back(ph);
      RGB_TRY(unlock());
      RGB_TRY(block(stack ? 0xE6 : 0xE5, {static_cast<std::uint8_t>(colours.size()), 0xFF, 0xFF, 0xFF}));
      if (stack) {
        // Left is 1 here, while the ENE driver sends 1 for right.
        const std::uint8_t dir = *form.direction == LedDirection::left ? 1 : 0;
        RGB_TRY(block(0xEB, {dir, 0xFF, 0xFF, 0xFF}));
      }
      RGB_TRY(block(stack ? 0xDD : 0xCD, table));
      return mode_block(stack ? 8 : 4);
    }
    return std::unexpected(unexpected_form_error(id, form));
  }

 private:
  static std::uint8_t brightness(const ParameterForm& form) {
    return static_cast<std::uint8_t>(drv::scale(*form.brightness, 255, 50));
  }
  // Frames a transfer as register, data length, data, all in one write. The length is a single
  // byte, so data may hold at most 255 bytes; the longest sent here is the 30-byte colour table.
  RgbResult<void> block(std::uint8_t r, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> bytes{r, static_cast<std::uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return send(bytes);
  }
  RgbResult<void> block(std::uint8_t r, std::initializer_list<std::uint8_t> data) {
    return block(r, std::span<const std::uint8_t>(data.begin(), data.size()));
  }
  RgbResult<void> unlock() { return block(0xB2, {0xC6, 0xEB, 0xEA, 0x15}); }
  // Selects the mode and ends each change in this driver. Callers send the effect's data blocks
  // beforehand, so the mode finds its settings in place.
  RgbResult<void> mode_block(std::uint8_t mode) {
    return block(0xC0, {mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  }
};

constexpr std::array<EffectDescriptor, 2> kGp102Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
}};

constexpr drv::Identity kEvgaGp102Identity{"evga", "EVGA GP102", 1, "off", kGp102Effects};

class EvgaGp102 final : public drv::Described<kEvgaGp102Identity> {
 public:
  // The address is fixed here and handed to the base class, which is why the factory function
  // takes only a bus.
  explicit EvgaGp102(I2cBusPtr bus) : Described(std::move(bus), 0x4A) {}

  // The colour registers are written between the two opening values and the closing 0xE0 on 0x0E.
  // The off effect uses this path too, with black, since turn_off is not overridden.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(reg(0x0C, 1));
    RGB_TRY(reg(0x0E, 0xE5));
    RGB_TRY(reg(0x0E, 0xE9));
    RGB_TRY(reg_rgb(0x09, c));
    return reg(0x0E, 0xE0);
  }
  // Only the tag is stored, so the previous colour cannot be brought back, as the "off" restore
  // capability above says.
  RGB_OFF_SNAPSHOT(0xE4)
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    if (effect.form.is(false, false, false)) {
      if (id == "off") return turn_off();
      if (id == "direct") return set_color(color_at(effect.colors(), 0));
    }
    return std::unexpected(unexpected_form_error(id, effect.form));
  }
};

}  // namespace

RgbControllerPtr make_evga_gpu_v1(I2cBusPtr bus, std::uint8_t address) { return drv::make<EvgaGpuV1>(std::move(bus), address); }
RgbControllerPtr make_evga_gpu_v2(I2cBusPtr bus, std::uint8_t address) { return drv::make<EvgaGpuV2>(std::move(bus), address); }
RgbControllerPtr make_evga_gpu_v3(I2cBusPtr bus, std::uint8_t address) { return drv::make<EvgaGpuV3>(std::move(bus), address); }
RgbControllerPtr make_evga_gp102(I2cBusPtr bus) { return drv::make<EvgaGp102>(std::move(bus)); }

}  // namespace quorvel::led
