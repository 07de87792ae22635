// "cmd:launch_recipe" on the Docker runtime against the real dockerd: a busybox httpd engine on
// the host network becomes ready and is reachable through its route; an engine that prints an
// out-of-memory line and exits fails with its classified log tail and is removed.
#include <gtest/gtest.h>

#include "launch_fixture.hpp"
#include "staging/engine_handle.hpp"
#include "staging/failure_classifier.hpp"
#include "support/docker_peer.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::docker_cli;
using quorvel::testing::kDockerPeerImage;
using quorvel::testing::ScopedEnv;
using quorvel::testing::unique_docker_name;
using testing::LocalStagers;
using testing::StagingNode;

// Launches recipes against a real dockerd and checks both the result the launcher reports and what
// Docker itself says about the container. SetUp prepares the files the engine will serve, recipe()
// builds the payload, launch() runs it and notes the container for TearDown. turn_ is the first
// member, so it is constructed before the environment overrides and destroyed after them, and
// TearDown's removals run while it is still held.
class DockerLaunchPeerTest : public ::testing::Test {
 protected:
  testing::HostEnginePortsTurn turn_;
  void SetUp() override {
    // Has to come before the next line, which dereferences the peer's host. If SetUp ends here,
    // gtest still calls TearDown, which then finds no containers to remove.
    QUORVEL_REQUIRE_DOCKER_PEER();
    docker_host_.emplace("DOCKER_HOST", *quorvel::testing::docker_peer_host());
    // The engine serves the cache folder, mounted at /www.
    cache::testing::write_text(node_.cache_root() / "health", "ok\n");
    // A static file plays the models endpoint: GET /v1/models under /www returns this body, and
    // its id is what the tests look for.
    cache::testing::write_text(node_.cache_root() / "v1" / "models", R"({"data":[{"id":"busy-model"}]})");
    stagers_ = std::make_shared<LocalStagers>(node_.cache_root().string(), "/www");
  }
  // The result is dropped on purpose, since a test may already have removed its container. The
  // members are still alive here, so DOCKER_HOST still points at the peer.
  void TearDown() override {
    for (const auto& id : containers_) (void)docker_cli({"rm", "-f", id});
  }
  // busybox applets as the engine: `entrypoint` with the mapped arguments.
  Json recipe(const std::string& entrypoint, Json args) {
    Json p = testing::tiny_recipe(unique_docker_name("recipe-busy"), kDockerPeerImage, "/www");
    p["engine"]["processCommand"] = entrypoint;
    // The argument map travels as JSON text inside the payload, not as a nested object, hence
    // dump().
    p["engine"]["argsMap"] = args.dump();
    return p;
  }
  RecipeLaunchResult launch(Json payload) {
    auto r = testing::launch_now(node_, std::move(payload), stagers_);
    // A failed launch gives no workload id, so nothing is noted for TearDown. Removing that
    // container is then up to the launch itself, which the out-of-memory test checks.
    if (r) containers_.push_back(r->workload_id);
    return r;
  }

  StagingNode node_;
  // Optional because the host is known in SetUp, not when the fixture is constructed; the two
  // overrides below have fixed values and apply from construction.
  std::optional<ScopedEnv> docker_host_;
  ScopedEnv network_{"BACKEND_DOCKER_NETWORK", "host"};
  ScopedEnv runtime_{"VREL_ENGINE_RUNTIME", "docker"};
  std::shared_ptr<LocalStagers> stagers_;
  std::vector<std::string> containers_;
};

TEST_F(DockerLaunchPeerTest, HttpdEngineBecomesReadyAndIsReachableThroughItsRoute) {
  Json args = Json::object();
  // The port has no value here: the launcher supplies it at run time behind "-p", and the test
  // reads it back from launched->port.
  args["port"] = {{"flag", "-p"}, {"source", "runtime.port"}};
  // "-f" keeps httpd in the foreground. Without it the main process would fork and exit, and the
  // container would stop with it.
  auto launched = launch(recipe("httpd -f -h /www", args));
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(launched->runtime, "docker");
  EXPECT_EQ(launched->engine_host, "127.0.0.1");  // host network: no address of its own
  EXPECT_EQ(launched->served_model_name, "busy-model");
  EXPECT_EQ(stagers_->image_calls.load(), 1);
  // Goes through the route for the launched port rather than straight to the engine, so it proves
  // that the route was registered as well as that httpd answers.
  const auto models = testing::get_through_route(launched->port, "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200u);
  EXPECT_NE(models->body.find("busy-model"), std::string::npos);

  // What the engine was created with, as the engine reports it.
  const std::string labels = quorvel::testing::docker_cli_ok(
      {"inspect", "-f", "{{json .Config.Labels}} {{.HostConfig.IpcMode}} {{.HostConfig.NetworkMode}}", launched->workload_id});
  // Docker label values are strings, so the port is expected in quotes in the JSON.
  EXPECT_NE(labels.find("\"com.gpu-quorvel.engine-metrics.port\":\"" + std::to_string(launched->port) + "\""), std::string::npos)
      << labels;
  // The template prints the labels, the IPC mode and the network mode separated by spaces, so "
  // host host" means both modes are host.
  EXPECT_NE(labels.find(" host host"), std::string::npos) << labels;

  auto handle = engine_handle("docker");
  ASSERT_TRUE(handle) << handle.error();
  auto state = testing::test_runtime().block_on((*handle)->inspect(launched->workload_id));
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->running);
  // Stopped but not yet removed, so watch still has a container to look at. A stop on request must
  // not be reported as an out-of-memory kill.
  testing::test_runtime().block_on((*handle)->stop(launched->workload_id));
  auto notice = testing::test_runtime().block_on((*handle)->watch(launched->workload_id, std::chrono::milliseconds(50)));
  EXPECT_FALSE(notice.oom_killed);
  testing::test_runtime().block_on((*handle)->remove(launched->workload_id));
  // After the removal inspect has to give an error rather than a state with running false.
  auto gone = testing::test_runtime().block_on((*handle)->inspect(launched->workload_id));
  EXPECT_FALSE(gone);
}

TEST_F(DockerLaunchPeerTest, EngineThatRunsOutOfMemoryFailsWithItsClassifiedLogTail) {
  Json args = Json::object();
  // The shell gets the whole script as one argument after "-c". It writes one line to stdout and
  // the error to stderr, then exits with 3, the code expected in the failure text.
  args["script"] = {{"flag", "-c"},
                    {"source", "fixed"},
                    {"value", "echo loading; echo 'torch.OutOfMemoryError: CUDA out of memory. Tried to allocate' >&2; exit 3"}};
  Json payload = recipe("sh", args);
  const std::string name = payload["name"].get<std::string>();
  // The payload is copied into the call because its failure patterns are read again below.
  auto launched = launch(payload);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().form, RecipeLaunchFailure::Form::plain);
  const std::string& text = launched.error().text;
  // The head is compared exactly; the engine's own output follows it and is checked through the
  // classifier.
  EXPECT_TRUE(text.starts_with("engine exited (code 3)\n--- engine logs (tail) ---\n")) << text;
  const auto patterns = decode_failure_patterns(payload["engine"]["failurePatterns"]).value();
  // The recipe's own patterns are run over the text the launch returned, so the log tail has to
  // keep the line that they match.
  const auto match = classify_engine_failure(patterns, text);
  ASSERT_TRUE(match) << text;
  EXPECT_EQ(match->failure_pattern_id, "cuda-oom");
  // The evidence is the full matching line, without the "loading" line or the header around it.
  EXPECT_EQ(match->evidence_line, "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate");
  // The failed engine's container was removed.
  const auto listed = quorvel::testing::docker_cli_ok({"ps", "-a", "-q", "--filter", "name=" + name});
  EXPECT_EQ(listed, "");
}

}  // namespace
}  // namespace quorvel::staging
