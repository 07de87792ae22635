// The run sequence's start-up steps in process: a local-state job or LED replay that throws
// is logged and survived, and the run goes on to its identity step.
#include "app/run_worker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/frame_fixture.hpp"
#include "gpu/xid_journal.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::app {
namespace {

class ExplodingCacheRoots final : public CacheRoots {
 public:
  std::optional<std::filesystem::path> primary_host_path(const std::optional<core::Manifest>&) const override {
    throw std::runtime_error("cache roots exploded");
  }
};

class ExplodingLedEffects final : public LedEffects {
 public:
  std::expected<std::size_t, std::string> replay_durable_effects(const std::vector<core::GpuInventoryEntry>&) override {
    throw std::runtime_error("durable LED state exploded");
  }
};

class RunSequence : public testing::FrameTest {
 protected:
  RunSequence() {
    std::filesystem::create_directories(dir_.path() / "identity");
    // An identity record that cannot be read ends the run right after the start-up steps.
    std::ofstream(dir_.path() / "identity" / "identity.json") << "{";
  }
  ~RunSequence() override { gpu::stop_xid_journal(); }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", dir_.path().string()};
  testing::ScopedEnv node_id_{"NODE_ID", "node-run-test"};
  testing::ScopedEnv manifest_{"VREL_MANIFEST_PATH", (dir_.path() / "node-manifest.json").string()};
  testing::ScopedEnv identity_{"VREL_IDENTITY_DIR", (dir_.path() / "identity").string()};
  testing::ScopedEnv urls_{"VREL_CONTROLLER_URLS", std::nullopt};
  testing::ScopedEnv health_{"VREL_WORKER_HEALTH_PORT", std::to_string(testing::free_port())};
};

TEST_F(RunSequence, ThrowingStartupJobsAreLoggedAndSurvived) {
  RunOptions options;
  options.make_gpu_provider = [] { return std::make_shared<testing::FakeGpuProvider>(); };
  options.cache_roots = std::make_shared<ExplodingCacheRoots>();
  options.led = std::make_shared<ExplodingLedEffects>();
  auto outcome = run(run_worker(std::move(options)));

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), core::WorkerError::Kind::IdentityStore) << outcome.error().message();
  const auto local = log_lines_with("worker local-state startup task failed; continuing without LED replay");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["level"], "WARN");
  EXPECT_EQ(local[0]["fields"]["error"], "cache roots exploded");
  const auto replay = log_lines_with("durable LED replay task failed");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0]["fields"]["error"], "durable LED state exploded");
  // Without a local state there is no inventory to complain about.
  EXPECT_TRUE(log_lines_with("could not inventory GPUs for durable LED replay").empty());
}

}  // namespace
}  // namespace quorvel::app
