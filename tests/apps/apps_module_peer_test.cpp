// "cmd:app_launch" and "cmd:app_network_remove" against the real dockerd: the container runs
// with its data folder bound at its resolved path, a second launch of the name is refused by
// the engine, and removing a network that is not there answers false.
#include <gtest/gtest.h>

#include "apps/apps_module.hpp"
#include "base/runtime.hpp"
#include "core/manifest_file.hpp"
#include "core/outbound.hpp"
#include "support/docker_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Launches companion application containers through the module on a real Docker engine and
// inspects the result with the docker command line. SetUp points DOCKER_HOST at the test engine,
// writes a manifest whose data root is a symbolic link and picks a container name for the test.
// Tests send commands through command(), and TearDown force-removes the container by that name,
// whether or not the launch worked.
class AppsModulePeerTest : public ::testing::Test {
 protected:
  // This work is in SetUp, not the constructor, because the ASSERT below needs a void function to
  // return from. The engine requirement comes first, before the runtime is started.
  void SetUp() override {
    QUORVEL_REQUIRE_DOCKER_PEER();
    host_.emplace("DOCKER_HOST", quorvel::testing::docker_peer_host()->c_str());
    runtime_.start();
    started_ = true;
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 64);
    rx_.emplace(std::move(rx));
    core::Manifest manifest;
    stdfs::create_directories(tmp_ / "real");
    // The data root is a link so that the test can tell a bind at the resolved folder from one at
    // the path written in the manifest.
    stdfs::create_directory_symlink(tmp_ / "real", tmp_ / "data");
    manifest.data_root = (tmp_ / "data").string();
    ASSERT_TRUE(core::write_manifest(tmp_ / "manifest.json", manifest).has_value());
    ctx_ = std::make_shared<core::ModuleContext>(
        core::ModuleContext{"node-a", {}, tmp_ / "manifest.json", tmp_ / "run", {}, {}, std::move(tx), nullptr});
    name_ = quorvel::testing::unique_docker_name("vrel-app-qtest");
  }
  // GoogleTest calls TearDown even when SetUp ended early, so the name and started_ are checked
  // before anything is undone. The forced removal also ends a container that is still sleeping.
  void TearDown() override {
    if (!name_.empty()) quorvel::testing::docker_cli({"rm", "-f", name_});
    module_.reset();
    if (started_) {
      runtime_.stop();
      runtime_.join();
    }
  }
  // The arguments are coroutine parameters, so they stay alive in the frame while the operation is
  // awaited.
  core::CommandResult command(std::string type, Json payload) {
    return runtime_.block_on([](std::shared_ptr<core::WorkerModule> m, core::SharedModuleContext ctx, std::string t,
                                Json p) -> boost::asio::awaitable<core::CommandResult> {
      auto op = m->handle(t, std::move(p), *ctx);
      co_return co_await std::move(op);
    }(module_, ctx_, std::move(type), std::move(payload)));
  }

  TempDir tmp_;
  // Filled in only after the engine requirement has passed, since its value comes from the
  // engine's address.
  std::optional<ScopedEnv> host_;
  base::Runtime runtime_{2};
  // Tells TearDown whether there is a runtime to stop and join.
  bool started_ = false;
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  std::shared_ptr<core::WorkerModule> module_ = make_apps_module();
  std::string name_;
};

TEST_F(AppsModulePeerTest, LaunchRunsTheAppWithItsDataFolder) {
  // The command writes into /data and then sleeps, so the container is still running when it is
  // inspected and when the second launch is tried.
  const Json payload = {{"name", name_},
                        {"image", std::string(quorvel::testing::kDockerPeerImage)},
                        {"dataSubdir", "apps/chat/db"},
                        {"containerDataPath", "/data"},
                        {"env", {{"B", "2"}, {"A", "1"}}},
                        {"extraHosts", Json::array()},
                        {"restartPolicy", "no"},
                        {"command", Json::array({"sh", "-c", "echo hello > /data/greeting; exec sleep 300"})}};
  auto launched = command("cmd:app_launch", payload);
  ASSERT_TRUE(launched.has_value()) << launched.error().message();
  const std::string id = (*launched)["containerId"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(quorvel::testing::docker_cli_ok({"inspect", "-f", "{{.State.Running}}", id}), "true");
  // The manifest says data, but the expected mount source is real/apps/chat/db, the folder behind
  // the link.
  const stdfs::path dir = stdfs::canonical(tmp_ / "real") / "apps" / "chat" / "db";
  EXPECT_EQ(quorvel::testing::docker_cli_ok({"inspect", "-f", "{{range .Mounts}}{{.Source}}{{end}}", id}), dir.string());
  // The payload lists B before A, so finding A=1 directly before B=2 shows that the variables
  // reach the engine in key order.
  EXPECT_EQ(quorvel::testing::docker_cli_ok({"inspect", "-f", "{{json .Config.Env}}", id}).find("\"A=1\",\"B=2\"") !=
                std::string::npos,
            true);
  // The launch leaves the data folder open to its owner alone, mode 0700.
  EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  // The first container still holds the name, so the engine refuses the create step, and the
  // prefix tells which step failed.
  auto again = command("cmd:app_launch", payload);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("create_container: ")) << again.error().message();

  // The network was never made. Its absence is reported as a successful reply with removed set to
  // false, not as an error.
  EXPECT_EQ(*command("cmd:app_network_remove", Json{{"network", name_ + "-net"}}), (Json{{"removed", false}}));
}

// The launch goes straight to creating the container, so an absent image surfaces as a
// create_container error. Fetching images is left to cmd:app_pull.
TEST_F(AppsModulePeerTest, LaunchOfAMissingImageIsNotPulled) {
  const Json payload = {{"name", name_},          {"image", "local/never-built:none"}, {"dataSubdir", "apps/x"},
                        {"containerDataPath", "/d"}, {"env", Json::object()},          {"extraHosts", Json::array()},
                        {"restartPolicy", "no"}};
  auto launched = command("cmd:app_launch", payload);
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().message().starts_with("create_container: ")) << launched.error().message();
}

}  // namespace
}  // namespace quorvel::apps
