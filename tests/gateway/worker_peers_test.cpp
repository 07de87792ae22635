// Two worker daemons as peers on loopback, each the built binary with its own controller:
// the destination probes the source's model-transfer listener through its controller
// command, and the source serves a model file to a fetch that carries a grant naming it,
// over HTTP/1.1 and HTTP/2, while grants naming the other worker are refused.
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "gateway_worker.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gateway {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

constexpr const char* kPeerRevision = "89abcdef0123456789abcdef0123456789abcdef";

TEST(WorkerPeers, SourceServesDestinationWithGrant) {
  if (!ts::can_run_worker_namespaced()) GTEST_SKIP() << "needs mount namespaces";
  quorvel::testing::TempDir dir;
  quorvel::testing::TestCa ca;
  std::string weights(3 << 20, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 40503u) >> 7);
  const auto snapshot = dir / "source-cache" / "hub" / "models--org--model" / "snapshots" / kPeerRevision;
  ts::write_file(snapshot / "model.safetensors", weights);
  std::filesystem::create_directories(dir / "dest-cache");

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
  const std::uint16_t source_port = source.options().files_port;

  auto status = source.command("cmd:model_transfer_status", nlohmann::ordered_json::object(), "status-1");
  ASSERT_TRUE(status) << source.log();
  // The listener comes up beside the session; ask until it reports ready.
  ASSERT_TRUE(ts::wait_until([&] {
    status = source.command("cmd:model_transfer_status", nlohmann::ordered_json::object(),
                            "status-" + std::to_string(ts::now_ms()));
    return status && (*status)["data"]["state"] == "ready";
  })) << (status ? status->dump() : "no answer") << source.log();
  EXPECT_EQ((*status)["data"]["boundPort"], source_port);

  nlohmann::ordered_json probe = {{"host", "127.0.0.1"}, {"port", source_port}, {"timeoutMs", 5000}};
  const auto probed = dest.command("cmd:probe_model_transfer", probe, "probe-1");
  ASSERT_TRUE(probed) << dest.log();
  EXPECT_EQ((*probed)["success"], true) << probed->dump();
  EXPECT_EQ((*probed)["data"]["code"], "available") << probed->dump();
  EXPECT_EQ((*probed)["data"]["httpStatus"], 204);

  // The fetch the destination makes: a grant from the source's token naming both nodes.
  const std::string file = "http://127.0.0.1:" + std::to_string(source_port) +
                           "/files/models/models--org--model/model.safetensors";
  const std::string grant = ts::models_grant("source-transfer-token", "node-source", "org/model", kPeerRevision, 60'000,
                                             "node-dest");
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto fetched = ts::curl({mode, "-H", "Authorization: Bearer " + grant, file});
    EXPECT_EQ(fetched.status, 200) << mode << fetched.headers;
    EXPECT_TRUE(fetched.body == weights) << mode << " got " << fetched.body.size() << " bytes";
  }
  const auto ranged = ts::nghttp({"-H", "authorization: Bearer " + grant, "-H", "range: bytes=1048576-2097151", file});
  EXPECT_TRUE(ranged.out == weights.substr(1 << 20, 1 << 20)) << ranged.out.size();

  // A grant of the destination's own token, or one naming the destination as the source,
  // does not open the source's files.
  const std::vector<std::string> refused = {
      ts::models_grant("dest-transfer-token", "node-source", "org/model", kPeerRevision),
      ts::models_grant("source-transfer-token", "node-dest", "org/model", kPeerRevision)};
  for (const auto& other : refused) {
    const auto result = ts::curl({"-H", "Authorization: Bearer " + other, file});
    EXPECT_EQ(result.status, 401) << result.body;
  }
  // The destination serves nothing of the source's cache.
  const std::string dest_base = "http://127.0.0.1:" + std::to_string(dest.options().files_port);
  ASSERT_TRUE(ts::wait_until([&] { return ts::curl({dest_base + "/__vrel_model_transfer_probe__"}).status == 204; }));
  const std::string dest_grant = ts::models_grant("dest-transfer-token", "node-dest", "org/model", kPeerRevision);
  const auto at_dest =
      ts::curl({"-H", "Authorization: Bearer " + dest_grant, dest_base + "/files/models/models--org--model/model.safetensors"});
  EXPECT_EQ(at_dest.status, 404) << at_dest.body;
}

}  // namespace
}  // namespace quorvel::gateway
