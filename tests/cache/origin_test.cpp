// The origin services' defaults: a plain-path origin served from the file system, an NFS
// origin answered with a clear error until the NFS client is installed.
#include <gtest/gtest.h>

#include "cache/origin.hpp"
#include "cache/ownership.hpp"
#include "cache_fixture.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::TempDir;
using testing::make_repo;
using testing::revision_of;
using testing::write_text;

// Checks the default origin services on real folders: lookup, snapshot, inventory, speed
// measurement and deletion for an origin that is a path, and refusal for one that is NFS. The
// services are coroutines, so a small wrapper runs each call to its end on the test runtime before
// the result is compared. Repositories come from the fixture and are then altered on disk with
// markers, metadata or links. In the first case the deletion has to come last, since it removes
// what the other calls read.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  return testing::test_runtime().block_on(std::move(task));
}

TEST(OriginDefaults, PathOriginLookupSnapshotMeasureAndDelete) {
  TempDir tmp;
  const stdfs::path repo = make_repo(tmp.path(), "org/m", revision_of('a'),
                                     {{"config.json", "{}"}, {"sub/w.bin", std::string(3 * 1048576, 'w')}});
  write_text(lock_marker_path(repo), "{}");
  // A repository folder without any revision, to tell "present but empty" from "absent".
  stdfs::create_directories(hub_repo_dir(tmp.path(), "org/bare"));
  const core::SharedOrigin origin(core::SharedOriginPath{tmp.path().string()});
  OriginServices services;

  EXPECT_EQ(run(services.lookup_origin_repo(origin, "org/m")).value(), (OriginRepoPresence{true, revision_of('a')}));
  EXPECT_EQ(run(services.lookup_origin_repo(origin, "org/bare")).value(), (OriginRepoPresence{true, std::nullopt}));
  // Absence is an ordinary value, not an error: value() is called on the result before present is
  // read.
  EXPECT_FALSE(run(services.lookup_origin_repo(origin, "org/absent")).value().present);

  auto snapshot = run(services.fetch_origin_snapshot(origin, "org/m"));
  // Two layers: the outer one says whether the call worked, the inner one whether there is a
  // snapshot. Both have to hold before the fields are read.
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->revision, revision_of('a'));
  // 2 bytes of config.json plus 3145728 of sub/w.bin make 3145730.
  EXPECT_EQ((*snapshot)->total_bytes, 2u + 3 * 1048576);
  std::vector<std::string> paths;
  for (const auto& f : (*snapshot)->files) paths.push_back(f.rel_path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"config.json", "sub/w.bin"}));
  EXPECT_FALSE(run(services.fetch_origin_snapshot(origin, "org/bare")).value());

  auto rate = run(services.measure_read_mbps(origin));
  ASSERT_TRUE(rate);
  // The rate depends on the machine, so only its sign can be checked.
  EXPECT_GT(*rate, 0.0);

  // Deletion takes the marker beside the folder along with the folder. Repeating it is no error
  // but returns false, as nothing was there to delete.
  EXPECT_TRUE(run(services.delete_origin_model(origin, "org/m")).value());
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(stdfs::exists(lock_marker_path(repo)));
  EXPECT_FALSE(run(services.delete_origin_model(origin, "org/m")).value());
}

TEST(OriginDefaults, PathInventoryListsOnlyModelsItCanOffer) {
  TempDir tmp;
  make_repo(tmp.path(), "org/m", revision_of('a'), {{"config.json", "{}"}});
  // The worker's own publications and imports in progress are never models.
  make_repo(tmp.path(), "org/m.staging-tmp-" + revision_of('a'), revision_of('a'), {{"w.bin", "1"}});
  make_repo(tmp.path(), "org/s.staging-tmp", revision_of('s'), {{"w.bin", "1"}});
  make_repo(tmp.path(), "org/v.vrel-import-" + revision_of('v'), revision_of('v'), {{"w.bin", "1"}});
  // Private models whose metadata does not hold: none at all, unparsable, another repository's.
  make_repo(tmp.path(), "vrel/none", revision_of('b'), {{"model.safetensors", "weights!"}});
  const stdfs::path bad = make_repo(tmp.path(), "vrel/bad", revision_of('c'), {{"model.safetensors", "weights!"}});
  write_text(bad / ".vrel-private.json", "{not json");
  PrivateModelMetadata theirs;
  theirs.handle = "vrel/other";
  // The manifest matches the files exactly and its root hash serves as the revision, so the
  // foreign repository can be turned down only for its handle.
  theirs.manifest = testing::manifest_of({{"model.safetensors", "weights!"}});
  const stdfs::path foreign = make_repo(tmp.path(), "vrel/foreign", theirs.manifest.root_sha256,
                                        {{"model.safetensors", "weights!"}});
  write_text(foreign / ".vrel-private.json", serialize_private_metadata(theirs).dump());
  // A private model whose metadata holds is offered with it.
  PrivateModelMetadata good = theirs;
  // The handle is the one field that differs from the rejected metadata above, which shows that it
  // decides the outcome.
  good.handle = "vrel/good";
  const stdfs::path ok = make_repo(tmp.path(), "vrel/good", good.manifest.root_sha256, {{"model.safetensors", "weights!"}});
  write_text(ok / ".vrel-private.json", serialize_private_metadata(good).dump());

  const auto listed = list_path_origin(tmp.path(), 100);
  std::vector<std::string> repos;
  for (const auto& e : listed) repos.push_back(e.repo_id);
  // Compared without sorting, so the order of the listing is part of what is checked.
  EXPECT_EQ(repos, (std::vector<std::string>{"org/m", "vrel/good"}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].private_metadata);
  ASSERT_TRUE(listed[1].private_metadata);
  EXPECT_EQ(*listed[1].private_metadata, good);
  // The limit counts offered models only.
  const auto one = list_path_origin(tmp.path(), 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].repo_id, "org/m");
}

TEST(OriginDefaults, ALinkCycleInALocalTreeEndsItsListingWithAnError) {
  TempDir tmp;
  const stdfs::path root = tmp / "snap";
  write_text(root / "a" / "w.bin", "12345");
  // A link's target is read from the folder that holds the link. From a, ".." is snap,
  // "../../snap" climbs to the temp folder and comes back to snap, and "." is a itself.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // (link, target) below root
  } cases[] = {
      {"a link to an ancestor", {{"a/up", ".."}}},
      {"a link to the listed folder itself", {{"a/top", "../../snap"}}},
      {"two self-links", {{"a/self1", "."}, {"a/self2", "."}}},
  };
  // Two self-links are the costly case: a walk that followed both would branch in two at each
  // level, so the cycle has to be noticed early and not left to a depth limit.
  for (const auto& c : cases) {
    for (const auto& [link, target] : c.links) stdfs::create_symlink(target, root / link);
    std::vector<OriginSnapshotFile> files;
    const auto listed = list_local_files(root, root, files);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels)) << c.name;
    // Removes the link, not what it points to, so the next case starts with the plain tree and
    // only its own cycle.
    for (const auto& [link, target] : c.links) stdfs::remove(root / link);
  }
  // Without the cycle the listing goes on; links to files are listed with the files' sizes.
  stdfs::create_symlink("a/w.bin", root / "w-link");
  std::vector<OriginSnapshotFile> files;
  ASSERT_TRUE(list_local_files(root, root, files));
  std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.rel_path < y.rel_path; });
  // w-link reports 5, the length of "12345" in the file it leads to. The link's own text,
  // "a/w.bin", would have given 7.
  EXPECT_EQ(files, (std::vector<OriginSnapshotFile>{{"a/w.bin", 5}, {"w-link", 5}}));
}

TEST(OriginDefaults, DisplayTexts) {
  const struct {
    core::SharedOrigin origin;
    std::string text;
  } cases[] = {
      {core::SharedOriginPath{"/mnt/models"}, "/mnt/models"},
      {core::SharedOriginNfs{"srv", "/exports/models/", std::nullopt, {}, {}, {}, {}}, "nfs://srv/exports/models"},
      {core::SharedOriginNfs{"srv", "/exports/models/", std::string("/team/"), {}, {}, {}, {}}, "nfs://srv/exports/models/team"},
      {core::SharedOriginNfs{"srv", "/exports/models/", std::string(""), {}, {}, {}, {}}, "nfs://srv/exports/models/"},
  };
  // Slashes at the joints are not doubled: "/exports/models/" and "/team/" come out as
  // /exports/models/team.
  for (const auto& c : cases) EXPECT_EQ(fmt_origin_location(c.origin), c.text);
}

TEST(OriginDefaults, AnNfsOriginIsUnavailableUntilTheClientIsInstalled) {
  OriginServices services;
  const core::SharedOriginNfs nfs{"127.0.0.1", "/export", std::nullopt, {}, {}, {}, {}};
  // Some calls take the general origin and others the NFS description itself, so the same data is
  // kept in both forms.
  const core::SharedOrigin origin(nfs);
  // The refusals are compared with one constant, so a caller can recognise this state whichever of
  // these operations it tried.
  EXPECT_EQ(run(services.lookup_origin_repo(origin, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.delete_origin_model(origin, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.fetch_origin_snapshot(origin, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.list_origin_repo(nfs, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.resolve_origin_file(nfs, "org/m", revision_of('a'), "f")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.copy_origin_file(nfs, {}, "/tmp/x", 0, 1, {}, {}, {})).error(), kNfsOriginUnavailable);
  // For the measurement only the failure is checked, not its text.
  EXPECT_FALSE(run(services.measure_read_mbps(origin)));
}

}  // namespace
}  // namespace quorvel::cache
