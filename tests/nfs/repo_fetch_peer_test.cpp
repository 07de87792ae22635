// The whole-repository fetch against nfs-ganesha when the origin's answers change between
// stagings: whatever it lists, nothing is created, appended to or linked outside the local
// staging folder.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/layout.hpp"
#include "nfs/services.hpp"
#include "nfs/striped.hpp"
#include "nfs_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transfer/repo_fetch.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;
using quorvel::testing::TempDir;

const std::string kRepo = "org/esc";

class NfsRepoFetch : public ::testing::Test {
 protected:
  std::expected<void, std::string> fetch(const Origin& origin) {
    const stdfs::path dest = repo_dir();
    return run(transfer::nfs_repo_fetch(*services, origin, kRepo, dest, {}, {}, std::chrono::milliseconds(1)));
  }
  stdfs::path repo_dir() const { return cache::hub_repo_dir(tmp / "cache", kRepo); }
  stdfs::path staging() const { return repo_dir().string() + ".staging-tmp"; }

  TempDir tmp;
  std::shared_ptr<cache::OriginServices> services = std::make_shared<NfsOriginServices>();
};

TEST_F(NfsRepoFetch, AChangingOriginCannotSteerTheFetchOutOfTheStagingFolder) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  const std::string rev = revision_of('e');
  const std::map<std::string, std::string> files{{"config.json", "{}"}};
  // A folder beside the cache that the operator owns.
  const stdfs::path victim = tmp / "victim";
  write_text(victim / "cron.d" / "x", "operator\n");
  // Links are made in the server's listing order. The second staging ends on a link that
  // cannot replace the folder the first staging left; names listed in the order "<a>/up", "<e>",
  // "<z>" let the first two be made before it (the outcome asserted below holds for any names).
  std::string a = "a0", e = "e0", z = "z0";
  {
    ExportFolder probe(peer);
    const stdfs::path repo = make_repo(probe.path, kRepo, rev, files);
    for (int k = 0; k < 8; ++k) {
      const std::string n = std::to_string(k);
      stdfs::create_directories(repo / ("a" + n));
      stdfs::create_symlink("..", repo / ("a" + n) / "up");
      stdfs::create_symlink("blobs", repo / ("e" + n));
      stdfs::create_symlink("blobs", repo / ("z" + n));
    }
    auto listing = run(services->list_origin_repo(probe.origin, kRepo));
    ASSERT_TRUE(listing) << listing.error();
    bool first_a = true, first_e = true;
    for (const auto& link : listing->links) {
      const std::string& name = link.rel_path;
      if (name.starts_with("a") && std::exchange(first_a, false)) a = name.substr(0, name.find('/'));
      if (name.starts_with("e") && std::exchange(first_e, false)) e = name;
      if (name.starts_with("z")) z = name;
    }
  }
  // From the staging folder, "<a>/up/<a>/up/../../.." is the folder that holds the cache.
  const std::string escape = a + "/up/" + a + "/up/../../../victim";

  // First staging: a listing with a link that leaves the repository; a folder "<z>" with a file.
  ExportFolder first(peer);
  const stdfs::path repo1 = make_repo(first.path, kRepo, rev, files);
  write_text(repo1 / z / "keep", "kept");
  stdfs::create_symlink("../../../../outside", repo1 / "bad");
  auto failed = fetch(first.origin);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("recreate symlink: link bad leaves the repository"), std::string::npos) << failed.error();

  // Second staging: the origin now lists "<a>/up" -> "..", "<e>" through it, and "<z>" as a link.
  ExportFolder second(peer);
  const stdfs::path repo2 = make_repo(second.path, kRepo, rev, files);
  stdfs::create_directories(repo2 / a);
  stdfs::create_symlink("..", repo2 / a / "up");
  stdfs::create_symlink(escape, repo2 / e);
  stdfs::create_symlink("blobs", repo2 / z);
  failed = fetch(second.origin);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(fmt::format("refusing link {:?}: its target runs through the listed link {:?}", e, a + "/up")),
            std::string::npos)
      << failed.error();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging() / e)));

  // Third staging: "<e>" is a folder now, holding "cron.d/x".
  ExportFolder third(peer);
  const stdfs::path repo3 = make_repo(third.path, kRepo, rev, files);
  write_text(repo3 / e / "cron.d" / "x", "* * * * * root from-the-origin\n");
  const auto fetched = fetch(third.origin);
  ASSERT_TRUE(fetched) << fetched.error();

  EXPECT_EQ(read_text(victim / "cron.d" / "x"), "operator\n");
  std::vector<std::string> beside;
  for (const auto& entry : stdfs::recursive_directory_iterator(victim)) beside.push_back(entry.path().string());
  EXPECT_EQ(beside, (std::vector<std::string>{(victim / "cron.d").string(), (victim / "cron.d" / "x").string()}));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(repo_dir() / e)));
  EXPECT_EQ(read_text(repo_dir() / e / "cron.d" / "x"), "* * * * * root from-the-origin\n");
  EXPECT_EQ(read_text(repo_dir() / "snapshots" / rev / "config.json"), "{}");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo_dir() / a / "up")));
}

TEST_F(NfsRepoFetch, APartialFileIsNeverOpenedThroughALink) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  // One file copied over one session, one long enough for striped reads.
  const std::string small = "small bytes";
  const std::string large(kStripedThreshold + 5, 'L');
  write_text(folder.path / "small", small);
  write_text(folder.path / "large", large);
  Session session = open_ok(folder.origin);
  auto small_handle = run(nfs_lookup(session, session.base, "small"));
  auto large_handle = run(nfs_lookup(session, session.base, "large"));
  run(close_session(std::move(session)));
  ASSERT_TRUE(small_handle && *small_handle && large_handle && *large_handle);

  const stdfs::path below = tmp / "staging";
  const stdfs::path outside = tmp / "outside";
  stdfs::create_directories(below);
  write_text(outside / "target", "theirs");
  stdfs::create_symlink(outside, below / "dir-link");
  stdfs::create_symlink(outside / "target", below / "file-link");
  const struct {
    std::string name;
    FileHandle handle;
    std::uint64_t size;
    std::string rel;
  } cases[] = {
      {"one session, link parent", (*small_handle)->handle, small.size(), "dir-link/target"},
      {"one session, link file", (*small_handle)->handle, small.size(), "file-link"},
      {"striped, link parent", (*large_handle)->handle, large.size(), "dir-link/target"},
      {"striped, link file", (*large_handle)->handle, large.size(), "file-link"},
  };
  for (const auto& c : cases) {
    auto copied = run(services->copy_origin_file(folder.origin, c.handle, below / c.rel, 0, c.size, {}, {}, below));
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error(), "open partial file: Too many levels of symbolic links") << c.name;
    EXPECT_EQ(read_text(outside / "target"), "theirs") << c.name;
  }
  // Below the folder without links the same copies land.
  stdfs::create_directories(below / "real");
  ASSERT_TRUE(run(services->copy_origin_file(folder.origin, (*small_handle)->handle, below / "real" / "s", 0, small.size(),
                                             {}, {}, below)));
  ASSERT_TRUE(run(services->copy_origin_file(folder.origin, (*large_handle)->handle, below / "real" / "l", 0, large.size(),
                                             {}, {}, below)));
  EXPECT_EQ(read_text(below / "real" / "s"), small);
  EXPECT_TRUE(read_text(below / "real" / "l") == large);
}

}  // namespace
}  // namespace quorvel::nfs
