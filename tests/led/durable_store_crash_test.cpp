// The durable LED store under a writer killed at random moments of its upsert: the effects
// read back are all of one batch or all of the other, and none is unreadable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "driver_support.hpp"
#include "led/durable_store.hpp"
#include "support/crash_loop.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::led {
namespace {

constexpr const char* kCrashManifestVar = "QUORVEL_CRASH_TEST_MANIFEST";

// Effects for many boards with long names, so that the file is large; `color` tells the
// two batches apart.
std::vector<DurableLedEffect> crash_batch(std::uint32_t color) {
  std::vector<DurableLedEffect> batch;
  for (int i = 0; i < 120; ++i) {
    LedIdentity id{"0000:" + std::to_string(10 + i) + ":00.0", "gpu " + std::string(4000, 'x'), "nvidia",
                   "gpu-" + std::to_string(i)};
    batch.push_back(DurableLedEffect{id, {"static", {sim::rgb(color)}, {}, {}, {}}});
  }
  return batch;
}

TEST(LedStoreCrashHelper, DISABLED_PersistForever) {
  const char* manifest = std::getenv(kCrashManifestVar);
  ASSERT_NE(manifest, nullptr);
  const auto a = crash_batch(0x0000aa);
  const auto b = crash_batch(0x00bb00);
  ASSERT_TRUE(persist_durable_led_effects(manifest, a));
  (void)::write(STDOUT_FILENO, "writing\n", 8);
  for (bool next_b = true;; next_b = !next_b) ASSERT_TRUE(persist_durable_led_effects(manifest, next_b ? b : a));
}

TEST(LedStoreCrash, AKilledUpsertLeavesOneWholeBatch) {
  quorvel::testing::TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto a = crash_batch(0x0000aa);
  const auto b = crash_batch(0x00bb00);
  quorvel::testing::CrashLoopOptions options;
  options.helper_test = "LedStoreCrashHelper.DISABLED_PersistForever";
  options.env[kCrashManifestVar] = manifest.string();
  options.ready = "writing\n";
  options.max_delay = std::chrono::milliseconds(60);
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  const auto summary = quorvel::testing::run_crash_loop(options, seed, nullptr, [&](int round) {
    auto loaded = load_durable_led_effects(manifest);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
    EXPECT_TRUE(loaded->errors.empty()) << "round " << round << ": " << loaded->errors.front();
    EXPECT_TRUE(loaded->effects == a || loaded->effects == b) << "round " << round;
  });
  EXPECT_EQ(summary.killed, 30);
}

}  // namespace
}  // namespace quorvel::led
