// The read-only cache commands on real hubs: describing a revision, the stored inventories,
// the origin probe, other caches on the host and the unowned models.
#include <gtest/gtest.h>

#include "cache/ownership.hpp"
#include "cache/private_model.hpp"
#include "cache/status.hpp"
#include "staging/cache_queries.hpp"
#include "staging/staging_module.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;
using base::json::Json;
using testing::make_repo;

// Written with a lower-case letter so that the upper-case form is a different string with the same
// hexadecimal value.
const std::string kRev = std::string(40, 'c');

// The node is an argument because the tests need nodes with different settings. The coroutine
// holds its own copies of the type, the payload and the shared context, so nothing it uses depends
// on the caller's temporaries.
core::CommandResult run(const testing::StagingNode& node, std::string type, Json payload) {
  auto op = [](std::string type, Json payload, core::SharedModuleContext ctx) -> asio::awaitable<core::CommandResult> {
    const StagingServices services;
    co_return co_await stage_dispatch(type, std::move(payload), *ctx, services);
  };
  return testing::test_runtime().block_on(op(std::move(type), std::move(payload), node.shared_ctx()));
}
std::string error_of(const core::CommandResult& r) { return r ? std::string() : r.error().message(); }

TEST(CacheQueriesTest, DescribeChecksIdsRevisionsAndDescribesTheSnapshot) {
  testing::StagingNode node;
  make_repo(node.cache_root(), "org/d", kRev, {{"a.bin", "alpha"}, {"b/c.txt", "gamma"}});
  struct Case {
    Json payload;
    std::string error;
  };
  const std::string upper = std::string(40, 'C');
  // The rows follow a request through its checks: required fields, the shape of the id, the format
  // of the revision, then the cache itself. A well-formed revision that is not held is answered
  // with the one that is, and the upper-case row expects success because hexadecimal case does not
  // matter.
  const Case cases[] = {
      {Json{{"hfRepo", "org/d"}}, "bad payload: missing field `revision`"},
      {Json{{"hfRepo", "one"}, {"revision", kRev}}, "hfRepo must be a complete safe repository id"},
      {Json{{"hfRepo", "a/b/c"}, {"revision", kRev}}, "hfRepo must be a complete safe repository id"},
      {Json{{"hfRepo", "../b"}, {"revision", kRev}}, "hfRepo must be a complete safe repository id"},
      {Json{{"hfRepo", "a b/c"}, {"revision", kRev}}, "hfRepo must be a complete safe repository id"},
      {Json{{"hfRepo", "org/d"}, {"revision", "abc"}}, "revision must be an exact 40- or 64-character hexadecimal id"},
      {Json{{"hfRepo", "org/d"}, {"revision", std::string(40, 'd')}},
       "model org/d holds revision " + kRev + ", not " + std::string(40, 'd')},
      {Json{{"hfRepo", "org/e"}, {"revision", kRev}},
       "model org/e is not present in the primary cache: No such file or directory"},
      {Json{{"hfRepo", "org/d"}, {"revision", upper}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(error_of(run(node, "cmd:describe_model_files", c.payload)), c.error);
  }
  const auto described = run(node, "cmd:describe_model_files", Json{{"hfRepo", "org/d"}, {"revision", kRev}});
  ASSERT_TRUE(described);
  // The sum of both files: alpha and gamma have five bytes each.
  EXPECT_EQ((*described)["total_size"], 10);
  EXPECT_EQ((*described)["files"][0]["path"], "a.bin");
  // Files in subfolders are listed by their path relative to the snapshot, not by their bare name.
  EXPECT_EQ((*described)["files"][1]["path"], "b/c.txt");
}

TEST(CacheQueriesTest, PullInventoryKinds) {
  testing::StagingNode node;
  // A missing list and an empty one get the same refusal, so a request without kinds is not taken
  // to mean all of them.
  EXPECT_EQ(error_of(run(node, "cmd:pull_inventory", Json::object())), "kinds must be a non-empty array");
  EXPECT_EQ(error_of(run(node, "cmd:pull_inventory", Json{{"kinds", Json::array()}})), "kinds must be a non-empty array");
  // One unknown name refuses the whole request, even though cache is valid and stands before it.
  EXPECT_EQ(error_of(run(node, "cmd:pull_inventory", Json{{"kinds", {"cache", "gpus"}}})), "unknown inventory kind: gpus");
  Json record = {{"path", "/x"}, {"critical", true}};
  // The status is stored without naming a node, so it is shared state that other tests in the
  // process can overwrite. It is set here, directly before the pull that reads it.
  cache::store_cache_status({record}, Json{{"local_ok", true}});
  // The number 5 is skipped, unlike an unknown string: the request succeeds and the answer has
  // keys for the three names alone.
  const auto pulled = run(node, "cmd:pull_inventory", Json{{"kinds", {"cache", 5, "containers", "models"}}});
  ASSERT_TRUE(pulled) << error_of(pulled);
  const std::vector<std::string> keys = {"cache", "containers", "models"};
  std::vector<std::string> seen;
  for (auto& [k, v] : pulled->items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ((*pulled)["cache"]["cacheCritical"], true);
  EXPECT_EQ((*pulled)["cache"]["cacheStatus"][0], record);
  // The fingerprint is taken after the pull, so the comparison relies on no other status being
  // stored in between.
  EXPECT_EQ((*pulled)["cache"]["digest"], cache::cache_status_fingerprint());
  EXPECT_TRUE((*pulled)["containers"]["containers"].is_array());
  EXPECT_TRUE((*pulled)["models"].contains("truncated"));
}

TEST(CacheQueriesTest, ProbeOriginOfPathOrigins) {
  testing::StagingNode bare;
  // The whole object is compared: without an origin the answer has no further fields, even when a
  // measurement was asked for.
  EXPECT_EQ(*run(bare, "cmd:probe_origin", Json{{"measure", true}}), (Json{{"configured", false}}));

  quorvel::testing::TempDir origin;
  testing::StagingNode node(Json{{"sharedOrigin", {{"kind", "path"}, {"hostPath", origin.path().string()}}}});
  // Three mebibytes, 3145728 bytes, give the throughput measurement something to read.
  make_repo(origin.path(), "org/o", kRev, {{"w.bin", std::string(3 << 20, 'w')}});
  const auto probed = run(node, "cmd:probe_origin",
                          Json{{"measure", true}, {"hfRepo", "org/o"}, {"revision", std::string(40, 'e')}});
  ASSERT_TRUE(probed);
  EXPECT_EQ((*probed)["configured"], true);
  EXPECT_EQ((*probed)["ok"], true);
  EXPECT_TRUE((*probed)["detail"].is_null());
  EXPECT_EQ((*probed)["origin"], origin.path().string());
  EXPECT_TRUE((*probed)["readMbps"].is_number());
  // The origin holds the model at another revision than the one asked for. The answer is present
  // false with the revision found, which separates this case from the absent model below, where
  // the revision is null.
  EXPECT_EQ((*probed)["repo"], (Json{{"present", false}, {"revision", kRev}}));
  const auto absent = run(node, "cmd:probe_origin", Json{{"hfRepo", "org/none"}});
  EXPECT_EQ((*absent)["repo"], (Json{{"present", false}, {"revision", nullptr}}));
  // No measurement was requested in this call, so the speed is null and not zero.
  EXPECT_TRUE((*absent)["readMbps"].is_null());

  // The configuration still names the folder after it is gone. The origin therefore counts as
  // configured but not ok, and repo is null because nothing can be said about the model.
  stdfs::remove_all(origin.path());
  const auto unmounted = run(node, "cmd:probe_origin", Json{{"hfRepo", "org/o"}});
  EXPECT_EQ((*unmounted)["ok"], false);
  EXPECT_TRUE((*unmounted)["detail"].is_string());
  EXPECT_TRUE((*unmounted)["repo"].is_null());
}

TEST(CacheQueriesTest, UnownedModelsAndPrivateIdentities) {
  testing::StagingNode node;
  make_repo(node.cache_root(), "org/free", kRev, {{"w.bin", "w"}});
  const stdfs::path owned = make_repo(node.cache_root(), "org/mine", kRev, {{"w.bin", "w"}});
  ASSERT_TRUE(cache::write_lock_marker(owned, "{}"));
  const stdfs::path broken = make_repo(node.cache_root(), "vrel/broken", kRev, {{"w.bin", "w"}});
  // This repository has its lock marker, so it is not listed for lack of ownership. The unreadable
  // metadata written next is what puts it in the list.
  ASSERT_TRUE(cache::write_lock_marker(broken, "{}"));
  testing::write_text(broken / cache::kPrivateMetadataFile, "{not json");
  const auto listed = run(node, "cmd:list_unowned_models", Json());
  ASSERT_TRUE(listed);
  const Json& models = (*listed)["models"];
  // The size check is fatal because the lines below index both entries.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["hfRepo"], "org/free");
  EXPECT_EQ(models[0]["reason"], "unowned");
  EXPECT_EQ(models[0]["revision"], kRev);
  EXPECT_GT(models[0]["lastModifiedAt"].get<std::int64_t>(), 0);
  EXPECT_EQ(models[1]["hfRepo"], "vrel/broken");
  EXPECT_EQ(models[1]["reason"], "private_identity_invalid");
  EXPECT_TRUE((*listed)["totalGb"].is_number());
}

TEST(CacheQueriesTest, TheWorkersOwnStagingFoldersAreNotUnownedModels) {
  testing::StagingNode node;
  make_repo(node.cache_root(), "org/free", kRev, {{"w.bin", "w"}});
  // A staged copy in progress, an import staging folder and the shared staging area.
  testing::write_text(node.hub() / ("models--org--m.staging-tmp-" + kRev) / "snapshots" / kRev / "w.bin", "part");
  testing::write_text(node.hub() / ("models--org--m.staging-tmp-" + kRev) / ".vrel-staging-revision", kRev);
  testing::write_text(node.hub() / (".models--org--i.vrel-import-" + kRev) / "w.bin", "part");
  testing::write_text(node.hub() / ".staging-tmp" / "models--org--s" / "w.bin", "part");
  const auto listed = run(node, "cmd:list_unowned_models", Json());
  ASSERT_TRUE(listed);
  const Json& models = (*listed)["models"];
  // The ordinary repository must still appear; an empty list would otherwise look like correct
  // filtering.
  ASSERT_EQ(models.size(), 1u) << models.dump();
  EXPECT_EQ(models[0]["hfRepo"], "org/free");
}

TEST(CacheQueriesTest, ScanFindsOtherCachesOnly) {
  testing::StagingNode node;
  quorvel::testing::TempDir other;
  quorvel::testing::TempDir incomplete;
  make_repo(other.path(), "org/x", kRev, {{"w.bin", "w"}});
  stdfs::create_directories(incomplete.path() / "hub" / "models--org--y");  // no complete revision
  // The node's own cache has a complete model, so it is left out for being the node's own and not
  // for being empty.
  make_repo(node.cache_root(), "org/c", kRev, {{"w.bin", "w"}});
  const cache::CacheRoots roots = cache::cache_roots_from_manifest(node.manifest_path());
  // The root and its hub folder are both given as candidates and must merge into one entry. The
  // others must add nothing and must not make the scan fail, including the path that does not
  // exist.
  const Json found = scan_caches(roots, {other.path(), other.path() / "hub", incomplete.path(), node.cache_root(),
                                         "/proc", node.dir() / "missing"});
  ASSERT_EQ(found["caches"].size(), 1u) << found.dump();
  const Json& entry = found["caches"][0];
  // The entry names the canonical cache root, although its hub subfolder was offered as well.
  EXPECT_EQ(entry["path"], stdfs::canonical(other.path()).string());
  EXPECT_EQ(entry["repoCount"], 1);
  EXPECT_EQ(entry["writable"], true);
  EXPECT_TRUE(entry["ownerUid"].is_number());
}

}  // namespace
}  // namespace quorvel::staging
