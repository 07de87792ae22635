// Gigabyte Fusion drivers: Fusion v1 (four-byte commands, one byte per transfer), Fusion 2
// (eight-byte frames per zone) and Fusion 2 Blackwell (64-byte frames per zone). None reads
// anything back; restore turns the lights off.
#include <array>

#include "led/rgb/driver_base.hpp"

namespace quorvel::led {
namespace {

// Translates colours and effects into write-only command frames for three generations of
// controller. Each generation has an effect table and a mode table of the same length;
// apply_effect looks up the index of the effect in the first and uses it in the second, so both
// must be kept in the same order. The oldest driver sends its commands byte by byte for the whole
// card, while the other two repeat their frames for each zone. The small builders here fill in the
// parameter flags of the descriptors.
constexpr EffectDescriptor sb(std::string_view id, std::string_view label, std::uint8_t lo, std::uint8_t hi) {
  return {id, label, lo, hi, true, true, false};
}
// Describes an effect with exactly one colour that takes brightness but no speed, so its speed
// comes from speed_or_default.
constexpr EffectDescriptor b_only(std::string_view id, std::string_view label) { return {id, label, 1, 1, false, true, false}; }

constexpr std::array<EffectDescriptor, 6> kFusion1Effects{{
    b_only("static", "Static"),
    sb("breathing", "Breathing", 1, 1),
    sb("flashing", "Flashing", 1, 1),
    sb("double-flashing", "Double Flashing", 1, 1),
    sb("color-cycle", "Color Cycle", 0, 0),
    sb("spectrum-cycle", "Spectrum Cycle", 0, 0),
}};
// Indexed like kFusion1Effects: "double-flashing" is entry 3 and gets 0x08.
constexpr std::array<std::uint8_t, 6> kFusion1Modes{0x01, 0x02, 0x04, 0x08, 0x10, 0x11};

constexpr std::array<EffectDescriptor, 9> kFusion2Effects{{
    b_only("static", "Static"),
    sb("breathing", "Breathing", 1, 1),
    sb("color-cycle", "Color Cycle", 0, 0),
    sb("flashing", "Flashing", 1, 1),
    sb("double-flashing", "Double Flashing", 1, 1),
    sb("gradient", "Gradient", 1, 1),
    sb("wave", "Wave", 1, 1),
    sb("color-shift", "Color Shift", 2, 8),
    sb("tricolor", "Tricolor", 3, 3),
}};
// The values don't rise with the index, because they follow the order of kFusion2Effects:
// "double-flashing" is entry 4 and gets 8, "gradient" is entry 5 and gets 5.
constexpr std::array<std::uint8_t, 9> kFusion2Modes{1, 2, 3, 4, 8, 5, 7, 6, 11};

constexpr std::array<EffectDescriptor, 7> kBlackwellEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, true, false},
    b_only("static", "Static"),
    sb("breathing", "Breathing", 1, 1),
    sb("flashing", "Flashing", 1, 1),
    sb("double-flashing", "Double Flashing", 1, 1),
    sb("color-cycle", "Color Cycle", 0, 0),
}};
// "off" and "direct" both map to 0; the command byte chosen in apply_effect tells them apart.
constexpr std::array<std::uint8_t, 7> kBlackwellModes{0, 0, 1, 2, 3, 4, 5};

// Speed 50 stands in for effects that take none.
std::uint8_t speed_or_default(const ParameterForm& form) { return form.speed ? *form.speed : 50; }
// Needed for the Blackwell "off" effect, which takes no brightness. Every effect in the other two
// tables takes one, so those drivers read it directly.
std::uint8_t brightness_or_full(const ParameterForm& form) { return form.brightness ? *form.brightness : 100; }

constexpr drv::Identity kGigabyteFusionGpuIdentity{"gigabyte-fusion", "Gigabyte Fusion v1", 1, "off", kFusion1Effects};

class GigabyteFusionGpu final : public drv::Described<kGigabyteFusionGpuIdentity> {
 public:
  using Described::Described;

  // Sends the colour first, then the 0x88 command with mode 0x01, speed 0x05 and brightness 0x63,
  // which is 99.
  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(command({0x40, red_of(c), green_of(c), blue_of(c)}));
    return command({0x88, 0x01, 0x05, 0x63});
  }
  RGB_OFF_SNAPSHOT(0x71)
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const auto i = drv::find_effect(kFusion1Effects, effect);
    if (!i) return std::unexpected(unexpected_form_error(effect.id(), effect.form));
    // The two cycle effects have no colour, so for them the 0x40 command is left out and only the
    // mode changes.
    if (effect.colors().size() == 1) {
      const PackedRgb c = color_at(effect.colors(), 0);
      RGB_TRY(command({0x40, red_of(c), green_of(c), blue_of(c)}));
    }
    return command({0x88, kFusion1Modes[*i], static_cast<std::uint8_t>(drv::scale(speed_or_default(effect.form), 9, 50)),
                    static_cast<std::uint8_t>(drv::scale(*effect.form.brightness, 99, 50))});
  }

 private:
  // Sends each of the four bytes as its own transfer, so a failure can leave a command half sent.
  RgbResult<void> command(std::array<std::uint8_t, 4> bytes) {
    for (const std::uint8_t b : bytes) RGB_TRY(send({b}));
    // At this address four zero bytes follow each command, making eight transfers instead of four.
    if (address_ == 0x62) {
      for (int k = 0; k < 4; ++k) RGB_TRY(send({0x00}));
    }
    return {};
  }
};

constexpr drv::Identity kGigabyteFusion2GpuIdentity{"gigabyte-fusion", "Gigabyte Fusion 2", 5, "off", kFusion2Effects};

class GigabyteFusion2Gpu final : public drv::Described<kGigabyteFusion2GpuIdentity> {
 public:
  using Described::Described;

  // Each zone takes two frames: first the 0x88 frame with the mode and the zone number counted
  // from 1, then its colour. The five rounds match the 5 in the Identity.
  RgbResult<void> set_color(PackedRgb c) override {
    for (std::uint8_t z = 0; z < 5; ++z) {
      RGB_TRY(send({0x88, 0x01, 0x02, 0x63, 0x00, static_cast<std::uint8_t>(z + 1), 0x00, 0x00}));
      RGB_TRY(colour_frame(z, 0x01, c));
    }
    return {};
  }
  RGB_OFF_SNAPSHOT(0x72)
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const auto i = drv::find_effect(kFusion2Effects, effect);
    if (!i) return std::unexpected(unexpected_form_error(effect.id(), effect.form));
    const std::string& id = effect.id();
    const auto& colours = effect.colors();
    const std::uint8_t mode = kFusion2Modes[*i];
    const auto speed = static_cast<std::uint8_t>(drv::scale(speed_or_default(effect.form), 5, 50));
    const auto bright = static_cast<std::uint8_t>(drv::scale(*effect.form.brightness, 99, 50));
    const bool pairs = id == "color-shift" || id == "tricolor";
    // The fifth byte of the 0x88 frame depends on the effect: 8 for "gradient", the number of
    // colours for "color-shift" and "tricolor" (so 3 for "tricolor"), and 0 for the rest.
    const std::uint8_t extra = id == "gradient" ? 8 : (pairs ? static_cast<std::uint8_t>(colours.size()) : 0);
    for (std::uint8_t z = 0; z < 5; ++z) {
      RGB_TRY(send({0x88, mode, speed, bright, extra, static_cast<std::uint8_t>(z + 1), 0x00, 0x00}));
      // This effect has no colour to send, so the zone is done after its 0x88 frame.
      if (id == "color-cycle") continue;
      if (pairs) {
        // Sends the colours two per frame, each frame to its own register: zone 2 with k = 3 gives
        // 0xB0 + 8 + 3 = 0xBB and carries colours 6 and 7. All eight positions are sent even for
        // fewer colours, so color_at must accept an index past the end of the list.
        for (std::uint8_t k = 0; k < 4; ++k) {
          const PackedRgb a = color_at(colours, 2 * k), b = color_at(colours, 2 * k + 1);
          RGB_TRY(send({static_cast<std::uint8_t>(0xB0 + 4 * z + k), mode, red_of(a), green_of(a), blue_of(a), red_of(b),
                        green_of(b), blue_of(b)}));
        }
        continue;
      }
      RGB_TRY(colour_frame(z, mode, color_at(colours, 0)));
    }
    return {};
  }

 private:
  // The layout depends on the zone. Zones 0 and 1 get identical frames with the colour twice, so
  // only the 0x88 frame sent before names the zone. Zone 2 carries the colour once, padded with
  // zeros. Zones 3 and 4 use 0x40 without the mode and name themselves as 4 and 5.
  RgbResult<void> colour_frame(std::uint8_t zone, std::uint8_t mode, PackedRgb c) {
    const std::uint8_t r = red_of(c), g = green_of(c), b = blue_of(c);
    if (zone <= 1) return send({0xB0, mode, r, g, b, r, g, b});
    if (zone == 2) return send({0xB1, mode, r, g, b, 0x00, 0x00, 0x00});
    return send({0x40, r, g, b, static_cast<std::uint8_t>(zone + 1), 0x00, 0x00, 0x00});
  }
};

constexpr drv::Identity kGigabyteFusion2BlackwellIdentity{"gigabyte-fusion", "Gigabyte Fusion 2 Blackwell", 6, "off", kBlackwellEffects};

class GigabyteFusion2Blackwell final : public drv::Described<kGigabyteFusion2BlackwellIdentity> {
 public:
  using Described::Described;

  // Uses the command byte and mode of the "direct" effect, with fixed speed and brightness.
  RgbResult<void> set_color(PackedRgb c) override { return frames(0x16, 0x00, 0x03, 0x0A, c); }
  RGB_OFF_SNAPSHOT(0x75)
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const auto i = drv::find_effect(kBlackwellEffects, effect);
    if (!i) return std::unexpected(unexpected_form_error(effect.id(), effect.form));
    const auto speed = static_cast<std::uint8_t>(drv::scale(speed_or_default(effect.form), 5, 150));
    const auto bright = static_cast<std::uint8_t>(drv::scale(brightness_or_full(effect.form), 9, 150));
    // "off" and "color-cycle" have no colours, yet color_at is still asked for the first, as each
    // frame has a colour field.
    return frames(effect.id() == "direct" ? 0x16 : 0x12, kBlackwellModes[*i], speed, bright,
                  color_at(effect.colors(), 0));
  }

 private:
  // Sends the same settings to six zones, one frame each. Byte 9 holds the zone counted from 0,
  // unlike the Fusion 2 frames, which count from 1. The array starts zeroed, so byte 8 and those
  // after 9 stay 0.
  RgbResult<void> frames(std::uint8_t command, std::uint8_t mode, std::uint8_t speed, std::uint8_t bright, PackedRgb c) {
    for (std::uint8_t z = 0; z < 6; ++z) {
      std::array<std::uint8_t, 64> frame{};
      frame[0] = command;
      frame[1] = 0x01;
      frame[2] = mode;
      frame[3] = speed;
      frame[4] = bright;
      frame[5] = red_of(c);
      frame[6] = green_of(c);
      frame[7] = blue_of(c);
      frame[9] = z;
      RGB_TRY(send(frame));
    }
    return {};
  }
};

}  // namespace

// These three functions are the way into the classes above, which are local to this file; each
// gives the bus to the driver it makes.
RgbControllerPtr make_gigabyte_fusion_gpu(I2cBusPtr bus, std::uint8_t address) {
  return drv::make<GigabyteFusionGpu>(std::move(bus), address);
}
RgbControllerPtr make_gigabyte_fusion2_gpu(I2cBusPtr bus, std::uint8_t address) {
  return drv::make<GigabyteFusion2Gpu>(std::move(bus), address);
}
RgbControllerPtr make_gigabyte_fusion2_blackwell(I2cBusPtr bus, std::uint8_t address) {
  return drv::make<GigabyteFusion2Blackwell>(std::move(bus), address);
}

}  // namespace quorvel::led
