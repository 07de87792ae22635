// Rules of model staging without a server: plan checks, source labels, peer URLs, error
// texts and report kinds, per-file progress, links read from an origin, an origin file that
// cannot be opened, and grant refresh through the controller link's waiting-request registry.
#include <filesystem>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/namespaces.hpp"
#include "cache/cache_fixture.hpp"
#include "core/outbound.hpp"
#include "link/incoming.hpp"
#include "transfer/copy_error.hpp"
#include "transfer/grant_refresh.hpp"
#include "transfer/model_stage.hpp"
#include "transfer/peer_file.hpp"
#include "transfer/plan_progress.hpp"
#include "support/unprivileged.hpp"
#include "transfer/repo_fetch.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

using gpu::ErrorReportKind;

// Gives an entry that passes the plan checks: 64 hexadecimal digits for a sha256 digest, and one
// source. A refusal case changes one property of the plan, so the expected text can be traced to
// it.
PlanFile file_of(std::string path, IntegrityAlgorithm algorithm = IntegrityAlgorithm::sha256,
                 std::string digest = std::string(64, 'a')) {
  PlanFile file;
  file.rel_path = std::move(path);
  file.algorithm = algorithm;
  file.digest = std::move(digest);
  file.sources.push_back(PlanSource{});
  return file;
}

TEST(SourcePlanChecks, RefusalsBeforeAnythingIsWritten) {
  const std::string rev(40, 'a');
  struct Case {
    std::optional<std::string> revision;
    std::vector<PlanFile> files;
    std::string text;
  };
  PlanFile no_sources = file_of("b.bin");
  no_sources.sources.clear();
  // Revisions fail by length (39 digits) and by digit (g is not hexadecimal). The two digest cases
  // swap the lengths: sha256 needs 64 digits and gets 40, git-blob-sha1 needs 40 and gets 64. The
  // repeated entry is refused although both copies are the same.
  const std::vector<Case> cases = {
      {std::nullopt, {file_of("a")}, "a per-file source plan requires an exact model revision"},
      {rev, {}, "source plan contains no files"},
      {std::string(39, 'a'), {file_of("a")}, "source plan revision must be a 40- or 64-character hexadecimal value"},
      {std::string(40, 'g'), {file_of("a")}, "source plan revision must be a 40- or 64-character hexadecimal value"},
      {rev, {file_of("../a")}, "invalid source plan file path: expected a canonical relative path"},
      {rev, {file_of("a"), file_of("a")}, "source plan repeats file a"},
      {rev, {no_sources}, "source plan file b.bin has no sources"},
      {rev, {file_of("c", IntegrityAlgorithm::sha256, std::string(40, 'a'))}, "source plan file c has an invalid sha256 digest"},
      {rev, {file_of("d", IntegrityAlgorithm::git_blob_sha1, std::string(64, 'a'))},
       "source plan file d has an invalid git-blob-sha1 digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = check_source_plan(c.revision, c.files);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.text);
  }
  EXPECT_TRUE(check_source_plan(std::string(64, 'F'), {file_of("sub/x.bin")}));
}

// The arguments are the bytes from peer, origin and upstream, in that order. At 10, 10, 0 origin
// wins the tie over peer; at 1, 2, 2 upstream wins it over origin; with no bytes at all the tie of
// three goes to upstream. Peer needs a strict lead, as 11 against 10 and 10.
TEST(SourcePlanChecks, DominantLabelPrefersTheLaterKindOnTies) {
  EXPECT_EQ(dominant_source_label(10, 10, 0), "origin");
  EXPECT_EQ(dominant_source_label(0, 0, 0), "upstream");
  EXPECT_EQ(dominant_source_label(11, 10, 10), "peer");
  EXPECT_EQ(dominant_source_label(1, 2, 2), "upstream");
}

// The base keeps its bytes, dashes included, and loses just its trailing slashes. In the file path
// the slashes stay as separators, while space, dot and dash become percent codes: %20, %2E and
// %2D.
TEST(PeerSources, UrlsEncodeEverySegmentByte) {
  EXPECT_EQ(peer_file_url("http://10.0.0.2:8301/files/models/models--o--m//", "sub dir/a.bin"),
            "http://10.0.0.2:8301/files/models/models--o--m/sub%20dir/a%2Ebin");
  EXPECT_EQ(peer_file_url("http://h", "model-1.json"), "http://h/model%2D1%2Ejson");
}

// Peer, upstream, upstream with one extra becomes peer, extra, upstream, upstream: the extra
// source is tried after the planned peer but ahead of the first upstream. Without an upstream in
// the list it goes to the end.
TEST(PeerSources, ExtraSourcesGoBeforeTheFirstUpstream) {
  PlanSource peer{SourceKind::peer, "http://p", "g", std::nullopt, {}};
  PlanSource upstream{SourceKind::upstream, {}, {}, std::nullopt, "http://u"};
  PlanSource extra{SourceKind::peer, "http://extra", "g2", std::nullopt, {}};
  auto merged = merge_extra_sources({peer, upstream, upstream}, {extra});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[1].base_url, "http://extra");
  merged = merge_extra_sources({peer}, {extra});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].base_url, "http://extra");
}

TEST(PeerFileErrors, AllFailedListsEveryAttemptAndAgreesOnAKind) {
  auto failure = [](SourceKind kind, PeerFileError error, bool integrity) {
    return SourceFailure{kind, std::make_shared<const PeerFileError>(std::move(error)), integrity};
  };
  const PeerFileError error = PeerFileError::all_sources_failed(
      "a.bin", {failure(SourceKind::peer, PeerFileError::of(PeerFileError::Kind::grant, "peer transfer grant rejected"), false),
                failure(SourceKind::upstream, PeerFileError::of(PeerFileError::Kind::integrity, "sha256 mismatch"), true)});
  EXPECT_EQ(error.text(),
            "all assigned sources failed for a.bin (peer: peer transfer grant rejected; upstream integrity check: sha256 mismatch)");
  EXPECT_EQ(error.report_kind(), ErrorReportKind::model_transfer);  // worker.link and model.transfer disagree
  // The cancelled attempt does not count as a disagreement, so the origin's storage_origin holds
  // for the whole; the pair above had two different kinds and fell back to model_transfer.
  const PeerFileError origin_only = PeerFileError::all_sources_failed(
      "b", {failure(SourceKind::origin, PeerFileError::of(PeerFileError::Kind::origin_unavailable, {}), false),
            failure(SourceKind::peer, PeerFileError::of(PeerFileError::Kind::canceled, {}), false)});
  EXPECT_EQ(origin_only.report_kind(), ErrorReportKind::storage_origin);
  EXPECT_EQ(PeerFileError::all_sources_failed("c", {}).text(), "all assigned sources failed for c ()");
}

// Root opens every file, so the copy runs as nobody, to whom the origin file is closed: the
// failure names the open's own error.
TEST(PeerFileOrigin, AnOriginFileThatCannotBeOpenedSaysWhy) {
  quorvel::testing::TempDir dir;
  // The user nobody has to pass through this directory to reach the origin and the staging folder,
  // and temporary directories are commonly made for their owner alone.
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string revision(40, 'c');
  const fs::path origin = dir.path() / "origin";
  cache::testing::make_repo(origin, "org/closed", revision, {{"a.bin", "secret"}}, false);
  const fs::path source = cache::hub_repo_dir(origin, "org/closed") / "snapshots" / revision / "a.bin";
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
  PlanFetchContext ctx;
  ctx.staging_dir = dir.path() / "staging";
  fs::create_directories(ctx.staging_dir);
  // The fetch writes here as nobody, while another user made the folder. Without the wider
  // permissions it could fail on its own staging file, and the test would not show the origin's
  // error.
  fs::permissions(ctx.staging_dir, fs::perms::all);
  ctx.hf_repo = "org/closed";
  ctx.revision = revision;
  ctx.origin = core::SharedOriginPath{origin.string()};
  PlanFile file = file_of("a.bin", IntegrityAlgorithm::sha256, base::crypto::sha256_hex("secret"));
  file.size = 6;
  // Taken after the setup, as the steps above need the rights of the starting user. The runtime's
  // threads are created later and inherit the reduced rights from the thread that starts them;
  // threads started earlier might still open the file as root.
  quorvel::testing::Unprivileged nobody;
  ASSERT_TRUE(nobody.ok());
  base::Runtime runtime(2);
  runtime.start();
  const auto fetched = runtime.block_on(fetch_peer_file(ctx, file));
  runtime.stop();
  runtime.join();
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().text().find("open origin file: Permission denied"), std::string::npos) << fetched.error().text();
}

TEST(CopyErrors, TextsAndKindsOfEveryForm) {
  struct Case {
    StageError error;
    std::string text;
    std::optional<ErrorReportKind> kind;
  };
  // Nested attempts_exhausted errors each add their prefix, outermost first, and the kind is that
  // of the innermost cause: origin gives storage_origin, disk gives storage_disk.
  // copy_text_failure puts "copy failed: " before its text and reports storage_origin, while
  // StageCopyError::message passes its text unchanged and without a kind. A cancellation and a
  // publish conflict have no kind either.
  const std::vector<Case> cases = {
      {StageError::attempts_exhausted(3, StageError::origin("x")), "nfs origin: seed failed after 3 attempts: x",
       ErrorReportKind::storage_origin},
      {StageError::attempts_exhausted(2, StageError::attempts_exhausted(3, StageError::disk("d"))),
       "nfs origin: seed failed after 2 attempts: nfs origin: seed failed after 3 attempts: d", ErrorReportKind::storage_disk},
      {StageError::copy(cache::StageCopyError::publish_conflict("abc")),
       "publish conflict: destination already holds revision abc", std::nullopt},
      {StageError::copy(cache::StageCopyError::panicked("boom")), "copy task panicked: boom", ErrorReportKind::unhandled},
      {StageError::copy(copy_text_failure("gone")), "copy failed: gone", ErrorReportKind::storage_origin},
      {StageError::copy(cache::StageCopyError::message("copy failed: read origin file: EIO")),
       "copy failed: read origin file: EIO", std::nullopt},
      {StageError::copy(cache::StageCopyError::canceled()), "copy failed: Model transfer canceled by the operator",
       std::nullopt},
      {StageError::integrity("bad"), "bad", ErrorReportKind::model_transfer},
      {StageError::plain("p"), "p", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(copy_error_with_kind(c.error), (CodedFailure{c.text, c.kind}));
  }
}

TEST(CopyErrors, ReferencedCopyOfTheSameFolderCopiesNothing) {
  quorvel::testing::TempDir dir;
  testing::write_bytes(dir / "repo" / "refs" / "main", std::string(40, 'a'));
  std::filesystem::create_directory_symlink(dir / "repo", dir / "alias");
  // alias is a link to repo, so both arguments are one folder, which comparing the paths as text
  // would miss. The call has to succeed without copying, since a real copy would put the folder in
  // its own place.
  EXPECT_TRUE(copy_repo_job(dir / "alias", dir / "repo", {}, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir / "repo.staging-tmp"));
  // A stale staging folder goes before a real copy.
  testing::write_bytes(dir / "copy.staging-tmp" / "stale", "x");
  ASSERT_TRUE(copy_repo_job(dir / "repo", dir / "copy", {}, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir / "copy" / "stale"));
  EXPECT_EQ(testing::read_bytes(dir / "copy" / "refs" / "main"), std::string(40, 'a'));
}

TEST(OriginListing, LinksAndNamesMustStayInsideTheRepository) {
  // The target is counted from the link's own folder. snapshots/abc/model.bin lies two folders
  // deep, so ../../ reaches the repository folder and blobs/123 is inside; four steps pass above
  // it. With the extra folder sub, three steps are still allowed.
  EXPECT_TRUE(link_stays_inside("snapshots/abc/model.bin", "../../blobs/123"));
  EXPECT_TRUE(link_stays_inside("snapshots/abc/sub/x", "../../../blobs/1"));
  EXPECT_FALSE(link_stays_inside("snapshots/abc/model.bin", "../../../../etc/passwd"));
  EXPECT_FALSE(link_stays_inside("snapshots/abc/model.bin", "/etc/passwd"));
  EXPECT_FALSE(link_stays_inside("a", ""));
  for (const char* bad : {"", "a//b", "./a", "a/..", "..", "a/./b"}) EXPECT_FALSE(listed_path_is_safe(bad)) << bad;
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would end
  // after the a and be an ordinary name.
  EXPECT_FALSE(listed_path_is_safe(std::string("a\0b", 3)));
  EXPECT_TRUE(listed_path_is_safe("snapshots/abc/model.bin"));
}

// Collects the activity messages a PlanProgress sends. The sink holds this by pointer, so the
// object must outlive the PlanProgress and must not be moved.
struct CapturedActivity {
  std::vector<Json> payloads;
  ActivitySink sink() {
    return [this](Json payload) { payloads.push_back(std::move(payload)); };
  }
};

PlanProgressSettings settings_for(CapturedActivity& captured, std::uint64_t total, std::uint64_t files,
                                  std::optional<std::string> detail = std::nullopt) {
  PlanProgressSettings settings;
  settings.node_id = "node-p";
  settings.name = "org/model";
  settings.detail = std::move(detail);
  settings.operation_id = "op-1";
  settings.total_bytes = total;
  settings.total_files = files;
  settings.sink = captured.sink();
  return settings;
}

TEST(PlanProgressReports, FirstUpdateEmitsAndTheListKeepsFortyInProgress) {
  CapturedActivity captured;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> files;
  for (int i = 0; i < 41; ++i) files.emplace_back(fmt::format("f{:02}", i), 100, 0);
  PlanProgress progress(settings_for(captured, 4100, 41), files);
  progress.update_file_bytes("f00", "upstream", ByteUpdate::add, 1);
  ASSERT_EQ(captured.payloads.size(), 1u);
  for (int i = 1; i < 41; ++i) progress.update_file_bytes(fmt::format("f{:02}", i), "upstream", ByteUpdate::add, 1);
  const auto snapshot = progress.snapshot(true, std::chrono::steady_clock::now());
  ASSERT_TRUE(snapshot);
  const Json& activity = (*snapshot)["activity"];
  EXPECT_EQ((*snapshot)["operationId"], "op-1");
  // With 41 files in progress the list stops at forty and f40 is left out, but the detail line
  // still counts 41.
  ASSERT_EQ(activity["files"].size(), 40u);
  EXPECT_EQ(activity["files"][0]["path"], "f00");
  EXPECT_EQ(activity["files"][39]["path"], "f39");
  EXPECT_EQ(activity["files"][0]["state"], "transferring");
  EXPECT_EQ(activity["detail"], "0/41 files transferred");
}

TEST(PlanProgressReports, AggregateCapsAndRewindTakesResumedFirst) {
  CapturedActivity captured;
  // No file list is given, so the transfer is counted as one whole in a single entry. 100 bytes
  // arrive, then 10 more; the total of 100 caps both the received count and the count for the
  // source.
  PlanProgress aggregate(settings_for(captured, 100, 1, "copying from shared cache"));
  aggregate.update_file_bytes("", "shared", ByteUpdate::add, 100);
  aggregate.update_file_bytes("", "shared", ByteUpdate::add, 10);
  EXPECT_EQ(aggregate.file("").received, 100u);
  EXPECT_EQ(aggregate.file("").bytes_per_source.at("shared"), 100u);

  PlanProgress per_file(settings_for(captured, 1000, 1), {{"a", 1000, 60}});
  per_file.update_file_bytes("a", "upstream", ByteUpdate::add, 80);
  // 60 resumed bytes and 80 from upstream make 140, and a rewind of 100 leaves 40. The rewind
  // takes the 60 resumed bytes first, whose entry then disappears, and the other 40 from upstream,
  // 80 - 40 = 40.
  per_file.update_file_bytes("a", "upstream", ByteUpdate::rewind, 100);
  const PlanFileProgress a = per_file.file("a");
  EXPECT_EQ(a.received, 40u);
  EXPECT_FALSE(a.bytes_per_source.contains("resumed"));
  EXPECT_EQ(a.bytes_per_source.at("upstream"), 40u);
}

TEST(PlanProgressReports, RateNeedsAQuarterSecondAndDetailCountsVerifying) {
  CapturedActivity captured;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> files;
  for (int i = 0; i < 10; ++i) files.emplace_back(fmt::format("f{}", i), 10, 0);
  PlanProgress progress(settings_for(captured, 100, 10), files, start);
  // The times are passed in, so the test needs no sleep: 100 ms after the start is under the
  // quarter second and gives no rate, 2 s is over it.
  const auto early = progress.snapshot(true, start + std::chrono::milliseconds(100));
  EXPECT_FALSE((*early)["activity"].contains("bytesPerSecond"));
  for (int i = 0; i < 3; ++i) progress.mark_file_done(fmt::format("f{}", i), "upstream");
  progress.mark_file_verifying("f5", false);
  progress.mark_file_verifying("f6", false);
  const auto later = progress.snapshot(true, start + std::chrono::seconds(2));
  EXPECT_TRUE((*later)["activity"].contains("bytesPerSecond"));
  EXPECT_EQ((*later)["activity"]["detail"], "3/10 files transferred \u00b7 verifying 2");
  EXPECT_EQ((*later)["activity"]["sources"][0]["files"], 3);
}

// Tests grant refresh with the queue's receiving end in place of a controller: requests sent to
// ctx's outbound queue come out at receiver, and the answers go back through
// grant_refresh_registry().
class GrantRefreshTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    auto [tx, rx] = core::make_outbound_queue(runtime.executor(), 64);
    receiver.emplace(std::move(rx));
    ctx = std::make_shared<core::ModuleContext>(core::ModuleContext{.node_id = "node-g",
                                                                    .config = {},
                                                                    .manifest_path = {},
                                                                    .runtime_dir = {},
                                                                    .started_at = std::chrono::steady_clock::now(),
                                                                    .gpu = nullptr,
                                                                    .outbound = std::move(tx),
                                                                    .reconnect = nullptr});
  }
  // Answers every refresh request with `answer`; returns how many it saw.
  int answer_requests(const link::GrantRefreshAnswer& answer, int expected) {
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls without blocking, so the loop also ends when fewer requests come than expected, at the
    // 30 second deadline. Messages of other types are dropped. The entry is removed from the
    // registry before the answer is sent, so a request is answered once.
    while (seen < expected && std::chrono::steady_clock::now() < deadline) {
      if (auto message = receiver->try_recv()) {
        if (message->type != kGrantRefreshRequest) continue;
        seen += 1;
        payloads.push_back(message->payload);
        if (auto completion = link::grant_refresh_registry().remove(message->payload["requestId"].get<std::string>())) {
          completion->send(answer);
        }
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }
  std::optional<core::OutboundReceiver> receiver;
  std::shared_ptr<core::ModuleContext> ctx;
  std::vector<Json> payloads;
};

TEST_F(GrantRefreshTest, ConcurrentRejectionsShareOneRequest) {
  auto state = new_peer_grant_state("node-src", "models", "org/m", std::string(40, 'b'), "stale");
  // The lambda is kept in a variable because its coroutine reads the captures through the lambda
  // object, which has to live until the coroutine ends. Asio's awaitables start when awaited, so
  // neither refresh runs before the && that runs them side by side; stale lives in the coroutine's
  // frame until both are done.
  auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string stale = "stale";
    auto first = refresh_transfer_grant(*state, stale, *ctx);
    auto second = refresh_transfer_grant(*state, stale, *ctx);
    auto [a, b] = co_await (std::move(first) && std::move(second));
    co_return std::pair<std::string, std::string>(a.value_or("error: " + a.error()), b.value_or("error: " + b.error()));
  };
  // One answer is all the controller gives. A second request would stay in the queue, where the
  // last check of the test would find it, and its caller would get an error instead of the grant.
  std::thread controller([&] { answer_requests(link::GrantRefreshAnswer("fresh"), 1); });
  auto results = run(both());
  controller.join();
  EXPECT_EQ(results.first, "fresh");
  EXPECT_EQ(results.second, "fresh");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].dump().find(R"("sourceNodeId":"node-src","kind":"models","hfRepo":"org/m","revision":)") !=
                std::string::npos,
            true)
      << payloads[0].dump();
  EXPECT_TRUE(payloads[0]["requestId"].get<std::string>().starts_with("node-g-grant-"));
  EXPECT_EQ(run(current_grant(*state)), "fresh");
  // A stale grant that was replaced meanwhile gets the current one without a request.
  const std::string stale = "stale";
  EXPECT_EQ(run(refresh_transfer_grant(*state, stale, *ctx)).value(), "fresh");
  EXPECT_FALSE(receiver->try_recv().has_value());
}

TEST_F(GrantRefreshTest, ErrorsLeaveTheGrantAndTimeOutsSayTheirText) {
  auto state = new_peer_grant_state("node-src", "registry", std::nullopt, std::nullopt, "g1");
  std::thread controller([&] { answer_requests(link::GrantRefreshAnswer(std::unexpect, "peer unknown"), 1); });
  const std::string g1 = "g1";
  auto refused = run(refresh_transfer_grant(*state, g1, *ctx));
  controller.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "peer unknown");
  EXPECT_EQ(run(current_grant(*state)), "g1");
  EXPECT_FALSE(payloads[0].contains("hfRepo"));
  EXPECT_FALSE(payloads[0].contains("revision"));
  // Nobody answers this time, and the limit of 200 ms keeps the wait short. The refusal before did
  // not use the grant up: g1 is still current, so a new request goes out.
  auto timed_out = run(refresh_transfer_grant(*state, g1, *ctx, std::chrono::milliseconds(200)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "controller timed out refreshing the peer grant");
  // A timed-out request has to take its own entry out of the registry; an entry left behind would
  // stay there with nobody waiting.
  EXPECT_EQ(link::grant_refresh_registry().size(), 0u);
}

TEST(GrantRefreshIds, DifferInTheirCounterWithinOneMillisecond) {
  const std::string a = next_grant_refresh_id("n");
  const std::string b = next_grant_refresh_id("n");
  EXPECT_NE(a, b);
  // The part from the last dash on is compared by itself, so a difference in time elsewhere in the
  // id cannot make the test pass.
  EXPECT_NE(a.substr(a.rfind('-')), b.substr(b.rfind('-')));
}

}  // namespace
}  // namespace quorvel::transfer
