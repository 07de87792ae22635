// Temperature bands.
#include "gpu/thermal.hpp"

#include <array>
#include <cmath>

namespace quorvel::gpu {

// Sorts a GPU temperature into one of three bands, with lower limits for falling than for rising.
// No state is kept here: the caller stores the returned band and passes it back.
std::string_view band_name(TemperatureBand band) {
  static constexpr std::array<std::string_view, 3> kNames{"normal", "hot", "critical"};
  const auto i = static_cast<std::size_t>(band);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

std::optional<TemperatureBand> next_temperature_band(std::optional<TemperatureBand> remembered, double t) {
  if (std::isnan(t)) return std::nullopt;
  const TemperatureBand from = remembered.value_or(TemperatureBand::normal);
  switch (from) {
    case TemperatureBand::normal:
      if (t >= 90) return TemperatureBand::critical;
      if (t >= 80) return TemperatureBand::hot;
      return std::nullopt;
    case TemperatureBand::hot:
      if (t >= 90) return TemperatureBand::critical;
      if (t < 77) return TemperatureBand::normal;
      return std::nullopt;
    case TemperatureBand::critical:
      // Tested before the 87 limit, so a fall from 95 to 70 goes straight to normal, while 80
      // gives hot.
      if (t < 77) return TemperatureBand::normal;
      if (t < 87) return TemperatureBand::hot;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvel::gpu
