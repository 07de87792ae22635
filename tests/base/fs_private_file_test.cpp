// Fresh private files and the full-write loop: exact mode whatever the umask, never over an
// existing file or through a planted link, every byte written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/fs.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::base::fs {
namespace {

using quorvel::testing::mode_of;

TEST(WriteNewPrivateFile, WritesThePrivateFileWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t old = ::umask(0277);  // would leave the owner only reading
  const std::string big(3 * 1024 * 1024 + 7, 'x');  // more than one write(2) may take
  const auto written = write_new_private_file(dir / "state.tmp", big);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(mode_of(dir / "state.tmp"), 0600u);
  auto back = read_file(dir / "state.tmp");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(WriteNewPrivateFile, RefusesAnExistingFileOrLinkAndLeavesItAlone) {
  testing::TempDir dir;
  ASSERT_TRUE(replace_file_atomically(dir / "target", "keep", 0644));
  std::filesystem::create_symlink(dir / "target", dir / "planted");
  for (const char* name : {"target", "planted"}) {
    const auto written = write_new_private_file(dir / name, "new");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(read_file(dir / "target").value_or(""), "keep");
  EXPECT_EQ(mode_of(dir / "target"), 0644u);
}

TEST(WriteAll, ReportsAFailedWriteWithItsErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(write_all(fds[1], "lost"));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(write_all(fds[1], ""));  // nothing to write is not a failure
  ::close(fds[1]);
}

}  // namespace
}  // namespace quorvel::base::fs
