// Model staging end to end on real files: a per-file plan fetched from nginx (upstream and
// a grant-checking peer whose grant is refreshed through the controller link), a digest
// mismatch falling through to the next source, the shared origin as a mounted path, and
// failed verifications that leave nothing unverified published: a plan's revision goes, an
// earlier revision stays, a folder a copy replaced goes whole.
#include <thread>

#include "base/json.hpp"
#include "cache/inventory.hpp"
#include "cache/ownership.hpp"
#include "link/incoming.hpp"
#include "staging/staging_fixture.hpp"
#include "transfer/model_stage.hpp"
#include "transfer/plan_progress.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

using cache::testing::make_repo;
using cache::testing::manifest_of;
using staging::testing::StagingNode;
using testing::NginxPeer;
namespace stdfs = std::filesystem;

const std::string kPeerRepo = "org/model";
const std::string kPeerRevision(40, 'c');

// Size and digest come from content, not from what a server holds, so a test provokes a mismatch
// by serving other bytes than it passes here. The sources keep their order, which is the order
// they are tried in.
staging::ModelSourcePlanFile plan_entry(const std::string& path, const std::string& content,
                                        std::vector<staging::ModelSourceRef> sources) {
  staging::ModelSourcePlanFile file;
  file.rel_path = path;
  file.size_bytes = content.size();
  file.integrity = staging::Sha256Integrity{base::crypto::sha256_hex(content)};
  file.sources = std::move(sources);
  return file;
}

// Gives each test a node and an nginx of its own. The members are built in the order of
// declaration, and manifest_env reads node.manifest_path(), so node has to stay ahead of it. A
// subclass can hand the constructor extra configuration for the node.
class StagePeerTest : public ::testing::Test {
 protected:
  explicit StagePeerTest(Json extra = Json::object()) : node(std::move(extra)) {}

  // Each call makes new OriginServices and blocks until the staging ends, so a second call for the
  // same request has just the node and its disk to go by. A test that must answer a request
  // meanwhile needs another thread.
  std::expected<StagedModelLocation, CodedFailure> stage(const staging::StageModelRequest& request) {
    return staging::testing::test_runtime().block_on(transfer::stage_model(node.ctx(), std::make_shared<cache::OriginServices>(), request));
  }
  // The files given here make the manifest, which the staged snapshot is verified against as a
  // whole. The source plan is left to the test and carries digests of its own, so the two can be
  // made to disagree.
  staging::StageModelRequest request_for(std::map<std::string, std::string> files) {
    staging::StageModelRequest request;
    request.model.hf_repo = kPeerRepo;
    request.model.source = "hub";
    request.model.downloadable = true;
    request.model.revision = kPeerRevision;
    request.model.manifest = manifest_of(files);
    request.operation_id = "op-stage";
    request.operation = staging::StageOperation::create({kPeerRepo, cache::TargetStorage::primary}, std::nullopt, std::nullopt);
    return request;
  }
  stdfs::path repo_dir() const { return cache::hub_repo_dir(node.cache_root(), kPeerRepo); }

  StagingNode node;
  quorvel::testing::ScopedEnv manifest_env{"VREL_MANIFEST_PATH", node.manifest_path().c_str()};
  quorvel::testing::ScopedEnv cache_env{"VREL_CACHE_HOST_PATH", nullptr};
  NginxPeer nginx;
};

TEST_F(StagePeerTest, PlanFromUpstreamAndARefreshedPeerGrant) {
  const std::string weights = testing::pattern_bytes(3 * 1024 * 1024, 11);
  const std::string config = R"({"architectures":["X"]})";
  testing::write_bytes(nginx.root() / "weights.bin", weights);
  testing::write_bytes(nginx.root() / "config.json", config);
  staging::StageModelRequest request = request_for({{"model/weights.bin", weights}, {"config.json", config}});
  staging::ModelSourcePlan plan;
  const std::string peer_base = fmt::format("http://127.0.0.1:{}/auth", nginx.port());
  plan.files.push_back(plan_entry("model/weights.bin", weights,
                                  {staging::PeerSource{peer_base, "stale-grant", std::string("node-peer")}}));
  plan.files.push_back(plan_entry("config.json", config, {staging::UpstreamSource{nginx.url("hub", "config.json")}}));
  request.source_plan = plan;
  // nginx serves the peer's files flat: the weights live at /auth/model/weights.bin.
  testing::write_bytes(nginx.root() / "model" / "weights.bin", weights);

  std::vector<Json> refresh_requests;
  // stage() holds the test thread, so the controller's part runs here. It answers one request; the
  // entry removed from the registry is what the waiting staging listens on, and without the send
  // it would wait until its timeout.
  std::thread controller([&] {
    if (auto message = node.wait_for(kGrantRefreshRequest)) {
      refresh_requests.push_back(message->payload);
      if (auto done = link::grant_refresh_registry().remove(message->payload["requestId"].get<std::string>())) {
        done->send(link::GrantRefreshAnswer("fresh-grant"));
      }
    }
  });
  const auto staged = stage(request);
  controller.join();
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ(staged->host_path, node.cache_root().string());
  const stdfs::path snapshot = repo_dir() / "snapshots" / kPeerRevision;
  EXPECT_EQ(testing::read_bytes(snapshot / "model" / "weights.bin"), weights);
  EXPECT_EQ(testing::read_bytes(snapshot / "config.json"), config);
  EXPECT_EQ(cache::read_main_ref(repo_dir()), kPeerRevision);
  ASSERT_EQ(refresh_requests.size(), 1u);
  EXPECT_EQ(refresh_requests[0]["sourceNodeId"], "node-peer");
  EXPECT_EQ(refresh_requests[0]["hfRepo"], kPeerRepo);
  // The label goes to the kind of source with the most bytes: 3 MiB (3145728 bytes) of weights
  // from the peer against 23 bytes of config from upstream.
  const Json marker = Json::parse(testing::read_bytes(cache::lock_marker_path(repo_dir())));
  EXPECT_EQ(marker["source"], "peer");  // the peer delivered more bytes than upstream
  EXPECT_EQ(marker["node_id"], "node-s");
  const std::string log = nginx.access_log();
  EXPECT_NE(log.find("auth=[Bearer stale-grant] status=401"), std::string::npos) << log;
  EXPECT_NE(log.find("auth=[Bearer fresh-grant] status=200"), std::string::npos) << log;

  // Staged again: complete and verified, nothing is fetched.
  const std::size_t requests_before = std::count(log.begin(), log.end(), '\n');
  // The request still carries the stale grant and nobody answers refreshes now, so a fetch would
  // show up as a further line in the access log, which has one line for each request.
  ASSERT_TRUE(stage(request));
  const std::string after = nginx.access_log();
  EXPECT_EQ(static_cast<std::size_t>(std::count(after.begin(), after.end(), '\n')), requests_before);
}

// Five files, each a second and a half at nginx's paced rate: nginx's log of the requests'
// spans shows how many were fetched at once.
TEST_F(StagePeerTest, APerFilePlanFetchesAtMostThreeFilesAtOnce) {
  std::map<std::string, std::string> files;
  staging::ModelSourcePlan plan;
  for (int i = 0; i < 5; ++i) {
    const std::string name = fmt::format("shard-{}.bin", i);
    // 1536 KiB is 1572864 bytes, a second and a half at 1 MiB a second, long enough for the spans
    // of parallel fetches to overlap clearly.
    files[name] = testing::pattern_bytes(1536 * 1024, 30 + i);
    testing::write_bytes(nginx.root() / name, files[name]);
    plan.files.push_back(plan_entry(name, files[name], {staging::UpstreamSource{nginx.url("slow", name)}}));
  }
  staging::StageModelRequest request = request_for(files);
  request.source_plan = plan;
  const auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text;
  for (const auto& [name, content] : files) {
    // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both 1.5 MiB strings on
    // a mismatch.
    EXPECT_TRUE(testing::read_bytes(repo_dir() / "snapshots" / kPeerRevision / name) == content) << name;
  }
  std::vector<testing::TimedRequest> fetches;
  for (const testing::TimedRequest& r : nginx.timed_requests()) {
    if (r.uri.starts_with("/slow/shard-")) fetches.push_back(r);
  }
  // One fetch for each file, so no retry has added a span of its own. The check after this asks
  // for exactly three: fetching one by one would fail it as surely as fetching five together.
  ASSERT_EQ(fetches.size(), files.size());
  // Three at once, never more; a fourth file waits for one of them to end.
  EXPECT_EQ(testing::most_at_once(fetches, 0.1), 3u);
}

TEST_F(StagePeerTest, DigestMismatchFallsThroughAndTheLastFailureNamesIt) {
  // This string and the one served as a.bin are both 16 bytes long, so the size cannot tell them
  // apart and the digest has to.
  const std::string good = "the real weights";
  testing::write_bytes(nginx.root() / "a.bin", "not the weights!");
  testing::write_bytes(nginx.root() / "good" / "a.bin", good);
  staging::StageModelRequest request = request_for({{"a.bin", good}});
  staging::ModelSourcePlan plan;
  // Both sources stand for the same file and digest. The first delivers the wrong bytes, so the
  // second must be tried, and nothing of the first attempt may remain in the result.
  plan.files.push_back(plan_entry("a.bin", good,
                                  {staging::UpstreamSource{nginx.url("hub", "a.bin")},
                                   staging::UpstreamSource{nginx.url("hub", "good/a.bin")}}));
  request.source_plan = plan;
  auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ(testing::read_bytes(repo_dir() / "snapshots" / kPeerRevision / "a.bin"), good);

  const std::string other_rev(40, 'd');
  staging::StageModelRequest bad = request_for({{"b.bin", good}});
  bad.model.hf_repo = "org/other";
  bad.model.revision = other_rev;
  staging::ModelSourcePlan bad_plan;
  bad_plan.files.push_back(plan_entry("b.bin", good, {staging::UpstreamSource{nginx.url("hub", "a.bin")}}));
  bad.source_plan = bad_plan;
  staged = stage(bad);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text,
            "Model \"org/other\" immutable source plan failed: all assigned sources failed for b.bin (upstream integrity "
            "check: sha256 mismatch)");
  EXPECT_EQ(staged.error().kind, gpu::ErrorReportKind::model_transfer);
  // The failed file is gone from the staging folder; the next attempt starts from byte 0.
  EXPECT_FALSE(stdfs::exists(node.hub() / ".staging-tmp" / "models--org--other" / other_rev / "b.bin"));
}

TEST_F(StagePeerTest, FailedVerificationKeepsTheEarlierRevision) {
  const std::string old_rev(40, 'a');
  make_repo(node.cache_root(), kPeerRepo, old_rev, {{"a.bin", "old"}});
  ASSERT_TRUE(cache::write_lock_marker(repo_dir(), cache::lock_marker_json(kPeerRepo, old_rev, "node-s", "peer")));
  const std::string content = "new weights";
  testing::write_bytes(nginx.root() / "a.bin", content);
  // The manifest wants other content than the plan. The download itself matches the plan's digest
  // and succeeds, so the failure arises in the verification of the whole snapshot, after the files
  // have been staged.
  staging::StageModelRequest request = request_for({{"a.bin", "something else"}});
  staging::ModelSourcePlan plan;
  plan.files.push_back(plan_entry("a.bin", content, {staging::UpstreamSource{nginx.url("hub", "a.bin")}}));
  request.source_plan = plan;
  const auto staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().text.starts_with("Model \"org/model\" failed manifest verification after staging: "))
      << staged.error().text;
  EXPECT_EQ(cache::read_main_ref(repo_dir()), old_rev);
  EXPECT_TRUE(stdfs::exists(repo_dir() / "snapshots" / old_rev / "a.bin"));
  EXPECT_FALSE(stdfs::exists(repo_dir() / "snapshots" / kPeerRevision));
}

// The snapshot held the revision in part; the plan completed it and verification failed:
// the revision must not stay published, while an earlier snapshot stays.
TEST_F(StagePeerTest, FailedVerificationOfTheHeldRevisionUnpublishesIt) {
  const std::string other_rev(40, 'a');
  make_repo(node.cache_root(), kPeerRepo, kPeerRevision, {{"a.bin", "stale"}}, false);
  // A second snapshot, there to show that the cleanup removes the failed revision and leaves its
  // neighbour.
  testing::write_bytes(repo_dir() / "snapshots" / other_rev / "a.bin", "other");
  ASSERT_TRUE(cache::write_lock_marker(repo_dir(), cache::lock_marker_json(kPeerRepo, kPeerRevision, "node-s", "peer")));
  const std::string content = "second file";
  testing::write_bytes(nginx.root() / "b.bin", content);
  staging::StageModelRequest request = request_for({{"a.bin", "fresh"}, {"b.bin", content}});
  staging::ModelSourcePlan plan;
  // nginx is given no a.bin in this test: the copy already in the snapshot matches the plan's
  // digest and has to be reused. Fetching it would fail with the text of a failed source plan, not
  // of a failed verification. Against the manifest the file is wrong, "stale" in place of "fresh",
  // both five bytes long.
  plan.files.push_back(plan_entry("a.bin", "stale", {staging::UpstreamSource{nginx.url("hub", "a.bin")}}));
  plan.files.push_back(plan_entry("b.bin", content, {staging::UpstreamSource{nginx.url("hub", "b.bin")}}));
  request.source_plan = plan;
  const auto staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().text.starts_with("Model \"org/model\" failed manifest verification after staging: "))
      << staged.error().text;
  EXPECT_FALSE(stdfs::exists(repo_dir() / "snapshots" / kPeerRevision));
  EXPECT_FALSE(cache::repo_has_main_snapshot(repo_dir()));
  EXPECT_EQ(testing::read_bytes(repo_dir() / "snapshots" / other_rev / "a.bin"), "other");
  EXPECT_FALSE(stdfs::exists(cache::verification_marker_path(repo_dir())));
}

// One request is changed step by step, so the order counts, and it never gets a source plan. At
// the last step it is still not downloadable, yet the shared target's own refusal is reported, so
// the target is checked before the download.
TEST_F(StagePeerTest, RefusalsOfStagingWithoutASource) {
  staging::StageModelRequest request = request_for({{"a.bin", "x"}});
  request.direct_download = true;
  auto staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text, "Model \"org/model\" requires an immutable controller source plan");
  request.direct_download = false;
  request.model.downloadable = false;
  request.model.source = "local-import";
  staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().text.starts_with("Model \"org/model\" (source local-import) cannot be downloaded"))
      << staged.error().text;
  request.target_storage = cache::TargetStorage::shared;
  staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text, "Shared downloads require a writable mounted-path origin on this node");
}

// A node whose shared origin is a mounted path.
class OriginStageTest : public StagePeerTest {
 protected:
  // origin_dir() is called before the base class exists, which is possible because it is static
  // and touches no member.
  OriginStageTest() : StagePeerTest(Json{{"sharedOrigin", {{"kind", "path"}, {"hostPath", origin_dir().string()}}}}) {}
  static stdfs::path origin_dir() {
    // The static directory is made on the first call and lives until the program ends, so the
    // tests of this class share one origin when they run in one process. Each uses repository
    // names of its own to keep out of the others' way.
    static const quorvel::testing::TempDir dir;
    return dir.path();
  }
};

TEST_F(OriginStageTest, WholeRepositoryCopiedFromAMountedOrigin) {
  const std::map<std::string, std::string> files = {{"a.bin", "origin weights"}, {"sub/b.json", "{}"}};
  make_repo(origin_dir(), kPeerRepo, kPeerRevision, files);
  staging::StageModelRequest request = request_for(files);
  // With no source plan and no download allowed, the mounted origin is the one source left, and
  // the staging copies the repository whole.
  request.model.downloadable = false;
  const auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_EQ(testing::read_bytes(repo_dir() / "snapshots" / kPeerRevision / "sub" / "b.json"), "{}");
  const Json marker = Json::parse(testing::read_bytes(cache::lock_marker_path(repo_dir())));
  EXPECT_EQ(marker["source"], "copy");
}

// The copy from the origin replaced an incomplete folder whole and failed verification:
// nothing of it stays, whichever revision the folder named before.
TEST_F(OriginStageTest, FailedVerificationAfterAWholeCopyLeavesNoFolder) {
  struct Case {
    std::string repo;
    std::string earlier_main;  // the incomplete folder's refs/main
  };
  // The two cases differ in whether the folder's refs/main names the revision being staged. A
  // cleanup that spared or restored something by that name would show a difference between them.
  const std::vector<Case> cases = {{"org/undo-other", std::string(40, 'a')}, {"org/undo-same", kPeerRevision}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    make_repo(origin_dir(), c.repo, kPeerRevision, {{"a.bin", "origin weights"}});
    const stdfs::path repo = cache::hub_repo_dir(node.cache_root(), c.repo);
    // The folder holds just a ref and a lock marker and no snapshot, so it does not count as a
    // complete copy and is replaced. The marker makes it the node's own.
    testing::write_bytes(repo / "refs" / "main", c.earlier_main);
    ASSERT_TRUE(cache::write_lock_marker(repo, cache::lock_marker_json(c.repo, c.earlier_main, "node-s", "copy")));
    // The origin holds "origin weights", so the copy succeeds and the verification after it fails.
    staging::StageModelRequest request = request_for({{"a.bin", "the weights the manifest names"}});
    request.model.hf_repo = c.repo;
    request.model.downloadable = false;
    const auto staged = stage(request);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().text.starts_with(fmt::format("Model \"{}\" failed manifest verification after staging: ", c.repo)))
        << staged.error().text;
    EXPECT_FALSE(stdfs::exists(repo));
    EXPECT_FALSE(stdfs::exists(cache::verification_marker_path(repo)));
  }
}

// Empty files are files too: each kind of source leaves one in the snapshot, and they pass
// their digest checks and the verification of the whole.
TEST_F(OriginStageTest, EmptyFilesAreStagedFromEverySource) {
  const std::string repo = "org/empty-files";
  make_repo(origin_dir(), repo, kPeerRevision, {{"origin.txt", ""}});
  testing::write_bytes(nginx.root() / "upstream.txt", "");
  testing::write_bytes(nginx.root() / "model" / "peer.txt", "");
  testing::write_bytes(nginx.root() / "config.json", "{}");
  staging::StageModelRequest request =
      request_for({{"origin.txt", ""}, {"model/peer.txt", ""}, {"upstream.txt", ""}, {"config.json", "{}"}});
  request.model.hf_repo = repo;
  // nginx accepts fresh-grant at once, so no refresh is asked for and no controller thread is
  // needed here.
  const std::string peer_base = fmt::format("http://127.0.0.1:{}/auth", nginx.port());
  staging::ModelSourcePlan plan;
  plan.files.push_back(plan_entry("origin.txt", "", {staging::OriginSource{}}));
  plan.files.push_back(plan_entry("model/peer.txt", "", {staging::PeerSource{peer_base, "fresh-grant", std::string("node-peer")}}));
  plan.files.push_back(plan_entry("upstream.txt", "", {staging::UpstreamSource{nginx.url("hub", "upstream.txt")}}));
  plan.files.push_back(plan_entry("config.json", "{}", {staging::UpstreamSource{nginx.url("hub", "config.json")}}));
  request.source_plan = plan;
  const auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text;
  const stdfs::path snapshot = cache::hub_repo_dir(node.cache_root(), repo) / "snapshots" / kPeerRevision;
  for (const char* empty : {"origin.txt", "model/peer.txt", "upstream.txt"}) {
    // The error_code overloads do not throw on a missing file, so the loop goes on and names each
    // one; file_size then returns the largest value, which the comparison with 0 also rejects.
    std::error_code ec;
    EXPECT_TRUE(stdfs::is_regular_file(snapshot / empty, ec)) << empty;
    EXPECT_EQ(stdfs::file_size(snapshot / empty, ec), 0u) << empty;
  }
  EXPECT_EQ(testing::read_bytes(snapshot / "config.json"), "{}");
}

TEST_F(OriginStageTest, PlannedOriginFilesStayInsideTheirRepository) {
  const std::string rev(40, 'e');
  make_repo(origin_dir(), "org/escape", rev, {});
  testing::write_bytes(origin_dir() / "secret.txt", "secret");
  const stdfs::path snapshot = cache::hub_repo_dir(origin_dir(), "org/escape") / "snapshots" / rev;
  // The target is read from the link's own folder: two steps up reach the repository folder, four
  // leave it and end where secret.txt lies. Plan and manifest both carry the digest of that file's
  // bytes, so the content would pass and the refusal has to come from the location.
  stdfs::create_symlink("../../../../secret.txt", snapshot / "a.bin");
  staging::StageModelRequest request = request_for({{"a.bin", "secret"}});
  request.model.hf_repo = "org/escape";
  request.model.revision = rev;
  staging::ModelSourcePlan plan;
  plan.files.push_back(plan_entry("a.bin", "secret", {staging::OriginSource{}}));
  request.source_plan = plan;
  const auto staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().text.find("origin: origin file lies outside its repository folder"), std::string::npos)
      << staged.error().text;
}

}  // namespace
}  // namespace quorvel::transfer
