// Atomic file replacement, whole-file reads and link-free opening beneath a root, on real files.
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::base {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::TempDir;

using quorvel::testing::mode_of;

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// leftover temp file shows up in the comparisons.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// EXPECT is used because ASSERT cannot return from a function with a result. A failed read marks
// the test as failed and yields an empty string.
std::string content(const stdfs::path& p) {
  auto r = fs::read_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r.value_or("");
}

// Sets the umask for a scope. umask() returns the previous value, which the destructor puts back
// even when an ASSERT leaves the test early; the mask belongs to the whole process, so a leak
// would reach later tests.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFileAtomically, WritesWithTheModeDespiteTheUmask) {
  TempDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A mode given to open() alone would be cut by the umask: 0644 under 0077 becomes 0600, and 0600
  // under 0777 becomes 0. The last row masks nothing.
  for (Case c : {Case{0777, 0600}, Case{0077, 0644}, Case{0022, 0600}, Case{0, 0640}}) {
    UmaskGuard guard(c.umask);
    auto path = dir / "state.json";
    ASSERT_TRUE(fs::replace_file_atomically(path, "first", c.mode).has_value());
    // The second write meets an existing file, so the checks below cover replacement as well as
    // creation.
    ASSERT_TRUE(fs::replace_file_atomically(path, "second version", c.mode).has_value());
    EXPECT_EQ(content(path), "second version");
    EXPECT_EQ(mode_of(path), c.mode) << std::oct << c.umask;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
  // Empty content still has to produce a file, with the private mode that the caller does not
  // pass.
  ASSERT_TRUE(fs::write_secret_file(dir / "key.pem", "").has_value());
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
  EXPECT_EQ(content(dir / "key.pem"), "");
}

TEST(ReplaceFileAtomically, RelativePathUsesTheWorkingDirectory) {
  TempDir dir;
  auto old = stdfs::current_path();
  stdfs::current_path(dir.path());
  auto r = fs::write_secret_file("machine-id", "abc\n");
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // process in a directory that is about to go away.
  stdfs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(content(dir / "machine-id"), "abc\n");
}

TEST(ReplaceFileAtomically, FailedRenameKeepsTheOldEntryAndRemovesTheTemp) {
  TempDir dir;
  // A non-empty directory at the target cannot be replaced by a file.
  stdfs::create_directories(dir / "cert.pem" / "inside");
  // The new content can be written in full here; what fails is the last step, so the temp file
  // exists by then and has to be removed.
  auto r = fs::write_secret_file(dir / "cert.pem", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, "rename");
  EXPECT_EQ(r.error().message(), "rename: " + r.error().code.message());
  EXPECT_TRUE(stdfs::is_directory(dir / "cert.pem" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cert.pem"});
}

TEST(ReplaceFileAtomically, MissingDirectoryFailsAtCreate) {
  TempDir dir;
  // The temp file belongs in the target's directory, so a missing parent shows at the first step,
  // before any byte is written.
  auto r = fs::write_secret_file(dir / "absent" / "key.pem", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, "create temp file");
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error().message(), "create temp file: No such file or directory");
}

TEST(ReplaceFileAtomically, SymlinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(fs::replace_file_atomically(dir / "victim", "keep", 0644).has_value());
  stdfs::create_symlink(dir / "victim", dir / "identity.json");
  // rename() replaces the link itself. Opening the target for writing would have followed the link
  // and overwritten "victim".
  ASSERT_TRUE(fs::write_secret_file(dir / "identity.json", "new").has_value());
  EXPECT_EQ(content(dir / "victim"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(dir / "identity.json"));
  EXPECT_EQ(content(dir / "identity.json"), "new");
}

// A write that fails part-way (file size limit) must leave the old file and no temp behind.
TEST(ReplaceFileAtomically, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  auto path = dir / "handover.json";
  ASSERT_TRUE(fs::write_secret_file(path, "old").has_value());
  // The size limit and the signal disposition apply to a whole process, so a child takes them on
  // and the test process stays unlimited.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    // Of the 1000 bytes at most 16 fit, so the failure comes part-way.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = fs::write_secret_file(path, std::string(1000, 'x'));
    // _exit skips destructors, so the child does not delete the TempDir that the parent still
    // checks. Status 0 means that the step and the error code both matched.
    _exit(!r.has_value() && r.error().step == "write" && r.error().code == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(content(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"handover.json"});
}

TEST(ReadFile, ReadsWholeFilesAndReportsErrors) {
  TempDir dir;
  std::string big(300000, '\0');
  // The pattern repeats every 256 bytes and holds every byte value, NUL included, so a read that
  // treats the data as text would come back short.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(fs::replace_file_atomically(dir / "big", big, 0644).has_value());
  EXPECT_EQ(content(dir / "big"), big);
  auto missing = fs::read_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(SafeRelativePath, Table) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Dots are refused as a whole segment, not as part of a name, so "..a/b.." passes. Empty
  // segments fail wherever they stand, and the last row needs its explicit length to keep the
  // embedded NUL.
  const std::vector<Case> cases = {
      {"a", true},
      {"a/b/c.bin", true},
      {"..a/b..", true},
      {".hidden/x", true},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"..", false},
      {"a/../b", false},
      {"a/..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::is_safe_relative_path(c.path), c.safe) << c.path;
}

TEST(SplitPath, KeepsEverySegmentEmptyOnesIncluded) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> segments;
  };
  // The result has one segment more than the path has slashes, so "/" gives two empty ones and an
  // empty path gives one.
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a/b", {"a", "b"}},
      {"/a", {"", "a"}},
      {"a/", {"a", ""}},
      {"a//b", {"a", "", "b"}},
      {"/", {"", ""}},
      {"./..", {".", ".."}},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::split_path(c.path), c.segments) << c.path;
}

using OpenFn = std::function<std::expected<fs::UniqueFd, std::error_code>(const stdfs::path&, std::string_view, int,
                                                                         mode_t)>;

// Runs the same checks on two entry points chosen by the parameter: 0 calls open_beneath, 1 calls
// the segment-by-segment walk directly. Both must refuse the same paths, so a change to one has to
// keep the other in step.
class OpenBeneath : public ::testing::TestWithParam<int> {
 protected:
  OpenFn open_fn() const {
    if (GetParam() == 0) return [](auto& r, auto rel, int f, mode_t m) { return fs::open_beneath(r, rel, f, m); };
    return [](auto& r, auto rel, int f, mode_t m) { return fs::detail::open_beneath_by_segments(r, rel, f, m); };
  }
  // Two links lead out of the root and one stays inside it. relative_link is there because links
  // are refused as such, not just when they escape.
  void SetUp() override {
    stdfs::create_directories(root / "models" / "m1");
    stdfs::create_directories(outside / "secret_dir");
    ASSERT_TRUE(fs::replace_file_atomically(root / "models" / "m1" / "w.bin", "weights", 0644).has_value());
    ASSERT_TRUE(fs::replace_file_atomically(outside / "secret", "secret", 0600).has_value());
    stdfs::create_symlink(outside / "secret", root / "models" / "link_file");
    stdfs::create_symlink(outside, root / "models" / "link_dir");
    stdfs::create_symlink("m1/w.bin", root / "models" / "relative_link");
  }
  // Must stay ahead of root and outside: members are initialised in declaration order, and both
  // paths are built from it.
  TempDir tmp;
  stdfs::path root = tmp / "root";
  stdfs::path outside = tmp / "outside";
};

TEST_P(OpenBeneath, OpensRegularFilesAndRefusesLinksAndEscapes) {
  auto open = open_fn();
  auto ok = open(root, "models/m1/w.bin", O_RDONLY, 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Zero-filled and longer than the 7 bytes expected, so the text is terminated when it is turned
  // into a string.
  char buf[16] = {};
  EXPECT_EQ(::read(ok->get(), buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf), "weights");

  for (const char* bad : {"models/link_file", "models/link_dir/secret", "models/relative_link"}) {
    auto r = open(root, bad, O_RDONLY, 0);
    ASSERT_FALSE(r.has_value()) << bad;
    // Either code is right: refusing to follow a link gives ELOOP, while a link met where a
    // directory is required can give ENOTDIR.
    EXPECT_TRUE(r.error() == std::errc::too_many_symbolic_link_levels || r.error() == std::errc::not_a_directory)
        << bad << ": " << r.error().message();
  }
  // These are refused for their spelling, hence invalid_argument rather than a lookup error.
  // "models//m1/w.bin" names an existing file and is still refused for its empty segment.
  for (const char* bad : {"../outside/secret", "models/../../outside/secret", "/etc/passwd", "models//m1/w.bin", ""}) {
    auto r = open(root, bad, O_RDONLY, 0);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::errc::invalid_argument) << bad;
  }
  // Creating through a symlinked directory must not land outside.
  auto through = open(root, "models/link_dir/planted", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_FALSE(through.has_value());
  EXPECT_FALSE(stdfs::exists(outside / "planted"));
  // Writing through a symlinked file must not touch its target.
  auto trunc = open(root, "models/link_file", O_WRONLY | O_TRUNC, 0);
  // Checking the error alone would not be enough: O_TRUNC empties a file on opening, so the
  // target's content is compared too.
  EXPECT_FALSE(trunc.has_value());
  EXPECT_EQ(content(outside / "secret"), "secret");

  // The same creation flags succeed in a real directory, which shows that the refusal above came
  // from the link.
  auto created = open(root, "models/m1/new.part", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(stdfs::is_regular_file(root / "models" / "m1" / "new.part"));
  // The root itself may be reached through a link (e.g. a cache folder on another disk).
  stdfs::create_symlink(root, tmp / "root_link");
  EXPECT_TRUE(open(tmp / "root_link", "models/m1/w.bin", O_RDONLY, 0).has_value());
}

INSTANTIATE_TEST_SUITE_P(BothWalks, OpenBeneath, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "openat2" : "segments"; });

TEST(CreateDirectoriesBeneath, CreatesNestedAndRefusesLinkedSegments) {
  TempDir tmp;
  stdfs::create_directories(tmp / "root");
  stdfs::create_directories(tmp / "outside");
  // The second call below names directories that now exist and must succeed, so callers need not
  // check first.
  ASSERT_TRUE(fs::create_directories_beneath(tmp / "root", "a/b/c", 0750).has_value());
  EXPECT_TRUE(stdfs::is_directory(tmp / "root" / "a" / "b" / "c"));
  EXPECT_TRUE(fs::create_directories_beneath(tmp / "root", "a/b", 0750).has_value());

  stdfs::create_symlink(tmp / "outside", tmp / "root" / "a" / "jump");
  auto r = fs::create_directories_beneath(tmp / "root", "a/jump/x", 0750);
  ASSERT_FALSE(r.has_value());
  // An error alone would not show that nothing was made on the far side of the link before the
  // call gave up.
  EXPECT_FALSE(stdfs::exists(tmp / "outside" / "x"));
  EXPECT_EQ(fs::create_directories_beneath(tmp / "root", "a/../x").error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace quorvel::base
