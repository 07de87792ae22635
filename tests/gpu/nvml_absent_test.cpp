// A node without NVML: the provider is still built, reports why NVML is missing, and the Xid
// listener's cycles end at once and still close the journal.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.hpp"
#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;

// The call sits in a namespace-scope initialiser, so it takes effect during static initialisation,
// before a test body opens a library.
const bool kWithoutFake = fake::run_with_library_path("");

// Both tests skip when this succeeds, because their expectations hold only if loading fails. The
// probe closes its handle at once so that it keeps no reference of its own to the library.
bool real_nvml_present() {
  void* handle = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

TEST(NvmlAbsent, ProviderReportsTheLoadFailure) {
  if (real_nvml_present()) GTEST_SKIP() << "this machine has NVML";
  NvmlGpuProvider provider;
  ASSERT_TRUE(provider.init_error());
  const std::string& error = *provider.init_error();
  // The loader's own wording differs between systems, so only the fixed prefix and the library
  // name are checked.
  EXPECT_TRUE(error.starts_with("NVML init failed: could not load the NVML library: ")) << error;
  EXPECT_NE(error.find("libnvidia-ml.so.1"), std::string::npos) << error;

  EXPECT_EQ(provider.provider_name(), "nvidia");
  // A count has room for both a number and a reason, so it gives 0 plus the error. The
  // optional-returning reads below can only drop the reason, while the remaining calls hand back
  // the same stored text.
  EXPECT_EQ(provider.count_gpus(), (core::GpuCount{0, error}));
  EXPECT_EQ(provider.read_driver_version(), std::nullopt);
  EXPECT_EQ(provider.read_pcie_link(0), std::nullopt);
  EXPECT_EQ(provider.read_clock_power_state(0), std::nullopt);
  EXPECT_EQ(provider.list_gpu_inventory().error(), error);
  EXPECT_EQ(provider.sample_gpus().error(), error);
  EXPECT_EQ(provider.describe_gpus().error(), error);
  EXPECT_EQ(provider.set_persistence_mode(0, true).error(), error);
}

TEST(NvmlAbsent, ListenerCyclesStillCloseTheJournal) {
  if (real_nvml_present()) GTEST_SKIP() << "this machine has NVML";
  testing::TempDir dir;
  XidJournalState state;
  state.boot_id = "boot-x";
  state.gpus["GPU-a"].coverage = {{10, 20}};
  state.live = {"GPU-a"};  // left over from a cycle that was listening
  XidJournal journal(state);
  XidListenerSettings settings;
  // A fixed clock makes the closing time exactly 500, however many cycles run before the stop.
  settings.clock = [] { return std::int64_t{500}; };
  settings.cycle_pause = std::chrono::milliseconds(1);
  const auto path = dir / "xid-journal.json";
  {
    // Leaving the inner block destroys the jthread, which requests a stop and joins, so the file
    // and the journal are read only after the listener has ended.
    std::jthread listener([&](std::stop_token stop) { run_xid_listener(journal, path, settings, stop); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // GPU-a was still live, so its open range 10 to 20 is extended to the clock's 500 instead of a
  // new range being added.
  EXPECT_EQ(base::fs::read_file(path).value(),
            R"({"version":1,"bootId":"boot-x","gpus":{"GPU-a":{"events":[],"coverage":[{"from":10,"to":500}],"losses":[]}}})");
  EXPECT_TRUE(journal.copy().live.empty());
}

}  // namespace
}  // namespace quorvel::gpu
