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

template <typename T>
T run(boost::asio::awaitable<T> task) {
  return testing::test_runtime().block_on(std::move(task));
}

TEST(OriginDefaults, PathOriginLookupSnapshotMeasureAndDelete) {
  TempDir tmp;
  const stdfs::path repo = make_repo(tmp.path(), "org/m", revision_of('a'),
                                     {{"config.json", "{}"}, {"sub/w.bin", std::string(3 * 1048576, 'w')}});
  write_text(lock_marker_path(repo), "{}");
  stdfs::create_directories(hub_repo_dir(tmp.path(), "org/bare"));
  const core::SharedOrigin origin(core::SharedOriginPath{tmp.path().string()});
  OriginServices services;

  EXPECT_EQ(run(services.lookup_origin_repo(origin, "org/m")).value(), (OriginRepoPresence{true, revision_of('a')}));
  EXPECT_EQ(run(services.lookup_origin_repo(origin, "org/bare")).value(), (OriginRepoPresence{true, std::nullopt}));
  EXPECT_FALSE(run(services.lookup_origin_repo(origin, "org/absent")).value().present);

  auto snapshot = run(services.fetch_origin_snapshot(origin, "org/m"));
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->revision, revision_of('a'));
  EXPECT_EQ((*snapshot)->total_bytes, 2u + 3 * 1048576);
  std::vector<std::string> paths;
  for (const auto& f : (*snapshot)->files) paths.push_back(f.rel_path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"config.json", "sub/w.bin"}));
  EXPECT_FALSE(run(services.fetch_origin_snapshot(origin, "org/bare")).value());

  auto rate = run(services.measure_read_mbps(origin));
  ASSERT_TRUE(rate);
  EXPECT_GT(*rate, 0.0);

  EXPECT_TRUE(run(services.delete_origin_model(origin, "org/m")).value());
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(stdfs::exists(lock_marker_path(repo)));
  EXPECT_FALSE(run(services.delete_origin_model(origin, "org/m")).value());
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
  for (const auto& c : cases) EXPECT_EQ(fmt_origin_location(c.origin), c.text);
}

TEST(OriginDefaults, AnNfsOriginIsUnavailableUntilTheClientIsInstalled) {
  OriginServices services;
  const core::SharedOriginNfs nfs{"127.0.0.1", "/export", std::nullopt, {}, {}, {}, {}};
  const core::SharedOrigin origin(nfs);
  EXPECT_EQ(run(services.lookup_origin_repo(origin, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.delete_origin_model(origin, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.fetch_origin_snapshot(origin, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.list_origin_repo(nfs, "org/m")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.resolve_origin_file(nfs, "org/m", revision_of('a'), "f")).error(), kNfsOriginUnavailable);
  EXPECT_EQ(run(services.copy_origin_file(nfs, {}, "/tmp/x", 0, 1, {}, {})).error(), kNfsOriginUnavailable);
  EXPECT_FALSE(run(services.measure_read_mbps(origin)));
}

}  // namespace
}  // namespace quorvel::cache
