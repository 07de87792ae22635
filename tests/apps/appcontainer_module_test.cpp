// The "appcontainer" module: status, payload checks, prefetch and manifest patch, against a
// PATH-stub docker and temp manifests.
#include "apps/appcontainer_module.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/runtime.hpp"
#include "core/local_state.hpp"
#include "core/manifest_file.hpp"
#include "core/outbound.hpp"
#include "docker/image_use.hpp"
#include "stub_docker.hpp"
#include "update/self_update.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using stubtest::StubDocker;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Sends commands to a module that controls the node's application container, then checks its
// replies, the docker calls it made and the files it left. The fixture gives the module a context
// whose manifest and run folder lie in a temp folder, and command() drives one command to its end
// on the runtime. What a test writes to the manifest beforehand decides how status and commands
// answer. StubDocker records its calls, so a test can also show that a refusal came before docker
// was touched.
class AppContainerModuleTest : public ::testing::Test {
 protected:
  // The runtime starts first because the outbound queue is built on its executor. No manifest is
  // written here, so a test begins on a node that has none and calls write_manifest() when it
  // needs one.
  AppContainerModuleTest() {
    runtime_.start();
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 64);
    rx_.emplace(std::move(rx));
    ctx_ = std::make_shared<core::ModuleContext>(
        core::ModuleContext{"node-a", {}, tmp_ / "manifest.json", tmp_ / "run", {}, {}, std::move(tx), nullptr});
  }
  // The module is released while the runtime still runs; stop and join then end the runtime before
  // the remaining members are destroyed.
  ~AppContainerModuleTest() override {
    module_.reset();
    runtime_.stop();
    runtime_.join();
  }
  // An ASSERT can only be used in a function returning void, and on failure it leaves this helper,
  // not the calling test. The data root is named in the manifest but not created.
  void write_manifest(const std::string& image) {
    core::Manifest m;
    m.image = image;
    m.data_root = (tmp_ / "data").string();
    ASSERT_TRUE(core::write_manifest(tmp_ / "manifest.json", m).has_value());
  }
  // The lambda captures nothing and takes its arguments as coroutine parameters, so the module,
  // context and type string live in the coroutine frame until the awaited operation has finished.
  core::CommandResult command(std::string type, Json payload) {
    return runtime_.block_on([](std::shared_ptr<core::WorkerModule> m, core::SharedModuleContext ctx, std::string t,
                                Json p) -> boost::asio::awaitable<core::CommandResult> {
      auto op = m->handle(t, std::move(p), *ctx);
      co_return co_await std::move(op);
    }(module_, ctx_, std::move(type), std::move(payload)));
  }

  // Declared before the environment members because their initialisers use its path. Destruction
  // runs in reverse, so the folder outlives them.
  TempDir tmp_;
  ScopedEnv runtime_kind_{"VREL_ENGINE_RUNTIME", nullptr};
  ScopedEnv cache_env_{"VREL_CACHE_HOST_PATH", (tmp_ / "cache").c_str()};
  ScopedEnv manifest_env_{"VREL_MANIFEST_PATH", (tmp_ / "manifest.json").c_str()};
  base::Runtime runtime_{2};
  // Optional because the queue can only be made in the constructor body, once the runtime is up.
  // Keeping the receiver here holds the queue's other end for the whole test.
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  // Kept by the fixture as well as the module, so that a test can call the self-update directly
  // with the same object.
  std::shared_ptr<link::GatewayBoundPort> gateway_port_ = std::make_shared<link::GatewayBoundPort>();
  std::shared_ptr<core::WorkerModule> module_ =
      make_appcontainer_module(std::make_shared<cache::OriginServices>(), gateway_port_);
};

// The same module and context are asked again after each change, so the answers show that status
// reads the manifest and the environment on each call.
TEST_F(AppContainerModuleTest, StatusFollowsRuntimeAndManifest) {
  EXPECT_EQ(module_->status(*ctx_).detail, "inert (no app container in manifest)");
  EXPECT_TRUE(module_->status(*ctx_).available);
  // An image of blanks counts as no image at all, the same as having no manifest.
  write_manifest("  ");
  EXPECT_EQ(module_->status(*ctx_).detail, "inert (no app container in manifest)");
  write_manifest("local/app:1");
  EXPECT_EQ(module_->status(*ctx_).detail, "app container configured");
  // The manifest still names an image here, so this shows that the process runtime outranks it.
  // The capital P shows that the value need not be in lower case.
  ScopedEnv process("VREL_ENGINE_RUNTIME", "Process");
  const core::ModuleStatus status = module_->status(*ctx_);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "host application controls unavailable in process runtime");
  EXPECT_EQ(command("cmd:host_apply", Json::object()).error().message(),
            "capability unavailable: host application and self-update unavailable in process runtime");
}

// The refusals fall into an order: without a manifest even a well-formed prefetch is turned down
// for lack of an app container, and payload faults are reported once an image is configured.
TEST_F(AppContainerModuleTest, PayloadRefusals) {
  EXPECT_EQ(command("cmd:host_apply", Json::object()).error().message(),
            "no app container in manifest (this node runs GPU workloads only)");
  EXPECT_EQ(command("cmd:host_prefetch", Json{{"image", "x"}}).error().message(),
            "no app container in manifest (this node runs GPU workloads only)");
  write_manifest("local/app:1");
  StubDocker docker;
  // The message prints the rejected value as JSON, which is why the string appears with its
  // quotes.
  EXPECT_EQ(command("cmd:host_update", Json{{"snapshotDatabase", "no"}}).error().message(),
            "bad payload: cmd:host_update snapshotDatabase must be a boolean, not \"no\"");
  EXPECT_EQ(command("cmd:host_prefetch", Json{{"image", "   "}}).error().message(),
            "bad payload: cmd:host_prefetch requires an image");
  // A value of the wrong type gets the same answer as a blank one, not a separate type error.
  EXPECT_EQ(command("cmd:host_prefetch", Json{{"image", 5}}).error().message(), "bad payload: cmd:host_prefetch requires an image");
  EXPECT_EQ(command("cmd:host_manifest", Json::object()).error().message(), "cmd:host_manifest requires a 'patch' object");
  EXPECT_EQ(command("cmd:host_zap", Json::object()).error().message(),
            "capability unavailable: appcontainer owns no command cmd:host_zap");
  // The stub was in place for the refusals made after the manifest was written, so an empty list
  // means that none of them ran docker.
  EXPECT_TRUE(docker.calls().empty());
}

TEST_F(AppContainerModuleTest, UpdatePullsFirstAndReportsItsFailure) {
  write_manifest("local/app:2");
  StubDocker docker;
  // The stub's pull exits with 1, and the text given last is the one that comes back in the error
  // message.
  docker.rule("pull", 1, "", "pull access denied");
  auto updated = command("cmd:host_update", Json::object());
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), "docker pull failed: pull access denied");
  // The pull is the sole call, so a failed pull ends the update before a container is touched. The
  // "--" keeps an image name from being read as an option.
  EXPECT_EQ(docker.joined_calls(), std::vector<std::string>{"pull -- local/app:2"});
}

TEST_F(AppContainerModuleTest, UpdateOnAGpuOnlyNodeUpdatesTheWorker) {
  // The self-update's own answer (here: its refusal of an empty payload) comes back unchanged.
  StubDocker docker;
  auto updated = command("cmd:host_update", Json::object());
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(docker.calls().empty());
  // Runs the self-update directly with the same context, port and empty payload, so that its
  // message can be compared without spelling it out here.
  auto direct = runtime_.block_on([](core::SharedModuleContext ctx,
                                     std::shared_ptr<const link::GatewayBoundPort> gateway_port)
                                      -> boost::asio::awaitable<core::CommandResult> {
    auto op = update::run_worker_self_update(*ctx, Json::object(), std::move(gateway_port));
    co_return co_await std::move(op);
  }(ctx_, gateway_port_));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(updated.error().message(), direct.error().message());
  // Equal messages alone would not rule out that both are the app-container refusal given by the
  // other commands, so that text is excluded too.
  EXPECT_EQ(updated.error().message().find("no app container"), std::string::npos) << updated.error().message();
}

TEST_F(AppContainerModuleTest, PrefetchPullsOnlyWhatIsMissing) {
  write_manifest("local/app:1");
  StubDocker docker;
  // The narrow rule makes present:1 look installed, while the general one below it reports other
  // images as missing.
  docker.rule("image inspect -- present:1", 0);
  docker.rule("image inspect", 1);
  // The blanks around the name are gone in both the reply and the recorded inspect call.
  EXPECT_EQ(*command("cmd:host_prefetch", Json{{"image", " present:1 "}}),
            (Json{{"ok", true}, {"image", "present:1"}, {"pulled", false}}));
  EXPECT_EQ(*command("cmd:host_prefetch", Json{{"image", "fresh:2"}}), (Json{{"ok", true}, {"image", "fresh:2"}, {"pulled", true}}));
  // Three calls for two commands: present:1 is only inspected, while fresh:2 is inspected, found
  // missing and then pulled.
  EXPECT_EQ(docker.joined_calls(), (std::vector<std::string>{"image inspect -- present:1", "image inspect -- fresh:2",
                                                             "pull -- fresh:2"}));
  EXPECT_TRUE(stdfs::exists(docker::image_use_marker_path(tmp_ / "run", "fresh:2")));
  // Up to here pull had no rule and succeeded. With this one, gone:3 is missing and cannot be
  // fetched, so the error names the image and wraps docker's own text.
  docker.rule("pull", 1, "", "not found");
  EXPECT_EQ(command("cmd:host_prefetch", Json{{"image", "gone:3"}}).error().message(),
            "prefetch of gone:3 failed: docker pull failed: not found");
}

// Walks through a manifest that is missing, one that does not parse and one that is valid, since
// each gets its own answer.
TEST_F(AppContainerModuleTest, ManifestPatchPersistsAndReanchorsTheModelsPath) {
  const std::string path = (tmp_ / "manifest.json").string();
  auto missing = command("cmd:host_manifest", Json{{"patch", Json::object()}});
  ASSERT_FALSE(missing.has_value());
  // Only the start and end are compared, because the part in brackets is the reason for the failed
  // read.
  EXPECT_TRUE(missing.error().message().starts_with("no manifest to patch at " + path + " ("));
  EXPECT_TRUE(missing.error().message().ends_with("); it is written locally at install"));
  std::ofstream(tmp_ / "manifest.json") << "{not json";
  EXPECT_TRUE(command("cmd:host_manifest", Json{{"patch", Json::object()}}).error().message().starts_with(
      "manifest is unreadable at " + path));
  write_manifest("local/app:1");
  // Naming the key is enough for a refusal, even with an empty object that would change nothing.
  EXPECT_EQ(command("cmd:host_manifest", Json{{"patch", Json{{"secretsRef", Json::object()}}}}).error().message(),
            "secretsRef cannot be modified via patch");
  auto patched = command("cmd:host_manifest", Json{{"patch", Json{{"cluster", "blue"}}}});
  ASSERT_TRUE(patched.has_value()) << patched.error().message();
  EXPECT_EQ((*patched)["ok"], true);
  EXPECT_EQ((*patched)["manifest"]["cluster"], "blue");
  // Read back from disk, as the reply alone would not prove that the patch was saved.
  EXPECT_EQ(core::read_manifest(tmp_ / "manifest.json")->cluster, "blue");
  auto state = core::read_worker_state(core::worker_state_path(tmp_ / "manifest.json"));
  ASSERT_TRUE(state.has_value());
  // The patch set only the cluster, yet the worker state now holds the models path taken from
  // VREL_CACHE_HOST_PATH.
  EXPECT_EQ(state->local_models_path, (tmp_ / "cache").string());
}

}  // namespace
}  // namespace quorvel::apps
