// The NVML provider on a library that lacks some entry points: a missing MIG query means a
// physical GPU, missing page reads leave the retired-page counts unknown, and a missing write
// fails with the loader's message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/nvml/nvml_provider.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;
using nlohmann::json;

// This runs during static initialisation, so the path is set before a provider is built.
const bool kPartialOnFakePath = fake::run_with_library_path(fake::partial_dir());

// The second GPU is described with a MIG parent, three single-bit pages and a pending flag. The
// data is there to be read, so an unknown value in these tests comes from an absent entry point
// and not from an empty description.
json gpus() {
  return {{"gpus",
           {{{"uuid", "GPU-0"}, {"memory_mib", {{"total", 1024}}}},
            {{"uuid", "MIG-1"},
             {"memory_mib", {{"total", 512}}},
             {"mig_parent", 0},
             {"ecc", {{"corrected", 4}, {"uncorrected", 0}}},
             {"retired_pages", {{"single_bit", 3}, {"double_bit", 0}, {"pending", 0}}}}}}};
}

TEST(NvmlPartialLibrary, MissingMigQueryMeansPhysical) {
  fake::FakeNvml fake(gpus());
  NvmlGpuProvider provider;
  ASSERT_FALSE(provider.init_error()) << *provider.init_error();
  auto inventory = provider.list_gpu_inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  ASSERT_EQ(inventory->size(), 2u);
  // The UUID begins with "MIG-", yet the kind is physical: the prefix is not used to decide it.
  EXPECT_EQ((*inventory)[1].gpu_uuid_kind, "physical");
  EXPECT_EQ((*inventory)[1].parent_gpu_uuid, std::nullopt);
}

TEST(NvmlPartialLibrary, RetiredPagesNeedBothQueries) {
  fake::FakeNvml fake(gpus());
  NvmlGpuProvider provider;
  auto health = provider.read_gpu_health({1});
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ((*health)[0].ecc_corrected_aggregate, 4u);
  // Three single-bit pages are described, but the count stays unknown instead of becoming 0. The
  // ECC counters and the pending flag come from other queries and keep their values.
  EXPECT_EQ((*health)[0].retired_pages_single_bit, std::nullopt);
  EXPECT_EQ((*health)[0].retired_pages_double_bit, std::nullopt);
  EXPECT_EQ((*health)[0].retired_pages_pending, false);
}

TEST(NvmlPartialLibrary, MissingWriteFailsWithTheLoaderMessage) {
  fake::FakeNvml fake(gpus());
  NvmlGpuProvider provider;
  auto locked = provider.set_locked_clocks(0, 1200, 1200);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("function symbol failed to load: ")) << locked.error();
  EXPECT_NE(locked.error().find("nvmlDeviceSetGpuLockedClocks"), std::string::npos) << locked.error();
  // A failed write must not enter the provider's record of locked clocks, or the state would
  // report 1200 MHz that the card never received.
  EXPECT_EQ(provider.read_clock_power_state(0)->sm_clock_locked_mhz, std::nullopt) << "nothing was locked";
  // The reset has its own entry point, which this library does have, so one missing function does
  // not disable its counterpart.
  EXPECT_TRUE(provider.reset_locked_clocks(0));
}

}  // namespace
}  // namespace quorvel::gpu
