// The Docker engine runtime against the fake engine API: the exact create body (GPU device
// requests, labels, 1.45 settings), the start failures, the engine failure path with its log
// tail, and the GPU registration of a failed launch.
#include <gtest/gtest.h>

#include "docker/workload_gpu_registry.hpp"
#include "launch_fixture.hpp"
#include "support/fake_engine_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::staging {
namespace {

using quorvel::testing::EngineApiReply;
using quorvel::testing::EngineApiRequest;
using quorvel::testing::FakeEngineApi;
using quorvel::testing::ScopedEnv;

// The values are chosen to be found again in the create body. The image field becomes the image to
// run, while engine_image ends up in a label, so the two differ on purpose. The GPU ids 0 and 3
// are not consecutive, so a mere count could not stand in for them.
EngineLaunchSpec sample_spec() {
  EngineLaunchSpec spec;
  spec.workload_name = "recipe-x-1700000000000";
  spec.engine_name = "vllm";
  spec.engine_image = "vllm/vllm-openai:v0.6.0";
  spec.image = "registry.local/vllm/vllm-openai@sha256:abc";
  spec.gpu_ids = {0, 3};
  spec.env = {"HF_HOME=/models", "HF_HUB_OFFLINE=1"};
  spec.command = {"--port", "8005"};
  spec.cache_bind = "/srv/cache:/models";
  spec.health_path = "/health";
  spec.ready_timeout = std::chrono::seconds(600);
  spec.port = 8005;
  return spec;
}

class DockerRuntimeTest : public ::testing::Test {
 protected:
  // The directory has to be declared before the API because the socket is created inside it; on
  // destruction the server goes first and the directory after it.
  DockerRuntimeTest() : api_(dir_.path() / "engine.sock") {}

  // The runtime and its client are built inside the coroutine and live in its frame until the
  // launch has finished. Each call therefore starts with a new client on the fake's socket.
  EngineLaunchResult launch(EngineLaunchSpec spec) {
    auto op = [](std::filesystem::path socket, EngineLaunchSpec spec) -> asio::awaitable<EngineLaunchResult> {
      DockerRuntime runtime{docker::DockerClient(socket)};
      co_return co_await runtime.launch(std::move(spec), nullptr);
    };
    return testing::test_runtime().block_on(op(api_.socket_path(), std::move(spec)));
  }
  // The method must match exactly, the path just by its ending. An empty suffix fits any path,
  // which turns the call into a search by method alone. The matches are copies, so they stay valid
  // when the fake records more.
  std::vector<EngineApiRequest> requests(std::string_view method, std::string_view suffix) {
    std::vector<EngineApiRequest> out;
    for (auto& r : api_.requests())
      if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
    return out;
  }
  // Prepares the replies for creation and for cleanup but none for start, which each test sets to
  // the outcome it needs. The id is captured by value because the handler runs after this function
  // has returned.
  void created(std::string id) {
    api_.on("POST", "/containers/create", [id](const EngineApiRequest&) {
      return EngineApiReply::json(201, {{"Id", id}, {"Warnings", Json::array()}});
    });
    api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
    api_.on("POST", "/containers/{id}/stop", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
  }

  quorvel::testing::TempDir dir_;
  FakeEngineApi api_;
};

TEST_F(DockerRuntimeTest, CreateBodyCarriesExactlyTheEngineSettings) {
  ScopedEnv bind("VREL_ENGINE_BIND_IP", "0.0.0.0");
  ScopedEnv network("BACKEND_DOCKER_NETWORK", "engines");
  created("c0ffee01");
  api_.on("POST", "/containers/{id}/start", [](const EngineApiRequest&) {
    // The text decides the outcome, not the status: another error 500 at the same step gives a
    // StepFailed in the next test. The capitals show that the match ignores case.
    return EngineApiReply::error(500, "driver failed programming external connectivity: Bind for 0.0.0.0:8005 failed: "
                                      "PORT IS ALREADY ALLOCATED");
  });
  auto launched = launch(sample_spec());
  ASSERT_FALSE(launched);
  EXPECT_TRUE(std::holds_alternative<PortInUse>(launched.error()));

  const auto create = requests("POST", "/containers/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].version, "1.45");
  EXPECT_EQ(create[0].query_value("name"), "recipe-x-1700000000000");
  EXPECT_FALSE(create[0].query_value("platform"));
  // The complete body is compared, so an additional setting fails the test just as a missing one
  // does. The image label keeps the public name while Image has the registry digest. The GPUs are
  // requested by DeviceIDs with Count 0, and the NONE test turns off a health check that the image
  // may define.
  const Json expected = Json::parse(R"({
    "Image": "registry.local/vllm/vllm-openai@sha256:abc",
    "Env": ["HF_HOME=/models", "HF_HUB_OFFLINE=1"],
    "Cmd": ["--port", "8005"],
    "ExposedPorts": {"8005/tcp": {}},
    "Labels": {"com.gpu-quorvel.engine-metrics.engine": "vllm",
               "com.gpu-quorvel.engine-metrics.image": "vllm/vllm-openai:v0.6.0",
               "com.gpu-quorvel.engine-metrics.gpu-ids": "0,3",
               "com.gpu-quorvel.engine-metrics.port": "8005"},
    "Healthcheck": {"Test": ["NONE"]},
    "HostConfig": {"Binds": ["/srv/cache:/models"],
                   "NetworkMode": "engines",
                   "PortBindings": {"8005/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8005"}]},
                   "DeviceRequests": [{"Driver": "", "Count": 0, "DeviceIDs": ["0", "3"],
                                       "Capabilities": [["gpu"]], "Options": {}}],
                   "IpcMode": "host",
                   "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}}}
  })");
  EXPECT_EQ(create[0].json(), expected);

  // The container of a refused start is removed by force, and its GPUs count as released.
  const auto removed = requests("DELETE", "/containers/c0ffee01");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].query_value("force"), "true");
  EXPECT_EQ(removed[0].query_value("v"), "false");
  // The registry belongs to the process and outlives a test, so the tests in this fixture use
  // different container ids to keep their entries apart.
  const auto entry = docker::WorkloadGpuRegistry::process().entry("c0ffee01");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->gpus, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(entry->owner, docker::WorkloadOwner::Container);
  // A release is recorded as a time on the entry; the entry itself stays, with its GPUs and owner
  // still readable.
  EXPECT_TRUE(entry->released_at);
}

TEST_F(DockerRuntimeTest, WithoutGpusOrCommandsTheirSettingsStayOut) {
  created("c0ffee02");
  api_.on("POST", "/containers/{id}/start",
          [](const EngineApiRequest&) { return EngineApiReply::error(500, "OCI runtime create failed"); });
  EngineLaunchSpec spec = sample_spec();
  spec.gpu_ids.clear();
  spec.command.clear();
  spec.env.clear();
  auto launched = launch(spec);
  ASSERT_FALSE(launched);
  // With no port conflict in the text, the engine's answer is kept in the message behind the name
  // of the failed step. The kind is engine.launch, whereas a failed creation is reported as
  // docker.
  EXPECT_EQ(launched.error(),
            EngineLaunchError(StepFailed{"start_container: Docker engine answered status 500: OCI runtime create failed",
                                         "engine.launch"}));
  const Json body = requests("POST", "/containers/create").at(0).json();
  EXPECT_FALSE(body.contains("Cmd"));
  EXPECT_FALSE(body.contains("Entrypoint"));
  // An empty environment is still sent as an empty array, while an empty command leaves its field
  // out.
  EXPECT_EQ(body["Env"], Json::array());
  EXPECT_FALSE(body["HostConfig"].contains("DeviceRequests"));
  // Neither the bind address nor the network variable is set by this test, so the port is
  // published on loopback and no network mode is sent.
  EXPECT_FALSE(body["HostConfig"].contains("NetworkMode"));
  EXPECT_EQ(body["HostConfig"]["PortBindings"]["8005/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_EQ(body["Labels"]["com.gpu-quorvel.engine-metrics.gpu-ids"], "");
  // A container without GPUs is not entered at all, so there is nothing to release.
  EXPECT_FALSE(docker::WorkloadGpuRegistry::process().entry("c0ffee02"));
}

TEST_F(DockerRuntimeTest, EngineThatDiesFailsWithItsLogTailAndIsRemoved) {
  struct Case {
    Json state;
    std::string message;
  };
  // The memory flag takes precedence over the exit code: the first case ends with 137, but its
  // message speaks of memory and leaves the number out.
  const std::vector<Case> cases = {
      {{{"Running", false}, {"OOMKilled", true}, {"ExitCode", 137}}, "engine ran out of memory (OOM)"},
      {{{"Running", false}, {"OOMKilled", false}, {"ExitCode", 1}}, "engine exited (code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Both cases run against the same fake, and the counts of one request below hold only if the
    // earlier case's requests are dropped.
    api_.clear_requests();
    created("c0ffee03");
    api_.on("POST", "/containers/{id}/start", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
    // The container is reported as stopped from the first inspection, so the launch fails at once
    // and does not wait for the 600 second ready timeout.
    api_.on("GET", "/containers/{id}/json", [state = c.state](const EngineApiRequest&) {
      return EngineApiReply::json(200, {{"Id", "c0ffee03"}, {"State", state}, {"NetworkSettings", {{"Networks", Json::object()}}}});
    });
    api_.on("GET", "/containers/{id}/logs", [](const EngineApiRequest&) {
      // Docker prefixes each piece of log output with a header naming its stream, 1 for stdout and
      // 2 for stderr. Both have to be decoded and joined in order. The outer whitespace is
      // trimmed, so the two leading spaces and the final blank line are absent from the expected
      // message.
      EngineApiReply r = EngineApiReply::text(200, quorvel::testing::docker_log_frame(1, "  loading\n") +
                                                       quorvel::testing::docker_log_frame(2, "CUDA out of memory\n\n"));
      r.content_type = "application/vnd.docker.raw-stream";
      return r;
    });
    auto launched = launch(sample_spec());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(),
              EngineLaunchError(EngineFailed{c.message + "\n--- engine logs (tail) ---\nloading\nCUDA out of memory"}));
    const auto logs = requests("GET", "/logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].query_value("tail"), "200");
    // Following the log would keep the request open; the failure report needs just the last 200
    // lines.
    EXPECT_EQ(logs[0].query_value("follow"), "false");
    // The container was started in this case, so it is stopped before it is deleted. Its logs have
    // to be read before that, because deletion takes them away.
    EXPECT_EQ(requests("POST", "/containers/c0ffee03/stop").size(), 1u);
    EXPECT_EQ(requests("DELETE", "/containers/c0ffee03").size(), 1u);
    EXPECT_TRUE(docker::WorkloadGpuRegistry::process().entry("c0ffee03")->released_at);
  }
}

TEST_F(DockerRuntimeTest, CreateFailureIsADockerStepWithoutCleanup) {
  api_.on("POST", "/containers/create",
          [](const EngineApiRequest&) { return EngineApiReply::error(404, "No such image: vllm:missing"); });
  auto launched = launch(sample_spec());
  ASSERT_FALSE(launched);
  const auto* step = std::get_if<StepFailed>(&launched.error());
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->message.starts_with("create_container: ")) << step->message;
  EXPECT_NE(step->message.find("No such image: vllm:missing"), std::string::npos);
  EXPECT_EQ(step->kind, "docker");
  // Nothing was created, so there is no id to clean up. The empty suffix makes this cover
  // deletions on any path.
  EXPECT_TRUE(requests("DELETE", "").empty());
}

TEST(EngineAddressTest, PreferredNetworkThenFirstAddressThenTopLevel) {
  const Json two = Json::parse(R"({"engines": {"IPAddress": ""}, "other": {"IPAddress": "10.0.0.7"}})");
  const Json both = Json::parse(R"({"engines": {"IPAddress": "10.0.1.2"}, "other": {"IPAddress": "10.0.0.7"}})");
  const Json top = "172.17.0.2";
  // The preferred network exists here but has an empty address, which counts as none, so the
  // search moves on to 10.0.0.7. In the next line the preferred network has an address and wins
  // over the other.
  EXPECT_EQ(pick_engine_address(&two, nullptr, std::string("engines")), "10.0.0.7");
  EXPECT_EQ(pick_engine_address(&both, nullptr, std::string("engines")), "10.0.1.2");
  EXPECT_EQ(pick_engine_address(nullptr, &top, std::nullopt), "172.17.0.2");
  EXPECT_EQ(pick_engine_address(nullptr, nullptr, std::nullopt), std::nullopt);
  const Json host_mode = Json::parse(R"({"NetworkSettings": {"Networks": {"host": {"IPAddress": ""}}, "IPAddress": ""}})");
  // A container on the host network has no address of its own. Where pick_engine_address returns
  // nothing, this function falls back to loopback, which reaches the engine through the host.
  EXPECT_EQ(engine_host_from_inspect(host_mode, std::nullopt), "127.0.0.1");
}

}  // namespace
}  // namespace quorvel::staging

namespace quorvel::staging {
namespace {

// The whole recipe launch on the Docker runtime, with the fake engine API as the engine.
class DockerRecipeLaunchTest : public ::testing::Test {
 protected:
  // The order of the members matters: the API needs the directory for its socket, and DOCKER_HOST
  // needs the address of the API. The node comes after both environment variables, so they are in
  // place when it is built.
  DockerRecipeLaunchTest() : api_(dir_.path() / "engine.sock"), docker_host_("DOCKER_HOST", api_.docker_host().c_str()) {
    // The counter gives each container a new id, such as c0ffee1 and c0ffee2, so repeated attempts
    // do not share one. The body of the constructor runs after created_ has been set to zero.
    api_.on("POST", "/containers/create", [this](const EngineApiRequest&) {
      return EngineApiReply::json(201, {{"Id", "c0ffee" + std::to_string(++created_)}});
    });
    api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
    api_.on("POST", "/containers/{id}/start", [](const EngineApiRequest&) {
      // This wording differs from the one in the runtime tests but also has to be recognised as a
      // port conflict, otherwise the launch would stop after one attempt.
      return EngineApiReply::error(500, "listen tcp4 0.0.0.0:8001: bind: Address already in use");
    });
  }
  std::vector<Json> create_bodies() {
    std::vector<Json> out;
    for (const auto& r : api_.requests())
      if (r.method == "POST" && r.path.ends_with("/containers/create")) out.push_back(r.json());
    return out;
  }

  quorvel::testing::TempDir dir_;
  FakeEngineApi api_;
  ScopedEnv docker_host_;
  ScopedEnv runtime_{"VREL_ENGINE_RUNTIME", "docker"};
  testing::StagingNode node_;
  // Placed after the node because its initialiser asks the node for the cache root.
  std::shared_ptr<ResourceStagers> stagers_ = std::make_shared<testing::LocalStagers>(node_.cache_root().string(), "/models");
  int created_ = 0;
};

TEST_F(DockerRecipeLaunchTest, PortsInUseAreRetriedUpwardTwentyOneTimes) {
  Json p = testing::tiny_recipe("recipe-ollama", "ollama/ollama:0.3", "/www");
  // The argument map is JSON stored as a string inside the recipe, so it has to be parsed,
  // extended and written back as text.
  Json args = Json::parse(p["engine"]["argsMap"].get<std::string>());
  args["mem"] = {{"flag", "--gpu-memory-utilization"}, {"source", "default"}, {"value", 0.95}};
  p["engine"]["argsMap"] = args.dump();
  p["engine"]["name"] = "Ollama";
  // The surplus spaces must not turn into empty arguments: the expected entrypoint has exactly two
  // elements.
  p["engine"]["processCommand"] = "  /bin/serve   --quiet ";
  p["gpuIds"] = Json::array({1});
  // The reserve affects two settings. It leaves 13.5 of 15 GB, a share of 0.9, and 0.95 times 0.9
  // gives the 0.855 expected in the command. As an overhead in bytes, 1.5 times 1073741824 is
  // 1610612736.
  p["vram"] = {{"physical_per_gpu_gb", 15}, {"reserved_per_gpu_gb", 1.5}};
  // The first action fits both the engine family and the Docker runtime, although the engine is
  // spelled Ollama with a capital. The second fits any family but names the process runtime, so it
  // is not applied. The value reaches the environment in upper case.
  p["engineActions"] = Json::array({Json{{"type", "cuda_device_order"}, {"value", "pci_bus_id"},
                                         {"engine_families", {"ollama"}}, {"runtimes", {"docker"}}},
                                    Json{{"type", "cuda_device_order"}, {"value", "pci_bus_id"},
                                         {"engine_families", {"*"}}, {"runtimes", {"process"}}}});
  auto launched = testing::launch_now(node_, p, stagers_);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), RecipeLaunchFailure::infrastructure("host port conflict", "engine.launch"));

  const auto bodies = create_bodies();
  // One first attempt and twenty more; then the launch gives up and reports the conflict.
  ASSERT_EQ(bodies.size(), 21u);
  std::uint32_t previous = 0;
  for (const auto& body : bodies) {
    const auto port = std::stoul(body["Labels"]["com.gpu-quorvel.engine-metrics.port"].get<std::string>());
    EXPECT_GT(port, previous);  // each attempt starts above the port that was refused
    EXPECT_GE(port, 8001u);
    previous = port;
  }
  const Json& first = bodies.front();
  // The port that was picked may depend on what is free on the machine, so it is read from the
  // label and then expected in the command. The two must agree.
  const std::string port = first["Labels"]["com.gpu-quorvel.engine-metrics.port"].get<std::string>();
  EXPECT_EQ(first["Image"], "ollama/ollama:0.3");
  EXPECT_EQ(first["Entrypoint"], Json::array({"/bin/serve", "--quiet"}));
  EXPECT_EQ(first["Cmd"], Json::array({"--port", port, "--gpu-memory-utilization", "0.855"}));
  // The array is compared in order: the cache settings come first, then the recipe's own variable,
  // and the values derived from actions and memory last.
  EXPECT_EQ(first["Env"], Json::array({"HF_HOME=/models", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "ENGINE_DIR=/www",
                                       "CUDA_DEVICE_ORDER=PCI_BUS_ID", "OLLAMA_GPU_OVERHEAD=1610612736"}));
  EXPECT_EQ(first["HostConfig"]["Binds"], Json::array({node_.cache_root().string() + ":/models"}));
  EXPECT_EQ(first["HostConfig"]["DeviceRequests"][0]["DeviceIDs"], Json::array({"1"}));
  // Every refused container was removed again.
  std::size_t removed = 0;
  for (const auto& r : api_.requests()) removed += r.method == "DELETE" ? 1 : 0;
  // Equal to the number of creations, so a long series of conflicts leaves no containers behind.
  EXPECT_EQ(removed, 21u);
}

TEST_F(DockerRecipeLaunchTest, RefusalsOfTheNodeCarryTheirKind) {
  {
    // The path lies in the existing directory but has no socket, so connecting fails. The inner
    // block limits this setting to the first launch.
    ScopedEnv missing("DOCKER_HOST", ("unix://" + (dir_.path() / "absent.sock").string()).c_str());
    auto launched = testing::launch_now(node_, testing::tiny_recipe("recipe-a", "img:1", "/www"), stagers_);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().form, RecipeLaunchFailure::Form::infrastructure);
    EXPECT_EQ(launched.error().report_kind, "engine.launch");
    // Just the beginning is compared, because the rest is the reason given by the connection
    // attempt.
    EXPECT_TRUE(launched.error().text.starts_with("capability unavailable: docker socket unavailable: ")) << launched.error().text;
  }
  // The models cache is gone.
  std::filesystem::remove_all(node_.cache_root());
  auto launched = testing::launch_now(node_, testing::tiny_recipe("recipe-b", "img:1", "/www"), stagers_);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(),
            RecipeLaunchFailure::infrastructure("Models cache \"" + node_.cache_root().string() +
                                                    "\" does not exist. Configure a cache folder on the controller.",
                                                "storage.disk"));
  // Both refusals come before a container is requested, so the fake has seen no creation and there
  // is nothing to clean up.
  EXPECT_TRUE(create_bodies().empty());
}

}  // namespace
}  // namespace quorvel::staging
