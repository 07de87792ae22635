// WorkerError display texts for every kind, and the private-file writer.
#include "core/worker_error.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using Kind = WorkerError::Kind;

using quorvel::testing::read_text;

// One row of the display table: an error made by its factory, the kind it must report, and its
// whole text without the "[worker] " that the format check puts in front.
struct DisplayCase {
  WorkerError error;
  Kind kind;
  std::string text;
};

TEST(WorkerErrorTest, EveryKindDisplaysItsPrefixAndWhatItCarries) {
  // The Io row builds its expected text from this same value, so the test fixes the "io: " prefix
  // without depending on how the system words EACCES.
  auto denied = IoError::from_errno(EACCES);
  const std::vector<DisplayCase> cases = {
      {WorkerError::io(denied), Kind::Io, "io: " + denied.text},
      {WorkerError::json("expected value at line 1"), Kind::Json, "json: expected value at line 1"},
      {WorkerError::tls("handshake failed"), Kind::Tls, "tls: handshake failed"},
      {WorkerError::pin_verification("no pinned CA in chain"), Kind::PinVerification,
       "pin verification failed: no pinned CA in chain"},
      {WorkerError::token_malformed("too short"), Kind::TokenMalformed,
       "enrollment token malformed: too short"},
      {WorkerError::enroll_http(403, "abc"), Kind::EnrollHttp, "enroll HTTP 403: abc"},
      {WorkerError::tokenless_refused("approval disabled"), Kind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: approval "
       "disabled"},
      {WorkerError::key_generation("could not generate installation UUID"), Kind::KeyGeneration,
       "certificate/key generation: could not generate installation UUID"},
      {WorkerError::identity_store("identity.json: missing field `role`"), Kind::IdentityStore,
       "identity store: identity.json: missing field `role`"},
      {WorkerError::not_enrolled(), Kind::NotEnrolled,
       "not enrolled: run `gpu-quorvel-worker enroll --controller <wss-url> --token "
       "<gq_enroll_...>` first"},
      {WorkerError::websocket("closed"), Kind::WebSocket, "websocket: closed"},
      {WorkerError::config("controller URL x carries a path"), Kind::Config,
       "config: controller URL x carries a path"},
      {WorkerError::already_running("/run/lock/gpu-quorvel-worker.lock"), Kind::AlreadyRunning,
       "another gpu-quorvel-worker process is already running (node lock: "
       "/run/lock/gpu-quorvel-worker.lock)"},
      {WorkerError::node_lock("/run/lock/x.lock",
                              IoError::invalid_data("lock inode is not a regular file")),
       Kind::NodeLock,
       "cannot acquire the gpu-quorvel-worker node lock at /run/lock/x.lock: lock inode is not "
       "a regular file"},
  };
  // The loop checks the rows that exist, so a missing last row would pass unnoticed without this
  // count. Fourteen rows give the indexes 0 to 13, which the loop also compares with the enum
  // values, so a new kind needs a row at its own position and a new count here.
  ASSERT_EQ(cases.size(), 14u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Adds the kind's name to a failure inside the loop, which would otherwise show the same
    // source line for each row.
    SCOPED_TRACE(kind_name(c.kind));
    EXPECT_EQ(c.error.kind(), c.kind);
    // The kinds keep their documented order.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    // The whole text is compared, not just the prefix, so a change of wording in a factory must be
    // repeated in the table.
    EXPECT_EQ(c.error.message(), c.text);
    // Formatting through fmt is a second way to the same text, checked inside a longer string: the
    // enroll row must give "[worker] enroll HTTP 403: abc".
    EXPECT_EQ(fmt::format("[worker] {}", c.error), "[worker] " + c.text);
  }
}

// The values given to a factory must stay available on their own, so a caller can branch on 503 or
// on the lock path without taking the display text apart.
TEST(WorkerErrorTest, CarriedPartsStayReadable) {
  auto http = WorkerError::enroll_http(503, "busy");
  EXPECT_EQ(http.http_status(), 503);
  EXPECT_EQ(http.text(), "busy");
  auto lock = WorkerError::node_lock("/l", IoError::from_errno(EROFS));
  EXPECT_EQ(lock.lock_path(), fs::path("/l"));
  // Compared with the portable condition, so from_errno has to turn the raw EROFS into a code that
  // equals it.
  EXPECT_EQ(lock.io_error().code, std::errc::read_only_file_system);
}

// Gives each test its own directory and a umask of 0. GoogleTest builds a new fixture object per
// test, so no files carry over from one test to the next.
class WriteSecretFileTest : public ::testing::Test {
 protected:
  // With a umask of 0 no permission bits are removed, so a mode of 0600 must come from the writer
  // itself. Under a umask of 077 a file created with 0666 would also end up as 0600 and hide a
  // missing mode.
  void SetUp() override { old_umask_ = ::umask(0); }  // a hostile umask
  // The umask belongs to the whole process, so it is put back for the tests that run afterwards.
  void TearDown() override { ::umask(old_umask_); }

  // Lists one level of the directory, without descending. The iteration order is unspecified,
  // which does not matter while callers expect a single name; a test with more entries would have
  // to sort.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  testing::TempDir dir_;
  mode_t old_umask_ = 0;
};

// The target starts as "old" with mode 0644, so both the content and the mode have to change for
// the test to pass.
TEST_F(WriteSecretFileTest, ReplacesTheFileWithOwnerOnlyMode) {
  auto path = dir_ / "cert.pem";
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_secret_file(path, "-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(read_text(path), "-----BEGIN CERTIFICATE-----\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A temporary file left beside the target would show up here as a second name.
  EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
}

TEST_F(WriteSecretFileTest, FailedRenameKeepsTheOldTargetAndLeavesNoTemporaryFile) {
  // A non-empty directory at the target cannot be replaced by a file.
  auto target = dir_ / "cert.pem";
  fs::create_directory(target);
  { std::ofstream(target / "keep") << "kept"; }
  // The parent directory is writable, so the writer gets as far as the rename and has a temporary
  // file to clean up when that step fails.
  auto written = write_secret_file(target, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), Kind::Io);
  EXPECT_TRUE(written.error().message().starts_with("io: rename")) << written.error().message();
  EXPECT_EQ(read_text(target / "keep"), "kept");
  // The listing is not recursive, so "keep" inside the target does not appear, while a leftover
  // temporary file would.
  EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
}

TEST_F(WriteSecretFileTest, ADirectoryThatCannotBeSyncedDoesNotFailTheReplacement) {
  // Changing the owner and switching to another user need root. The write itself must not run as
  // root, because root ignores the permission bits this test relies on.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  // Writable and searchable by its owner but not readable: the file can be replaced, the
  // directory cannot be opened for its sync.
  constexpr uid_t kNobody = 65534;
  const fs::path dir = dir_ / "identity";
  fs::create_directory(dir);
  { std::ofstream(dir / "cert.pem") << "old"; }
  // The old cert.pem stays owned by root. Replacing it still works, since a rename needs write
  // permission on the directory and not on the file.
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
  // Search permission for everyone lets the other user reach "identity" through the temporary
  // directory.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  // The block runs in a child process, so giving up root does not affect the test runner. Groups
  // and gid are changed before the uid, because after setuid the process may no longer change
  // them. Exit code 2 means the switch failed, 1 that the write failed, with its message on
  // stderr, and 0 that it succeeded.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(2);
        auto written = write_secret_file(dir / "cert.pem", "renewed");
        if (!written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
        std::_Exit(written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent is still root and can read through the 0300 directory.
  EXPECT_EQ(read_text(dir / "cert.pem"), "renewed");
}

// "absent" is never created, so creating the temporary file is the step that fails, and the
// message must name that step.
TEST_F(WriteSecretFileTest, MissingDirectoryIsAnIoErrorNamingTheStep) {
  auto written = write_secret_file(dir_ / "absent" / "key.pem", "k");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), Kind::Io);
  EXPECT_EQ(written.error().io_error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(written.error().message().starts_with("io: create temp file"))
      << written.error().message();
}

}  // namespace
}  // namespace quorvel::core
