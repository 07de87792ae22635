// ENE drivers: EneGpu (16-bit registers through an index/data protocol, up to 64 LEDs) and
// AuraGpuDirect (a handful of plain 8-bit registers).
#include <array>

#include "led/rgb/driver_base.hpp"

namespace quorvel::led {
namespace {

using drv::Described;
using drv::Driver;
using drv::Identity;

// Row order matters: find_effect returns a position in this table, and apply_effect uses that
// position to index kEneModes and compares it with kEneDirect. A row added, removed or moved here
// needs the same change in both. The three flags are speed, brightness and direction, and a
// request must match them exactly.
constexpr std::array<EffectDescriptor, 10> kEneEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"flashing", "Flashing", 1, 1, true, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, false, false},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"chase-fade", "Chase Fade", 1, 1, true, false, true},
    {"chase", "Chase", 1, 1, true, false, true},
    {"random-flicker", "Random Flicker", 0, 0, true, false, false},
}};

constexpr std::uint16_t kDirectMode = 0x8020;
constexpr std::uint16_t kEffectMode = 0x8021;
constexpr std::uint16_t kEffectSpeed = 0x8022;
constexpr std::uint16_t kEffectDirection = 0x8023;
constexpr std::uint16_t kApply = 0x80A0;

// Points the chip's index at a 16-bit register, high byte first: 0x8021 goes out as 0x00, 0x80,
// 0x21. The data transfer that follows carries no ENE register number, so each access has to
// select first.
RgbResult<void> ene_select(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  return drv::write_bytes(bus, address, {0x00, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF)});
}

// The effect-mode register's value for each of kEneEffects; direct writes the LEDs' own registers.
constexpr std::array<std::uint8_t, 10> kEneModes{0, 0, 1, 2, 3, 4, 5, 7, 9, 13};
// Position of the direct row. apply_effect returns through set_color for it, so the 0 in that slot
// of kEneModes is a filler that keeps the two tables aligned.
constexpr std::size_t kEneDirect = 1;

class EneGpu final : public Driver {
 public:
  EneGpu(I2cBusPtr bus, std::uint8_t address, EneLayout layout) : Driver(std::move(bus), address), layout_(layout) {}

  std::string_view vendor() const override { return "asus-ene"; }
  std::string_view chip() const override { return "ENE-6K5xx"; }
  std::uint32_t zones() const override { return layout_.led_count; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const EffectDescriptor> effects() const override { return kEneEffects; }

  // Switches to direct mode once, then writes the same colour to each LED. While direct_active_
  // holds, later calls skip the mode switch and send colours alone, without another apply.
  RgbResult<void> set_color(PackedRgb c) override {
    if (!direct_active_) {
      RGB_TRY(write1(kDirectMode, 1));
      RGB_TRY(write1(kApply, 1));
      // Set only after both writes succeeded, so a failed switch is tried again on the next call.
      direct_active_ = true;
    }
    for (std::uint32_t i = 0; i < layout_.led_count; ++i) RGB_TRY(write_color(layout_.direct_base + 3 * i, c));
    return {};
  }


  // Body layout, which restore relies on: direct flag, effect mode, speed and direction (0x8020 to
  // 0x8023), then the effect colours, then the direct colours, three bytes per LED each. One LED
  // gives 4 + 3 + 3 = 10 bytes, two give 16.
  RgbResult<std::vector<std::uint8_t>> snapshot() override {
    auto data = ene_read_registers(*bus_, address_, kDirectMode, kEffectDirection - kDirectMode + 1);
    if (!data) return std::unexpected(std::move(data.error()));
    for (const std::uint16_t base : {layout_.effect_base, layout_.direct_base}) {
      auto colours = ene_read_registers(*bus_, address_, base, 3 * layout_.led_count);
      if (!colours) return std::unexpected(std::move(colours.error()));
      data->insert(data->end(), colours->begin(), colours->end());
    }
    return tagged_snapshot(0xE0, *data);
  }

  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    auto body = snapshot_body(snapshot, 0xE0);
    if (!body) return std::unexpected(std::move(body.error()));
    const std::span<const std::uint8_t> data = *body;
    if (data.size() < 4) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
    const std::size_t colour_bytes = 3 * layout_.led_count;
    // The LED count is not stored in the snapshot, so the length is checked against this
    // controller's own layout before anything is written.
    if (data.size() < 2 * colour_bytes + 4) return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
    // Colours go back first and the direct flag last before the apply, so the mode is switched
    // only once the values it shows are in place.
    RGB_TRY(write_groups(layout_.effect_base, data.subspan(4, colour_bytes)));
    RGB_TRY(write_groups(layout_.direct_base, data.subspan(4 + colour_bytes)));
    RGB_TRY(write1(kEffectMode, data[1]));
    RGB_TRY(write1(kEffectSpeed, data[2]));
    RGB_TRY(write1(kEffectDirection, data[3]));
    RGB_TRY(write1(kDirectMode, data[0]));
    RGB_TRY(write1(kApply, 1));
    // Keeps the cached flag in step with the restored chip. Otherwise the next set_color could
    // skip the switch and write direct colours while an effect is running.
    direct_active_ = data[0] == 1;
    return {};
  }

  // Writes colours, speed, direction and mode, then clears direct mode and applies. The direct
  // effect takes the set_color path instead.
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const auto& form = effect.form;
    const auto i = drv::find_effect(kEneEffects, effect);
    if (!i) return std::unexpected(unexpected_form_error(effect.id(), form));
    if (*i == kEneDirect) return set_color(color_at(effect.colors(), 0));
    // Scales the reversed speed to 0 to 4, rounding to nearest: a reversed value of 100 gives 450
    // / 100 = 4, 50 gives 2 and 12 gives 0. An effect without a speed writes 0.
    const std::uint8_t s = form.speed ? static_cast<std::uint8_t>((drv::reversed(*form.speed) * 4 + 50) / 100) : 0;
    const std::uint8_t d = form.direction && *form.direction == LedDirection::right ? 1 : 0;
    // Effects without colours leave the effect colour registers as they were. The loop's i is an
    // LED number and hides the table position i, which is used again below for the mode.
    if (!effect.colors().empty()) {
      const PackedRgb c = color_at(effect.colors(), 0);
      for (std::uint32_t i = 0; i < layout_.led_count; ++i) RGB_TRY(write_color(layout_.effect_base + 3 * i, c));
    }
    RGB_TRY(write1(kEffectSpeed, s));
    RGB_TRY(write1(kEffectDirection, d));
    RGB_TRY(write1(kEffectMode, kEneModes[*i]));
    RGB_TRY(write1(kDirectMode, 0));
    RGB_TRY(write1(kApply, 1));
    // The chip has left direct mode, so the next set_color must switch it back before its colours
    // can show.
    direct_active_ = false;
    return {};
  }

 private:
  RgbResult<void> write1(std::uint16_t reg, std::uint8_t v) {
    RGB_TRY(ene_select(*bus_, address_, reg));
    return send({0x01, v});
  }
  // Writes three consecutive registers in one transfer; the second 0x03 matches the number of data
  // bytes. The bytes go out in the order given, so any colour reordering is up to the caller.
  RgbResult<void> write3(std::uint32_t reg, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    RGB_TRY(ene_select(*bus_, address_, static_cast<std::uint16_t>(reg)));
    return send({0x03, 0x03, b0, b1, b2});
  }
  // The chip keeps colours as red, blue, green.
  RgbResult<void> write_color(std::uint32_t reg, PackedRgb c) { return write3(reg, red_of(c), blue_of(c), green_of(c)); }
  // Copies stored bytes back in chip order, without the swap write_color makes, because the
  // snapshot was read raw from the same registers. A trailing group of fewer than three bytes is
  // ignored.
  RgbResult<void> write_groups(std::uint16_t base, std::span<const std::uint8_t> bytes) {
    for (std::size_t k = 0; k + 3 <= bytes.size(); k += 3) RGB_TRY(write3(base + k, bytes[k], bytes[k + 1], bytes[k + 2]));
    return {};
  }

  EneLayout layout_;
  // Starts false because the chip's mode is unknown at construction; the first set_color therefore
  // always switches it.
  bool direct_active_ = false;
};

constexpr std::array<EffectDescriptor, 6> kAuraEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"flashing", "Flashing", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, false, false},
}};

// Red, green, blue and mode.
constexpr std::array<std::uint8_t, 4> kAuraRegisters{0x04, 0x05, 0x06, 0x07};

constexpr Identity kAuraGpuDirectIdentity{"asus-aura", "ENE/ITE (Aura direct)", 1, "exact", kAuraEffects};

class AuraGpuDirect final : public Described<kAuraGpuDirectIdentity> {
 public:
  using Described::Described;

  RgbResult<void> set_color(PackedRgb c) override { return colour_then_mode(c, 1); }

  RgbResult<std::vector<std::uint8_t>> snapshot() override { return register_snapshot(0xA0, get_all(kAuraRegisters)); }
  // The mode register is last in kAuraRegisters, so it is written after the colours. Extra values
  // beyond the four are ignored, fewer give an error.
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    return restore_registers(snapshot, 0xA0, kAuraRegisters, []() -> RgbResult<void> {
      return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
    });
  }

  // No effect here takes parameters, so one form check covers them all. Static and direct share
  // mode 1, and off is black in that mode through the inherited turn_off.
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    if (!effect.form.is(false, false, false)) return std::unexpected(unexpected_form_error(effect.id(), effect.form));
    const std::string& id = effect.id();
    const PackedRgb c = color_at(effect.colors(), 0);
    if (id == "off") return turn_off();
    if (id == "direct" || id == "static") return colour_then_mode(c, 1);
    if (id == "breathing") return colour_then_mode(c, 2);
    if (id == "flashing") return colour_then_mode(c, 3);
    // Only the mode changes; the colour registers keep their last values.
    if (id == "spectrum-cycle") return reg(0x07, 4);
    return std::unexpected(unexpected_form_error(id, effect.form));
  }

 private:
  RgbResult<void> colour_then_mode(PackedRgb c, std::uint8_t mode) {
    RGB_TRY(reg_rgb(0x04, c));
    return reg(0x07, mode);
  }
};

}  // namespace

// The value comes back through 0x81, which returns whatever register was selected last, so no
// other select may come between the two transfers.
RgbResult<std::uint8_t> ene_read_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  RGB_TRY(ene_select(bus, address, reg));
  return drv::read_reg(bus, address, 0x81);
}

// Each register gets its own select and read, two transfers per byte. A failure discards the
// values already read.
RgbResult<std::vector<std::uint8_t>> ene_read_registers(I2cBus& bus, std::uint8_t address, std::uint16_t first,
                                                        std::size_t count) {
  std::vector<std::uint8_t> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto v = ene_read_register(bus, address, static_cast<std::uint16_t>(first + i));
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(*v);
  }
  return values;
}

RgbControllerPtr make_ene_gpu(I2cBusPtr bus, std::uint8_t address, EneLayout layout) {
  return drv::make<EneGpu>(std::move(bus), address, layout);
}
RgbControllerPtr make_aura_gpu_direct(I2cBusPtr bus, std::uint8_t address) { return drv::make<AuraGpuDirect>(std::move(bus), address); }

}  // namespace quorvel::led
