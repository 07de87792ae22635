// Memory queries when "libnvidia-ml.so" opens but cannot serve them: that library is not
// used, no other name is tried for it, and the provider's own handle answers instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/nvml/nvml_library.hpp"
#include "gpu/nvml/nvml_provider.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;
using nlohmann::json;

// The directories are searched from left to right, so a name present in both resolves to the one
// without memory queries. Swapping them would hide the case under test.
const bool kMemoryFallbackOnFakePath = fake::run_with_library_path(std::string(fake::nomem_dir()) + ":" + fake::full_dir());

TEST(NvmlMemoryFallback, TheUnversionedNameIsTheLibraryWithoutMemoryQueries) {
  auto library = nvml::NvmlLibrary::open("libnvidia-ml.so");
  ASSERT_TRUE(library) << library.error();
  // Opening succeeds although an entry point is absent. The gap is recorded on that one function,
  // which tests false and keeps the loader's message, so a caller must check the function and not
  // just the open.
  EXPECT_FALSE((*library)->api().nvmlDeviceGetMemoryInfo_v2);
  EXPECT_TRUE((*library)->api().nvmlDeviceGetMemoryInfo_v2.missing.starts_with("function symbol failed to load: "));
  EXPECT_TRUE((*library)->api().nvmlInit_v2);
}

TEST(NvmlMemoryFallback, TheProvidersOwnHandleServesMemory) {
  fake::FakeNvml fake(json{{"gpus", {{{"memory_mib", {{"total", 81559}, {"used", 59}, {"free", 81500}}},
                                      {"utilization", {{"gpu", 1}, {"memory", 2}}},
                                      {"temperature", 30},
                                      {"power_usage_mw", 60000},
                                      {"enforced_limit_mw", 700000}}}}});
  NvmlGpuProvider provider;
  ASSERT_FALSE(provider.init_error()) << *provider.init_error();
  auto samples = provider.sample_gpus();
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ((*samples)[0].vram_total, 81559u);
  EXPECT_EQ((*samples)[0].vram_used, 59u);
  // 81559 MiB / 1024 is 79.65, which is given as 79.6 with one decimal.
  EXPECT_EQ(provider.list_gpu_inventory().value()[0].vram_gb, 79.6);
  const auto lines = fake.log_lines();
  // The provider's own start accounts for the single entry. A second would mean that the library
  // without memory queries had been initialised too.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "nvmlInit_v2"), 1) << "the memory handle never initialised NVML";
}

}  // namespace
}  // namespace quorvel::gpu
