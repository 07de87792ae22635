// The MSI driver for both controller generations: MsiGpu (readback, exact restore) and
// MsiGpuV2 (ITE9, a pause after every write, restore turns the lights off).
#include <array>
#include <chrono>
#include <thread>

#include "led/rgb/driver_base.hpp"

namespace quorvel::led {
namespace {

// Drives MSI lighting chips through register writes, with second_ choosing the reset register,
// mode numbers, effect list and pause of one of two generations. set_color and apply_effect write
// 0 to the reset register, then colours and parameters, and put the final mode in 0x22 last. On
// the first generation, snapshot reads the mode, brightness, speed and colour registers and
// restore writes them back. On the second, the snapshot body is a single zero byte, which sends
// restore to turn_off.
constexpr EffectDescriptor full(std::string_view id, std::string_view label, std::uint8_t lo, std::uint8_t hi,
                                bool direction = false) {
  return {id, label, lo, hi, true, true, direction};
}

// The three flags at the end of a plain row are speed, brightness and direction. Each id except
// "off" needs a row in kModes with a nonzero first mode, or apply_effect refuses it.
constexpr std::array<EffectDescriptor, 20> kFirstGeneration{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 3, false, true, false},
    full("rainbow", "Rainbow", 0, 0),
    full("raindrop", "Raindrop", 1, 3),
    full("magic", "Magic", 0, 0),
    full("patrolling", "Patrolling", 1, 3),
    full("streaming", "Streaming", 0, 0),
    full("lightning", "Lightning", 0, 0),
    full("wave", "Wave", 1, 3),
    full("meteor", "Meteor", 1, 3),
    full("stack", "Stack", 1, 3),
    full("rhythm", "Rhythm", 1, 3),
    full("flowing", "Flowing", 1, 3),
    full("whirling", "Whirling", 1, 3),
    full("twisting", "Twisting", 1, 3),
    full("laminating", "Laminating", 1, 3),
    full("fade-in", "Fade In", 1, 3),
    full("breathing", "Breathing", 1, 3),
    full("flashing", "Flashing", 1, 3),
    full("double-flashing", "Double Flashing", 1, 3),
}};

// Only "rainbow-wave" and "wave" take a direction. "fade-in" and "breathing" stop at two colours
// because apply_effect writes just two registers for them.
constexpr std::array<EffectDescriptor, 16> kSecondGeneration{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    full("rainbow-wave", "Rainbow Wave", 0, 0, true),
    full("magic", "Magic", 0, 0),
    full("color-cycle", "Color Cycle", 1, 3),
    full("patrolling", "Patrolling", 1, 3),
    full("streaming", "Streaming", 0, 0),
    full("lightning", "Lightning", 0, 0),
    full("wave", "Wave", 1, 3, true),
    full("meteor", "Meteor", 1, 3),
    full("flowing", "Flowing", 1, 3),
    full("whirling", "Whirling", 1, 3),
    full("fade-in", "Fade In", 1, 2),
    full("breathing", "Breathing", 1, 2),
    full("flashing", "Flashing", 1, 3),
    full("double-flashing", "Double Flashing", 1, 3),
}};

struct MsiMode {
  std::string_view id;
  // Zero doubles as the "not offered" mark, so it cannot be used as a real mode number here.
  std::uint8_t first;   // mode on the first generation, 0 when not offered
  std::uint8_t second;  // mode on the second generation, 0 when not offered
  // On the first generation this decides whether the three colour slots are written. On the second
  // it only matters for effects without a colour branch of their own in apply_effect.
  bool writes_colors;
};
// Some effects share a mode on the second generation and are told apart by register 0x46: "wave"
// and "rainbow-wave" both use 0x08, "color-cycle" and "magic" both use 0x07. "rhythm" has no
// second mode and is refused there.
constexpr std::array<MsiMode, 21> kModes{{
    {"static", 0x13, 0x13, true},      {"rainbow", 0x08, 0x08, false},   {"rainbow-wave", 0x08, 0x08, false},
    {"wave", 0x1F, 0x08, true},        {"raindrop", 0x1A, 0x1A, true},   {"magic", 0x07, 0x07, false},
    {"color-cycle", 0x07, 0x07, true}, {"patrolling", 0x05, 0x05, true}, {"streaming", 0x06, 0x06, false},
    {"lightning", 0x15, 0x15, false},  {"meteor", 0x16, 0x16, true},     {"stack", 0x0D, 0x0D, true},
    {"rhythm", 0x0B, 0, true},         {"flowing", 0x09, 0x09, true},    {"whirling", 0x0F, 0x0F, true},
    {"twisting", 0x11, 0x11, true},    {"laminating", 0x1D, 0x1D, true}, {"fade-in", 0x14, 0x14, true},
    {"breathing", 0x04, 0x04, true},   {"flashing", 0x02, 0x02, true},   {"double-flashing", 0x03, 0x03, true},
}};

constexpr auto kSecondGenerationPause = std::chrono::milliseconds(20);

class MsiGpu final : public drv::Driver {
 public:
  MsiGpu(I2cBusPtr bus, std::uint8_t address, bool second) : Driver(std::move(bus), address), second_(second) {}

  std::string_view vendor() const override { return "msi"; }
  std::string_view chip() const override { return second_ ? "MSI-ITE9 (v2)" : "MSI-GPU (v1)"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return second_ ? "off" : "exact"; }
  std::span<const EffectDescriptor> effects() const override {
    if (second_) return kSecondGeneration;
    return kFirstGeneration;
  }

  RgbResult<void> set_color(PackedRgb c) override {
    RGB_TRY(w(reset_register(), 0x00));
    // The second generation gets 0x1C in the mode register before its colours change. The final
    // mode replaces it at the end.
    if (second_) RGB_TRY(w(0x22, 0x1C));
    RGB_TRY(slot(0x30, c));
    RGB_TRY(w(0x36, 0x64));
    return w(0x22, 0x13);
  }

  RgbResult<std::vector<std::uint8_t>> snapshot() override {
    if (second_) {
      // One zero byte is too short for a register dump and lacks the 0x01 marker, so restore
      // answers it by turning the lights off.
      const std::uint8_t zero[1] = {0x00};
      return tagged_snapshot(0x33, zero);
    }
    auto colours = get_all(kColourRegisters);
    if (!colours) return std::unexpected(std::move(colours.error()));
    auto modes = get_all({0x22, 0x36, 0x38});
    if (!modes) return std::unexpected(std::move(modes.error()));
    // The body is 13 bytes: the marker 0x01, then registers 0x22, 0x36 and 0x38 at indices 1 to 3,
    // then the nine colour registers at 4 to 12. restore depends on exactly this order.
    std::vector<std::uint8_t> data{0x01};
    data.insert(data.end(), modes->begin(), modes->end());
    data.insert(data.end(), colours->begin(), colours->end());
    return tagged_snapshot(0x33, data);
  }

  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {
    auto body = snapshot_body(snapshot, 0x33);
    if (!body) return std::unexpected(std::move(body.error()));
    const auto data = *body;
    // The highest index used below is 4 + 8 = 12, so at least 13 bytes are needed. Anything
    // shorter or without the marker turns the lights off.
    if (data.size() <= 12 || data[0] != 0x01) return turn_off();
    RGB_TRY(w(reset_register(), 0x00));
    for (std::size_t i = 0; i < kColourRegisters.size(); ++i) RGB_TRY(w(kColourRegisters[i], data[4 + i]));
    RGB_TRY(w(0x38, data[3]));
    RGB_TRY(w(0x36, data[2]));
    // The mode goes last, once the colours, speed and brightness it uses are back in place.
    return w(0x22, data[1]);
  }

  RgbResult<void> apply_effect(const ValidatedEffect& effect) override {
    const std::string& id = effect.id();
    const ParameterForm& form = effect.form;
    if (id == "off" && form.is(false, false, false)) {
      RGB_TRY(w(reset_register(), 0x00));
      return w(0x22, 0x01);
    }
    const bool with_direction = form.is(true, true, true);
    // Each accepted form includes brightness, which is why *form.brightness can be read further
    // down without a check.
    if (!form.is(false, true, false) && !form.is(true, true, false) && !with_direction) {
      return std::unexpected(unexpected_form_error(id, form));
    }
    const MsiMode* mode = nullptr;
    for (const auto& m : kModes)
      if (m.id == id) mode = &m;
    const std::uint8_t mode_value = mode == nullptr ? 0 : (second_ ? mode->second : mode->first);
    // Covers both an id missing from kModes and a mode that this generation does not offer.
    if (mode_value == 0) return std::unexpected(RgbError::unsupported("effect " + id + " is not available on MSI GPU"));
    // Left sets bit 1 and any other direction leaves it clear. The direction is read only when the
    // form carries one.
    const std::uint8_t direction_bits = with_direction && *form.direction == LedDirection::left ? 2 : 0;
    const auto& colours = effect.colors();

    // Nothing is written before this point, so a refused effect leaves the controller as it was.
    RGB_TRY(w(reset_register(), 0x00));
    unsigned floor = 0;
    if (!second_) {
      if (mode->writes_colors) {
        // color_at repeats the last colour, so a request with one colour fills all three slots
        // with it.
        RGB_TRY(slot(0x30, color_at(colours, 0)));
        RGB_TRY(slot(0x27, color_at(colours, 1)));
        RGB_TRY(slot(0x2A, color_at(colours, 2)));
      }
    } else {
      floor = 20;
      RGB_TRY(w(0x22, 0x1C));
      if (id == "rainbow-wave") RGB_TRY(w(0x46, direction_bits));
      // The low bit marks "wave" and the direction is added to it: 3 for left and 1 otherwise,
      // against 2 and 0 for "rainbow-wave".
      if (id == "wave") RGB_TRY(w(0x46, 1 + direction_bits));
      if (id == "color-cycle") RGB_TRY(w(0x46, 1));
      if (id == "magic") RGB_TRY(w(0x46, 0));
      if (id == "color-cycle" || id == "wave") {
        // Here 0x27, 0x28 and 0x29 each take a whole colour in one write, while slot uses three
        // neighbouring registers for the parts of a single colour.
        for (std::uint8_t k = 0; k < 3; ++k) RGB_TRY(colour_register(0x27 + k, color_at(colours, k)));
      } else if (id == "breathing" || id == "fade-in") {
        for (std::uint8_t k = 0; k < 2; ++k) RGB_TRY(colour_register(0x27 + k, color_at(colours, k)));
      } else if (mode->writes_colors) {
        RGB_TRY(slot(0x30, color_at(colours, 0)));
      }
    }
    const unsigned m = *form.brightness > 100 ? 100 : *form.brightness;
    // Maps 0 to 100 percent onto floor to 100, rounded. With a floor of 20, 50 percent gives (5000
    // + 1000 + 50) / 100 = 60 and 0 percent gives 20; with a floor of 0 the percentage is
    // unchanged.
    RGB_TRY(w(0x36, static_cast<std::uint8_t>((m * 100 + floor * (100 - m) + 50) / 100)));
    if (form.speed) {
      constexpr std::array<std::uint8_t, 3> codes{4, 2, 1};
      // The scale yields index 0 for speeds 0 to 24, 1 for 25 to 74 and 2 from 75 up, so it stays
      // inside the table. A faster setting gets a smaller code.
      RGB_TRY(w(0x38, codes[drv::scale(*form.speed, 2, 50)]));
    }
    return w(0x22, mode_value);
  }

 private:
  // snapshot and restore both walk this list, so its order is part of the snapshot layout.
  static constexpr std::array<std::uint8_t, 9> kColourRegisters{0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C};

  std::uint8_t reset_register() const { return second_ ? 0x2E : 0x26; }
  void pause() const {
    if (second_) std::this_thread::sleep_for(kSecondGenerationPause);
  }
  // Single-register writes go through here so that the second generation gets its pause after each
  // one.
  RgbResult<void> w(std::uint8_t r, std::uint8_t v) {
    RGB_TRY(reg(r, v));
    pause();
    return {};
  }
  // Three register writes: red, green, blue.
  RgbResult<void> slot(std::uint8_t first, PackedRgb c) {
    return drv::write_rgb([this](std::uint8_t r, std::uint8_t v) { return w(r, v); }, first, c);
  }
  // One whole colour in a single write, blue first.
  RgbResult<void> colour_register(std::uint8_t r, PackedRgb c) {
    RGB_TRY(send({r, blue_of(c), green_of(c), red_of(c)}));
    pause();
    return {};
  }

  bool second_;
};

}  // namespace

RgbControllerPtr make_msi_gpu(I2cBusPtr bus, std::uint8_t address, bool second_generation) {
  return drv::make<MsiGpu>(std::move(bus), address, second_generation);
}

}  // namespace quorvel::led
