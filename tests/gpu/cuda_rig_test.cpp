// The CUDA test rig against the fake driver found as "libcuda.so.1": opening by UUID, memory
// sizing, the memory passes with a stuck bit, the adaptive burn, and release on every path.
#include <gtest/gtest.h>

#include "cuda_fake.hpp"
#include "support/units.hpp"
#include "gpu/cuda/test_rig.hpp"

namespace quorvel::gpu::cuda {
namespace {

namespace fake = testing::fake_cuda;
using quorvel::testing::kMiB;
using quorvel::testing::fake_cuda::kRigBytes;

class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cuda_driver()) << cuda_driver().error();
    control = fake::control_of();
    ASSERT_NE(control, nullptr);
    control->reset();
  }

  void expect_everything_released() const {
    EXPECT_EQ(control->counters.retains, control->counters.releases);
    EXPECT_EQ(control->live_device_allocations, 0);
    EXPECT_EQ(control->counters.module_loads, control->counters.module_unloads);
  }

  fake::Control* control = nullptr;
};

TEST_F(Rig, OpensTheDeviceWhoseUuidMatchesIgnoringCase) {
  control->devices = {fake::device(1, 2048 * kMiB), fake::device(2, 2048 * kMiB, 4)};
  control->devices[0].uuid_fails = false;
  {
    auto rig = open_test_rig(fake::uuid_text(2, true), true);
    ASSERT_TRUE(rig) << rig.error();
    EXPECT_EQ(rig->device, 1);
    EXPECT_EQ(rig->sm_count, 4u);
    EXPECT_EQ(rig->burn_grid, 32u);
    EXPECT_EQ(rig->burn_iters, 256u);
    EXPECT_TRUE(rig->chunks.empty()) << "a burn-in rig tests no memory";
    EXPECT_EQ(control->counters.limits, (std::vector<std::int64_t>{0, 256, 1, 4096, 2, 4096}));
    EXPECT_EQ(control->counters.set_current_devices, (std::vector<int>{1}));
    EXPECT_EQ(control->live_device_allocations, 2);  // burn output and mismatch counter
  }
  expect_everything_released();

  auto missing = open_test_rig("GPU-00000000-0000-0000-0000-000000000000", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no CUDA device matches GPU-00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(control->counters.retains, 1) << "no context was taken for a missing device";
}

TEST_F(Rig, DevicesThatCannotBeAskedAreSkipped) {
  control->devices = {fake::device(1, 2048 * kMiB), fake::device(1, 2048 * kMiB)};
  control->devices[0].uuid_fails = true;  // same UUID on both: only the second can answer
  auto rig = open_test_rig(fake::uuid_text(1), true);
  ASSERT_TRUE(rig) << rig.error();
  EXPECT_EQ(rig->device, 1);
}

TEST_F(Rig, TortureSizingLeavesHalfAGibibyteAndSplitsIntoChunks) {
  struct Case {
    std::uint64_t free_bytes;
    std::uint64_t max_alloc;
    std::vector<std::uint64_t> chunks;
    std::string error;
  };
  const Case cases[] = {
      {1740 * kMiB + 5, ~0ull, {1024 * kMiB, 204 * kMiB}, ""},  // about 1.7 GiB free
      {(512 + 64) * kMiB, ~0ull, {64 * kMiB}, ""},
      {500 * kMiB, ~0ull, {}, "only 500 MiB of VRAM free \u2014 too little to test"},
      {(512 + 63) * kMiB, ~0ull, {}, "only 575 MiB of VRAM free \u2014 too little to test"},
      // Every size down to 64 MiB fails: the open fails with the last allocation's error.
      {2048 * kMiB, 63 * kMiB, {}, "cuMemAlloc failed (CUresult 2: out of memory)"},
      // Halving finds 256 MiB pieces; the remainder below 64 MiB is left alone.
      {(512 + 600) * kMiB, 256 * kMiB, {256 * kMiB, 256 * kMiB, 88 * kMiB}, ""},
  };
  for (const auto& c : cases) {
    control->reset();
    control->devices = {fake::device(1, c.free_bytes + kRigBytes)};
    control->devices[0].max_alloc_bytes = c.max_alloc;
    {
      auto rig = open_test_rig(fake::uuid_text(1), false);
      if (c.error.empty()) {
        ASSERT_TRUE(rig) << rig.error();
        std::vector<std::uint64_t> sizes;
        for (const auto& chunk : rig->chunks) sizes.push_back(chunk.bytes);
        EXPECT_EQ(sizes, c.chunks) << c.free_bytes;
        std::uint64_t sum = 0;
        for (auto s : sizes) sum += s;
        EXPECT_EQ(total_test_bytes(*rig), sum);
      } else {
        ASSERT_FALSE(rig);
        EXPECT_EQ(rig.error(), c.error);
      }
    }
    expect_everything_released();
  }
  // The same small GPU still opens for a burn-in.
  control->reset();
  control->devices = {fake::device(1, 500 * kMiB)};
  EXPECT_TRUE(open_test_rig(fake::uuid_text(1), true));
}

TEST_F(Rig, FailedOpenStepsReleaseWhatWasTaken) {
  struct Case {
    const char* entry;
    std::string error;
  };
  const Case cases[] = {
      {"cuDeviceGetCount", "cuDeviceGetCount failed (CUresult 2: out of memory)"},
      {"cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRetain failed (CUresult 2: out of memory)"},
      {"cuCtxSetCurrent", "cuCtxSetCurrent failed (CUresult 2: out of memory)"},
      {"cuModuleGetFunction", "cuModuleGetFunction failed (CUresult 2: out of memory)"},
      {"cuDeviceGetAttribute", "cuDeviceGetAttribute failed (CUresult 2: out of memory)"},
      {"cuMemGetInfo_v2", "cuMemGetInfo failed (CUresult 2: out of memory)"},
  };
  for (const auto& c : cases) {
    control->reset();
    control->devices = {fake::device(1, 1024 * kMiB)};
    control->failures[c.entry] = {2, 0};
    auto rig = open_test_rig(fake::uuid_text(1), false);
    ASSERT_FALSE(rig) << c.entry;
    EXPECT_EQ(rig.error(), c.error);
    expect_everything_released();
  }
  // A module that does not load: its log follows the step text, trimmed; an empty log
  // leaves the text ending in ": ".
  for (const auto& [log, expected] : std::vector<std::pair<std::string, std::string>>{
           {"  ptxas fatal: bad target\n", "cuModuleLoadDataEx failed (CUresult 218): ptxas fatal: bad target"},
           {"", "cuModuleLoadDataEx failed (CUresult 218): "}}) {
    control->reset();
    control->devices = {fake::device(1, 1024 * kMiB)};
    control->failures["cuModuleLoadDataEx"] = {218, 0};
    control->module_log = log;
    auto rig = open_test_rig(fake::uuid_text(1), true);
    ASSERT_FALSE(rig);
    EXPECT_EQ(rig.error(), expected);
    expect_everything_released();
  }
}

TEST_F(Rig, MemoryPassesFindAStuckBit) {
  control->devices = {fake::device(1, (512 + 128) * kMiB + kRigBytes)};
  control->devices[0].max_alloc_bytes = 64 * kMiB;  // two chunks, so the second has a base
  auto rig = open_test_rig(fake::uuid_text(1), false);
  ASSERT_TRUE(rig) << rig.error();
  ASSERT_EQ(rig->chunks.size(), 2u);
  const std::pair<std::uint32_t, std::uint32_t> patterns[] = {{0, 0}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
                                                              {0, 0x55555555}, {1, 0}, {1, 0xFFFFFFFF}};
  for (const auto& [mode, pattern] : patterns) {
    auto mismatches = run_memory_pass(*rig, mode, pattern);
    ASSERT_TRUE(mismatches) << mismatches.error();
    EXPECT_EQ(*mismatches, 0u) << pattern;
  }
  // Bit 0 stuck at 1 in a word of the second chunk: patterns with that bit clear see it.
  control->stuck_word = 16 * kMiB + 12345;
  control->stuck_mask = 1;
  control->stuck_high = true;
  std::vector<std::uint64_t> seen;
  for (const auto& [mode, pattern] : patterns) seen.push_back(run_memory_pass(*rig, mode, pattern).value_or(99));
  // Address-derived words of that index have bit 0 = (low word bit 0) ^ pattern bit 0.
  const std::uint64_t g = 16 * kMiB + 12345;
  const std::uint64_t derived_zero = (static_cast<std::uint32_t>(g) & 1) == 0 ? 1 : 0;
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 0, 1, 0, derived_zero, 1 - derived_zero}));
  EXPECT_EQ(control->counters.kernels["vrel_fill"], 24);
  EXPECT_EQ(control->counters.kernels["vrel_check"], 24);

  control->failures["cuLaunchKernel"] = {700, 0};
  auto failed = run_memory_pass(*rig, 0, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cuLaunchKernel failed (CUresult 700: an illegal memory access was encountered)");
}

TEST(RigPure, BurnIterationsAimAtFiftyMilliseconds) {
  struct Case {
    std::uint32_t iters;
    double seconds;
    std::uint32_t next;
  };
  const Case cases[] = {
      {256, 0.2, 64},        // a slow launch quarters it at most
      {256, 0.001, 1024},    // a fast one multiplies by four at most
      {256, 0.05, 256},
      {256, 0.1, 128},
      {3, 0.12, 1},          // 1.25 rounds to 1
      {1, 10.0, 1},          // never below 1
      {4'000'000, 0.0, 4'194'304},  // never above the cap
      {5, 0.0999, 3},        // 2.5025 -> 3
  };
  for (const auto& c : cases) EXPECT_EQ(adapt_burn_iters(c.iters, c.seconds), c.next) << c.iters << " " << c.seconds;
}

TEST_F(Rig, BurnKeepsLaunchingUntilTheDurationAndAdapts) {
  control->devices = {fake::device(1, 1024 * kMiB)};
  control->burn_ns_per_iter = 1'000'000;  // 1 ms per iteration: 50 iterations make 50 ms
  auto rig = open_test_rig(fake::uuid_text(1), true);
  ASSERT_TRUE(rig) << rig.error();
  const MonotonicClock clock = [c = control] { return std::chrono::nanoseconds(c->clock_ns.load()); };
  ASSERT_TRUE(burn_for(*rig, std::chrono::nanoseconds(0), clock));
  EXPECT_EQ(control->counters.launches, 0) << "a zero duration launches nothing";

  ASSERT_TRUE(burn_for(*rig, std::chrono::seconds(2), clock));
  // 256 ms -> 64 -> 50 (0.78 factor) -> steady at 50.
  EXPECT_EQ(rig->burn_iters, 50u);
  EXPECT_GE(control->clock_ns.load(), 2'000'000'000);
  EXPECT_EQ(control->counters.launches, control->counters.syncs);

  control->failures["cuCtxSynchronize"] = {700, 0};
  const auto kept = rig->burn_iters;
  auto failed = burn_for(*rig, std::chrono::seconds(1), clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cuCtxSynchronize failed (CUresult 700: an illegal memory access was encountered)");
  EXPECT_EQ(rig->burn_iters, kept);
}

TEST_F(Rig, TheBurnGuardRefusesHugeGrids) {
  control->devices = {fake::device(1, 1024 * kMiB, 32768)};  // 262,144 burn blocks
  auto rig = open_test_rig(fake::uuid_text(1), true);
  ASSERT_FALSE(rig);
  EXPECT_EQ(rig.error(), "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
  expect_everything_released();
  control->devices[0].sm_count = 0;
  auto small = open_test_rig(fake::uuid_text(1), true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->sm_count, 1u);
  EXPECT_EQ(small->burn_grid, 8u);
}

}  // namespace
}  // namespace quorvel::gpu::cuda
