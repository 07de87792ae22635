// Two worker daemons on loopback, each the built binary with its own controller: the
// destination stages a model from the source's model-transfer listener through
// "cmd:stage_resources" with a per-file plan naming the source as a peer. The first grant
// has expired, so the destination asks its controller for a fresh one and retries; the
// large file goes as ranged parts, the small one as one stream, and the result is verified
// against the manifest and marked as a peer copy.
#include <future>

#include "base/json.hpp"
#include "cache/cache_fixture.hpp"
#include "cache/ownership.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/weights.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/gateway_worker.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

namespace ts = gateway::testing_support;
namespace stdfs = std::filesystem;

constexpr const char* kSourceRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kSourceRepo = "org/model";

TEST(TwoWorkers, DestinationStagesAModelFromTheSourcePeerWithARefreshedGrant) {
  if (!ts::can_run_worker_namespaced()) GTEST_SKIP() << "needs mount namespaces";
  quorvel::testing::TempDir dir;
  quorvel::testing::TestCa ca;
  const std::map<std::string, std::string> files = {
      {"model/weights.bin", testing::pattern_bytes(80 * 1024 * 1024 + 5, 21)},  // above the multi-part threshold
      {"config.json", R"({"architectures":["X"]})"},
  };
  const stdfs::path source_snapshot =
      cache::hub_repo_dir(dir / "source-cache", kSourceRepo) / "snapshots" / kSourceRevision;
  for (const auto& [rel, content] : files) testing::write_bytes(source_snapshot / rel, content);
  stdfs::create_directories(dir / "dest-cache");

  auto options = [&](const std::string& id, const std::string& cache, const std::string& token) {
    ts::GatewayWorkerOptions o;
    o.dir = dir / id;
    o.cache = dir / cache;
    o.worker_id = id;
    o.files_port = quorvel::testing::free_port();
    o.gateway_port = quorvel::testing::free_port();
    o.threads = 2;
    o.transfer_token = token;
    return o;
  };
  ts::GatewayWorker source(options("node-source", "source-cache", "source-transfer-token"), ca);
  ts::GatewayWorker dest(options("node-dest", "dest-cache", "dest-transfer-token"), ca);
  ASSERT_EQ(source.error(), "");
  ASSERT_EQ(dest.error(), "");
  std::optional<Json> status;
  ASSERT_TRUE(ts::wait_until([&] {
    status = source.command("cmd:model_transfer_status", Json::object(), "status-" + std::to_string(ts::now_ms()));
    return status && (*status)["data"]["state"] == "ready";
  })) << (status ? status->dump() : "no answer") << source.log();

  // What the controller would send: the manifest, and a plan whose every file comes from
  // the source peer with a grant that expired a moment ago.
  const std::string stale = ts::models_grant("source-transfer-token", "node-source", kSourceRepo, kSourceRevision, -1000, "node-dest");
  const std::string fresh = ts::models_grant("source-transfer-token", "node-source", kSourceRepo, kSourceRevision, 600'000, "node-dest");
  const std::string base_url = "http://127.0.0.1:" + std::to_string(source.options().files_port) +
                               "/files/models/" + cache::hf_repo_dir_name(kSourceRepo);
  Json plan_files = Json::array();
  for (const auto& [rel, content] : files) {
    Json peer = {{"kind", "peer"}, {"baseUrl", base_url}, {"grant", stale}, {"source", "node-source"}};
    plan_files.push_back({{"relPath", rel},
                          {"sizeBytes", content.size()},
                          {"integrity", {{"algorithm", "sha256"}, {"digest", base::crypto::sha256_hex(content)}}},
                          {"sources", Json::array({peer})}});
  }
  Json model = {{"hfRepo", kSourceRepo},
                {"revision", kSourceRevision},
                {"source", "hub"},
                {"downloadable", true},
                {"manifest", cache::serialize_weights_manifest(cache::testing::manifest_of(files))}};
  const Json payload = {{"model", model},
                        {"sourcePlan", {{"files", plan_files}}},
                        {"targetStorage", "primary"},
                        {"operationId", "op-two-workers"},
                        {"maxConnections", 8}};

  auto staged = std::async(std::launch::async, [&] {
    return dest.command("cmd:stage_resources", payload, "stage-1", std::chrono::seconds(180));
  });
  const auto refresh = dest.controller().wait_for_message("worker:transfer_grant_refresh_request", std::chrono::seconds(60));
  ASSERT_TRUE(refresh) << dest.log();
  const Json& asked = refresh->json["payload"];
  EXPECT_EQ(asked["sourceNodeId"], "node-source");
  EXPECT_EQ(asked["kind"], "models");
  EXPECT_EQ(asked["hfRepo"], kSourceRepo);
  EXPECT_EQ(asked["revision"], kSourceRevision);
  const Json answer = {{"requestId", asked["requestId"]}, {"grant", fresh}};
  ASSERT_TRUE(dest.controller().send_text(
      quorvel::testing::TestController::envelope("cmd:transfer_grant_refresh_response", answer)));

  ASSERT_EQ(staged.wait_for(std::chrono::seconds(200)), std::future_status::ready);
  const std::optional<Json> reply = staged.get();
  ASSERT_TRUE(reply) << dest.log();
  ASSERT_EQ((*reply)["success"], true) << reply->dump() << dest.log();
  EXPECT_EQ((*reply)["data"], Json({{"staged", true}}));

  const stdfs::path repo = cache::hub_repo_dir(dir / "dest-cache", kSourceRepo);
  EXPECT_EQ(cache::read_main_ref(repo), kSourceRevision);
  for (const auto& [rel, content] : files) {
    EXPECT_TRUE(testing::read_bytes(repo / "snapshots" / kSourceRevision / rel) == content) << rel;
  }
  const Json marker = Json::parse(testing::read_bytes(cache::lock_marker_path(repo)));
  EXPECT_EQ(marker["source"], "peer");
  EXPECT_EQ(marker["node_id"], "node-dest");
  // One refresh served both files: the grant state is shared by every file with that grant.
  const auto refreshes = dest.controller().messages();
  EXPECT_EQ(std::count_if(refreshes.begin(), refreshes.end(),
                          [](const auto& m) { return m.type == "worker:transfer_grant_refresh_request"; }),
            1);
}

}  // namespace
}  // namespace quorvel::transfer
