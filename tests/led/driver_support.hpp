// Small helpers for driving RGB controllers on the simulated bus in tests.
#pragma once

#include <string>
#include <vector>

#include "led/rgb/rgb_controller.hpp"
#include "sim_i2c.hpp"

namespace quorvel::led::sim {

inline Rgb rgb(std::uint32_t hex) {
  return Rgb{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex)};
}

// A request and its form as validation would make it; the request outlives the effect.
struct Effect {
  LedEffectRequest request;
  ValidatedEffect validated() const {
    return ValidatedEffect{&request, ParameterForm{request.speed, request.brightness, request.direction}};
  }
};

inline Effect effect(std::string id, std::vector<Rgb> colors = {}, std::optional<std::uint8_t> speed = std::nullopt,
                     std::optional<std::uint8_t> brightness = std::nullopt,
                     std::optional<LedDirection> direction = std::nullopt) {
  return Effect{LedEffectRequest{std::move(id), std::move(colors), speed, brightness, direction}};
}

}  // namespace quorvel::led::sim
