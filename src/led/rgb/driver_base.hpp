// What the driver implementations share internally: the bus-owning base class and the
// early-return helper for a failed transfer.
#pragma once

#include <utility>

#include "led/rgb/drivers.hpp"

// Returns the error of a failed step from the enclosing RgbResult function.
#define RGB_TRY(expr)                                                         \
  do {                                                                        \
    if (auto rgb_try_result = (expr); !rgb_try_result)                        \
      return std::unexpected(std::move(rgb_try_result.error()));              \
  } while (0)

namespace quorvel::led::drv {

class Driver : public RgbController {
 public:
  Driver(I2cBusPtr bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

 protected:
  RgbResult<void> reg(std::uint8_t r, std::uint8_t v) { return write_reg(*bus_, address_, r, v); }
  RgbResult<std::uint8_t> get(std::uint8_t r) { return read_reg(*bus_, address_, r); }
  RgbResult<void> send(std::span<const std::uint8_t> bytes) { return bus_->write(address_, bytes); }
  RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) { return write_bytes(*bus_, address_, bytes); }

  I2cBusPtr bus_;
  std::uint8_t address_;
};

}  // namespace quorvel::led::drv
