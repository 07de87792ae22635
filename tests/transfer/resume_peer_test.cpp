// A worker daemon killed mid-download: a ranged download staged through "cmd:stage_resources"
// from a paced nginx is cut by SIGKILL once its resume file records progress in every part,
// and a new daemon on the same cache, staging the same model, asks only for what the resume
// file leaves (each part from its recorded count, less the rewind) and publishes a file with
// the right digest.
#include <signal.h>

#include "base/json.hpp"
#include "cache/cache_fixture.hpp"
#include "cache/copy.hpp"
#include "cache/layout.hpp"
#include "cache/weights.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/gateway_worker.hpp"
#include "transfer/chunked_download.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

namespace ts = gateway::testing_support;
namespace stdfs = std::filesystem;

constexpr const char* kResumedRepo = "org/resumed";
constexpr const char* kResumedRevision = "fedcba9876543210fedcba9876543210fedcba98";
constexpr std::uint64_t kResumedSize = 128 * 1024 * 1024;  // four parts of 32 MiB under four connections

ts::GatewayWorkerOptions resuming_worker(const stdfs::path& dir, const std::string& id) {
  ts::GatewayWorkerOptions o;
  o.dir = dir / id;
  o.cache = dir / "cache";
  o.worker_id = id;
  o.files_port = quorvel::testing::free_port();
  o.gateway_port = quorvel::testing::free_port();
  o.threads = 2;
  return o;
}

Json stage_payload(const std::string& url, const std::string& content, const std::string& operation) {
  const std::map<std::string, std::string> files = {{"weights.bin", content}};
  Json source = {{"kind", "upstream"}, {"url", url}};
  Json file = {{"relPath", "weights.bin"},
               {"sizeBytes", content.size()},
               {"integrity", {{"algorithm", "sha256"}, {"digest", base::crypto::sha256_hex(content)}}},
               {"sources", Json::array({source})}};
  Json model = {{"hfRepo", kResumedRepo},
                {"revision", kResumedRevision},
                {"source", "hub"},
                {"downloadable", true},
                {"manifest", cache::serialize_weights_manifest(cache::testing::manifest_of(files))}};
  return {{"model", model},
          {"sourcePlan", {{"files", Json::array({file})}}},
          {"targetStorage", "primary"},
          {"operationId", operation},
          {"maxConnections", 4}};
}

double unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(KilledWorker, ARestartedWorkerResumesTheDownloadFromItsResumeFile) {
  if (!ts::can_run_worker_namespaced()) GTEST_SKIP() << "needs mount namespaces";
  quorvel::testing::TempDir dir;
  quorvel::testing::TestCa ca;
  testing::NginxPeer nginx;
  const std::string content = testing::pattern_bytes(kResumedSize, 41);
  testing::write_bytes(nginx.root() / "weights.bin", content);
  const std::string url = nginx.url("paced", "weights.bin");
  const stdfs::path partial = cache::hub_dir(dir / "cache") / cache::kHubStagingDir /
                              cache::hf_repo_dir_name(kResumedRepo) / kResumedRevision / "weights.bin";
  const PartPlan plan;

  // A part of 32 MiB at 4 MiB/s takes 8 s: the cut comes once the resume file holds more than
  // the rewind in every part (about 4 s in), before any part ends.
  std::optional<SidecarState> recorded;
  {
    ts::GatewayWorker first(resuming_worker(dir.path(), "node-first"), ca);
    ASSERT_EQ(first.error(), "");
    ASSERT_TRUE(first.controller().wait_for_message("worker:register", std::chrono::seconds(60))) << first.log();
    ASSERT_TRUE(first.controller().send_text(quorvel::testing::TestController::envelope(
        "cmd:stage_resources", stage_payload(url, content, "op-cut"), "stage-cut")));
    const bool cut_point = ts::wait_until(
        [&] {
          recorded = load_sidecar_now(partial, kResumedSize);
          return recorded && recorded->parts.size() == 4 &&
                 std::ranges::all_of(recorded->parts, [&](const PartState& p) {
                   return p.done > plan.resume_rewind + 4 * 1024 * 1024 && p.done < p.end - p.start;
                 });
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(cut_point) << (recorded ? encode_sidecar(*recorded) : "no resume file") << first.log();
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    const auto ended = first.wait(std::chrono::seconds(30));
    ASSERT_EQ(ended.term_signal, SIGKILL);
  }
  // What the killed worker left: its last resume file, the file at full length.
  recorded = load_sidecar_now(partial, kResumedSize);
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->parts.size(), 4u);
  ASSERT_EQ(stdfs::file_size(partial), kResumedSize);
  std::vector<std::string> expected_ranges;
  std::uint64_t remainder = 0;
  for (const PartState& p : recorded->parts) {
    const std::uint64_t from = p.done > plan.resume_rewind ? p.done - plan.resume_rewind : 0;
    expected_ranges.push_back(fmt::format("bytes={}-{}", p.start + from, p.end - 1));
    remainder += p.end - p.start - from;
  }

  const double restarted = unix_seconds();
  ts::GatewayWorker second(resuming_worker(dir.path(), "node-second"), ca);
  ASSERT_EQ(second.error(), "");
  const auto reply = second.command("cmd:stage_resources", stage_payload(url, content, "op-resume"), "stage-resume",
                                    std::chrono::seconds(120));
  ASSERT_TRUE(reply) << second.log();
  ASSERT_EQ((*reply)["success"], true) << reply->dump() << second.log();
  const stdfs::path published = cache::hub_repo_dir(dir / "cache", kResumedRepo) / "snapshots" / kResumedRevision / "weights.bin";
  EXPECT_EQ(base::crypto::sha256_hex(testing::read_bytes(published)), base::crypto::sha256_hex(content));
  EXPECT_FALSE(stdfs::exists(sidecar_path(partial)));

  std::vector<std::string> ranges;
  std::uint64_t fetched = 0;
  for (const testing::TimedRequest& r : nginx.timed_requests()) {
    if (r.uri != "/paced/weights.bin" || r.start < restarted) continue;
    ranges.push_back(r.range);
    fetched += r.body_bytes;
  }
  std::ranges::sort(ranges);
  std::ranges::sort(expected_ranges);
  EXPECT_EQ(ranges, expected_ranges);
  EXPECT_EQ(fetched, remainder);
  EXPECT_LT(fetched, kResumedSize - 4 * 4 * 1024 * 1024);
}

}  // namespace
}  // namespace quorvel::transfer
