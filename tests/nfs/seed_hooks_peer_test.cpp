// Seeding through "cmd:seed_model_to_origin" with the hooks the composition root hands the
// NFS origin services: the "publishing to shared cache" phase and its clearing go out as
// "worker:activity", and every byte of file data passes the staging bandwidth limiter at the
// manifest's rate.
#include <mutex>

#include <gtest/gtest.h>

#include "app/seed_hooks.hpp"
#include "base/json.hpp"
#include "core/manifest_file.hpp"
#include "nfs/services.hpp"
#include "nfs_fixture.hpp"
#include "staging/staging_module.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A limiter clock that never waits: a sleep moves the clock to its end, so the clock's advance
// is exactly the time the limiter asked the seed to take.
struct HeldClock {
  std::mutex mu;
  Clock::time_point now = Clock::now();
  std::size_t sleeps = 0;

  staging::PacingClock clock() {
    staging::PacingClock c;
    c.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    c.sleep_until = [this](Clock::time_point until) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        now = std::max(now, until);
        ++sleeps;
      }
      co_return;
    };
    return c;
  }
};

// Regular files only: links are recreated as links, not sent as data.
std::uint64_t file_bytes(const stdfs::path& root) {
  std::uint64_t total = 0;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->symlink_status().type() == stdfs::file_type::regular) total += it->file_size();
  }
  return total;
}

struct HookedSeed {
  std::string name;
  std::function<core::SharedOrigin(TempDir&)> origin;
  std::function<stdfs::path(TempDir&)> published;
};

TEST(NfsSeedHooks, TheCommandReportsItsPhaseAndIsPacedByTheStagingLimiter) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const HookedSeed cases[] = {
      {"nfs", [&](TempDir&) { return core::SharedOrigin(folder.origin); },
       [&](TempDir&) { return folder.path / "hub" / "models--org--paced"; }},
      {"mounted path",
       [](TempDir& tmp) {
         stdfs::create_directories(tmp / "origin");
         return core::SharedOrigin(core::SharedOriginPath{(tmp / "origin").string()});
       },
       [](TempDir& tmp) { return tmp / "origin" / "hub" / "models--org--paced"; }},
  };
  for (const HookedSeed& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const core::SharedOrigin origin = c.origin(tmp);
    ScopedEnv host("VREL_CACHE_HOST_PATH", (tmp / "cache").c_str());
    const stdfs::path local = make_repo(tmp / "cache", "org/paced", revision_of('c'),
                                        {{"config.json", "{}"}, {"w/model.bin", std::string(700000, 'p')}});
    core::Manifest manifest;
    manifest.shared_origin = origin;
    manifest.peer_serve.aggregate_mibps = 3;
    write_text(tmp / "manifest.json", core::manifest_file_text(manifest).value());
    auto [tx, rx] = core::make_outbound_queue(test_runtime().executor(), 256);
    auto ctx = cache::testing::make_context(std::move(tx), tmp / "manifest.json", "node-h");

    HeldClock held;
    std::optional<std::uint64_t> asked_rate;
    staging::SharedBandwidthLimiter limiter;
    Clock::time_point started;
    const SeedHooks hooks = app::staging_seed_hooks([&](std::uint64_t rate) {
      asked_rate = rate;
      started = held.clock().now();
      limiter = std::make_shared<staging::BandwidthLimiter>(rate, held.clock());
      return limiter;
    });

    staging::StagingServices services;
    services.origin = std::make_shared<NfsOriginServices>(hooks);
    auto module = staging::make_staging_module(test_runtime().executor(), std::move(services));
    auto result = run(module->handle("cmd:seed_model_to_origin", Json{{"hfRepo", "org/paced"}}, *ctx));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["seeded"], true);
    EXPECT_TRUE(stdfs::exists(c.published(tmp) / "snapshots" / revision_of('c') / "w" / "model.bin"));

    // The rate is the manifest's aggregate MiB/s, and every byte sent was acquired from it:
    // the limiter's timeline ran as long as the data takes at that rate.
    ASSERT_EQ(asked_rate, 3u * 1048576);
    ASSERT_TRUE(limiter);
    const double paced_s = std::chrono::duration<double>(limiter->next_free_for_testing() - started).count();
    const double data_s = static_cast<double>(file_bytes(local)) / static_cast<double>(*asked_rate);
    EXPECT_NEAR(paced_s, data_s, 0.001) << "paced " << paced_s << " s for " << file_bytes(local) << " bytes";
    EXPECT_GT(held.sleeps, 0u);

    std::vector<Json> activity;
    while (auto m = rx.try_recv()) {
      if (m->type == "worker:activity") activity.push_back(m->payload);
    }
    ASSERT_GE(activity.size(), 2u);
    const Json& phase = activity.front();
    EXPECT_EQ(phase["nodeId"], "node-h");
    EXPECT_FALSE(phase.contains("operationId"));
    EXPECT_EQ(phase["activity"]["kind"], "model");
    EXPECT_EQ(phase["activity"]["name"], "org/paced");
    EXPECT_EQ(phase["activity"]["detail"], "publishing to shared cache");
    EXPECT_EQ(activity.back(), Json::parse(R"({"nodeId": "node-h", "activity": null})"));
  }
}

}  // namespace
}  // namespace quorvel::nfs
