// The registration payload (content, key order, bounds, capabilities, the data-gateway key and
// request, handover facts), the GPU inventory and the image inventory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.hpp"
#include "core/build_info.hpp"
#include "link/registration.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvel::link {
namespace {

using testing::ScopedEnv;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

class FakeHandover : public HandoverView {
 public:
  std::optional<core::HandoverEnv> env_value;
  std::optional<core::HandoverRecordView> record_value;
  bool matches = true;

  std::optional<core::HandoverEnv> env() const override { return env_value; }
  std::optional<core::HandoverRecordView> record() const override { return record_value; }
  bool process_matches(std::uint32_t, std::uint64_t) const override { return matches; }
};

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    gpu->failure.reset();
    gpu->driver_version = "550.54.15";
    inputs.node_id = "worker-1";
    inputs.controller_url = "wss://127.0.0.1:9443/ws/worker";
    inputs.gpu = gpu;
    inputs.identity_dir = dir / "identity";
    inputs.config.node_labels = {{"rack", "r7"}, {"zone", "a"}};
    inputs.gateway_port = gateway_port;
  }

  Json build() {
    auto payload = build_register_payload(inputs);
    EXPECT_TRUE(payload) << (payload ? "" : payload.error().message());
    return payload ? *payload : Json();
  }

  testing::TempDir dir;
  ScopedEnv machine_id{"VREL_MACHINE_ID_FILE", (dir / "machine-id").string()};
  ScopedEnv data_gateway{"VREL_DATA_GATEWAY", std::nullopt};
  ScopedEnv runtime{"VREL_ENGINE_RUNTIME", std::nullopt};
  ScopedEnv command{"VREL_PROCESS_ENGINE_COMMAND", std::nullopt};
  ScopedEnv data_host{"VREL_DATA_HOST", std::nullopt};
  ScopedEnv fat{"VREL_FAT_IMAGE_DIGEST", std::nullopt};
  ScopedEnv engine_digest{"VREL_ENGINE_IMAGE_DIGEST", "sha256:e"};
  ScopedEnv data_port{"VREL_DATA_PORT", std::nullopt};
  ScopedEnv transfer_port{"VREL_MODEL_TRANSFER_PORT", std::nullopt};
  std::shared_ptr<testing::FakeGpuProvider> gpu = std::make_shared<testing::FakeGpuProvider>();
  std::shared_ptr<GatewayBoundPort> gateway_port = std::make_shared<GatewayBoundPort>();  // not bound yet
  RegistrationInputs inputs;
};

TEST_F(RegistrationTest, PayloadCarriesEveryKeyInOrder) {
  inputs.docker_available = true;
  inputs.containerd_image_store = true;
  inputs.config.display_name = "GPU box";
  ScopedEnv host("VREL_DATA_HOST", "data.local");
  const Json payload = build();
  EXPECT_EQ(keys_of(payload),
            (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName", "version", "buildInfo",
                                      "capabilities", "serverInfo", "labels", "controllerHost", "controllerPort",
                                      "dataHost", "dataGatewayCsr"}));
  EXPECT_EQ(payload["nodeId"], "worker-1");
  EXPECT_EQ(payload["installationId"], base::fs::read_file(dir / "machine-id").value().substr(0, 36));
  EXPECT_EQ(payload["displayName"], "GPU box");
  const auto build_info = core::build_info();
  ASSERT_TRUE(build_info);
  EXPECT_EQ(payload["version"], build_info->build_id);
  EXPECT_EQ(payload["buildInfo"], core::build_info_to_value(*build_info));
  EXPECT_EQ(payload["labels"], Json({{"rack", "r7"}, {"zone", "a"}}));
  EXPECT_EQ(payload["controllerHost"], "127.0.0.1");
  EXPECT_EQ(payload["controllerPort"], 9443);
  EXPECT_EQ(payload["dataHost"], "data.local");

  const Json& caps = payload["capabilities"];
  EXPECT_EQ(keys_of(caps), (std::vector<std::string>{"engineRuntime", "engineImageDigest", "gpuCount", "dataGateway",
                                                     "dataGatewayPort", "modelTransferPort", "containerdImageStore"}));
  EXPECT_EQ(caps["engineRuntime"], "docker");
  EXPECT_EQ(caps["gpuCount"], 0);
  EXPECT_EQ(caps["dataGatewayPort"], 8300);
  EXPECT_EQ(caps["modelTransferPort"], 8301);

  // No GPU: no vendor, but the driver the provider reports.
  EXPECT_FALSE(payload["serverInfo"].contains("gpu_vendor"));
  EXPECT_EQ(payload["serverInfo"]["gpu_driver"], "550.54.15");
  EXPECT_EQ(payload["serverInfo"]["arch"], "x86_64");
}

TEST_F(RegistrationTest, ControllerHostIsTheParsedTextOfTheUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
    int port;
  };
  const Case cases[] = {
      {"wss://[::1]:9443/ws/worker", "[::1]", 9443},  // the brackets stay on the wire
      {"wss://Controller.Example:8443/ws/worker", "Controller.Example", 8443},
      {"wss://controller.example/ws/worker", "controller.example", 8443},
      {"wss://127.0.0.1:99999/ws/worker", std::nullopt, 0},  // no address: neither key
      // The split is at the last colon, so a bracketed literal needs its port.
      {"wss://[fe80::1]/ws/worker", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    inputs.controller_url = c.url;
    const Json payload = build();
    if (!c.host) {
      EXPECT_FALSE(payload.contains("controllerHost"));
      EXPECT_FALSE(payload.contains("controllerPort"));
      continue;
    }
    ASSERT_TRUE(payload.contains("controllerHost") && payload.contains("controllerPort")) << payload.dump();
    EXPECT_EQ(payload.at("controllerHost"), *c.host);
    EXPECT_EQ(payload.at("controllerPort"), c.port);
  }
}

TEST_F(RegistrationTest, GpusAndPortsComeFromTheirSources) {
  gpu->gpu_count = 2;
  ScopedEnv data("VREL_DATA_PORT", "9300");
  ScopedEnv transfer("VREL_MODEL_TRANSFER_PORT", "9301");
  Json payload = build();
  EXPECT_EQ(payload["capabilities"]["gpuCount"], 2);
  EXPECT_EQ(payload["serverInfo"]["gpu_vendor"], "nvidia");
  EXPECT_EQ(payload["capabilities"]["dataGatewayPort"], 9300);
  EXPECT_EQ(payload["capabilities"]["modelTransferPort"], 9301);
  EXPECT_FALSE(payload["capabilities"].contains("engineRuntime"));  // Docker unavailable
  EXPECT_FALSE(payload["capabilities"].contains("containerdImageStore"));

  gateway_port->set(18300);  // the running gateway's own port wins
  payload = build();
  EXPECT_EQ(payload["capabilities"]["dataGatewayPort"], 18300);
}

TEST_F(RegistrationTest, EngineRuntimeFollowsTheRuntimeKind) {
  inputs.docker_available = true;
  {
    ScopedEnv kind("VREL_ENGINE_RUNTIME", "PROCESS");
    EXPECT_FALSE(build()["capabilities"].contains("engineRuntime"));
    ScopedEnv cmd("VREL_PROCESS_ENGINE_COMMAND", "   ");
    EXPECT_FALSE(build()["capabilities"].contains("engineRuntime"));
  }
  {
    ScopedEnv kind("VREL_ENGINE_RUNTIME", "Process");
    ScopedEnv cmd("VREL_PROCESS_ENGINE_COMMAND", "/opt/engine --serve");
    EXPECT_EQ(build()["capabilities"]["engineRuntime"], "process");
  }
  ScopedEnv kind("VREL_ENGINE_RUNTIME", " process");  // not trimmed: docker
  EXPECT_EQ(build()["capabilities"]["engineRuntime"], "docker");
}

TEST_F(RegistrationTest, DataGatewayKeyIsMadeOnceAndKeptPrivate) {
  const Json first = build();
  const auto key_path = inputs.identity_dir / "data_gateway_key.pem";
  struct stat st{};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string key = base::fs::read_file(key_path).value();
  EXPECT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  ASSERT_TRUE(first.contains("dataGatewayCsr"));
  EXPECT_EQ(first["capabilities"]["dataGateway"], true);

  const Json second = build();
  EXPECT_EQ(base::fs::read_file(key_path).value(), key);  // reused, not replaced
  ASSERT_TRUE(second.contains("dataGatewayCsr"));
  // Both requests are for the stored key and carry a valid self-signature.
  testing::TestCa ca;
  const auto a = ca.sign_csr(first["dataGatewayCsr"].get<std::string>());
  const auto b = ca.sign_csr(second["dataGatewayCsr"].get<std::string>());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
}

TEST_F(RegistrationTest, DataGatewayOffMeansNoKeyAndNoRequest) {
  {
    ScopedEnv off("VREL_DATA_GATEWAY", "OFF");
    const Json payload = build();
    EXPECT_FALSE(payload.contains("dataGatewayCsr"));
    EXPECT_FALSE(payload["capabilities"].contains("dataGateway"));
    EXPECT_FALSE(payload["capabilities"].contains("dataGatewayPort"));
    EXPECT_FALSE(std::filesystem::exists(inputs.identity_dir / "data_gateway_key.pem"));
  }
  for (const char* value : {"false", "0", "offline"}) {
    ScopedEnv on("VREL_DATA_GATEWAY", value);
    EXPECT_TRUE(build().contains("dataGatewayCsr")) << value;
  }
}

TEST_F(RegistrationTest, AnUnstorableKeyLeavesTheGatewayOut) {
  std::ofstream(dir / "blocker") << "x";
  inputs.identity_dir = dir / "blocker" / "identity";
  const Json payload = build();
  EXPECT_FALSE(payload.contains("dataGatewayCsr"));
  EXPECT_FALSE(payload["capabilities"].contains("dataGateway"));
}

TEST_F(RegistrationTest, NamesAreBoundedInUtf16Units) {
  inputs.config.display_name = std::string(300, 'n');
  EXPECT_EQ(build()["displayName"].get<std::string>().size(), 253u);
  std::string astral;
  for (int i = 0; i < 200; ++i) astral += "\xF0\x9F\x98\x80";
  inputs.config.display_name = astral;
  EXPECT_EQ(build()["displayName"].get<std::string>().size(), 126u * 4);
}

TEST_F(RegistrationTest, ABadInstallationIdIsFatal) {
  std::ofstream(dir / "machine-id") << "not-a-uuid\n";
  const auto payload = build_register_payload(inputs);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind(), core::WorkerError::Kind::IdentityStore);
}

TEST_F(RegistrationTest, ReplacementReportsItsGenerationAndOnlyItsOwnRecord) {
  auto handover = std::make_shared<FakeHandover>();
  handover->env_value = core::HandoverEnv{"gen-2", "tok-2", 18300, 4242};
  handover->record_value = core::HandoverRecordView{
      .state = "claimed", .generation = "gen-1", .token = "tok-1", .expected_artifact_sha256 = "",
      .old_pid = 4242, .old_start_ticks = 1, .gateway_port = 18300,
      .old_gateway_port = 8300, .created_at_ms = 1700000000000};
  inputs.handover = handover;
  Json payload = build();
  EXPECT_EQ(payload["handoverGeneration"], "gen-2");
  EXPECT_FALSE(payload.contains("handoverPreviousGatewayPort"));
  EXPECT_FALSE(payload.contains("handoverStartedAtMs"));
  EXPECT_EQ(payload["capabilities"]["dataGatewayPort"], 18300);  // the handover's gateway port

  handover->record_value->generation = "gen-2";
  handover->record_value->token = "tok-2";
  payload = build();
  EXPECT_EQ(payload["handoverPreviousGatewayPort"], 8300);
  EXPECT_EQ(payload["handoverStartedAtMs"], 1700000000000);
  EXPECT_FALSE(payload.contains("handoverAbortGeneration"));
  const auto keys = keys_of(payload);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"handoverGeneration", "handoverPreviousGatewayPort", "handoverStartedAtMs"}));
}

TEST_F(RegistrationTest, ResumedOldGenerationReportsTheAbortedHandover) {
  auto handover = std::make_shared<FakeHandover>();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  handover->record_value = core::HandoverRecordView{
      .state = "old_resumed", .generation = "gen-3", .token = "tok", .expected_artifact_sha256 = "",
      .old_pid = pid, .old_start_ticks = 77, .gateway_port = 18301,
      .old_gateway_port = 8300, .created_at_ms = 1700000000123};
  inputs.handover = handover;
  Json payload = build();
  EXPECT_FALSE(payload.contains("handoverGeneration"));
  EXPECT_EQ(payload["handoverAbortGeneration"], "gen-3");
  EXPECT_EQ(payload["handoverReplacementGatewayPort"], 18301);
  EXPECT_EQ(payload["handoverStartedAtMs"], 1700000000123);

  for (auto change : std::vector<std::function<void()>>{
           [&] { handover->record_value->state = "draining"; },
           [&] { handover->record_value->old_pid = pid + 1; },
           [&] { handover->matches = false; },
       }) {
    *handover = FakeHandover{};
    handover->record_value = core::HandoverRecordView{
        .state = "old_resumed", .generation = "gen-3", .token = "tok", .expected_artifact_sha256 = "",
        .old_pid = pid, .old_start_ticks = 77, .gateway_port = 18301,
        .old_gateway_port = 8300, .created_at_ms = 1};
    change();
    payload = build();
    EXPECT_FALSE(payload.contains("handoverAbortGeneration"));
    EXPECT_FALSE(payload.contains("handoverStartedAtMs"));
  }
}

TEST(GpuInventory, ListsEntriesOrNothing) {
  testing::FakeGpuProvider gpu;
  EXPECT_EQ(gpu_inventory_payload("n", gpu), Json({{"nodeId", "n"}, {"gpus", Json::array()}}));
  gpu.failure.reset();
  core::GpuInventoryEntry entry;
  entry.index = 0;
  entry.name = "NVIDIA H100";
  entry.gpu_uuid = "GPU-1";
  entry.vendor = "nvidia";
  entry.vram_gb = 79.6;
  gpu.inventory = {entry};
  const Json payload = gpu_inventory_payload("n", gpu);
  ASSERT_EQ(payload["gpus"].size(), 1u);
  EXPECT_EQ(keys_of(payload["gpus"][0]), (std::vector<std::string>{"index", "name", "gpu_uuid", "parent_gpu_uuid", "vram_gb",
                                                                   "nvlink_peers", "vendor", "compute_capability"}));
  EXPECT_TRUE(payload["gpus"][0]["parent_gpu_uuid"].is_null());
}

TEST(ImageInventory, NamedTagsWithTheirDigests) {
  docker::ImageSummary image;
  image.id = "sha256:aaa";
  image.size = -1;
  image.repo_tags = {"<none>:<none>", "registry.local:5000/team/engine:v2"};
  image.repo_digests = {"other@sha256:zzz", "registry.local:5000/team/engine@sha256:ddd"};
  docker::ImageSummary untagged;
  untagged.id = "sha256:bbb";
  untagged.size = 10;
  untagged.repo_tags = {"plain"};
  const ImageInventory inventory = image_inventory({image, untagged});
  ASSERT_EQ(inventory.images.size(), 2u);
  EXPECT_EQ(inventory.images[0].ref, "registry.local:5000/team/engine:v2");
  EXPECT_EQ(inventory.images[0].image_id, "sha256:aaa");
  EXPECT_EQ(inventory.images[0].size_bytes, 0u);
  EXPECT_EQ(inventory.images[0].manifest_digest, "sha256:ddd");
  EXPECT_EQ(inventory.images[1].ref, "plain");
  EXPECT_FALSE(inventory.images[1].manifest_digest);
  EXPECT_FALSE(inventory.truncated);
}

TEST(ImageInventory, CutsAtTwoHundredFiftySix) {
  auto tags = [](int n) {
    docker::ImageSummary image;
    image.id = "sha256:x";
    for (int i = 0; i < n; ++i) image.repo_tags.push_back("img:" + std::to_string(i));
    image.repo_tags.push_back("<none>:<none>");
    return image;
  };
  const ImageInventory exact = image_inventory({tags(256)});
  EXPECT_EQ(exact.images.size(), 256u);
  EXPECT_FALSE(exact.truncated);
  const ImageInventory cut = image_inventory({tags(200), tags(100)});
  EXPECT_EQ(cut.images.size(), 256u);
  EXPECT_TRUE(cut.truncated);
}

}  // namespace
}  // namespace quorvel::link
