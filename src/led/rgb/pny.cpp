// PNY and Palit drivers: PnyGpu (register file), PnyLovelace (eight-byte zone frames) and
// PnyArgbEpicX (addressable strips, channel by channel). Restore turns the lights off.
#include <array>

#include "led/rgb/driver_base.hpp"

namespace quorvel::led {
namespace {

// Drives three lighting protocols that have no registers or frames in common: single register
// writes, eight-byte frames for whole effects or zones, and frames sent to each channel of a
// strip. What they share is the conversion of percentages by brightness_byte and reversed_speed.
// Each apply_effect matches the effect id together with its parameter form before it reads an
// optional value, and any other pairing ends in unexpected_form_error.
constexpr std::array<EffectDescriptor, 4> kPnyEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, false, false},
    {"strobe", "Strobe", 1, 1, true, true, false},
}};

// Maps 0 to 100 percent onto 0 to 255 with rounding, so 50 gives (12750 + 50) / 100 = 128. Larger
// inputs count as 100.
constexpr std::uint8_t brightness_byte(std::uint8_t b) { return static_cast<std::uint8_t>(drv::scale(b, 255, 50)); }
// A higher speed gives a smaller byte: speed 0 yields the factor itself and speed 100 yields 0.
// With a factor of 25, speed 40 gives (25 * 60 + 50) / 100 = 15. The factor must not exceed 255 or
// the result no longer fits the byte.
constexpr std::uint8_t reversed_speed(std::uint8_t speed, unsigned factor) {
  return static_cast<std::uint8_t>((factor * drv::reversed(speed) + 50) / 100);
}

constexpr drv::Identity kPnyGpuIdentity{"pny", "PNY/Palit Turing-Ada", 1, "off", kPnyEffects};

class PnyGpu final : public drv::Described<kPnyGpuIdentity> {
 public:
  using Described::Described;
  RGB_OFF_SNAPSHOT(0x9E)

  RgbResult<void> set_color(PackedRgb c) override { return steady(c, 0x64); }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    const PackedRgb c = color_at(effect.colors(), 0);
    if (id == "off" && form.is(false, false, false)) {
      // programme puts its effect number in 0xE0, so clearing that register ends a moving effect
      // before the light itself is switched off through 0x60.
      RGB_TRY(reg(0xE0, 0x00));
      return reg(0x60, 0x00);
    }
    // The brightness goes out as the plain percentage, on the same scale as the 0x64 that
    // set_color uses for full brightness.
    if (id == "static" && form.is(false, true, false)) return steady(c, *form.brightness);
    if (id == "color-cycle" && form.is(true, false, false)) return programme({0x01, 0x00, *form.speed, 0x1F});
    if (id == "strobe" && form.is(true, true, false)) {
      // The values land in 0xE0 to 0xE8, with the colour in 0xE4 to 0xE6. Speed is stretched to 0
      // to 255 here, while brightness in 0xE7 stays a percentage.
      return programme({0x02, 0x00, brightness_byte(*form.speed), 0x00, red_of(c), green_of(c), blue_of(c),
                        *form.brightness, 0x05});
    }
    return std::unexpected(unexpected_form_error(id, form));
  }

 private:
  RgbResult<void> steady(PackedRgb c, std::uint8_t brightness) {
    // Clears any effect number left by programme, so that the steady colour takes over from a
    // running effect.
    RGB_TRY(reg(0xE0, 0x00));
    RGB_TRY(reg(0x60, 0x01));
    RGB_TRY(reg(0x6C, red_of(c)));
    // Blue is written before green, but the registers themselves run red, green, blue from 0x6C to
    // 0x6E.
    RGB_TRY(reg(0x6E, blue_of(c)));
    RGB_TRY(reg(0x6D, green_of(c)));
    return reg(0x6F, brightness);
  }
  // Writes the values to consecutive registers starting at 0xE0, so a value's position in the list
  // decides its register. Four values fill 0xE0 to 0xE3.
  RgbResult<void> programme(std::initializer_list<std::uint8_t> values) {
    std::uint8_t r = 0xE0;
    for (const std::uint8_t v : values) RGB_TRY(reg(r++, v));
    return {};
  }
};

// The flags are speed, brightness and direction, and apply_effect tests the same combinations.
// "static" takes no brightness here, unlike in kPnyEffects, so changing a flag means changing the
// matching branch too.
constexpr std::array<EffectDescriptor, 6> kLovelaceEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"wave", "Wave", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
}};

constexpr drv::Identity kPnyLovelaceIdentity{"pny", "PNY Lovelace", 3, "off", kLovelaceEffects};

class PnyLovelace final : public drv::Described<kPnyLovelaceIdentity> {
 public:
  using Described::Described;
  RGB_OFF_SNAPSHOT(0x60)

  RgbResult<void> set_color(PackedRgb c) override {
    // The zone number is part of the frame, so a single colour needs one frame for each of the
    // three zones.
    for (std::uint8_t zone = 0; zone < 3; ++zone) {
      RGB_TRY(send({0x02, 0x06, 0xFF, zone, 0x00, red_of(c), green_of(c), blue_of(c)}));
    }
    return {};
  }
  RgbResult<void> turn_off() override { return send({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    const PackedRgb c = color_at(effect.colors(), 0);
    // An id that matches neither line falls through to the form error at the end.
    if (form.is(false, false, false)) {
      if (id == "off") return turn_off();
      if (id == "static") return set_color(c);
    }
    // This form carries no brightness, so the frame always asks for the full 0xFF.
    if (id == "breathing" && form.is(true, false, false)) return mode(2, 0xFF, reversed_speed(*form.speed, 25), c);
    if (form.is(true, true, false)) {
      const std::uint8_t b = brightness_byte(*form.brightness);
      // The factor sets the slowest speed byte of each effect: 178 here, 191 for "wave" and 77 for
      // "flashing". The first two offer no colours and send black in the colour bytes.
      if (id == "color-cycle") return mode(3, b, reversed_speed(*form.speed, 178), 0);
      if (id == "wave") return mode(4, b, reversed_speed(*form.speed, 191), 0);
      if (id == "flashing") return mode(5, b, reversed_speed(*form.speed, 77), c);
    }
    return std::unexpected(unexpected_form_error(id, form));
  }

 private:
  RgbResult<void> mode(std::uint8_t m, std::uint8_t bright, std::uint8_t speed, PackedRgb c) {
    return send({0x02, m, bright, speed, 0x00, red_of(c), green_of(c), blue_of(c)});
  }
};

constexpr std::array<EffectDescriptor, 7> kEpicXEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"neon", "Neon", 0, 0, true, true, false},
    {"infinity", "Infinity", 0, 0, true, true, false},
    {"streamer", "Streamer", 0, 0, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
}};

class PnyArgbEpicX final : public drv::Driver {
 public:
  // Only zero or nonzero matters: any nonzero flag selects the layout with the extra channel.
  PnyArgbEpicX(I2cBusPtr bus, std::uint8_t address, std::uint8_t flag) : Driver(std::move(bus), address), flag_(flag != 0) {}
  std::string_view vendor() const override { return "pny"; }
  std::string_view chip() const override { return "PNY ARGB Epic-X"; }
  std::uint32_t zones() const override { return flag_ ? 4 : 3; }
  std::string_view restore_capability() const override { return "off"; }
  std::span<const EffectDescriptor> effects() const override { return kEpicXEffects; }
  RGB_OFF_SNAPSHOT(0x5E)

  RgbResult<void> set_color(PackedRgb c) override {
    for (const auto& [channel, leds] : channels()) {
      RGB_TRY(send({channel, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00}));
      for (std::uint8_t led = 0; led < leds; ++led) {
        // LEDs are addressed one at a time, so a colour change takes many transfers: 2 + 24 + 17 =
        // 43 without the flag and 3 + 24 + 19 + 1 = 47 with it.
        RGB_TRY(send({channel, 0x09, 0xFF, led, 0x00, red_of(c), green_of(c), blue_of(c)}));
      }
    }
    return {};
  }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    if (form.is(false, false, false)) {
      // Mode 0 goes to each channel, with brightness and speed at zero as well.
      if (id == "off") return mode(0, 0, 0);
      if (id == "direct") return set_color(color_at(effect.colors(), 0));
    }
    if (form.is(true, true, false)) {
      const std::uint8_t b = brightness_byte(*form.brightness);
      if (id == "spectrum-cycle") return mode(3, b, reversed_speed(*form.speed, 15));
      // These four effects differ only in their mode number and share the speed factor 95, whereas
      // "spectrum-cycle" uses 15.
      for (const auto& [name, m] : {std::pair<std::string_view, std::uint8_t>{"neon", 4}, {"infinity", 7}, {"streamer", 8},
                                    {"rainbow-wave", 10}}) {
        if (id == name) return mode(m, b, reversed_speed(*form.speed, 95));
      }
    }
    return std::unexpected(unexpected_form_error(id, form));
  }

 private:
  // Pairs of channel byte and LED count. set_color needs the counts, while mode uses only the
  // channel bytes. The flag adds channel 0x0F and lengthens 0x02 from 17 to 19 LEDs.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> channels() const {
    if (flag_) return {{0x04, 24}, {0x02, 19}, {0x0F, 1}};
    return {{0x04, 24}, {0x02, 17}};
  }
  RgbResult<void> mode(std::uint8_t m, std::uint8_t bright, std::uint8_t speed) {
    for (const auto& [channel, leds] : channels()) {
      (void)leds;
      RGB_TRY(send({channel, m, bright, speed, 0x00, 0x00, 0x00, 0x00}));
    }
    return {};
  }

  bool flag_;
};

}  // namespace

RgbControllerPtr make_pny_gpu(I2cBusPtr bus, std::uint8_t address) { return drv::make<PnyGpu>(std::move(bus), address); }
RgbControllerPtr make_pny_lovelace(I2cBusPtr bus, std::uint8_t address) { return drv::make<PnyLovelace>(std::move(bus), address); }
RgbControllerPtr make_pny_argb_epic_x(I2cBusPtr bus, std::uint8_t address, std::uint8_t subsystem_device_flag) {
  return drv::make<PnyArgbEpicX>(std::move(bus), address, subsystem_device_flag);
}

}  // namespace quorvel::led
