// The cache deletions on real hubs: refusal codes, markers, quantisation groups with their
// blobs and refs, and models on a plain-path shared origin. The process runtime's empty
// workload table stands in for the census (the dockerd tests cover containers).
#include <gtest/gtest.h>

#include <future>

#include "base/async_task.hpp"
#include "base/crypto.hpp"
#include "cache/ownership.hpp"
#include "cache/weights.hpp"
#include "staging/cache_deletions.hpp"
#include "staging/staging_module.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using testing::make_repo;
using quorvel::testing::ScopedEnv;

// Forty characters from the hexadecimal alphabet, the length of a Git commit id, because the tests
// use these strings as snapshot directory names. Two different ids let one repository hold two
// snapshots side by side.
const std::string kDeletionsRev = std::string(40, 'a');
const std::string kOldRev = std::string(40, 'b');

// The assertion is fatal for this helper alone: if the marker cannot be written, the failure is
// recorded, but the calling test goes on and its later ownership checks fail as well.
void own(const stdfs::path& repo) {
  ASSERT_TRUE(cache::write_lock_marker(repo, cache::lock_marker_json("org/m", std::nullopt, "node-s", "hub")));
}

// A new fixture object is built for each test, so markers and repositories made in one hub do not
// reach the next test. Commands go through run() as they would arrive by name, and error_of()
// turns the result into text that can be compared.
class CacheDeletionsTest : public ::testing::Test {
 protected:
  core::CommandResult run(std::string type, Json payload) {
    // The coroutine takes its inputs as parameters by value, so they are stored in its frame and
    // stay valid across the suspension. The shared context parameter keeps the object behind *ctx
    // alive, and services lives in the same frame because it is passed on to the awaited call.
    auto run = [](std::string type, Json payload, core::SharedModuleContext ctx) -> asio::awaitable<core::CommandResult> {
      const StagingServices services;
      co_return co_await stage_dispatch(type, std::move(payload), *ctx, services);
    };
    return testing::test_runtime().block_on(run(std::move(type), std::move(payload), node_.shared_ctx()));
  }
  // Success gives an empty string, so a comparison with an expected refusal fails when the command
  // unexpectedly succeeds.
  static std::string error_of(const core::CommandResult& r) { return r ? std::string() : r.error().message(); }

  // Declared before the node so that the variable is set while the node is constructed and is
  // still set while it is destroyed. Members are built in declaration order and destroyed in
  // reverse.
  ScopedEnv runtime_{"VREL_ENGINE_RUNTIME", "process"};
  testing::StagingNode node_;
};

TEST_F(CacheDeletionsTest, CachedModelNeedsOwnershipAndTakesBothMarkers) {
  const stdfs::path repo = make_repo(node_.cache_root(), "org/m", kDeletionsRev, {{"w.bin", "weights"}});
  EXPECT_EQ(error_of(run("cmd:delete_cached_model", Json{{"repoId", "org/m"}})),
            "cached_model_unowned: model has no .vrel.lock marker; use the unowned-model audit");
  // A value of the wrong type is treated like a missing field and gets the plain message. A string
  // of blanks passes that check and is refused later with a code, so callers can meet two
  // different texts for one field.
  EXPECT_EQ(error_of(run("cmd:delete_cached_model", Json{{"repoId", 5}})), "repoId is required");
  EXPECT_EQ(error_of(run("cmd:delete_cached_model", Json{{"repoId", "  "}})), "cached_repo_required: a repo id is required");
  own(repo);
  // Without this second marker the check below that it has disappeared would hold trivially.
  testing::write_text(cache::verification_marker_path(repo), "{}");
  // The two deletion commands divide the hub by the lock marker: the same repository that the
  // cached deletion refused a moment ago is now refused by the unowned deletion.
  EXPECT_EQ(error_of(run("cmd:delete_unowned_model", Json{{"path", repo.string()}})),
            "unowned_model_owned: model has a .vrel.lock marker");

  const auto deleted = run("cmd:delete_cached_model", Json{{"repoId", "org/m"}});
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_EQ((*deleted)["path"], repo.string());
  // The repository holds seven bytes, which are reported as exactly 0.0 gigabytes. The figure
  // therefore says nothing about whether files went; the existence checks below do that.
  EXPECT_EQ((*deleted)["freedGb"], 0.0);
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(stdfs::exists(cache::lock_marker_path(repo)));
  EXPECT_FALSE(stdfs::exists(cache::verification_marker_path(repo)));

  // Gone already: a stale marker is cleared and nothing is freed.
  testing::write_text(cache::lock_marker_path(repo), "{}");
  const auto again = run("cmd:delete_cached_model", Json{{"repoId", "org/m"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["freedGb"], 0.0);
  EXPECT_FALSE(stdfs::exists(cache::lock_marker_path(repo)));
}

TEST_F(CacheDeletionsTest, UnownedDeletionChecksThePathFirst) {
  const stdfs::path repo = make_repo(node_.cache_root(), "org/u", kDeletionsRev, {{"w.bin", "weights"}});
  const stdfs::path link = node_.dir() / "linked";
  // The link leads to a real model directory, so the refusal expected for it comes from the
  // selected entry being a link and not from a missing target.
  stdfs::create_directory_symlink(repo, link);
  const stdfs::path linked_hub = node_.dir() / "hub-link";
  stdfs::create_directory_symlink(node_.hub(), linked_hub);
  // The name has the form of a model directory, which leaves its location as the ground for
  // refusal.
  const stdfs::path elsewhere = node_.dir() / "models--org--x";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(repo / "snapshots" / "deeper");
  struct Case {
    Json path;
    std::string error;
  };
  // The location rule is about the direct parent. The hub itself fails because its parent is
  // another folder, and snapshots fails because its parent is the repository, although it lies
  // inside the hub. The refsx entry would be in the right place but does not exist, so the file
  // system error is passed on.
  const Case cases[] = {
      {5, "path is required"},
      {" ", "unowned_path_required: path is required"},
      {link.string(), "unowned_path_not_directory: selected path is not a model directory"},
      {node_.hub().string(), "unowned_path_outside_primary: selected path is not in the primary hub"},
      {(repo / "snapshots").string(), "unowned_path_outside_primary: selected path is not in the primary hub"},
      {elsewhere.string(), "unowned_path_outside_primary: selected path is not in the primary hub"},
      {(node_.hub() / "refsx").string(), "unowned_path_unavailable: No such file or directory"},
  };
  // These refusals must leave the files alone: two rows point at or into the org/u repository, and
  // the successful deletion at the end of the test still needs it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.dump());
    EXPECT_EQ(error_of(run("cmd:delete_unowned_model", Json{{"path", c.path}})), c.error);
  }
  // The prefix with nothing after it. It is a direct child of the hub, so it passes the location
  // check and is stopped by the name check.
  stdfs::create_directories(node_.hub() / "models--");
  EXPECT_EQ(error_of(run("cmd:delete_unowned_model", Json{{"path", (node_.hub() / "models--").string()}})),
            "unowned_path_not_model: selected directory is not a models--* entry");

  // Through a linked parent folder that resolves into the hub.
  const auto deleted = run("cmd:delete_unowned_model", Json{{"path", (linked_hub / "models--org--u").string()}});
  ASSERT_TRUE(deleted) << error_of(deleted);
  // The answer names the resolved location, not the linked path that was sent. The expected hub is
  // made canonical too, since the temporary directory may itself be reached through a link.
  EXPECT_EQ((*deleted)["path"], stdfs::canonical(node_.hub()).string() + "/models--org--u");
  EXPECT_FALSE(stdfs::exists(repo));
}

TEST_F(CacheDeletionsTest, AStagingFolderIsNotAnUnownedModel) {
  // The name begins with models-- and so looks like a model entry, but its suffix makes it an
  // invalid model directory name. Deleting it would destroy a copy that is still being staged.
  const stdfs::path staging = node_.hub() / ("models--org--m.staging-tmp-" + kDeletionsRev);
  testing::write_text(staging / ".vrel-staging-revision", kDeletionsRev);
  testing::write_text(staging / "snapshots" / kDeletionsRev / "w.bin", "part");
  EXPECT_EQ(error_of(run("cmd:delete_unowned_model", Json{{"path", staging.string()}})),
            "unowned_path_not_model: invalid model directory name");
  // The refusal has to come before any removal, so the partial file must still have its content.
  EXPECT_EQ(cache::testing::read_text(staging / "snapshots" / kDeletionsRev / "w.bin"), "part");
}

TEST_F(CacheDeletionsTest, ABadRepositoryIdIsRefusedWithACode) {
  // The cases are a parent segment, a dot segment, an empty segment and a backslash; the last
  // literal is the three characters a, backslash and b.
  for (const char* id : {"../x", "org/./m", "org//m", "a\\b"}) {
    SCOPED_TRACE(id);
    // The id is put between the quotes unchanged, so the backslash appears once in the message and
    // is not escaped.
    const std::string refusal = "cached_repo_invalid: invalid repository id \"" + std::string(id) + "\"";
    EXPECT_EQ(error_of(run("cmd:delete_cached_model", Json{{"repoId", id}})), refusal);
    // No such repository or marker was created, yet the answer is not the unowned refusal: the id
    // is checked before ownership. The group key is filled in so that it cannot be the reason.
    EXPECT_EQ(error_of(run("cmd:delete_cached_model_files", Json{{"repoId", id}, {"groupKey", "m.gguf"}})), refusal);
  }
}

// A repository with two quantisations in the current snapshot and one in an older one.
stdfs::path quant_repo(const stdfs::path& root) {
  // Both make_repo calls use org/g, so the second adds a revision to the same repository. The Q8
  // content is the same 3000 bytes each time, and because blobs are named by the SHA-256 of their
  // content, both snapshots share one blob.
  const stdfs::path repo =
      make_repo(root, "org/g", kOldRev, {{"model-Q8_0.gguf", std::string(3000, '8')}});
  // The shard in sub has Q4_K_M in its name but is a group of its own, so deleting
  // model-Q4_K_M.gguf must not touch it.
  make_repo(root, "org/g", kDeletionsRev,
            {{"model-Q4_K_M.gguf", std::string(1000, '4')}, {"model-Q8_0.gguf", std::string(3000, '8')},
             {"sub/model-Q4_K_M-00001-of-00002.gguf", std::string(500, 'a')}});
  // The hour between the two timestamps fixes which snapshot is older, whatever the clock
  // resolution and however quickly both were created.
  stdfs::last_write_time(repo / "snapshots" / kOldRev, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  return repo;
}

TEST(CacheQuantDeletionTest, RemovesTheGroupAndTheBlobsNoSnapshotKeeps) {
  quorvel::testing::TempDir tmp;
  const stdfs::path repo = quant_repo(tmp.path());
  // A file of the group that resolves outside the repository stays.
  testing::write_text(tmp.path() / "outside.gguf", "x");
  // The link carries the name of the group's file but leads out of the repository, so following it
  // would delete data that the cache does not hold.
  stdfs::create_symlink(tmp.path() / "outside.gguf", repo / "snapshots" / kOldRev / "model-Q4_K_M.gguf");

  auto freed = remove_quant_group(repo, "model-Q4_K_M.gguf");
  ASSERT_TRUE(freed) << freed.error();
  // This is the size of the Q4 blob alone. The one-byte outside file is not counted, which matches
  // it being left in place.
  EXPECT_EQ(*freed, 1000u);
  EXPECT_FALSE(stdfs::exists(repo / "snapshots" / kDeletionsRev / "model-Q4_K_M.gguf"));
  EXPECT_TRUE(stdfs::exists(repo / "snapshots" / kDeletionsRev / "sub"));  // another group (the shard)
  EXPECT_TRUE(stdfs::exists(tmp.path() / "outside.gguf"));
  EXPECT_TRUE(stdfs::is_symlink(repo / "snapshots" / kOldRev / "model-Q4_K_M.gguf"));
  EXPECT_EQ(cache::testing::read_text(repo / "refs" / "main"), kDeletionsRev);

  // The Q8 blob is shared by both snapshots: it goes only with the last reference.
  auto q8 = remove_quant_group(repo, "model-Q8_0.gguf");
  ASSERT_TRUE(q8);
  // The blob had a file in each of two snapshots but is counted once: 3000 bytes, not 6000.
  EXPECT_EQ(*q8, 3000u);
  // Only the outside link is left in the old snapshot; the current one keeps the shard and the refs.
  EXPECT_FALSE(stdfs::exists(repo / "snapshots" / kOldRev / "model-Q8_0.gguf"));
  EXPECT_FALSE(stdfs::exists(repo / "blobs" / base::crypto::sha256_hex(std::string(3000, '8'))));
  // The shard in sub still keeps the current snapshot in existence, so the ref has a valid target
  // and stays as it was.
  EXPECT_EQ(cache::testing::read_text(repo / "refs" / "main"), kDeletionsRev);
}

TEST(CacheQuantDeletionTest, RefsMainIsRepairedOrRemoved) {
  quorvel::testing::TempDir tmp;
  const stdfs::path repo = quant_repo(tmp.path());
  // Taking away the shard and the Q8 file leaves the Q4 file as the last one in the current
  // snapshot, so deleting that group empties the revision.
  stdfs::remove_all(repo / "snapshots" / kDeletionsRev / "sub");
  stdfs::remove(repo / "snapshots" / kDeletionsRev / "model-Q8_0.gguf");
  ASSERT_TRUE(remove_quant_group(repo, "model-Q4_K_M.gguf"));
  EXPECT_FALSE(stdfs::exists(repo / "snapshots" / kDeletionsRev));
  // The emptied snapshot is gone, and a ref that still named it would dangle. It moves to the
  // older revision, which still holds the Q8 file.
  EXPECT_EQ(cache::testing::read_text(repo / "refs" / "main"), kOldRev);
  ASSERT_TRUE(remove_quant_group(repo, "model-Q8_0.gguf"));
  // The second deletion empties the last snapshot. With no revision left to name, the ref file is
  // removed and not left blank.
  EXPECT_FALSE(stdfs::exists(repo / "refs" / "main"));
}

TEST_F(CacheDeletionsTest, QuantDeletionThroughTheCommand) {
  const stdfs::path repo = quant_repo(node_.cache_root());
  // The repository has no marker yet, but the group key is what gets reported, so the payload is
  // checked before ownership. An absent key and an empty one have different texts.
  EXPECT_EQ(error_of(run("cmd:delete_cached_model_files", Json{{"repoId", "org/g"}})), "groupKey is required");
  EXPECT_EQ(error_of(run("cmd:delete_cached_model_files", Json{{"repoId", "org/g"}, {"groupKey", ""}})),
            "group_key_required: a GGUF quant group key is required");
  EXPECT_EQ(error_of(run("cmd:delete_cached_model_files", Json{{"repoId", "org/g"}, {"groupKey", "model-Q4_K_M.gguf"}})),
            "cached_model_unowned: model has no .vrel.lock marker; use the unowned-model audit");
  own(repo);
  const auto deleted = run("cmd:delete_cached_model_files", Json{{"repoId", "org/g"}, {"groupKey", "model-Q4_K_M.gguf"}});
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_EQ((*deleted)["path"], repo.string());
  EXPECT_FALSE(stdfs::exists(repo / "snapshots" / kDeletionsRev / "model-Q4_K_M.gguf"));
}

TEST(CacheOriginDeletionTest, PathOriginModelsAndAMissingOrigin) {
  quorvel::testing::TempDir origin;
  ScopedEnv runtime("VREL_ENGINE_RUNTIME", "process");
  // The origin directory is used directly as a cache root, which is why make_repo below gets the
  // same path.
  testing::StagingNode node(Json{{"sharedOrigin", {{"kind", "path"}, {"hostPath", origin.path().string()}}}});
  const stdfs::path repo = make_repo(origin.path(), "org/o", kDeletionsRev, {{"w.bin", "w"}});
  testing::write_text(cache::lock_marker_path(repo), "{}");
  // Capturing the node by reference is fine here because block_on finishes before the call
  // returns. The inner coroutine captures nothing and receives its inputs by value.
  auto run = [&node](Json payload) {
    auto op = [](Json payload, core::SharedModuleContext ctx) -> asio::awaitable<core::CommandResult> {
      const StagingServices services;
      co_return co_await stage_dispatch("cmd:delete_origin_model", std::move(payload), *ctx, services);
    };
    return testing::test_runtime().block_on(op(std::move(payload), node.shared_ctx()));
  };
  EXPECT_EQ(*run(Json{{"repoId", "org/o"}}), (Json{{"deleted", true}, {"origin", origin.path().string()}}));
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(stdfs::exists(cache::lock_marker_path(repo)));
  // Repeating the deletion is not an error: a model that is already absent gives deleted false, so
  // a caller can retry.
  EXPECT_EQ(*run(Json{{"repoId", "org/o"}}), (Json{{"deleted", false}, {"origin", origin.path().string()}}));
  // A blank id gets the same text as a missing one here, whereas cmd:delete_cached_model has a
  // coded refusal for it.
  EXPECT_EQ(run(Json{{"repoId", " "}}).error().message(), "repoId is required");

  testing::StagingNode bare;
  auto op = [](core::SharedModuleContext ctx) -> asio::awaitable<core::CommandResult> {
    // The payload is complete, so the absent origin is the one thing left to refuse.
    Json payload = {{"repoId", "org/o"}};
    const StagingServices services;
    co_return co_await stage_dispatch("cmd:delete_origin_model", std::move(payload), *ctx, services);
  };
  EXPECT_EQ(testing::test_runtime().block_on(op(bare.shared_ctx())).error().message(),
            "No shared origin is configured on this node.");
}

}  // namespace
}  // namespace quorvel::staging
