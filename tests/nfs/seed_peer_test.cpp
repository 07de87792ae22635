// Seeding a model into the shared origin against nfs-ganesha (and into a mounted path):
// the refusals, publication with its marker, "already present", conflicts, resumption of a
// remote staging folder and two seeders at once.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cache/ownership.hpp"
#include "core/manifest_file.hpp"
#include "nfs/seed.hpp"
#include "nfs/services.hpp"
#include "nfs_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;

// The texts double as expected values: tests hash them to find blob names, and the seven bytes of
// config.json are matched by other seven-byte texts, so a wrong copy can have the right size. The
// model sits in a subfolder, which makes the tree comparison cover nested paths.
const std::map<std::string, std::string> kFiles{{"config.json", "{\"a\":1}"}, {"sub/model.bin", std::string(300000, 'w')}};

// A node whose primary cache holds org/m and whose shared origin is `origin`.
struct SeedNode {
  // The environment variable is process-wide, so with two nodes alive the one built last decides
  // which cache a seed reads. The origin is only written into the manifest here; nothing in it is
  // created or contacted.
  explicit SeedNode(const core::SharedOrigin& origin, const std::string& revision = revision_of('a'))
      : host("VREL_CACHE_HOST_PATH", (tmp / "cache").c_str()) {
    local = make_repo(tmp / "cache", "org/m", revision, kFiles);
    core::Manifest manifest;
    manifest.shared_origin = origin;
    manifest.peer_serve.aggregate_mibps = 1000;
    write_text(tmp / "manifest.json", core::manifest_file_text(manifest).value());
    ctx = cache::testing::make_context(tmp / "manifest.json");
  }

  // Blocks until the seed has finished, so two calls can't overlap; the test with two seeders
  // spawns the coroutine itself. The hooks are left empty.
  core::CommandResult seed(const Json& payload) const {
    return run(seed_model_to_origin(*services, SeedHooks{}, payload, *ctx));
  }

  // Must stay declared before the environment guard: members are initialized in this order, and
  // the guard's initializer already uses the folder's path.
  TempDir tmp;
  ScopedEnv host;
  stdfs::path local;
  std::shared_ptr<core::ModuleContext> ctx;
  std::shared_ptr<cache::OriginServices> services = std::make_shared<NfsOriginServices>();
};

// Accepts either outcome, so it can be streamed into an assertion that expected success or one
// that expected failure.
std::string error_of(const core::CommandResult& r) { return r ? std::string("success: ") + r->dump() : r.error().message(); }

// The published folder equals the local one: the same names, file bytes and link targets.
void expect_same_tree(const stdfs::path& local, const stdfs::path& published) {
  // Sets make the comparison independent of directory order. The iterator does not descend through
  // directory links by default, so a link counts as one entry under its own name.
  std::set<std::string> a, b;
  for (auto it = stdfs::recursive_directory_iterator(local); it != stdfs::recursive_directory_iterator(); ++it) {
    a.insert(stdfs::relative(it->path(), local).string());
  }
  for (auto it = stdfs::recursive_directory_iterator(published); it != stdfs::recursive_directory_iterator(); ++it) {
    b.insert(stdfs::relative(it->path(), published).string());
  }
  // The verification marker the node may keep is its own.
  a.erase(".vrel.manifest.ok");
  // The marker is dropped from the local side only; one that had been copied into the published
  // folder would show up here as an extra name.
  EXPECT_EQ(a, b);
  for (const auto& rel : a) {
    const auto p = local / rel;
    // Links have to be tested first: is_regular_file follows them, so a snapshot link to a blob
    // would count as a file and its target text would go uncompared.
    if (stdfs::is_symlink(p)) {
      EXPECT_EQ(stdfs::read_symlink(p), stdfs::read_symlink(published / rel)) << rel;
    } else if (stdfs::is_regular_file(p)) {
      // Compared inside EXPECT_TRUE so that a mismatch names the file instead of printing 300000
      // bytes. Directories reach neither branch and are compared by name alone.
      EXPECT_TRUE(read_text(p) == read_text(published / rel)) << rel;
    }
  }
}

TEST(NfsSeed, PublishesIntoAnNfsOriginOnceAndThenReportsItPresent) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  SeedNode node{core::SharedOrigin(folder.origin)};
  const std::string display = cache::fmt_origin_location(core::SharedOrigin(folder.origin));

  // The blanks around the name are deliberate: the answer and the published folder must both carry
  // the trimmed "org/m".
  auto seeded = node.seed(Json{{"hfRepo", "  org/m  "}, {"revision", revision_of('a')}});
  ASSERT_TRUE(seeded) << error_of(seeded);
  // Comparing dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(seeded->dump(), Json({{"seeded", true}, {"hfRepo", "org/m"}, {"revision", revision_of('a')},
                                  {"originPath", display}})
                                .dump());
  const stdfs::path published = folder.path / "hub" / "models--org--m";
  expect_same_tree(node.local, published);
  const Json marker = Json::parse(read_text(cache::lock_marker_path(published)));
  EXPECT_EQ(marker["source"], "seed");
  EXPECT_EQ(marker["repo"], "org/m");
  EXPECT_EQ(marker["revision"], revision_of('a'));
  // Success must leave no working entries behind, neither a staging folder in the hub nor the
  // write probe at the export's root.
  for (const auto& e : stdfs::directory_iterator(folder.path / "hub")) {
    EXPECT_EQ(e.path().filename().string().find("staging-tmp"), std::string::npos) << e.path();
  }
  EXPECT_FALSE(stdfs::exists(folder.path / ".vrel-write-probe"));

  // The array form, and the origin now holding the revision.
  auto again = node.seed(Json::array({"org/m"}));
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(again->dump(), R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/m"})");
}

TEST(NfsSeed, RefusesWhatItCannotVouchFor) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  SeedNode node{core::SharedOrigin(folder.origin)};
  const std::string display = cache::fmt_origin_location(core::SharedOrigin(folder.origin));
  // A name of blanks is trimmed to nothing and reported as required, while an absent key is
  // reported as a missing field. The last two are well formed but ask for a repository or a
  // revision this node lacks.
  const struct {
    Json payload;
    std::string error;
  } cases[] = {
      {Json{{"hfRepo", "   "}}, "bad payload: hfRepo is required"},
      {Json{{"revision", "x"}}, "bad payload: missing field `hfRepo`"},
      {Json{{"hfRepo", "org/absent"}}, "This node does not hold a complete copy of \"org/absent\"."},
      {Json{{"hfRepo", "org/m"}, {"revision", revision_of('b')}},
       "Refusing to publish \"org/m\": this node holds revision " + revision_of('a') + " but " + revision_of('b') +
           " was requested."},
  };
  for (const auto& c : cases) {
    auto r = node.seed(c.payload);
    // Has to stop the test, because reading the error below needs a failed result.
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A manifest the local copy does not pass.
  auto manifest = cache::testing::manifest_of({{"config.json", "{\"a\":2}"}});
  // The manifest describes {"a":2} where the node holds {"a":1}. Both are seven bytes long, so a
  // size check alone would let the copy pass.
  auto failed = node.seed(Json{{"hfRepo", "org/m"}, {"manifest", cache::serialize_weights_manifest(manifest)}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Refusing to publish \"org/m\": the local copy failed manifest verification ("))
      << failed.error().message();
  // The fault lies in the local copy, hence this kind; a publication that fails at the origin
  // reports storage_origin instead.
  EXPECT_EQ(failed.error().report_kind(), core::ErrorReportKind::model_transfer);
  // All refusals above ran against this one export, so a single check at the end covers them
  // together.
  EXPECT_FALSE(stdfs::exists(folder.path / "hub" / "models--org--m"));

  // An export this node's identity may not write into.
  ExportFolder locked(peer);
  ::chmod(locked.path.c_str(), 0755);
  // A copy of the origin, so only the identity differs. Mode 0755 leaves writing to the owner, and
  // uid 4242 with gid 4242 gets no more than read and search.
  Origin stranger = locked.origin;
  stranger.uid = 4242;
  stranger.gid = 4242;
  SeedNode other{core::SharedOrigin(stranger)};
  auto refused = other.seed(Json{{"hfRepo", "org/m"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The shared cache origin \"" +
                                           cache::fmt_origin_location(core::SharedOrigin(stranger)) +
                                           "\" is not writable by this node.");
}

TEST(NfsSeed, AnotherRevisionInTheOriginIsAConflictNotAnOverwrite) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  // Their copy names another revision but holds no snapshot of it, so it is not "present".
  const stdfs::path theirs = make_repo(folder.path, "org/m", revision_of('f'), {{"config.json", "theirs"}});
  // Without a snapshot the seed does not stop at "already present" and goes on to publishing,
  // where revision f in refs/main collides with the node's revision a.
  stdfs::remove_all(theirs / "snapshots");
  SeedNode node{core::SharedOrigin(folder.origin)};
  auto r = node.seed(Json{{"hfRepo", "org/m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nfs origin: seed failed after 3 attempts: nfs origin: publish conflict \u2014 "
                                 "models--org--m already holds revision " +
                                     revision_of('f'));
  // The conflict must neither replace their files nor merge into them: the ref and the blob keep
  // their content and no snapshots folder appears.
  EXPECT_EQ(read_text(theirs / "refs" / "main"), revision_of('f'));
  EXPECT_EQ(read_text(theirs / "blobs" / base::crypto::sha256_hex("theirs")), "theirs");
  EXPECT_FALSE(stdfs::exists(theirs / "snapshots"));
}

TEST(NfsSeed, ACompleteSnapshotAtAnyRevisionIsAlreadyPresent) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const stdfs::path theirs = make_repo(folder.path, "org/m", revision_of('f'), {{"config.json", "theirs"}});
  SeedNode node{core::SharedOrigin(folder.origin)};
  const std::string present = R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/m"})";
  // Neither the requested revision nor a manifest the local copy would fail is looked at.
  const auto failing = cache::serialize_weights_manifest(cache::testing::manifest_of({{"config.json", "other"}}));
  // The node holds revision a. Against an empty origin, asking for b or passing a failing manifest
  // is refused, so success here shows that the origin is looked at before those local checks.
  const Json payloads[] = {
      Json{{"hfRepo", "org/m"}},
      Json{{"hfRepo", "org/m"}, {"revision", revision_of('b')}},
      Json{{"hfRepo", "org/m"}, {"revision", revision_of('a')}, {"manifest", failing}},
  };
  for (const Json& payload : payloads) {
    auto r = node.seed(payload);
    ASSERT_TRUE(r) << payload.dump() << ": " << error_of(r);
    EXPECT_EQ(r->dump(), present) << payload.dump();
  }
  EXPECT_EQ(read_text(theirs / "refs" / "main"), revision_of('f'));
  EXPECT_EQ(read_text(theirs / "snapshots" / revision_of('f') / "config.json"), "theirs");
  // An early "already present" must not have begun a staging folder.
  for (const auto& e : stdfs::directory_iterator(folder.path / "hub")) {
    EXPECT_EQ(e.path().filename().string().find("staging-tmp"), std::string::npos) << e.path();
  }
}

TEST(NfsSeed, ResumesAStagingFolderKeepingOnlyWhatMatches) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  SeedNode node{core::SharedOrigin(folder.origin)};
  const std::string rev = revision_of('a');
  // What an interrupted seed of the same revision left: a blob cut short, a blob of the right
  // size with other bytes, and an entry the local copy does not have.
  const stdfs::path staging = folder.path / "hub" / ("models--org--m.staging-tmp-" + rev);
  write_text(staging / ".vrel-staging-revision", rev);
  const std::string model_blob = base::crypto::sha256_hex(kFiles.at("sub/model.bin"));
  const std::string config_blob = base::crypto::sha256_hex(kFiles.at("config.json"));
  // Blobs are named by the hash of their full content, so both damaged files lie exactly where the
  // seed will want the real ones: one has 1000 of 300000 bytes, the other seven wrong bytes.
  write_text(staging / "blobs" / model_blob, kFiles.at("sub/model.bin").substr(0, 1000));
  write_text(staging / "blobs" / config_blob, std::string(kFiles.at("config.json").size(), 'X'));
  write_text(staging / "blobs" / "stray", "not ours");
  // A staging folder of another revision stays untouched.
  const stdfs::path other = folder.path / "hub" / ("models--org--m.staging-tmp-" + revision_of('b'));
  write_text(other / ".vrel-staging-revision", revision_of('b'));

  auto r = node.seed(Json{{"hfRepo", "org/m"}});
  ASSERT_TRUE(r) << error_of(r);
  const stdfs::path published = folder.path / "hub" / "models--org--m";
  // This also proves the stray blob was removed, since it would be an extra name in the published
  // tree.
  expect_same_tree(node.local, published);
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_TRUE(stdfs::exists(other / ".vrel-staging-revision"));
}

TEST(NfsSeed, TwoSeedersOfOneRevisionBothSucceed) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  SeedNode node{core::SharedOrigin(folder.origin)};
  auto [tx2, rx2] = core::make_outbound_queue(test_runtime().executor(), 64);
  // The second seeder has its own queue and node name but reads the same manifest, so both publish
  // the same local copy to the same origin.
  auto ctx2 = cache::testing::make_context(std::move(tx2), node.tmp / "manifest.json", "node-2");
  const Json payload{{"hfRepo", "org/m"}};
  auto& runtime = test_runtime();
  // Both coroutines are spawned before either result is awaited, which lets them overlap on the
  // runtime's threads.
  auto first = boost::asio::co_spawn(runtime.executor(), seed_model_to_origin(*node.services, SeedHooks{}, payload, *node.ctx),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime.executor(), seed_model_to_origin(*node.services, SeedHooks{}, payload, *ctx2),
                                      boost::asio::use_future);
  // Both results are collected before the first assertion, so an early return can't leave a seeder
  // running on locals that are gone.
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << error_of(a);
  ASSERT_TRUE(b) << error_of(b);
  // Timing decides who publishes. The other may find the revision present and answer false, so
  // only one true is demanded.
  EXPECT_TRUE((*a)["seeded"] == true || (*b)["seeded"] == true) << a->dump() << " " << b->dump();
  const stdfs::path published = folder.path / "hub" / "models--org--m";
  expect_same_tree(node.local, published);
  for (const auto& e : stdfs::directory_iterator(folder.path / "hub")) {
    EXPECT_EQ(e.path().filename().string().find("staging-tmp"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(stdfs::exists(cache::lock_marker_path(published)));
}

TEST(NfsSeed, PublishesIntoAMountedPathOrigin) {
  TempDir shared;
  SeedNode node{core::SharedOrigin(core::SharedOriginPath{(shared / "origin").string()})};
  // Making the folder after the node is fine, because it is needed only once the seed runs.
  stdfs::create_directories(shared / "origin");
  auto r = node.seed(Json{{"hfRepo", "org/m"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["seeded"], true);
  EXPECT_EQ((*r)["originPath"], (shared / "origin").string());
  const stdfs::path published = shared / "origin" / "hub" / "models--org--m";
  expect_same_tree(node.local, published);
  EXPECT_EQ(Json::parse(read_text(cache::lock_marker_path(published)))["source"], "seed");
}

// A publication that fails carries the origin's report kind beside its text.
TEST(NfsSeed, AFailedPublicationIntoAMountedPathCarriesTheOriginKind) {
  TempDir shared;
  stdfs::create_directories(shared / "origin");
  // A regular file in the hub's place makes creating the folder fail even for root, which
  // permission bits would not.
  write_text(shared / "origin" / "hub", "a file where the hub folder belongs");
  SeedNode node{core::SharedOrigin(core::SharedOriginPath{(shared / "origin").string()})};
  auto r = node.seed(Json{{"hfRepo", "org/m"}});
  ASSERT_FALSE(r);
  // Only the prefix is compared; what follows it is left open.
  EXPECT_TRUE(r.error().message().starts_with("create shared origin hub: ")) << r.error().message();
  EXPECT_EQ(r.error().report_kind(), core::ErrorReportKind::storage_origin);
}

TEST(NfsSeed, TheSpaceNeededCountsEachBlobOnce) {
  TempDir tmp;
  const stdfs::path repo = make_repo(tmp.path(), "org/m", revision_of('a'), {{"a.bin", std::string(1000, 'a')}});
  std::uint64_t expected = 1000 + 40;  // the blob and refs/main
  for (auto it = stdfs::recursive_directory_iterator(repo); it != stdfs::recursive_directory_iterator(); ++it) {
    // A link adds the length of its target text, not the size of what it points to. Following the
    // snapshot link would count the 1000 bytes of a.bin twice.
    if (it->is_symlink()) expected += stdfs::read_symlink(it->path()).string().size();
  }
  EXPECT_EQ(tree_bytes_nofollow(repo), expected);
}

}  // namespace
}  // namespace quorvel::nfs
