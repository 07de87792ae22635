// The self-update install killed at random moments: the staged copy, the backup, the swap and
// the update marker. Whatever the moment, the executable is one whole build, a marker is there,
// and the starts that follow (with their crash-loop rollback) never put a part of a build in
// place.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

TEST(InstallCrash, AKilledInstallLeavesOneWholeBuildWithItsMarker) {
  quorvel::testing::TempDir dir;
  const fs::path exe = crash_exe(dir.path());
  const fs::path marker = crash_marker(dir.path());
  const std::vector<std::string> builds{crash_build(0), crash_build(1), crash_build(2)};
  // The running build 1 was itself installed a moment ago over build 0 and is still on
  // probation, so a crash loop now would roll back to the backup.
  auto prepare = [&](int) {
    fs::remove_all(dir.path() / "state");
    fs::create_directories(dir.path() / "state");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename() != "state") fs::remove_all(entry.path());
    }
    write_text(exe, builds[1]);
    ::chmod(exe.c_str(), 0755);
    write_text(backup_path(exe), builds[0]);
    ASSERT_TRUE(write_update_marker(marker, UpdateMarker{"fresh", "build-1", kBootMs - 60'000, {kBootMs - 50'000},
                                                         false, std::nullopt}));
  };
  auto which_build = [&](const fs::path& path) {
    const std::string bytes = read_text(path);
    for (std::size_t i = 0; i < builds.size(); ++i) {
      if (bytes == builds[i]) return static_cast<int>(i);
    }
    return -1;
  };

  quorvel::testing::CrashLoopOptions options;
  options.helper_test = "InstallCrashHelper.DISABLED_InstallOnce";
  options.env[kCrashDirVar] = dir.path().string();
  options.ready = "writing\n";
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  const auto summary = quorvel::testing::run_crash_loop(options, seed, prepare, [&](int round) {
    const int installed = which_build(exe);
    ASSERT_TRUE(installed == 1 || installed == 2) << "round " << round << ": the executable is no whole build";
    ASSERT_TRUE(read_update_marker(marker).has_value()) << "round " << round;
    // Three starts within the window: the crash-loop check may put the backup back, which
    // must then be a whole build.
    for (int boot = 0; boot < 3; ++boot) {
      RollbackCheck check;
      check.marker_path = marker;
      check.executable = exe;
      check.now_ms = kBootMs + 1000 * boot;
      if (!crash_loop_rollback_check(check)) break;
    }
    EXPECT_NE(which_build(exe), -1) << "round " << round << ": a start put a part of a build in place";
  });
  EXPECT_EQ(summary.killed + summary.exited, 30);
  EXPECT_GE(summary.killed, 5) << "too few kills landed before the install ended";
}

}  // namespace
}  // namespace quorvel::update
