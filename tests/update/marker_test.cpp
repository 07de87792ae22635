// The update marker on disk, the crash-loop window and rollback, probation, and the install
// with its backup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/runtime.hpp"
#include "support/temp_dir.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"

namespace quorvel::update {
namespace {

constexpr std::int64_t kT = 1'700'000'000'000;

UpdateMarker fresh(std::string version = "v1") { return {"fresh", std::move(version), kT - 1000, {}, false, std::nullopt}; }

TEST(UpdateMarkerFile, MinimalMarkerReadsWithDefaultsAndRoundTrips) {
  testing::TempDir dir;
  const auto path = update_marker_path(dir.path());
  test::spit(path, R"({"state":"fresh","version":"x","updated_at_ms":1})");
  auto read = read_update_marker(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (UpdateMarker{"fresh", "x", 1, {}, false, std::nullopt}));
  for (const char* bad : {R"({"state":"fresh","version":"x"})", R"({"state":"fresh","state":"x","version":"x","updated_at_ms":1})", "not json"}) {
    test::spit(path, bad);
    EXPECT_FALSE(read_update_marker(path)) << bad;
  }
  UpdateMarker m{"rolled_back", "v", 5, {1, 2}, true, std::string("why")};
  ASSERT_TRUE(write_update_marker(path, m));
  EXPECT_EQ(read_update_marker(path), m);
  EXPECT_EQ(test::slurp(path).substr(0, 22), "{\n  \"state\": \"rolled_b");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct Installed {
  testing::TempDir dir;
  std::filesystem::path exe = dir / "gpu-quorvel-worker";
  std::filesystem::path marker = update_marker_path(dir / "state");
  std::string running = "v1";  // the build id of "new build"
  Installed() {
    test::spit(exe, "new build");
    test::spit(backup_path(exe), "old build");
  }
  bool check(std::int64_t now) {
    RollbackCheck c;
    c.marker_path = marker;
    c.executable = exe;
    c.running_build = running;
    c.now_ms = now;
    return crash_loop_rollback_check(c);
  }
};

// A kill between the install's swap and its marker leaves the new build under what was there
// before: its first start puts it on probation under a marker of its own, so that a crash
// loop rolls it back. A rollback record, the build's own marker and a node that never
// installed a build stay as they are.
TEST(CrashLoopRollback, ABuildWithoutItsOwnMarkerStartsItsProbation) {
  struct Case {
    const char* name;
    std::optional<UpdateMarker> before;
    bool backup;
    std::optional<UpdateMarker> after_first_start;
    bool rolled_back_at_third;
  };
  const UpdateMarker probation{"fresh", "v2", kT, {kT}, false, std::nullopt};
  const UpdateMarker stable{"stable", "v1", kT - 900'000, {}, false, std::nullopt};
  const UpdateMarker rolled_back{"rolled_back", "v1", kT - 900'000, {1, 2, 3}, true, std::string("crash loop")};
  const UpdateMarker own_stable{"stable", "v2", kT - 900'000, {}, false, std::nullopt};
  const Case cases[] = {
      {"previous build on probation", UpdateMarker{"fresh", "v1", kT - 9000, {kT - 8000}, false, std::nullopt}, true,
       probation, true},
      {"previous build stable", stable, true, probation, true},
      {"first update", std::nullopt, true, probation, true},
      {"restored after a rollback from v1", rolled_back, true, rolled_back, false},
      {"own marker stable", own_stable, true, own_stable, false},
      {"never updated", std::nullopt, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed node;
    node.running = "v2";
    if (!c.backup) std::filesystem::remove(backup_path(node.exe));
    if (c.before) {
      ASSERT_TRUE(write_update_marker(node.marker, *c.before));
    }
    EXPECT_TRUE(node.check(kT));
    EXPECT_EQ(read_update_marker(node.marker), c.after_first_start);
    EXPECT_TRUE(node.check(kT + 1));
    EXPECT_EQ(node.check(kT + 2), !c.rolled_back_at_third);
    EXPECT_EQ(test::slurp(node.exe), c.rolled_back_at_third ? "old build" : "new build");
    if (c.rolled_back_at_third) {
      EXPECT_EQ(read_update_marker(node.marker)->rollback_reason, "3 restarts within 120s of update to \"v2\"");
    }
  }
}

TEST(CrashLoopRollback, ThirdStartWithinTheWindowRollsBack) {
  struct Case {
    std::vector<std::int64_t> starts;  // offsets in ms after kT
    bool rolled_back;
  };
  const std::vector<Case> cases = {
      {{0, 60'000, 119'000}, true},
      {{0, 60'000, 200'000}, false},
      {{0, 1'000, 120'000}, true},   // a boot exactly 120 s old still counts
      {{0, 1'000, 120'001}, false},
  };
  for (const auto& c : cases) {
    Installed node;
    ASSERT_TRUE(write_update_marker(node.marker, fresh()));
    bool last = true;
    for (auto offset : c.starts) last = node.check(kT + offset);
    EXPECT_EQ(last, !c.rolled_back);
    auto marker = read_update_marker(node.marker);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, c.rolled_back ? "rolled_back" : "fresh");
    EXPECT_EQ(test::slurp(node.exe), c.rolled_back ? "old build" : "new build");
    if (c.rolled_back) {
      EXPECT_EQ(marker->rollback_reason, "3 restarts within 120s of update to \"v1\"");
      EXPECT_FALSE(std::filesystem::exists(backup_path(node.exe)));
    }
  }
}

TEST(CrashLoopRollback, WithoutBackupTheMarkerStillSaysRolledBack) {
  Installed node;
  std::filesystem::remove(backup_path(node.exe));
  ASSERT_TRUE(write_update_marker(node.marker, fresh("")));
  EXPECT_TRUE(node.check(kT));
  EXPECT_TRUE(node.check(kT + 1));
  EXPECT_TRUE(node.check(kT + 2));
  auto marker = read_update_marker(node.marker);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason, "3 restarts within 120s of update to \"(unknown)\"");
  EXPECT_EQ(test::slurp(node.exe), "new build");
  // A settled marker records no more boots.
  EXPECT_TRUE(node.check(kT + 3));
  EXPECT_EQ(read_update_marker(node.marker)->boots.size(), 3u);
}

TEST(CrashLoopProbation, SurvivingStartTurnsStableUnlessReinstalled) {
  testing::TempDir dir;
  const auto path = update_marker_path(dir.path());
  base::Runtime runtime(2);
  runtime.start();
  UpdateMarker m = fresh();
  m.boots = {kT};
  ASSERT_TRUE(write_update_marker(path, m));
  runtime.block_on(probation_watch(path, m.updated_at_ms, std::chrono::milliseconds(10)));
  auto stable = read_update_marker(path);
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->state, "stable");
  EXPECT_TRUE(stable->boots.empty());

  ASSERT_TRUE(write_update_marker(path, m));
  runtime.block_on(probation_watch(path, m.updated_at_ms - 1, std::chrono::milliseconds(10)));
  EXPECT_EQ(read_update_marker(path)->state, "fresh");
}

TEST(CrashLoopFailedHandover, MarkerKeepsVersionAndBoots) {
  testing::TempDir dir;
  const auto path = update_marker_path(dir.path());
  persist_failed_handover_marker(path, "gone");  // no marker: nothing written
  EXPECT_FALSE(std::filesystem::exists(path));
  UpdateMarker m = fresh();
  m.boots = {kT};
  ASSERT_TRUE(write_update_marker(path, m));
  persist_failed_handover_marker(path, "replacement died");
  EXPECT_EQ(read_update_marker(path), (UpdateMarker{"rolled_back", "v1", kT - 1000, {kT}, true, std::string("replacement died")}));
}

TEST(BinaryInstall, SwapsKeepsBackupAndRestores) {
  testing::TempDir dir;
  const auto exe = dir / "gpu-quorvel-worker";
  test::spit(exe, "old");
  ::chmod(exe.c_str(), 0750);
  ASSERT_TRUE(install_staged_binary(exe, "new bytes", exe));
  EXPECT_EQ(test::slurp(exe), "new bytes");
  EXPECT_EQ(test::slurp(backup_path(exe)), "old");
  EXPECT_FALSE(std::filesystem::exists(staging_path(exe)));
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(backup_path(exe).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_TRUE(restore_backup_binary(exe));
  EXPECT_EQ(test::slurp(exe), "old");
  auto again = restore_backup_binary(exe);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "rollback backup " + backup_path(exe).string() + " is missing");

  // A running executable that is not a regular file leaves everything as it was.
  const auto dir_exe = dir / "folder";
  std::filesystem::create_directory(dir_exe);
  auto refused = install_staged_binary(dir_exe, "x", dir_exe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("cannot create rollback backup " + backup_path(dir_exe).string() + ": ", 0), 0u)
      << refused.error();
  EXPECT_FALSE(std::filesystem::exists(staging_path(dir_exe)));
}

// The file at the executable's path may no longer be what runs (replaced by hand, or removed):
// the backup is the running image, so a rollback brings back the build that ran.
TEST(BinaryInstall, BackupIsTheRunningImage) {
  testing::TempDir dir;
  const auto exe = dir / "gpu-quorvel-worker";
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "path replaced" : "path removed");
    std::error_code ignored;
    std::filesystem::remove(exe, ignored);
    if (present) test::spit(exe, "someone else's file");
    ASSERT_TRUE(install_staged_binary(exe, "new bytes"));
    EXPECT_EQ(test::slurp(exe), "new bytes");
    const std::string backup = test::slurp(backup_path(exe));
    // Compared whole, reported short: the image is some MiB of machine code.
    EXPECT_TRUE(backup == test::slurp("/proc/self/exe")) << backup.size() << " bytes: " << backup.substr(0, 40);
  }
}

// The fresh marker of a swapped install cannot be written: the old build goes back, and no
// marker names the new one, also when only the flush of the marker's folder failed after its
// rename (the write reports an error, but the file is already in place).
TEST(BinaryInstall, AMarkerThatCannotBeWrittenTakesTheInstallBack) {
  const UpdateMarker before{"stable", "v1", kT - 900'000, {}, false, std::nullopt};
  const UpdateMarker installed{"fresh", "v2", kT, {}, false, std::nullopt};
  const std::error_code eio(EIO, std::generic_category());
  struct Case {
    const char* name;
    MarkerWriter write;
    std::optional<UpdateMarker> left;
  };
  const Case cases[] = {
      {"only the folder's flush fails",
       [&](const std::filesystem::path& path, const UpdateMarker& m) -> std::expected<void, std::error_code> {
         if (auto written = write_update_marker(path, m); !written) return written;
         return std::unexpected(eio);
       },
       std::nullopt},
      {"nothing is written",
       [&](const std::filesystem::path&, const UpdateMarker&) -> std::expected<void, std::error_code> {
         return std::unexpected(eio);
       },
       before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed node;
    ASSERT_TRUE(write_update_marker(node.marker, before));
    auto recorded = record_installed_marker(node.exe, node.marker, installed, c.write);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), eio);
    EXPECT_EQ(test::slurp(node.exe), "old build");
    EXPECT_FALSE(std::filesystem::exists(backup_path(node.exe)));
    EXPECT_EQ(read_update_marker(node.marker), c.left);
  }
  Installed node;
  ASSERT_TRUE(record_installed_marker(node.exe, node.marker, installed));
  EXPECT_EQ(read_update_marker(node.marker), installed);
  EXPECT_EQ(test::slurp(node.exe), "new build");
}

}  // namespace
}  // namespace quorvel::update
