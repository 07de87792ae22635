// The engine census, a deletion refused for a model a container reads, and the image age
// sweep, against the real dockerd that scripts/peers starts.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/ownership.hpp"
#include "docker/docker_client.hpp"
#include "docker/image_use.hpp"
#include "staging/census.hpp"
#include "staging/staging_module.hpp"
#include "staging_fixture.hpp"
#include "support/docker_peer.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using quorvel::testing::docker_cli;
using quorvel::testing::docker_cli_ok;
using quorvel::testing::kDockerPeerImage;
using quorvel::testing::ScopedEnv;
using quorvel::testing::unique_docker_name;

// The exited flag is tested first, so a process that did not end by itself never counts as a
// success, whatever its exit_code holds.
bool succeeded(const quorvel::testing::ProcessResult& r) { return r.exited && r.exit_code == 0; }

// Each test notes the containers and images it makes in the two lists, and TearDown removes what
// they name, so a failed test leaves nothing of them on the shared daemon.
class StagingDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp when it skips, so the dereference below is reached only with a
    // host set. After a skip the test body does not run, and TearDown finds both lists empty.
    QUORVEL_REQUIRE_DOCKER_PEER();
    docker_host_.emplace("DOCKER_HOST", *quorvel::testing::docker_peer_host());
  }
  void TearDown() override {
    // Containers go first, because the engine refuses to remove an image that a running container
    // uses. Plain docker_cli is used since a name may be gone already, as after a sweep, and that
    // must not fail the test.
    for (const std::string& name : containers_) (void)docker_cli({"rm", "-f", name});
    for (const std::string& image : images_) (void)docker_cli({"rmi", "-f", image});
  }
  std::string run_container(const std::string& prefix, std::vector<std::string> extra) {
    const std::string name = unique_docker_name(prefix);
    std::vector<std::string> args = {"run", "-d", "--name", name};
    // The docker CLI wants its options before the image and the command after it, so `extra` must
    // hold them in that order.
    args.insert(args.end(), extra.begin(), extra.end());
    docker_cli_ok(args);
    // Reached after a failed run as well, since docker_cli_ok only records a failure; a container
    // that was created but never started is thus removed too.
    containers_.push_back(name);
    return name;
  }
  // A new image (an id of its own) tagged `tag`, committed from a throw-away container.
  std::string make_image(const std::string& tag) {
    const std::string name = unique_docker_name("sweep-src");
    docker_cli_ok({"create", "--name", name, std::string(kDockerPeerImage), "sh"});
    containers_.push_back(name);
    // The label carries the unique container name, so images committed from the same base differ
    // in their configuration. The source container uses the base image, not the new one, and so
    // does not keep `tag` in use.
    docker_cli_ok({"commit", "-c", "LABEL made=" + name, name, tag});
    images_.push_back(tag);
    return tag;
  }
  // Runs one command to its end on the test runtime and blocks for the result. The lambda captures
  // nothing and takes its arguments by value, so they live in the coroutine's own frame across
  // each suspension.
  static core::CommandResult dispatch(const testing::StagingNode& node, std::string type, Json payload) {
    auto op = [](std::string type, Json payload, core::SharedModuleContext ctx) -> asio::awaitable<core::CommandResult> {
      const StagingServices services;
      co_return co_await stage_dispatch(type, std::move(payload), *ctx, services);
    };
    return testing::test_runtime().block_on(op(std::move(type), std::move(payload), node.shared_ctx()));
  }

  // Empty until SetUp has passed the skip check, hence the optional.
  std::optional<ScopedEnv> docker_host_;
  std::vector<std::string> containers_;
  std::vector<std::string> images_;
};

// Of three containers only the first belongs in the census: the second has the prefix in the
// middle of its name, the third is created but never started. C=3 and "sleep 1" are the marks by
// which the last two would show up.
TEST_F(StagingDockerTest, CensusTextsOfRunningManagedContainers) {
  const std::string image(kDockerPeerImage);
  const std::string managed =
      run_container("recipe-census", {"-e", "A=1", "-e", "B=2", image, "sleep", "300"});
  run_container("my-recipe-census", {"-e", "C=3", image, "sleep", "300"});  // prefix test only
  const std::string stopped = unique_docker_name("recipe-stopped");
  docker_cli_ok({"create", "--name", stopped, image, "sleep", "1"});
  containers_.push_back(stopped);

  auto client = docker::connect_docker();
  ASSERT_TRUE(client) << client.error();
  const WorkloadCensus census = testing::test_runtime().block_on(container_workload_census(*client));
  ASSERT_TRUE(census) << census.error();
  // The engine keeps no fixed order of the environment it was given.
  const auto is_mine = [](const std::string& t) {
    // The command comes first, then the environment, each entry after a space; searching with that
    // space keeps a variable such as DATA=1 from passing for A=1.
    return t.starts_with("sleep 300 ") && t.find(" A=1") != std::string::npos && t.find(" B=2") != std::string::npos;
  };
  EXPECT_TRUE(std::ranges::any_of(*census, is_mine)) << fmt::format("{}", fmt::join(*census, " | "));
  for (const std::string& text : *census) {
    EXPECT_EQ(text.find("C=3"), std::string::npos) << text;
    EXPECT_EQ(text.find("sleep 1"), std::string::npos) << text;
  }
  // The same census without a client handed in must find the container too.
  const WorkloadCensus through_runtime = testing::test_runtime().block_on(workload_census());
  ASSERT_TRUE(through_runtime);
  // Other tests' engines come and go on the shared daemon, so only this test's own is compared.
  EXPECT_TRUE(std::ranges::any_of(*through_runtime, is_mine)) << fmt::format("{}", fmt::join(*through_runtime, " | "));
  (void)managed;
}

TEST_F(StagingDockerTest, AModelARunningEngineReadsIsNotDeleted) {
  // The path is one inside the container; it points to org/busy only by its folder name,
  // models--org--busy, which is how the cache spells that repository.
  run_container("infer-busy", {"-e", "MODEL=/models/hub/models--org--busy", std::string(kDockerPeerImage), "sleep", "300"});
  testing::StagingNode node;
  const stdfs::path repo = testing::make_repo(node.cache_root(), "org/busy", std::string(40, 'a'), {{"w", "w"}});
  ASSERT_TRUE(cache::write_lock_marker(repo, "{}"));
  const auto refused = dispatch(node, "cmd:delete_cached_model", Json{{"repoId", "org/busy"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cached_model_in_use: model is referenced by a running workload");
  // The refusal has to come before anything is deleted, so the folder must still be there.
  EXPECT_TRUE(stdfs::exists(repo));
}

// Each image differs from the stale one in a single point: `kept` has an old marker but also a
// container, `recent` has no container but a fresh marker. Only `stale` meets both conditions for
// removal.
TEST_F(StagingDockerTest, ImageSweepRemovesOnlyUnusedImagesPastTheirLastUse) {
  testing::StagingNode node;
  const std::string suffix = unique_docker_name("t");
  const std::string stale = make_image("local/sweep-stale:" + suffix);
  const std::string kept = make_image("local/sweep-kept:" + suffix);
  const std::string recent = make_image("local/sweep-recent:" + suffix);
  // A stopped container keeps its image however old its marker is.
  const std::string holder = unique_docker_name("holder");
  docker_cli_ok({"create", "--name", holder, kept, "sh"});
  containers_.push_back(holder);
  // Ten days against the limit of five given below, so small clock differences cannot change the
  // outcome.
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  for (const std::string& image : {stale, kept}) {
    // The marker has to exist before its time can be set back, because last_write_time throws for
    // a missing file.
    docker::record_image_use(node.runtime_dir(), image);
    stdfs::last_write_time(docker::image_use_marker_path(node.runtime_dir(), image), old);
  }
  docker::record_image_use(node.runtime_dir(), recent);

  const auto swept = dispatch(node, "cmd:evict_stale", Json{{"imagesOlderThanDays", 5}});
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ((*swept)["evicted"], 1);
  EXPECT_GT((*swept)["freedBytes"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(succeeded(docker_cli({"image", "inspect", stale})));
  EXPECT_TRUE(succeeded(docker_cli({"image", "inspect", kept})));
  EXPECT_TRUE(succeeded(docker_cli({"image", "inspect", recent})));
  EXPECT_TRUE(succeeded(docker_cli({"image", "inspect", std::string(kDockerPeerImage)})));
  EXPECT_FALSE(stdfs::exists(docker::image_use_marker_path(node.runtime_dir(), stale)));
  // The event may arrive later than the command's reply, so it is waited for.
  EXPECT_TRUE(node.wait_for("worker:images_event"));

  // The process runtime sweeps no images.
  ScopedEnv process("VREL_ENGINE_RUNTIME", "process");
  // With its marker set back, `recent` is now just what `stale` was, old and without a container.
  // A count of 0 therefore comes from the runtime setting and not from a lack of candidates.
  stdfs::last_write_time(docker::image_use_marker_path(node.runtime_dir(), recent), old);
  const auto skipped = dispatch(node, "cmd:evict_stale", Json{{"imagesOlderThanDays", 5}});
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped)["evicted"], 0);
  EXPECT_TRUE(succeeded(docker_cli({"image", "inspect", recent})));
}

}  // namespace
}  // namespace quorvel::staging
