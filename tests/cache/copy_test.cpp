// Staged copies, hard-link trees (with a second tmpfs for the cross-device fallback), plan
// publication and staging purges on real folders, including link and ".." tables.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cache/copy.hpp"
#include "cache/inventory.hpp"
#include "cache/ownership.hpp"
#include "cache/write_guard.hpp"
#include "cache_fixture.hpp"
#include "support/units.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::TempDir;
using testing::make_repo;
using testing::read_text;
using testing::revision_of;
using testing::write_text;
using quorvel::testing::kMiB;

// Collects the bytes reported for each kind of event. The sink may run on the runtime's threads,
// so it updates under the mutex; the tests read the totals without it, after staged_copy has
// returned. The sink keeps a pointer to this object, which must therefore outlive the copy.
struct Progress {
  std::mutex mutex;
  std::map<CopyProgressKind, std::uint64_t> bytes;
  int resets = 0;
  CopyProgressSink sink() {
    return [this](const CopyProgressEvent& e) {
      std::lock_guard lock(mutex);
      bytes[e.kind] += e.bytes;
      if (e.kind == CopyProgressKind::staging_reset) ++resets;
    };
  }
};

// Runs the coroutine to its end on the shared runtime, so callers may pass limiters and sinks that
// refer to their own locals. Without a progress object an empty sink is handed over.
CopyResult<void> staged_copy(const stdfs::path& src, const stdfs::path& dst, Progress* progress = nullptr,
                             ByteLimiter limiter = {}) {
  return testing::test_runtime().block_on(
      staged_copy_repo(src, dst, std::move(limiter), progress ? progress->sink() : CopyProgressSink{}));
}

// How many pages of `path` the kernel still holds dirty: written, not yet on disk. None where
// the machine does not show page flags (they need root) or the file lives in memory only.
std::optional<std::size_t> dirty_pages(const stdfs::path& path) {
  struct statfs where {};
  // Pages of a tmpfs file have no disk behind them, so their dirty flag says nothing about
  // durability.
  if (::statfs(path.c_str(), &where) != 0 || where.f_type == TMPFS_MAGIC) return std::nullopt;
  const base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const base::fs::UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  const base::fs::UniqueFd flags(::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || !pagemap || !flags || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  // An empty file has no pages that could be dirty, and mmap refuses a length of zero, so this
  // must come before the mapping.
  if (st.st_size == 0) return 0;
  const auto size = static_cast<std::size_t>(st.st_size);
  // A shared mapping shows the page cache's own pages, the ones a write marks dirty. Being
  // read-only, it cannot dirty them itself.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The pagemap file holds one 8-byte entry for each virtual page, so the address is turned into a
  // page number, and entry first + i is read at that number times 8.
  const auto first = reinterpret_cast<std::uintptr_t>(map) / page;
  std::optional<std::size_t> dirty = 0;
  // The page count is rounded up to include a partial last page: with 4096-byte pages, 6 MiB + 7
  // bytes make 1536 + 1 = 1537 pages. The loop ends early once a page cannot be judged.
  for (std::size_t i = 0; dirty && i < (size + page - 1) / page; ++i) {
    (void)*static_cast<volatile const char*>(static_cast<const char*>(map) + i * page);  // maps the page in
    // The low 55 bits of a pagemap entry are the physical frame number, and bit 63 says that the
    // page is in memory. The kernel reports frame 0 to callers without the privilege, so zero
    // counts as unknown and not as a real frame.
    constexpr std::uint64_t kFrameMask = (std::uint64_t{1} << 55) - 1;
    std::uint64_t entry = 0;
    std::uint64_t bits = 0;
    if (::pread(pagemap.get(), &entry, 8, static_cast<off_t>((first + i) * 8)) != 8 || (entry >> 63) == 0 ||
        (entry & kFrameMask) == 0 ||
        ::pread(flags.get(), &bits, 8, static_cast<off_t>((entry & kFrameMask) * 8)) != 8) {
      dirty.reset();  // no frame numbers shown: nothing to judge by
    } else if ((bits >> 4) & 1) {  // the page's dirty flag
      ++*dirty;
    }
  }
  ::munmap(map, size);
  return dirty;
}

// A copy renamed into place is whole (an empty file too) and on disk, not only in the page
// cache: a power loss right after the rename must not leave a published folder of empty or
// short files. A kill cannot show this (the page cache outlives the process); the pages'
// dirty flags can.
TEST(CacheStagedCopy, ACopyIsOnDiskBeforeItIsRenamedIntoPlace) {
  TempDir tmp;
  // The sizes cover a file with a partial last page, a nested file and an empty one.
  const std::map<std::string, std::string> files = {
      {"w.bin", std::string(6 * kMiB + 7, 'w')}, {"sub/deep/x.json", std::string(3 * kMiB, 'x')}, {"empty", ""}};
  // With links off the snapshot holds plain files, so the paths checked below are the copied files
  // themselves and not links to blobs.
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), files, false);
  stdfs::create_symlink("w.bin", src / "snapshots" / revision_of('a') / "alias");
  // Probing a source file first tells "cannot be seen on this machine" apart from a failed flush;
  // without it, the comparison with 0 below would fail wherever page flags are hidden.
  if (!dirty_pages(src / "snapshots" / revision_of('a') / "w.bin")) GTEST_SKIP() << "page flags are not shown here";
  const stdfs::path dst = hub_repo_dir(tmp / "b", "org/m");
  ASSERT_TRUE(staged_copy(src, dst));
  const stdfs::path snapshot = dst / "snapshots" / revision_of('a');
  for (const auto& [rel, content] : files) {
    // symlink_status does not follow links, so a link to a regular file would fail here.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(snapshot / rel))) << rel;
    EXPECT_EQ(read_text(snapshot / rel), content) << rel;
    EXPECT_EQ(dirty_pages(snapshot / rel), std::optional<std::size_t>(0)) << rel << " is not on disk yet";
  }
  // The link is copied as a link with its target text unchanged, not replaced by the contents of
  // w.bin.
  EXPECT_EQ(stdfs::read_symlink(snapshot / "alias"), "w.bin");
  EXPECT_EQ(read_text(dst / "refs" / "main"), revision_of('a'));
}

TEST(CacheStagedCopy, CopiesAResolvesAndPacesThroughTheLimiter) {
  TempDir tmp;
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"w.bin", std::string(3 * kMiB + 5, 'w')}, {"c/x.json", "{}"}});
  const stdfs::path dst = hub_repo_dir(tmp / "b", "org/m");
  Progress progress;
  std::uint64_t limited = 0;
  // The limiter never waits and just counts, so its sum shows that each copied byte was charged to
  // it exactly once.
  ByteLimiter limiter = [&limited](std::uint64_t n) -> boost::asio::awaitable<void> {
    limited += n;
    co_return;
  };
  ASSERT_TRUE(staged_copy(src, dst, &progress, limiter));
  EXPECT_TRUE(repo_has_main_snapshot(dst));
  EXPECT_EQ(read_text(dst / "snapshots" / revision_of('a') / "c/x.json"), "{}");
  EXPECT_TRUE(stdfs::is_symlink(dst / "snapshots" / revision_of('a') / "w.bin"));
  // The identity file belongs to the staging folder and must be gone from the published one.
  EXPECT_FALSE(stdfs::exists(dst / kStagingIdentityFile));
  EXPECT_FALSE(stdfs::exists(dst.string() + ".staging-tmp-" + revision_of('a')));
  // 3 MiB + 5 bytes for w.bin, 2 for "{}" and 40 for the revision in refs/main. The snapshot links
  // add nothing.
  const std::uint64_t total = 3 * kMiB + 5 + 2 + 40;
  EXPECT_EQ(progress.bytes[CopyProgressKind::copied], total);
  EXPECT_EQ(limited, total);
  EXPECT_EQ(progress.bytes[CopyProgressKind::already_present], 0u);
  // The same folder by another name: nothing happens.
  stdfs::create_directory_symlink(src, tmp / "alias");
  EXPECT_TRUE(staged_copy(src, tmp / "alias"));
  // A source without a revision.
  stdfs::create_directories(tmp / "norev");
  EXPECT_EQ(staged_copy(tmp / "norev", tmp / "x").error().text(), "source repo has no valid revision");
}

TEST(CacheStagedCopy, ResumesPartialFilesAndDiscardsLongerOnes) {
  TempDir tmp;
  const std::string big(20 * kMiB, 'z');
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"half.bin", big}, {"long.bin", big}}, false);
  const stdfs::path dst = hub_repo_dir(tmp / "b", "org/m");
  const stdfs::path staging = dst.string() + ".staging-tmp-" + revision_of('a');
  const stdfs::path snap = staging / "snapshots" / revision_of('a');
  // The identity names the revision being copied, so this staging folder is resumed and not reset;
  // the trailing newline must not spoil the match.
  write_text(staging / kStagingIdentityFile, revision_of('a') + "\n");
  write_text(snap / "half.bin", big.substr(0, 10 * kMiB));
  // This file is 30 MiB long and its first 20 MiB equal the source, but a staged file longer than
  // its source is not trusted and is copied again from the start.
  write_text(snap / "long.bin", big + std::string(10 * kMiB, 'q'));
  Progress progress;
  ASSERT_TRUE(staged_copy(src, dst, &progress));
  // Present bytes are capped at the size of the source file: 10 MiB of half.bin and 20 of the 30
  // MiB in long.bin.
  EXPECT_EQ(progress.bytes[CopyProgressKind::already_present], 10 * kMiB + 20 * kMiB);
  // The 20 MiB first counted as present for long.bin are taken back. Present minus discarded plus
  // copied is then 30 - 20 + 30 MiB + 40 bytes, exactly the 40 MiB + 40 bytes of the source.
  EXPECT_EQ(progress.bytes[CopyProgressKind::discarded], 20 * kMiB);
  // The missing half of half.bin, all of long.bin and the 40 bytes of refs/main.
  EXPECT_EQ(progress.bytes[CopyProgressKind::copied], 10 * kMiB + 20 * kMiB + 40);
  EXPECT_EQ(read_text(dst / "snapshots" / revision_of('a') / "half.bin"), big);
  EXPECT_EQ(read_text(dst / "snapshots" / revision_of('a') / "long.bin"), big);
  EXPECT_EQ(progress.resets, 0);
}

TEST(CacheStagedCopy, StaleStagingIsResetAndDestinationsAreJudged) {
  TempDir tmp;
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"f", "new"}});
  const stdfs::path dst = hub_repo_dir(tmp / "b", "org/m");
  const stdfs::path staging = dst.string() + ".staging-tmp-" + revision_of('a');
  // The folder name carries revision a but the identity inside says 9. The identity decides, so
  // the staged content is thrown away.
  write_text(staging / kStagingIdentityFile, revision_of('9'));
  write_text(staging / "junk", "old");
  Progress progress;
  // An incomplete destination this worker owns is replaced.
  stdfs::create_directories(dst / "refs");
  // The marker is what makes this folder the worker's own. Without it the same incomplete
  // destination would be refused, as the next test shows.
  ASSERT_TRUE(write_lock_marker(dst, lock_marker_json("org/m", std::nullopt, "node", "hub")));
  ASSERT_TRUE(staged_copy(src, dst, &progress));
  EXPECT_EQ(progress.resets, 1);
  // Had the stale staging folder been reused, its junk file would have been published with the
  // copy.
  EXPECT_FALSE(stdfs::exists(dst / "junk"));
  // The destination holds the same revision: the staging copy is dropped, success.
  ASSERT_TRUE(staged_copy(src, dst));
  EXPECT_FALSE(stdfs::exists(staging));
  // Another complete revision: a conflict naming it.
  const stdfs::path other = make_repo(tmp / "c", "org/m", revision_of('c'), {{"f", "other"}});
  auto conflict = staged_copy(other, dst);
  ASSERT_FALSE(conflict);
  // The message names the revision that the destination holds, not the one being copied.
  EXPECT_EQ(conflict.error().text(), "publish conflict: destination already holds revision " + revision_of('a'));
  EXPECT_EQ(conflict.error().kind(), StageCopyError::Kind::publish_conflict);
}

TEST(CacheStagedCopy, AnIncompleteFolderTheWorkerDoesNotOwnIsKept) {
  TempDir tmp;
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"f", "new"}});
  // An operator's download at a commit, without refs: incomplete as a cache entry, but theirs.
  const stdfs::path dst = hub_repo_dir(tmp / "b", "org/m");
  // There is neither refs/main nor a lock marker here, so the folder is both incomplete and not
  // owned.
  write_text(dst / "snapshots" / revision_of('b') / "own.bin", "operator");
  auto refused = staged_copy(src, dst);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to write into a model cache not owned by GPU Quorvel");
  EXPECT_EQ(read_text(dst / "snapshots" / revision_of('b') / "own.bin"), "operator");
  EXPECT_FALSE(stdfs::exists(dst / "snapshots" / revision_of('a')));
}

TEST(CacheStagedCopy, LinkTableAndDepthLimit) {
  struct Case {
    std::string link_at;  // relative to the repository
    std::string target;
    bool ok;
  };
  // Targets are judged from the folder that holds the link. From snapshots/r, two steps up reach
  // the repository root and a third leaves it, while "b/../../c" ends at snapshots/c, still
  // inside. The blobs/x targets do not exist, so a dangling link is accepted as long as it stays
  // inside.
  const std::vector<Case> cases = {
      {"snapshots/r/a", "../../blobs/x", true},
      {"snapshots/r/sub/a", "../../../blobs/x", true},
      {"snapshots/r/a", "../../../outside", false},
      {"snapshots/r/a", "/etc/passwd", false},
      {"a", "..", false},
      {"snapshots/r/a", "b/../../c", true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"keep", "k"}});
    stdfs::create_directories((src / c.link_at).parent_path());
    stdfs::create_symlink(c.target, src / c.link_at);
    // copy_tree is called directly, so no staging or ownership rule can affect the result.
    const auto copied = testing::test_runtime().block_on(copy_tree(src, tmp / "dst"));
    EXPECT_EQ(copied.has_value(), c.ok) << c.link_at << " -> " << c.target;
    if (!c.ok) {
      EXPECT_EQ(copied.error().text(), "source link " + c.link_at + " leaves the repository");
    }
  }
  TempDir tmp;
  stdfs::path deep = tmp / "src";
  // Seventeen levels below src are one too many. Starting at src/d leaves sixteen, which the copy
  // further down accepts.
  for (int i = 0; i < 17; ++i) deep /= "d";
  stdfs::create_directories(deep);
  EXPECT_EQ(testing::test_runtime().block_on(copy_tree(tmp / "src", tmp / "dst")).error().text(), "source tree too deep");
  EXPECT_TRUE(testing::test_runtime().block_on(copy_tree(tmp / "src" / "d", tmp / "dst2")));
  // Present bytes are only counted where the destination mirrors the source, so a mirror as
  // deep as the source is needed to reach the limit.
  EXPECT_TRUE(count_present_bytes(tmp / "src", tmp / "dst").has_value());
  stdfs::path mirror = tmp / "mirror";
  for (int i = 0; i < 17; ++i) mirror /= "d";
  stdfs::create_directories(mirror);
  auto counted = count_present_bytes(tmp / "src", tmp / "mirror");
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text(), "source tree too deep");
}

TEST(CacheStagedCopy, NeverWritesThroughADestinationLink) {
  TempDir tmp;
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"f", "payload"}}, false);
  const stdfs::path dst = tmp / "dst";
  write_text(tmp / "victim", "keep");
  stdfs::create_directories(dst / "snapshots" / revision_of('a'));
  // A plain open for writing would follow this link and overwrite victim.
  stdfs::create_symlink(tmp / "victim", dst / "snapshots" / revision_of('a') / "f");
  // The same trap for a folder: following it would put refs/main into elsewhere, which must stay
  // empty.
  stdfs::create_directory_symlink(tmp / "elsewhere", dst / "refs");
  stdfs::create_directories(tmp / "elsewhere");
  ASSERT_TRUE(testing::test_runtime().block_on(copy_tree(src, dst)));
  EXPECT_EQ(read_text(tmp / "victim"), "keep");
  // The link was replaced by a regular file with the payload, so the copy neither skips such an
  // entry nor fails on it.
  EXPECT_EQ(read_text(dst / "snapshots" / revision_of('a') / "f"), "payload");
  EXPECT_FALSE(stdfs::is_symlink(dst / "refs"));
  EXPECT_TRUE(stdfs::is_empty(tmp / "elsewhere"));
}

TEST(CacheHardLinkTree, LinksOnOneDeviceCopiesAcrossAndCancels) {
  TempDir tmp;
  const stdfs::path src = make_repo(tmp / "a", "org/m", revision_of('a'), {{"w", std::string(3 * kMiB, 'h')}});
  std::uint64_t reported = 0;
  LinkContext context;
  context.progress = [&](std::uint64_t n) { reported += n; };
  const stdfs::path same = tmp / "same";
  ASSERT_TRUE(hard_link_tree(src, same, context));
  // Resolving the snapshot link gives the real file under blobs, which is the one that gets
  // hard-linked.
  const stdfs::path blob = stdfs::canonical(src / "snapshots" / revision_of('a') / "w");
  const stdfs::path linked = same / "blobs" / blob.filename();
  struct stat a {};
  struct stat b {};
  ::stat(blob.c_str(), &a);
  ::stat(linked.c_str(), &b);
  // Equal inode numbers prove that the file was linked and not copied; both paths lie in one
  // temporary folder.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(stdfs::is_symlink(same / "snapshots" / revision_of('a') / "w"));
  // Linked bytes are reported like copied ones, so progress reaches the same total on either path:
  // 3 MiB for the blob plus 40 for refs/main.
  EXPECT_EQ(reported, 3 * kMiB + 40);

  testing::TmpfsMount other(64);
  // The checks above have already run by now, so a machine that cannot mount loses just the
  // cross-device part.
  if (!other.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  ::chmod(blob.c_str(), 0640);
  reported = 0;
  ASSERT_TRUE(hard_link_tree(src, other.path() / "repo", context));
  const stdfs::path copied = other.path() / "repo" / "blobs" / blob.filename();
  struct stat c {};
  ASSERT_EQ(::stat(copied.c_str(), &c), 0);
  // A different device proves that the data went through the copying fallback, since a hard link
  // cannot cross file systems.
  EXPECT_NE(c.st_dev, a.st_dev);
  EXPECT_EQ(c.st_mode & 07777, 0640u);
  EXPECT_EQ(read_text(copied), read_text(blob));
  EXPECT_EQ(reported, 3 * kMiB + 40);

  base::CancelFlag cancel;
  LinkContext canceling;
  canceling.cancel = cancel;
  // The lambda holds its own copy of the flag, and copies share one state, so the first progress
  // report cancels the running transfer from within. The call must then fail instead of finishing
  // the tree.
  canceling.progress = [cancel](std::uint64_t) { cancel.cancel(); };
  auto stopped = hard_link_tree(src, other.path() / "again", canceling);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "copy failed: Model transfer canceled by the operator");
}

TEST(CacheHardLinkTree, CopiesAcrossDevicesKeepOnlySafePermissionBits) {
  testing::TmpfsMount other(16);
  if (!other.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  struct Case {
    mode_t source;
    mode_t copied;
  };
  // The expected mode is the source mode masked with 0755: 06777 loses the set-id bits and the
  // write bits of group and others, 01700 loses the sticky bit, and 0640 passes unchanged.
  const Case cases[] = {{04755, 0755}, {02755, 0755}, {06777, 0755}, {0666, 0644}, {0640, 0640}, {01700, 0700}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}", c.source));
    TempDir tmp;
    write_text(tmp / "src" / "tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((tmp / "src" / "tool").c_str(), c.source), 0);
    // A fresh destination for each case, so no earlier file or mode can carry over on the shared
    // mount.
    const stdfs::path dst = other.path() / std::to_string(n++);
    ASSERT_TRUE(hard_link_tree(tmp / "src", dst, LinkContext{}));
    struct stat st {};
    ASSERT_EQ(::stat((dst / "tool").c_str(), &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so one that survived the copy would show
    // up here.
    EXPECT_EQ(st.st_mode & 07777, c.copied);
  }
}

// A staged download and the plan that describes it, ready to publish. tmp must stay the first
// member, because the paths after it are built from it. The planned sizes 4 and 2 match the
// contents written by the constructor; tests alter the public members before calling publish to
// break one condition at a time.
struct Publication {
  TempDir tmp;
  stdfs::path staged = tmp / "staged";
  stdfs::path repo = tmp / "hub" / "models--org--m";
  std::string revision = revision_of('f');
  std::vector<PublishFile> files = {{"a.bin", 4}, {"sub/b.bin", 2}};
  Publication() {
    write_text(staged / "a.bin", "aaaa");
    write_text(staged / "sub/b.bin", "bb");
  }
  std::expected<void, std::string> publish() {
    return testing::test_runtime().block_on(publish_plan_to_cache(files, staged, repo, revision));
  }
};

TEST(CachePublishPlan, PublishesFilesAndTheRevision) {
  Publication p;
  ASSERT_TRUE(p.publish());
  EXPECT_EQ(read_text(p.repo / "refs" / "main"), p.revision);
  // The revision is first written to this temporary name, which must not be left behind once
  // refs/main is in place.
  EXPECT_FALSE(stdfs::exists(p.repo / "refs" / ".main.vrel-publish"));
  EXPECT_EQ(read_text(p.repo / "snapshots" / p.revision / "sub/b.bin"), "bb");
  EXPECT_FALSE(stdfs::exists(p.staged));
  EXPECT_TRUE(repo_has_main_snapshot(p.repo));
  // Idempotent: already published files of the planned size are kept.
  ASSERT_TRUE(write_lock_marker(p.repo, "{}"));
  // The staged folder comes back empty, so the second publish can succeed just by accepting the
  // files already in the snapshot.
  stdfs::create_directories(p.staged);
  EXPECT_TRUE(p.publish());
}

TEST(CachePublishPlan, RefusalsTable) {
  struct Case {
    std::string name;
    std::function<void(Publication&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unowned", [](Publication& p) { stdfs::create_directories(p.repo); },
       "refusing to write into a model cache not owned by GPU Quorvel"},
      {"linked destination",
       [](Publication& p) {
         stdfs::create_directories(p.repo / "snapshots" / p.revision);
         // The marker gets the case past the ownership check; without it the error would be the
         // one of the "unowned" case.
         write_lock_marker(p.repo, "{}");
         // The link leads to a file with the planned size and content, so the refusal rests on its
         // being a link and nothing else.
         stdfs::create_symlink(p.staged / "a.bin", p.repo / "snapshots" / p.revision / "a.bin");
       },
       "publish conflict: destination file a.bin is not a regular file"},
      {"other size",
       [](Publication& p) {
         write_text(p.repo / "snapshots" / p.revision / "a.bin", "a");
         write_lock_marker(p.repo, "{}");
       },
       "publish conflict: destination file a.bin is 1 bytes, expected 4"},
      {"short staged file", [](Publication& p) { write_text(p.staged / "sub/b.bin", "b"); },
       "publish source sub/b.bin is not an exact regular file"},
      {"dot-dot path", [](Publication& p) { p.files.push_back({"../escape", 1}); },
       "invalid published model file path: expected a canonical relative path"},
  };
  for (const auto& c : cases) {
    Publication p;
    c.setup(p);
    auto published = p.publish();
    ASSERT_FALSE(published) << c.name;
    EXPECT_EQ(published.error(), c.error) << c.name;
    // Whatever the refusal, refs/main must not appear, or readers would take the unfinished
    // snapshot for a complete one.
    EXPECT_FALSE(stdfs::exists(p.repo / "refs" / "main")) << c.name;
  }
  Publication missing;
  stdfs::remove(missing.staged / "a.bin");
  // The text after the prefix comes from the system, so it is not compared.
  EXPECT_TRUE(missing.publish().error().starts_with("inspect publish source a.bin before publication: "));
  // A linked folder inside the snapshot cannot carry a file out of it.
  Publication escape;
  stdfs::create_directories(escape.tmp / "outside");
  stdfs::create_directories(escape.repo / "snapshots" / escape.revision);
  write_lock_marker(escape.repo, "{}");
  // a.bin belongs directly in the snapshot, but sub/b.bin would pass through this link and land in
  // outside.
  stdfs::create_directory_symlink(escape.tmp / "outside", escape.repo / "snapshots" / escape.revision / "sub");
  EXPECT_TRUE(escape.publish().error().starts_with("create snapshot subdirectory: "));
  EXPECT_TRUE(stdfs::is_empty(escape.tmp / "outside"));
}

TEST(CachePublishPlan, CommitWithoutEntriesStillSwitchesTheRef) {
  TempDir tmp;
  const stdfs::path repo = tmp / "hub" / "models--x";
  stdfs::create_directories(repo);
  // The repository has no refs folder yet, so the commit has to create it as well.
  ASSERT_TRUE(commit_snapshot_files(repo, revision_of('1'), {}));
  EXPECT_EQ(read_text(repo / "refs" / "main"), revision_of('1'));
  const std::vector<CommitEntry> missing = {{"gone.bin", tmp / "nope", repo / "gone.bin"}};
  EXPECT_TRUE(commit_snapshot_files(repo, revision_of('2'), missing).error().starts_with("flush staged file gone.bin: "));
  // Staged files are flushed before the ref is switched, so a failed flush leaves the previous
  // revision in force.
  EXPECT_EQ(read_text(repo / "refs" / "main"), revision_of('1'));
}

TEST(CachePurge, LeftoversAndOwnedIncompleteFolders) {
  TempDir tmp;
  const stdfs::path hub = hub_dir(tmp.path());
  EXPECT_EQ(purge_repo_staging(tmp.path(), "  ").error(), "purge_repo_required: a repo id is required");
  EXPECT_TRUE(purge_repo_staging(tmp.path(), "../x").error().starts_with("purge_repo_invalid: "));
  // Staging leftovers and an owned incomplete folder go.
  write_text(hub / ".staging-tmp" / "models--org--m" / "part", std::string(kMiB, 'p'));
  // Staging data comes in two forms, a folder under .staging-tmp and a sibling with a suffix; the
  // purge has to find both.
  write_text(hub / ("models--org--m.staging-tmp-" + revision_of('a')) / "x", std::string(kMiB, 'q'));
  write_text(hub / "models--org--m" / "blobs" / "y", "y");
  write_lock_marker(hub / "models--org--m", "{}");
  // This name begins with the purged repository's folder name, so a purge that matched by bare
  // prefix would delete it.
  write_text(hub / "models--org--mm" / "keep", "other repo");
  // The blanks around the id are trimmed before it is turned into folder names.
  auto purged = purge_repo_staging(tmp.path(), " org/m ");
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_TRUE(purged->staging_removed);
  EXPECT_TRUE(purged->repo_removed);
  EXPECT_EQ(purged->freed_gb, 0.0);  // 2 MiB rounds to 0.00 GiB
  EXPECT_FALSE(stdfs::exists(hub / "models--org--m"));
  EXPECT_FALSE(is_owned_repo(hub / "models--org--m"));
  EXPECT_TRUE(stdfs::exists(hub / "models--org--mm" / "keep"));
  // A complete folder stays; so does an incomplete one that is not ours.
  make_repo(tmp.path(), "org/done", revision_of('b'), {{"f", "x"}});
  // Leftover staging data goes even when the repository itself is complete and has to stay.
  write_text(hub / ".staging-tmp" / "models--org--done" / "part", "p");
  purged = purge_repo_staging(tmp.path(), "org/done");
  EXPECT_TRUE(purged->staging_removed);
  EXPECT_FALSE(purged->repo_removed);
  EXPECT_TRUE(repo_has_main_snapshot(hub / "models--org--done"));
  // Without a lock marker the folder may be someone's own download, so being incomplete is not
  // enough to remove it.
  write_text(hub / "models--someone--else" / "partial", "x");
  purged = purge_repo_staging(tmp.path(), "someone/else");
  EXPECT_FALSE(purged->repo_removed);
  EXPECT_TRUE(stdfs::exists(hub / "models--someone--else" / "partial"));
  // A link in place of the folder is not followed.
  stdfs::create_directories(tmp / "precious");
  // Creating the link needs the shared .staging-tmp folder, so the purges above must have removed
  // just their own entries from it.
  stdfs::create_directory_symlink(tmp / "precious", hub / ".staging-tmp" / "models--org--link");
  std::uint64_t freed = 0;
  // The result false means that nothing was removed, which keeps the folder behind the link
  // intact.
  EXPECT_EQ(remove_dir_counting(freed, hub / ".staging-tmp" / "models--org--link"), false);
  EXPECT_TRUE(stdfs::exists(tmp / "precious"));
}

}  // namespace
}  // namespace quorvel::cache
