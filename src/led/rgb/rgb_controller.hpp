// The one interface behind which every GPU board's lighting controller looks alike
// (RgbController), the seventeen controller kinds, and what all drivers share: colours,
// effect requests and descriptors, validated parameter forms and the snapshot framing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_state.hpp"
#include "led/rgb/i2c_bus.hpp"

namespace quorvel::led {

using LedDirection = core::LedDirection;

// A colour as three bytes: red, green, blue.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// Red in bits 0-7, green 8-15, blue 16-23.
using PackedRgb = std::uint32_t;
constexpr PackedRgb pack(Rgb c) { return c.r | (PackedRgb{c.g} << 8) | (PackedRgb{c.b} << 16); }
constexpr std::uint8_t red_of(PackedRgb c) { return static_cast<std::uint8_t>(c & 0xFF); }
constexpr std::uint8_t green_of(PackedRgb c) { return static_cast<std::uint8_t>((c >> 8) & 0xFF); }
constexpr std::uint8_t blue_of(PackedRgb c) { return static_cast<std::uint8_t>((c >> 16) & 0xFF); }

// One effect as requested: what sessions apply and durable effects keep.
struct LedEffectRequest {
  std::string effect;
  std::vector<Rgb> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;
  bool operator==(const LedEffectRequest&) const = default;
};

// One effect a controller offers. A set flag means the parameter is required, a clear one
// that it is refused.
struct EffectDescriptor {
  std::string_view id;
  std::string_view label;
  std::uint8_t colors_min = 0;
  std::uint8_t colors_max = 0;
  bool speed = false;
  bool brightness = false;
  bool direction = false;
  bool operator==(const EffectDescriptor&) const = default;
};

// Which of speed, brightness and direction a validated effect carries, with their values.
struct ParameterForm {
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;

  // "none", "speed", ..., "speed+brightness+direction".
  std::string name() const;
  bool is(bool with_speed, bool with_brightness, bool with_direction) const {
    return speed.has_value() == with_speed && brightness.has_value() == with_brightness &&
           direction.has_value() == with_direction;
  }
  bool operator==(const ParameterForm&) const = default;
};

// A request that passed validation against a controller's own effect list.
struct ValidatedEffect {
  const LedEffectRequest* request = nullptr;
  ParameterForm form;

  const std::string& id() const { return request->effect; }
  const std::vector<Rgb>& colors() const { return request->colors; }
};

enum class RgbControllerKind : std::uint8_t {
  EneGpu = 0,
  AuraGpuDirect = 1,
  MsiGpu = 2,
  MsiGpuV2 = 3,
  GigabyteFusionGpu = 4,
  GigabyteFusion2Gpu = 5,
  GigabyteFusion2Blackwell = 6,
  EvgaGpuV1 = 7,
  EvgaGpuV2 = 8,
  EvgaGpuV3 = 9,
  EvgaGp102 = 10,
  PnyGpu = 11,
  PnyLovelace = 12,
  PnyArgbEpicX = 13,
  GalaxV1 = 14,
  GalaxV2 = 15,
  Colorful = 16,
};

// "EneGpu", "AuraGpuDirect", ...
std::string_view kind_name(RgbControllerKind kind);

class RgbController {
 public:
  virtual ~RgbController() = default;
  virtual std::string_view vendor() const = 0;
  virtual std::string_view chip() const = 0;
  virtual std::uint32_t zones() const = 0;
  // "exact" or "off".
  virtual std::string_view restore_capability() const = 0;
  virtual RgbResult<void> set_color(PackedRgb color) = 0;
  virtual RgbResult<std::vector<std::uint8_t>> snapshot() = 0;
  virtual RgbResult<void> restore(std::span<const std::uint8_t> snapshot) = 0;
  virtual RgbResult<void> turn_off() = 0;
  virtual std::span<const EffectDescriptor> effects() const = 0;
  virtual RgbResult<void> apply_effect(const ValidatedEffect& effect) = 0;
};

using RgbControllerPtr = std::unique_ptr<RgbController>;

// The colour at `index`, the last one past the end, black for an empty list.
PackedRgb color_at(std::span<const Rgb> colors, std::size_t index);

std::vector<std::uint8_t> tagged_snapshot(std::uint8_t tag, std::span<const std::uint8_t> data);
// The data after the tag, or the foreign-snapshot error.
RgbResult<std::span<const std::uint8_t>> snapshot_body(std::span<const std::uint8_t> snapshot, std::uint8_t tag);

RgbError unexpected_form_error(std::string_view id, const ParameterForm& form);

// Shared helpers of the drivers.
namespace drv {
// min(v, 100) * factor + rounding, / 100.
constexpr unsigned scale(std::uint8_t v, unsigned factor, unsigned rounding) {
  const unsigned m = v > 100 ? 100 : v;
  return (m * factor + rounding) / 100;
}
// 100 - v, with values above 100 counting as 0.
constexpr unsigned reversed(std::uint8_t v) { return v > 100 ? 0 : 100u - v; }

// One register write: [register, value].
RgbResult<void> write_reg(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::uint8_t value);
// One register read: write_read [register], one byte; an empty answer counts as 0.
RgbResult<std::uint8_t> read_reg(I2cBus& bus, std::uint8_t address, std::uint8_t reg);
RgbResult<void> write_bytes(I2cBus& bus, std::uint8_t address, std::initializer_list<std::uint8_t> bytes);
}  // namespace drv

}  // namespace quorvel::led
