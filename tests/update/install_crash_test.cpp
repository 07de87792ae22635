// The self-update install killed at random moments: the staged copy, the backup, the swap and
// the update marker. Whatever the moment, the executable is one whole build, the first start
// after the kill leaves a marker that names the build that runs, and the starts that follow
// roll that build back to a whole one.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/crash_loop.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "update/marker.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_text;
using quorvel::testing::write_text;

constexpr const char* kCrashDirVar = "QUORVEL_CRASH_TEST_DIR";
constexpr std::int64_t kBootMs = 1'800'000'000'000;

// Builds of some megabytes, each byte depending on its place and the build.
std::string crash_build(int build) {
  std::string bytes(8 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + build * 29) >> 3);
  return bytes;
}

fs::path crash_exe(const fs::path& dir) { return dir / "gpu-quorvel-worker"; }
fs::path crash_marker(const fs::path& dir) { return update_marker_path(dir / "state"); }

TEST(InstallCrashHelper, DISABLED_InstallOnce) {
  const char* dir = std::getenv(kCrashDirVar);
  ASSERT_NE(dir, nullptr);
  const std::string next = crash_build(2);
  (void)::write(STDOUT_FILENO, "writing\n", 8);
  // The job's order: install, then the fresh marker of the new build.
  // The build that runs here is the file at the executable's path, not this test binary.
  ASSERT_TRUE(install_staged_binary(crash_exe(dir), next, crash_exe(dir)));
  ASSERT_TRUE(write_update_marker(crash_marker(dir), UpdateMarker{"fresh", "build-2", kBootMs, {}, false, std::nullopt}));
}

// The state a node is in when the next update begins.
struct Before {
  const char* name;
  std::optional<UpdateMarker> marker;  // of build 1, the running build
  bool backup;                         // build 0 lies beside it as "<exe>.bak"
};

TEST(InstallCrash, AKilledInstallLeavesOneWholeBuildWithItsMarker) {
  quorvel::testing::TempDir dir;
  const fs::path exe = crash_exe(dir.path());
  const fs::path marker = crash_marker(dir.path());
  const std::vector<std::string> builds{crash_build(0), crash_build(1), crash_build(2)};
  auto version = [](int build) { return "build-" + std::to_string(build); };
  const Before cases[] = {
      // Build 1 was itself installed a moment ago over build 0 and is still on probation.
      {"on probation", UpdateMarker{"fresh", "build-1", kBootMs - 60'000, {kBootMs - 50'000}, false, std::nullopt}, true},
      {"first update", std::nullopt, false},
  };
  auto which_build = [&](const fs::path& path) {
    const std::string bytes = read_text(path);
    for (std::size_t i = 0; i < builds.size(); ++i) {
      if (bytes == builds[i]) return static_cast<int>(i);
    }
    return -1;
  };
  // A start of whatever build the executable holds now, as that build.
  auto start = [&](int boot) {
    RollbackCheck check;
    check.marker_path = marker;
    check.executable = exe;
    check.running_build = version(which_build(exe));
    check.now_ms = kBootMs + 1000 * boot;
    return crash_loop_rollback_check(check);
  };

  for (const Before& before : cases) {
    SCOPED_TRACE(before.name);
    auto prepare = [&](int) {
      fs::remove_all(dir.path() / "state");
      fs::create_directories(dir.path() / "state");
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename() != "state") fs::remove_all(entry.path());
      }
      write_text(exe, builds[1]);
      ::chmod(exe.c_str(), 0755);
      if (before.backup) write_text(backup_path(exe), builds[0]);
      if (before.marker) {
        ASSERT_TRUE(write_update_marker(marker, *before.marker));
      }
    };

    quorvel::testing::CrashLoopOptions options;
    options.helper_test = "InstallCrashHelper.DISABLED_InstallOnce";
    options.env[kCrashDirVar] = dir.path().string();
    options.ready = "writing\n";
    const auto seed = quorvel::testing::crash_seed();
    SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
    const auto summary = quorvel::testing::run_crash_loop(options, seed, prepare, [&](int round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int installed = which_build(exe);
      ASSERT_TRUE(installed == 1 || installed == 2) << "the executable is no whole build";
      // The first start after the kill: the marker it leaves is the one the product trusts,
      // and it names the build that runs. Only a node that never installed a build may have
      // none.
      ASSERT_TRUE(start(0));
      const auto trusted = read_update_marker(marker);
      if (!trusted) {
        EXPECT_FALSE(before.marker.has_value()) << "the marker went";
        EXPECT_EQ(installed, 1) << "the new build runs without a marker";
        EXPECT_FALSE(fs::exists(backup_path(exe))) << "a backup without a marker";
        return;
      }
      ASSERT_EQ(trusted->version, version(installed));
      if (trusted->state != "fresh") {
        // The settled marker of the build that ran before the install, which never swapped.
        EXPECT_EQ(installed, 1);
        EXPECT_EQ(trusted, before.marker);
        return;
      }
      // Two more starts within the window: the crash-loop check puts the backup back, a whole
      // build, and the marker names the build it rolled back.
      bool rolled_back = false;
      for (int boot = 1; boot < 3 && !rolled_back; ++boot) rolled_back = !start(boot);
      ASSERT_TRUE(rolled_back) << "a crash-looping build was never rolled back";
      const int restored = which_build(exe);
      ASSERT_NE(restored, -1) << "a start put a part of a build in place";
      EXPECT_LE(restored, installed);
      const auto after = read_update_marker(marker);
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->state, "rolled_back");
      EXPECT_EQ(after->version, version(installed));
      // The restored build starts normally and leaves the rollback record as it is.
      EXPECT_TRUE(start(3));
      EXPECT_EQ(read_update_marker(marker), after);
    });
    EXPECT_EQ(summary.killed + summary.exited, 30);
    EXPECT_GE(summary.killed, 5) << "too few kills landed before the install ended";
  }
}

}  // namespace
}  // namespace quorvel::update
