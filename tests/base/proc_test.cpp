// Child processes and what /proc/<pid>/stat says of when a process started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::base::proc {
namespace {

TEST(ProcStatStartTicks, CountsFieldsAfterTheLastClosingParenthesis) {
  const std::string tail = " S 1 2 3 0 -1 4194560 10 0 0 0 3 1 0 0 20 0 1 0 ";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {"42 (sleep)" + tail + "987654 1000 10\n", 987654},
      {"42 (a) b (c) d)" + tail + "55 1000\n", 55},       // a name with ") " inside
      {"42 (x\ty  z)" + tail + "7", 7},                     // field at the very end, no newline
      {"42 (sleep)" + tail, std::nullopt},                  // the field is missing
      {"42 (sleep)" + tail + "-5 1", std::nullopt},         // not a number
      {"42 (sleep)" + tail + "12ab 1", std::nullopt},
      {"42 (sleep)" + tail + "18446744073709551616 1", std::nullopt},  // beyond 64 bits
      {"42 (sleep)" + tail + "18446744073709551615 1", 18446744073709551615ull},
      {"42 sleep" + tail + "9 1", std::nullopt},            // no ") " at all
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_start_ticks(c.text), c.ticks) << c.text;
}

TEST(ProcStatStartTicks, ALiveProcessHasOneAndAGoneOneNone) {
  EXPECT_TRUE(process_start_ticks(::getpid()).has_value());
  EXPECT_FALSE(process_start_ticks(0).has_value());
  EXPECT_FALSE(process_start_ticks(-1).has_value());
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ProcSpawn, AnInheritingChildSharesOurStandardStreamsAndNoOtherDescriptor) {
  testing::TempDir dir;
  // Not close-on-exec: only the spawn's own closing keeps it out of the child.
  const int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 3);
  const auto report = dir.path() / "report";
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2 > '" + report.string() + "'; [ ! -e /proc/$$/fd/" +
                            std::to_string(extra) + " ]"};
  request.inherit_stdio = true;
  auto child = spawn(request);
  ::close(extra);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->out);
  EXPECT_FALSE(child->err);
  const int status = wait_status(child->pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw our descriptor " << extra;
  const std::string ours = std::filesystem::read_symlink("/proc/self/fd/0").string() + "\n" +
                           std::filesystem::read_symlink("/proc/self/fd/2").string() + "\n";
  EXPECT_EQ(fs::read_file(report).value_or("<none>"), ours);
}

// The file open on the descriptor runs, whatever `program` names: that is only argv[0]. The
// child holds the file at kExecFd and no other descriptor of ours.
TEST(ProcSpawn, ADescriptorRunsItsOwnFileUnderTheGivenName) {
  const int shell = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shell, 0);
  const int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 0);
  SpawnRequest request;
  request.program = "/nonexistent/named-tool";
  request.args = {"-c", "echo \"$0\"; readlink /proc/$$/fd/" + std::to_string(kExecFd) + "; [ ! -e /proc/$$/fd/" +
                            std::to_string(extra) + " ] || echo leaked"};
  request.exec_fd = shell;
  auto child = spawn(request);
  ::close(shell);
  ::close(extra);
  ASSERT_TRUE(child) << child.error();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(child->out.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  const int status = wait_status(child->pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "/nonexistent/named-tool\n" + std::filesystem::canonical("/bin/sh").string() + "\n");
}

}  // namespace
}  // namespace quorvel::base::proc
