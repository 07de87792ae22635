// Temperature bands of a GPU with their hysteresis: a band rises at 80 and 90 degrees and
// falls only below 77 and 87, so a GPU hovering at a threshold does not flap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::gpu {

enum class TemperatureBand : std::uint8_t { normal, hot, critical };

// "normal", "hot", "critical".
std::string_view band_name(TemperatureBand band);

// The band a GPU moves to from `remembered` (none: not seen yet) at temperature `celsius`;
// none when it stays where it is (also for a temperature that is not a number).
std::optional<TemperatureBand> next_temperature_band(std::optional<TemperatureBand> remembered, double celsius);

}  // namespace quorvel::gpu
