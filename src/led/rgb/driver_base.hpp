// What the driver implementations share internally: the bus-owning base class, the
// early-return helper for a failed transfer, the snapshot forms several chips use and the
// fixed self-description most drivers give.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "led/rgb/drivers.hpp"

// Returns the error of a failed step from the enclosing RgbResult function.
#define RGB_TRY(expr)                                                         \
  do {                                                                        \
    if (auto rgb_try_result = (expr); !rgb_try_result)                        \
      return std::unexpected(std::move(rgb_try_result.error()));              \
  } while (0)

// Snapshot and restore of a chip whose state cannot be read back: the snapshot is the tag
// alone, and a restore checks the tag, then turns the lights off.
#define RGB_OFF_SNAPSHOT(tag)                                                                      \
  RgbResult<std::vector<std::uint8_t>> snapshot() override { return tagged_snapshot(tag, {}); }   \
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override {                       \
    if (auto body = snapshot_body(snapshot, tag); !body) return std::unexpected(std::move(body.error())); \
    return turn_off();                                                                             \
  }

namespace quorvel::led::drv {

// Red, green and blue, one `write(register, value)` each, to `first` and the two after it.
template <typename Write>
RgbResult<void> write_rgb(Write&& write, std::uint8_t first, PackedRgb c) {
  RGB_TRY(write(first, red_of(c)));
  RGB_TRY(write(static_cast<std::uint8_t>(first + 1), green_of(c)));
  return write(static_cast<std::uint8_t>(first + 2), blue_of(c));
}

class Driver : public RgbController {
 public:
  Driver(I2cBusPtr bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

  // Most chips have no off state of their own: black is off.
  RgbResult<void> turn_off() override { return set_color(0); }

 protected:
  RgbResult<void> reg(std::uint8_t r, std::uint8_t v) { return write_reg(*bus_, address_, r, v); }
  RgbResult<std::uint8_t> get(std::uint8_t r) { return read_reg(*bus_, address_, r); }
  RgbResult<void> send(std::span<const std::uint8_t> bytes) { return bus_->write(address_, bytes); }
  RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) { return write_bytes(*bus_, address_, bytes); }
  RgbResult<void> reg_rgb(std::uint8_t first, PackedRgb c) {
    return write_rgb([this](std::uint8_t r, std::uint8_t v) { return reg(r, v); }, first, c);
  }
  // values[i] to regs[i], in order.
  RgbResult<void> put_all(std::span<const std::uint8_t> regs, std::span<const std::uint8_t> values) {
    for (std::size_t i = 0; i < regs.size(); ++i) RGB_TRY(reg(regs[i], values[i]));
    return {};
  }

  // Reads the registers in the order given.
  RgbResult<std::vector<std::uint8_t>> get_all(std::span<const std::uint8_t> regs) {
    std::vector<std::uint8_t> values;
    values.reserve(regs.size());
    for (const std::uint8_t r : regs) {
      auto v = get(r);
      if (!v) return std::unexpected(std::move(v.error()));
      values.push_back(*v);
    }
    return values;
  }
  RgbResult<std::vector<std::uint8_t>> get_all(std::initializer_list<std::uint8_t> regs) {
    return get_all(std::span<const std::uint8_t>(regs.begin(), regs.size()));
  }
  // A snapshot of a register file: the tag, then the registers' values.
  RgbResult<std::vector<std::uint8_t>> register_snapshot(std::uint8_t tag, RgbResult<std::vector<std::uint8_t>> values) {
    if (!values) return std::unexpected(std::move(values.error()));
    return tagged_snapshot(tag, *values);
  }
  // Writes a register snapshot of `tag` back to `regs`, in order. A snapshot holding fewer
  // values (or, when `exact`, any other number) gets `short_body()` instead.
  template <typename Short>
  RgbResult<void> restore_registers(std::span<const std::uint8_t> snapshot, std::uint8_t tag,
                                    std::span<const std::uint8_t> regs, Short short_body, bool exact = false) {
    auto body = snapshot_body(snapshot, tag);
    if (!body) return std::unexpected(std::move(body.error()));
    if (exact ? body->size() != regs.size() : body->size() < regs.size()) return short_body();
    return put_all(regs, body->first(regs.size()));
  }

  I2cBusPtr bus_;
  std::uint8_t address_;
};

// What a driver with fixed answers says of itself.
struct Identity {
  std::string_view vendor;
  std::string_view chip;
  std::uint32_t zones;
  std::string_view restore_capability;
  std::span<const EffectDescriptor> effects;
};

// A driver whose self-description is `id`.
template <const Identity& id>
class Described : public Driver {
 public:
  using Driver::Driver;
  std::string_view vendor() const override { return id.vendor; }
  std::string_view chip() const override { return id.chip; }
  std::uint32_t zones() const override { return id.zones; }
  std::string_view restore_capability() const override { return id.restore_capability; }
  std::span<const EffectDescriptor> effects() const override { return id.effects; }
};

// The entry of the effect's id whose parameters match the validated form, or none.
inline std::optional<std::size_t> find_effect(std::span<const EffectDescriptor> list, const ValidatedEffect& effect) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    if (d.id == effect.id() && effect.form.is(d.speed, d.brightness, d.direction)) return i;
  }
  return std::nullopt;
}

// The driver D on `bus`, as the factory hands it out.
template <typename D, typename... Args>
RgbControllerPtr make(I2cBusPtr bus, Args... args) {
  return std::make_unique<D>(std::move(bus), args...);
}

}  // namespace quorvel::led::drv
