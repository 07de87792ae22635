// The whole-repository fetch from an NFS origin, driven through origin services that read
// a local folder in place of an NFS export: resume, stale staging folders, retried attempts
// and the refusal of entries and links that would leave the repository.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/fs.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "transfer/repo_fetch.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

namespace stdfs = std::filesystem;

const std::string kNfsRepo = "org/nfs";
// Parentheses matter: with braces the string would hold two characters instead of forty. Its
// length also enters the copied byte total, because refs/main contains it.
const std::string kRev(40, 'f');

// An "export" that is a local folder: file handles are the files' paths.
class LocalExportServices final : public cache::OriginServices {
 public:
  explicit LocalExportServices(stdfs::path root) : root_(std::move(root)) {}

  asio::awaitable<std::expected<cache::OriginRepoListing, std::string>> list_origin_repo(const core::SharedOriginNfs&,
                                                                                       std::string repo_id) override {
    // Counted before the injected failure, so the number covers failed attempts as well as
    // successful ones.
    listings += 1;
    if (failures_left > 0) {
      failures_left -= 1;
      co_return std::unexpected(std::string("nfs origin: lookup: NFS3ERR_IO"));
    }
    cache::OriginRepoListing listing;
    listing.revision = kRev;
    const stdfs::path repo = cache::hub_repo_dir(root_, repo_id);
    // The iterator does not descend into linked folders by default, so what lies behind a link is
    // not listed a second time.
    for (auto it = stdfs::recursive_directory_iterator(repo); it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(repo).string();
      // Links have to be tested first, because is_directory and file_size follow them: a link to a
      // blob would otherwise be listed as a second copy of the file.
      if (it->is_symlink()) {
        // The target is passed on as written, unresolved, since the fetch has to judge and
        // recreate that very text.
        listing.links.push_back({rel, stdfs::read_symlink(it->path()).string()});
      } else if (it->is_directory()) {
        listing.directories.push_back(rel);
      } else {
        const std::string path = it->path().string();
        // The handle carries the bytes of the path, which copy_origin_file turns back into a path
        // to read from.
        listing.files.push_back({rel, cache::OriginFileHandle(path.begin(), path.end()), stdfs::file_size(it->path())});
      }
    }
    // These need not exist on disk, which lets a test list names and targets that the local folder
    // does not contain.
    for (auto& extra : extra_links) listing.links.push_back(extra);
    for (auto& name : extra_dirs) listing.directories.push_back(name);
    co_return listing;
  }

  // Copies the bytes from start up to but not including end. A start above 0 continues a partial
  // file, so the destination must already hold exactly that many bytes.
  asio::awaitable<std::expected<void, std::string>> copy_origin_file(const core::SharedOriginNfs&, cache::OriginFileHandle handle,
                                                                    stdfs::path destination, std::uint64_t start,
                                                                    std::uint64_t end, cache::ByteLimiter,
                                                                    cache::OriginBytesSink progress,
                                                                    stdfs::path beneath) override {
    const std::string source(handle.begin(), handle.end());
    // The whole source is read and then cut: start 1000 and end 300000 leave 299000 bytes.
    const std::string bytes = testing::read_bytes(source).substr(start, end - start);
    // Opened as the NFS services open it: below `beneath` without following links.
    const int flags = O_WRONLY | O_CREAT | (start > 0 ? O_APPEND : O_TRUNC);
    auto out = beneath.empty() ? std::expected<base::fs::UniqueFd, std::error_code>(
                                     base::fs::UniqueFd(::open(destination.c_str(), flags | O_CLOEXEC, 0666)))
                               : base::fs::open_beneath(beneath, destination.lexically_relative(beneath).generic_string(),
                                                        flags, 0666);
    // Failure comes in two forms: open_beneath returns an error, while the plain open wraps its -1
    // in an otherwise successful result, so the descriptor is checked too.
    if (!out || !*out) co_return std::unexpected(std::string("open partial file"));
    if (!base::fs::write_all(out->get(), bytes)) co_return std::unexpected(std::string("write partial file"));
    // Added only after the write succeeded, so the total is what really reached the destination
    // and shows how much a resume saved.
    copied_bytes += bytes.size();
    if (progress) progress(bytes.size());
    co_return std::expected<void, std::string>{};
  }

  // How many of the next listings fail: 2 gives two errors and then a success.
  int failures_left = 0;
  int listings = 0;
  // The fetch copies up to three files at once, on any of the runtime's threads.
  std::atomic<std::uint64_t> copied_bytes = 0;
  std::vector<cache::OriginRepoLink> extra_links;
  std::vector<std::string> extra_dirs;

 private:
  stdfs::path root_;
};

class RepoFetchTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    const stdfs::path repo = cache::hub_repo_dir(origin.path(), kNfsRepo);
    testing::write_bytes(repo / "refs" / "main", kRev);
    testing::write_bytes(repo / "blobs" / "b1", testing::pattern_bytes(300000, 3));
    testing::write_bytes(repo / "blobs" / "b2", "small");
    stdfs::create_directories(repo / "snapshots" / kRev / "sub");
    // Link targets count from the folder of the link: two steps up from snapshots/<revision> reach
    // the repository, and the link in "sub" needs three.
    stdfs::create_symlink("../../blobs/b1", repo / "snapshots" / kRev / "model.bin");
    stdfs::create_symlink("../../../blobs/b2", repo / "snapshots" / kRev / "sub" / "c.json");
    services = std::make_shared<LocalExportServices>(origin.path());
  }
  // Runs one complete fetch, retries included, and blocks until it ends. Updates pile up over
  // several calls, so a test that looks at the first update of a later fetch must clear them.
  std::expected<void, std::string> fetch() {
    // Reported from the concurrent copies, so possibly from several threads at once.
    RepoProgress progress = [this](ByteUpdate kind, std::uint64_t n) {
      std::lock_guard guard(updates_lock);
      updates.emplace_back(kind, n);
    };
    // The address and export are only placeholders here, as both service methods ignore this
    // argument and read the local folder.
    const core::SharedOriginNfs nfs{"127.0.0.1", "/export", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt};
    const stdfs::path dest = repo_dir();
    return run(nfs_repo_fetch(*services, nfs, kNfsRepo, dest, {}, progress, std::chrono::milliseconds(1)));
  }
  stdfs::path repo_dir() const { return cache::hub_repo_dir(local.path(), kNfsRepo); }

  quorvel::testing::TempDir origin;
  quorvel::testing::TempDir local;
  std::shared_ptr<LocalExportServices> services;
  std::mutex updates_lock;
  std::vector<std::pair<ByteUpdate, std::uint64_t>> updates;
};

TEST_F(RepoFetchTest, CopiesTheTreeAndRecreatesRelativeLinks) {
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error();
  // Reading through the link shows that it still resolves after the tree has reached its final
  // place.
  EXPECT_EQ(testing::read_bytes(repo_dir() / "snapshots" / kRev / "model.bin"), testing::pattern_bytes(300000, 3));
  EXPECT_EQ(stdfs::read_symlink(repo_dir() / "snapshots" / kRev / "sub" / "c.json"), "../../../blobs/b2");
  EXPECT_FALSE(stdfs::exists(repo_dir().string() + ".staging-tmp"));
  EXPECT_FALSE(stdfs::exists(repo_dir() / ".vrel-staging-revision"));
  ASSERT_FALSE(updates.empty());
  // Even a fetch with nothing to resume reports its starting point first, as 0.
  EXPECT_EQ(updates.front(), std::make_pair(ByteUpdate::set_resumed, std::uint64_t{0}));
}

TEST_F(RepoFetchTest, ResumesItsOwnRevisionAndResetsAnother) {
  const stdfs::path staging = repo_dir().string() + ".staging-tmp";
  // The marker names the revision the staged files belong to. It equals the listed one, so the
  // 1000 bytes below are kept as the start of b1.
  testing::write_bytes(staging / ".vrel-staging-revision", kRev);
  testing::write_bytes(staging / "blobs" / "b1", testing::pattern_bytes(300000, 3).substr(0, 1000));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(updates.front(), std::make_pair(ByteUpdate::set_resumed, std::uint64_t{1000}));
  // 299000 + 5 + 40 = 299045. A restart of b1 from the beginning would show up as 1000 bytes more.
  EXPECT_EQ(services->copied_bytes.load(), 300000u - 1000u + 5u + kRev.size());  // the rest of b1, b2 and refs/main

  // The published copy of the first fetch is removed, so the second one has only the staging
  // folder written below to start from.
  stdfs::remove_all(repo_dir());
  testing::write_bytes(staging / ".vrel-staging-revision", std::string(40, 'e'));
  // Resuming this file would keep "stale" as its first five bytes and append from offset 5, so the
  // content check at the end shows that it was dropped.
  testing::write_bytes(staging / "blobs" / "b1", "stale");
  updates.clear();
  ASSERT_TRUE(fetch());
  EXPECT_EQ(updates.front(), std::make_pair(ByteUpdate::reset, std::uint64_t{0}));
  EXPECT_EQ(testing::read_bytes(repo_dir() / "blobs" / "b1"), testing::pattern_bytes(300000, 3));
}

TEST_F(RepoFetchTest, RetriesTwiceThenGivesTheLastError) {
  // Two failures and one success make three listings, the last attempt allowed. With three
  // failures no attempt is left, and the last error is wrapped with the attempt count.
  services->failures_left = 2;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(services->listings, 3);
  services->failures_left = 3;
  services->listings = 0;
  const auto failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin: lookup: NFS3ERR_IO");
}

TEST_F(RepoFetchTest, EntriesAndLinksLeavingTheRepositoryFailTheAttempt) {
  // From snapshots/<revision> two of the five steps up reach the repository folder, and the other
  // three leave it.
  services->extra_links.push_back({"snapshots/" + kRev + "/evil", "../../../../../etc/passwd"});
  auto failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("recreate symlink: link snapshots/" + kRev + "/evil leaves the repository"),
            std::string::npos)
      << failed.error();
  // A refused link must not leave a half-built repository at the final path.
  EXPECT_FALSE(stdfs::exists(repo_dir()));
  // Without clearing the link, the second fetch could fail for the old reason and say nothing
  // about the entry name.
  services->extra_links.clear();
  // The first step up cancels "snapshots" and the second leads to the parent of the repository.
  services->extra_dirs.push_back("snapshots/../..");
  failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("refusing entry name"), std::string::npos) << failed.error();
}

TEST(RepoListingLinks, EntriesAndTargetsThatRunThroughListedLinksAreRefused) {
  using Link = cache::OriginRepoLink;
  // Only names and link texts are checked, without a file system. A target may end at a listed
  // link, as "../model.bin" does, but may not pass through one: "x/../blobs" reads like "blobs",
  // yet the system would go to where x leads before stepping up. An empty refusal means the
  // listing is accepted.
  const struct {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<Link> links;
    std::optional<std::string> refusal;
  } cases[] = {
      // The usual layout: snapshot links into the blobs folder, links to links.
      {{"blobs", "snapshots", "snapshots/r", "snapshots/r/sub"},
       {"blobs/b1", "refs/main"},
       {{"snapshots/r/model.bin", "../../blobs/b1"}, {"snapshots/r/sub/c", "../model.bin"}, {"snapshots/r/d", "sub/"}},
       std::nullopt},
      // A chain through a link to the repository folder climbs out while the text stays inside.
      {{"a"},
       {},
       {{"a/up", ".."}, {"e", "a/up/a/up/../../../etc"}},
       R"(nfs origin: refusing link "e": its target runs through the listed link "a/up")"},
      {{"blobs"}, {}, {{"x", "blobs"}, {"y", "x/../blobs"}}, R"(nfs origin: refusing link "y": its target runs through the listed link "x")"},
      // Entries below a listed link.
      {{"e", "e/cron.d"}, {}, {{"e", "../x"}}, R"(nfs origin: refusing entry "e/cron.d": it lies below the listed link "e")"},
      {{}, {"e/cron.d/x"}, {{"e", "blobs"}}, R"(nfs origin: refusing entry "e/cron.d/x": it lies below the listed link "e")"},
      {{}, {}, {{"e", "blobs"}, {"e/x", "../y"}}, R"(nfs origin: refusing entry "e/x": it lies below the listed link "e")"},
  };
  for (const auto& c : cases) {
    cache::OriginRepoListing listing;
    listing.directories = c.dirs;
    // Handle and size are left empty, as the rows differ only in their names.
    for (const auto& f : c.files) listing.files.push_back({f, {}, 0});
    listing.links = c.links;
    EXPECT_EQ(entry_through_listed_link(listing), c.refusal) << (c.links.empty() ? "" : c.links.back().rel_path);
  }
}

TEST_F(RepoFetchTest, AListingWhoseLinksRunThroughItsOwnLinksCreatesNothing) {
  // From the staging folder "a/up/a/up/../../.." is the local cache's parent folder.
  services->extra_dirs.push_back("a");
  services->extra_links.push_back({"a/up", ".."});
  // As text, four names and three steps up leave "a/victim", inside the repository. On disk each
  // "a/up" leads back to the staging folder, so the three steps start there and climb out.
  services->extra_links.push_back({"e", "a/up/a/up/../../../victim"});
  const auto failed = fetch();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(R"(refusing link "e": its target runs through the listed link "a/up")"), std::string::npos)
      << failed.error();
  EXPECT_FALSE(stdfs::exists(repo_dir()));
  const stdfs::path staging = repo_dir().string() + ".staging-tmp";
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as absent, hiding that it had been created.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging / "e")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging / "a" / "up")));
}

TEST_F(RepoFetchTest, ALinkLeftByAnEarlierListingIsNotFollowed) {
  // An earlier attempt of this revision left "e" leading beside the cache; the origin now lists
  // "e" as a folder.
  const stdfs::path outside = local.path().parent_path() / (local.path().filename().string() + "-victim");
  stdfs::create_directories(outside);
  const stdfs::path staging = repo_dir().string() + ".staging-tmp";
  // The matching marker makes this a resume and not a reset, so the planted links are still there
  // when the fetch starts on the folder.
  testing::write_bytes(staging / ".vrel-staging-revision", kRev);
  stdfs::create_symlink(outside, staging / "e");
  // This name is not in the listing at all, so it must be gone from the published repository and
  // not merely be left unfollowed.
  stdfs::create_symlink(outside, staging / "blobs-old");
  services->extra_dirs.push_back("e");
  services->extra_dirs.push_back("e/cron.d");
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error();
  // Had "e" been followed, "cron.d" would have been created in here. The next check shows that it
  // was made inside the repository instead.
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(repo_dir() / "e" / "cron.d")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo_dir() / "blobs-old")));
  EXPECT_EQ(testing::read_bytes(repo_dir() / "blobs" / "b1"), testing::pattern_bytes(300000, 3));
  // The folder lies beside the temporary directory, not in it, so it is removed by hand.
  stdfs::remove_all(outside);
}

}  // namespace
}  // namespace quorvel::transfer
