// Ownership markers, model target locks and disk reservations, on real files, concurrent
// writers and fixed-size tmpfs mounts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/async.hpp"
#include "base/json.hpp"
#include "cache/disk_space.hpp"
#include "cache/ownership.hpp"
#include "cache/target_lock.hpp"
#include "cache_fixture.hpp"
#include "support/units.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::TempDir;
using testing::TmpfsMount;
using quorvel::testing::kMiB;

// Exercises three guards around the model cache: the marker file that claims a repository folder,
// the in-process mutex shared by writers of one target, and the count of bytes promised to
// transfers on each filesystem. A lock is reached in two steps, first a target from root,
// repository id and storage, then the mutex registered for that target. A reservation goes from
// the wanted path to its nearest existing ancestor, and its bytes are counted under that device.
// Those counts outlive a single call, so the reservation cases use a tmpfs mount of their own and
// drop their reservations before they end.
TEST(CacheOwnershipMarker, ContentAndPresence) {
  TempDir tmp;
  const stdfs::path folder = tmp / "hub" / "models--org--m";
  // The marker lies beside the folder, not in it: its suffix is appended to the folder's own name.
  EXPECT_EQ(lock_marker_path(folder).string(), folder.string() + ".vrel.lock");
  const std::string text = lock_marker_json("org/m", std::nullopt, "node-1", "import");
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  // Keys are compared as a sequence, so a changed field order fails here just as a missing field
  // does.
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"repo", "revision", "node_id", "staged_at", "source", "by"}));
  EXPECT_TRUE((*parsed)["revision"].is_null());
  EXPECT_TRUE((*parsed)["staged_at"].is_number_unsigned());
  EXPECT_EQ((*parsed)["by"], "gpu-quorvel-worker");
  // None of the inputs holds a space, so one found here could only come from formatting; this pins
  // the compact form.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(base::json::parse(lock_marker_json("a", std::string("r"), "n", "seed")).value()["revision"], "r");

  stdfs::create_directories(folder);
  EXPECT_FALSE(is_owned_repo(folder));
  ASSERT_TRUE(write_lock_marker(folder, text));
  EXPECT_TRUE(is_owned_repo(folder));
  remove_lock_marker(folder);
  remove_lock_marker(folder);  // a missing marker is fine
  EXPECT_FALSE(is_owned_repo(folder));
  // The link occupies the marker's name but leads nowhere, so a check for a mere directory entry
  // would call the folder owned.
  stdfs::create_symlink(tmp / "nowhere", lock_marker_path(folder));
  EXPECT_FALSE(is_owned_repo(folder));  // dangling link
}

TEST(CacheOwnershipMarker, WritingNeverFollowsALink) {
  TempDir tmp;
  // The folder is never created: its marker is a sibling, so only the parent has to exist for the
  // write to be tried.
  const stdfs::path folder = tmp / "models--x";
  testing::write_text(tmp / "victim", "keep");
  stdfs::create_symlink(tmp / "victim", lock_marker_path(folder));
  auto written = write_lock_marker(folder, "{}");
  ASSERT_FALSE(written);
  // This is ELOOP, which open reports when O_NOFOLLOW meets a link as the last part of a path.
  EXPECT_EQ(written.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(testing::read_text(tmp / "victim"), "keep");
}

TEST(CacheTargetLock, SameTargetSharesOneLockAndStoragesDoNot) {
  TempDir tmp;
  auto primary = model_target_for_repo(tmp.path(), "a/b", TargetStorage::primary);
  // A slash in an id becomes a double dash in the folder name, as in models--org--m for org/m. Two
  // ids can therefore mean the same files and have to meet at one lock.
  auto folded = model_target_for_repo(tmp.path(), "a--b", TargetStorage::primary);
  auto shared = model_target_for_repo(tmp.path(), "a/b", TargetStorage::shared);
  ASSERT_TRUE(primary && folded && shared);
  auto l1 = model_target_lock(*primary);
  auto l2 = model_target_lock(*folded);
  auto l3 = model_target_lock(*shared);
  // Built by hand, this target skips model_target_for_repo, so the lock lookup itself has to
  // disregard the trailing slash.
  auto l4 = model_target_lock(ModelTarget{primary->text + "/", TargetStorage::primary});
  ASSERT_TRUE(l1 && l2 && l3 && l4);
  EXPECT_EQ(l1->get(), l2->get());
  EXPECT_EQ(l1->get(), l4->get());
  EXPECT_NE(l1->get(), l3->get());
  EXPECT_FALSE(model_target_for_repo(tmp.path(), "../escape", TargetStorage::primary));
  // The registry keeps no lock alive by itself: once every handle is gone a new one is made.
  std::weak_ptr<base::AsyncMutex> weak = *l1;
  // l1, l2 and l4 own the same mutex, so all three must be overwritten before the weak pointer can
  // expire. l3 belongs to the shared storage and may stay.
  l1 = std::unexpected(std::string());
  l2 = std::unexpected(std::string());
  l4 = std::unexpected(std::string());
  EXPECT_TRUE(weak.expired());
}

TEST(CacheTargetLock, ARepositoryIsOneTargetHoweverItsRootIsSpelled) {
  TempDir tmp;
  // Only the root is created, never the repository folder, so links have to be resolved even
  // though the end of the path does not exist.
  stdfs::create_directories(tmp / "real");
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  const stdfs::path spellings[] = {tmp / "real", tmp / "link", tmp.path() / "link" / ".." / "real"};
  auto first = model_target_for_repo(spellings[0], "org/m", TargetStorage::primary);
  ASSERT_TRUE(first);
  // Held through the whole loop. Without a living handle the registry could make a new mutex for
  // each lookup, and comparing pointers would prove nothing.
  auto lock = model_target_lock(*first);
  ASSERT_TRUE(lock);
  for (const auto& root : spellings) {
    SCOPED_TRACE(root.string());
    auto target = model_target_for_repo(root, "org/m", TargetStorage::primary);
    ASSERT_TRUE(target);
    auto same = model_target_lock(*target);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), lock->get());
    // The counter-check: another storage or another repository under the same root must get its
    // own mutex, or one global lock would pass this test.
    auto shared = model_target_lock(*model_target_for_repo(root, "org/m", TargetStorage::shared));
    ASSERT_TRUE(shared);
    EXPECT_NE(shared->get(), lock->get());
    auto other = model_target_lock(*model_target_for_repo(root, "org/n", TargetStorage::primary));
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), lock->get());
  }
}

TEST(CacheTargetLock, ConcurrentWritersOfOneTargetNeverOverlap) {
  TempDir tmp;
  const stdfs::path log = tmp / "writes.log";
  constexpr int kWriters = 6;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // A coroutine lambda reads its captures through the closure object, so writer has to outlive
  // every task; the joins in all() see to that. The id is a parameter and is kept in the
  // coroutine's own frame.
  auto writer = [&](int id) -> boost::asio::awaitable<void> {
    // Odd ids use one spelling and even ids the other, so the writers contend across both.
    auto target = model_target_for_repo(tmp.path(), id % 2 ? "org/m" : "org--m", TargetStorage::primary);
    auto lock = model_target_lock(*target);
    // The lock is held to the end of the coroutine, also while it is suspended waiting for the
    // blocking job.
    auto held = co_await hold_model_target(*lock);
    const int now = ++inside;
    most = std::max(most.load(), now);
    auto job = [&, id] {
      testing::write_text(tmp / ("w" + std::to_string(id)), std::string(1 << 16, 'x'));
      std::FILE* f = std::fopen(log.c_str(), "a");
      std::fprintf(f, "start %d\n", id);
      // The start line must reach the file before the pause. Left in the stdio buffer, it would be
      // written together with the end line on closing, and overlapping writers would still look
      // orderly.
      std::fflush(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::fprintf(f, "end %d\n", id);
      std::fclose(f);
    };
    co_await base::run_blocking(std::move(job));
    --inside;
  };
  auto all = [&]() -> boost::asio::awaitable<void> {
    std::vector<base::TaskHandle> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kWriters; ++i) tasks.push_back(base::spawn(ex, writer(i)));
    for (auto& t : tasks) EXPECT_EQ(co_await t.join(), base::TaskExit::completed);
  };
  testing::test_runtime().block_on(all());
  EXPECT_EQ(most.load(), 1);
  std::istringstream lines(testing::read_text(log));
  std::string word;
  int id = 0;
  int count = 0;
  while (lines >> word >> id) {
    // Without overlap the words strictly alternate: even positions are starts, odd ones ends. Six
    // writers give 12 lines.
    EXPECT_EQ(word, count % 2 == 0 ? "start" : "end");
    ++count;
  }
  EXPECT_EQ(count, 2 * kWriters);
}

TEST(CacheFreeSpace, AncestorsAndEdgeCases) {
  TempDir tmp;
  EXPECT_EQ(nearest_existing_ancestor(tmp / "a" / "b" / "c.bin"), tmp.path());
  stdfs::create_symlink(tmp / "missing", tmp / "dangling");
  EXPECT_EQ(nearest_existing_ancestor(tmp / "dangling" / "x"), tmp.path());
  // A relative path with no existing part gives no answer; the search does not fall back to the
  // current directory.
  EXPECT_FALSE(nearest_existing_ancestor("no-such-dir-here/x").has_value());
  EXPECT_FALSE(free_space_bytes("no-such-dir-here/x").has_value());
  EXPECT_FALSE(filesystem_key("no-such-dir-here/x").has_value());
  const auto key = filesystem_key(tmp / "new" / "folder");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->anchor, tmp.path());
  EXPECT_EQ(reserved_disk_bytes(key->device), 0u);
}

TEST(CacheFreeSpace, AMissingPathCountsTheSpaceOfItsNearestAncestor) {
  // A filesystem of its own: tests running beside this one write to the shared temp folder,
  // so its free space can change between two readings.
  TmpfsMount disk(64);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  // 64 MiB less the 8 MiB written leaves at most 56 MiB, hence an upper bound below and not an
  // exact figure.
  testing::fill_file(disk.path() / "used", 8 * kMiB);
  const auto whole = free_space_bytes(disk.path());
  ASSERT_TRUE(whole.has_value());
  EXPECT_LE(*whole, 56 * kMiB);
  EXPECT_EQ(free_space_bytes(disk.path() / "new" / "folder"), whole);
}

TEST(CacheDiskReservation, FloorAndReservationsOnASmallTmpfs) {
  TmpfsMount disk(300);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  const stdfs::path target = disk.path() / "hub" / "models--new";  // does not exist yet
  // 200 MiB plus the 100 MiB floor equal the 300 MiB of the mount, so an exact fit is granted and
  // a single further byte is refused.
  auto first = reserve_disk_space(target, 200 * kMiB);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->path(), disk.path());
  EXPECT_EQ(reserved_disk_bytes(first->device()), 200 * kMiB);
  auto second = reserve_disk_space(target, 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "not enough usable disk space on " + disk.path().string() +
                                          ": the transfer needs 1 bytes and GPU Quorvel must leave 100 MiB free");
  EXPECT_EQ(reserved_disk_bytes(first->device()), 200 * kMiB);  // a refusal changes nothing

  // Consuming lowers the handle and the device's count together, here from 200 to 150 MiB. Nothing
  // is written to the disk, so this is bookkeeping alone.
  first->consume(50 * kMiB);
  EXPECT_EQ(first->bytes(), 150 * kMiB);
  EXPECT_EQ(reserved_disk_bytes(first->device()), 150 * kMiB);
  first->consume(500 * kMiB);  // never more than held
  EXPECT_EQ(first->bytes(), 0u);
  EXPECT_EQ(reserved_disk_bytes(first->device()), 0u);
  {
    auto other = reserve_disk_space(target, 10 * kMiB);
    ASSERT_TRUE(other.has_value());
    first->release();  // fully consumed: leaves the other reservation alone
    EXPECT_EQ(reserved_disk_bytes(other->device()), 10 * kMiB);
    // A move hands the 10 MiB over without counting them twice. When the scope ends both objects
    // are destroyed, yet the count may drop by 10 MiB only once.
    DiskReservation moved = std::move(*other);
    EXPECT_EQ(reserved_disk_bytes(moved.device()), 10 * kMiB);
  }
  EXPECT_EQ(reserved_disk_bytes(first->device()), 0u);
  EXPECT_TRUE(reserve_disk_space(target, 0).has_value());
}

TEST(CacheDiskReservation, ConcurrentReservationsNeverOvercommit) {
  TmpfsMount disk(300);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  // Each thread writes only its own slot and the vector is not resized while they run, so the
  // slots need no lock.
  std::vector<std::optional<DiskReservation>> held(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < held.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = reserve_disk_space(disk.path() / ("f" + std::to_string(i)), 50 * kMiB);
      if (r) held[i].emplace(std::move(*r));
    });
  }
  for (auto& t : threads) t.join();
  const auto granted = std::count_if(held.begin(), held.end(), [](const auto& r) { return r.has_value(); });
  EXPECT_EQ(granted, 4);  // 4 x 50 MiB + the 100 MiB floor fill the 300 MiB
  // Destroying the reservations gives their bytes back.
  held.clear();
  EXPECT_EQ(reserved_disk_bytes(filesystem_key(disk.path())->device), 0u);
}

TEST(CacheDiskReservation, ReserveExhaustionDuringAWrite) {
  TmpfsMount disk(300);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount tmpfs here";
  // 150 MiB reserved plus the floor need 250 MiB free. The first check sees about 300 and passes;
  // after the 100 MiB file about 200 remain and the second fails.
  auto reservation = reserve_disk_space(disk.path() / "model", 150 * kMiB);
  ASSERT_TRUE(reservation.has_value());
  EXPECT_TRUE(check_disk_reserve(*reservation));
  // Someone else fills the disk: free space falls below the reserved bytes plus the floor.
  testing::fill_file(disk.path() / "intruder", 100 * kMiB);
  auto checked = check_disk_reserve(*reservation);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "disk reserve exhausted on " + disk.path().string() + ": GPU Quorvel must leave 100 MiB free");
}

}  // namespace
}  // namespace quorvel::cache
