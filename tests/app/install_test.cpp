// `cmake --install` of the build under test into a staging root: the daemon and its systemd
// unit land where the unit says, and systemd's own checker accepts the unit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/file_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::app {
namespace {

using testing::ProcessOptions;

TEST(Install, PutsTheDaemonAndAUnitThatSystemdAcceptsWhereTheUnitSaysTheyAre) {
  testing::TempDir root;
  ProcessOptions install;
  install.args = {"--install", QUORVEL_BUILD_DIR};
  install.env = {{"DESTDIR", root.path().string()}};
  install.timeout = std::chrono::minutes(2);
  const auto installed = testing::run_process(QUORVEL_CMAKE_COMMAND, install);
  ASSERT_TRUE(installed.exited && installed.exit_code == 0) << installed.out << installed.err;

  const std::filesystem::path prefix = QUORVEL_INSTALL_PREFIX;
  const auto binary = root.path() / prefix.relative_path() / "bin/gpu-quorvel-worker";
  const auto unit = root.path() / prefix.relative_path() / "lib/systemd/system/gpu-quorvel-worker.service";
  struct stat st {};
  ASSERT_EQ(::stat(binary.c_str(), &st), 0) << binary;
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(std::filesystem::file_size(binary), std::filesystem::file_size(testing::worker_binary()));

  const std::string text = testing::read_text(unit);
  ASSERT_FALSE(text.empty()) << unit;
  for (const std::string& line : {"ExecStart=" + (prefix / "bin/gpu-quorvel-worker").string() + " run",
                                 std::string("Restart=always"), std::string("NotifyAccess=all")}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
  }

  // The checker resolves ExecStart under --root, so it also proves the path the unit names
  // exists; the unit's default dependencies (sysinit.target and friends) come from this host.
  const auto targets = root.path() / "usr/lib/systemd/system";
  std::filesystem::create_directories(targets);
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/systemd/system")) {
    if (entry.path().extension() == ".target") std::filesystem::copy_file(entry.path(), targets / entry.path().filename());
  }
  ProcessOptions verify;
  verify.args = {"verify", "--root=" + root.path().string(), unit.string()};
  verify.timeout = std::chrono::minutes(1);
  const auto verified = testing::run_process("/usr/bin/systemd-analyze", verify);
  EXPECT_TRUE(verified.exited && verified.exit_code == 0) << verified.out << verified.err;
  // A line it cannot parse is only a warning with the unit's name in front; none may appear.
  EXPECT_EQ(verified.err.find("gpu-quorvel-worker.service"), std::string::npos) << verified.err;
}

}  // namespace
}  // namespace quorvel::app
