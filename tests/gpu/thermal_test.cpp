// Temperature bands: where a GPU moves from each band, with the hysteresis below the rising
// thresholds, and the band names the timeline events carry.
#include "gpu/thermal.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::gpu {
namespace {

TEST(TemperatureBands, RiseAtEightyAndNinetyAndFallOnlyBelowSeventySevenAndEightySeven) {
  using B = TemperatureBand;
  struct Case {
    std::optional<B> from;
    double celsius;
    std::optional<B> to;
  };
  const Case cases[] = {
      {std::nullopt, 79.9, std::nullopt}, {std::nullopt, 80, B::hot},      {std::nullopt, 90, B::critical},
      {B::normal, 79.9, std::nullopt},    {B::normal, 80, B::hot},         {B::normal, 95, B::critical},
      {B::hot, 77, std::nullopt},         {B::hot, 76.9, B::normal},       {B::hot, 89.9, std::nullopt},
      {B::hot, 90, B::critical},          {B::critical, 87, std::nullopt}, {B::critical, 86.9, B::hot},
      {B::critical, 76.9, B::normal},     {B::critical, 120, std::nullopt}, {B::hot, NAN, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_temperature_band(c.from, c.celsius), c.to)
        << (c.from ? band_name(*c.from) : "none") << " at " << c.celsius;
  }
}

TEST(TemperatureBands, NamesAreTheWordsOfTheEvents) {
  EXPECT_EQ(band_name(TemperatureBand::normal), "normal");
  EXPECT_EQ(band_name(TemperatureBand::hot), "hot");
  EXPECT_EQ(band_name(TemperatureBand::critical), "critical");
}

}  // namespace
}  // namespace quorvel::gpu
