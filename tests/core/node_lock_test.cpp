// The node lock against real second processes (util-linux flock and this binary re-run as a
// helper, also as an unprivileged user), its inode checks and pid record, a replacement's
// claim of the handover record and its takeover of the lock.
#include "core/node_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/build_info.hpp"
#include "support/captured_log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

// Exercises taking, refusing, releasing and handing over an exclusive flock on a file that records
// its holder's pid. Child starts this binary again with a test filter, and the helper test in that
// process reads the lock path from the environment, calls the code under test and prints a line
// for the parent to wait on. For handovers, FakeRecords returns preset results and logs the calls,
// so the tests can check their order. The takeover tests let a real holder die while the
// replacement polls, and the outcome that leaves handover_finished unset has to run first.
extern char** environ;

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = WorkerError::Kind;

// Carries the lock path to the helper tests, whose command line is taken up by the gtest flags.
// helper_env sets it and the helpers read it.
constexpr const char* kHelperPathVar = "QUORVEL_NODE_LOCK_HELPER_PATH";
constexpr uid_t kNobody = 65534;

using quorvel::testing::read_text;

// The mode is set by chmod after the write because a mode given at creation would be cut by the
// umask. It also lets callers set bits such as 02600. The stream is a temporary, so it is flushed
// and closed before the chmod.
void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

// lstat looks at the name itself, so a symbolic link is not followed. The mask drops the file type
// and the set-id and sticky bits, so 0100644 comes back as 0644.
mode_t permission_bits_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The exact content of a lock or claim file: pid 4321 gives "4321" and a newline, with nothing
// after it.
std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

// A child process in its own process group with its standard output on a pipe.
class Child {
 public:
  // The strings in argv must stay unchanged until the spawn is done, because the child's argument
  // array points into them. argv[0] has to be a full path, since posix_spawn does not search PATH.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The dup2 below makes a copy without
    // that flag, so standard output alone survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 makes the child the leader of a new group whose id is its pid. kill_and_wait
    // relies on this to reach processes the child has started itself.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The extra variables go first, so that a lookup which stops at the first match finds them
    // before an inherited variable of the same name, such as ASAN_OPTIONS.
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // These arrays hold pointers into argv and env. env is therefore complete before the first
    // pointer is taken, as a later emplace_back could move the strings.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // posix_spawn returns the error number itself. The parent's write end is closed right after,
    // otherwise reading would not reach end of output when the child exits.
    int rc = ::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
  }
  // A child that was already waited for has pid_ at -1 and is not signalled again, since its
  // number may by then belong to another process.
  ~Child() {
    if (pid_ > 0) kill_and_wait();
    ::close(out_);
  }

  // Reads output until a line starting with `prefix`; returns that line, or "" on timeout
  // or end of output.
  std::string line_starting(std::string_view prefix, std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole call, so a child that keeps printing other lines cannot extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::size_t start = 0;
      // Each pass scans the buffer from its start, so a line that arrived during an earlier call
      // is found too, and the same call made twice returns the same line. An unfinished line is
      // not matched: "result he" waits until "ld" and the newline have come.
      for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto line = buffer_.substr(start, nl - start);
        if (line.starts_with(prefix)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      // Waiting in poll first keeps the read below from blocking past the deadline.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // Zero means that the last write end is closed, so no further line can come.
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& output() const { return buffer_; }

  // The signal goes to the negative pid and so to the whole group. Once waitpid returns, the
  // child's descriptors are closed and a flock that it alone held is free, which lets callers take
  // the lock straight afterwards.
  void kill_and_wait() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The exit status, or -1 when it was killed or did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // WNOHANG returns 0 while the child still runs. On a timeout pid_ is kept, so the destructor
    // still kills and reaps the child.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    // The child has been reaped here, so the destructor must not signal this number any more.
    pid_ = -1;
    // Collect what is left of its output.
    char buf[4096];
    // The output is read after the exit, so it has to fit into the pipe: a child that fills it
    // blocks in write and runs into the timeout. The loop ends when no process holds the write end
    // any longer.
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) buffer_.append(buf, n);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// This test binary re-run as a helper process that runs one DISABLED_ helper test.
std::vector<std::string> helper_argv(const std::string& test, bool as_nobody = false) {
  std::vector<std::string> argv;
  if (as_nobody) {
    // setpriv changes the ids and then execs the rest of the command line, so the helper keeps the
    // pid that Child knows.
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The link is resolved here, in the parent. Passed on as it stands, /proc/self/exe would mean
  // setpriv once setpriv opens it.
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=NodeLockHelper.DISABLED_" + test);
  // gtest skips tests whose names begin with DISABLED_ unless this flag is given, so the helpers
  // stay out of a normal run.
  argv.push_back("--gtest_also_run_disabled_tests");
  return argv;
}

std::vector<std::string> helper_env(const fs::path& lock) {
  // Helpers are killed or exit at once; leak checking them tells nothing.
  return {std::string(kHelperPathVar) + "=" + lock.string(), "ASAN_OPTIONS=detect_leaks=0"};
}

// Starts a helper that holds the lock at `lock` and waits for it to report.
std::unique_ptr<Child> start_holder(const fs::path& lock, std::string* result,
                                    bool as_nobody = false) {
  // The helper prints its result after its attempt at the lock, so when this returns the lock is
  // either held or refused. An empty result means that the helper ended or stayed silent for 20
  // seconds.
  auto child = std::make_unique<Child>(helper_argv("HoldLock", as_nobody), helper_env(lock));
  *result = child->line_starting("result ");
  return child;
}

// ---- helpers run in a child process ----

TEST(NodeLockHelper, DISABLED_HoldLock) {
  const char* path = std::getenv(kHelperPathVar);
  ASSERT_NE(path, nullptr);
  // The handle has to live as long as the process, and the endless pause below keeps it in scope.
  auto handle = acquire_node_lock(path);
  std::string line =
      "result " +
      (handle ? std::string("held")
              : std::string(kind_name(handle.error().kind())) + " " + handle.error().message()) +
      "\n";
  // A direct write reaches the parent at once. Buffered output to a pipe could stay in this
  // process while it pauses, and the parent would time out.
  ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  if (handle) {
    while (true) ::pause();  // until the test kills this process
  }
}

// For the takeover helper, where the records' answers do not matter: reading fails, no process
// matches, and the updates report success without doing anything.
class NoRecords final : public HandoverRecords {
 public:
  fs::path runtime_dir() const override { return "/nonexistent"; }
  std::expected<HandoverRecordView, std::string> read_record() override {
    return std::unexpected("unused");
  }
  bool process_matches(std::uint32_t, std::uint64_t) override { return false; }
  std::expected<void, std::string> mark_claimed(const HandoverEnv&) override { return {}; }
  std::expected<void, std::string> mark_complete() override { return {}; }
  std::expected<void, std::string> transfer_main_pid(std::uint32_t) override { return {}; }
};

// The closing line is printed when the event loop comes back, so the parent can tell a wait that
// returned from one that ended the process.
TEST(NodeLockHelper, DISABLED_TakeOver) {
  const char* path = std::getenv(kHelperPathVar);
  ASSERT_NE(path, nullptr);
  base::log::install_for_tests({});
  asio::io_context io;
  // A handle built from a path alone holds no lock yet; the wait is what acquires it.
  asio::co_spawn(io, wait_for_node_lock(NodeLockHandle(path), std::make_shared<NoRecords>()),
                 asio::detached);
  io.run();
  std::string line = "takeover returned\n";
  (void)::write(STDOUT_FILENO, line.data(), line.size());
}

// ---- acquisition ----

class NodeLockTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The folders run and lock do not exist at first. Tests that put a file here beforehand create
  // them, the others leave that to acquire_node_lock.
  fs::path lock_ = dir_ / "run" / "lock" / "gpu-quorvel-worker.lock";
};

// Compares the path and takes no lock there, so a worker running on the same machine does not
// disturb the test.
TEST_F(NodeLockTest, DefaultPathIsFixed) {
  EXPECT_EQ(node_lock_path(), fs::path("/run/lock/gpu-quorvel-worker.lock"));
}

TEST_F(NodeLockTest, FreshLockCreatesFoldersRecordsThePidWithMode0644) {
  // Under this umask a file created with 0644 would end up as 0600, so the check below passes just
  // when the mode is set explicitly. The old umask is put back before any assertion can leave the
  // test.
  mode_t old = ::umask(077);  // the mode is set on the inode, not left to the umask
  auto handle = acquire_node_lock(lock_);
  ::umask(old);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_TRUE(handle->holds_lock());
  EXPECT_EQ(handle->path(), lock_);
  EXPECT_EQ(read_text(lock_), pid_line(::getpid()));
  EXPECT_EQ(permission_bits_of(lock_), 0644u);
}

TEST_F(NodeLockTest, LeftoverFileOfADeadHolderIsReusedAndItsPidReplaced) {
  fs::create_directories(lock_.parent_path());
  // The old content is longer than a pid line, so it has to be cut off and not merely overwritten.
  // The number does not fit a 32-bit pid_t, so it names no live process.
  write_file(lock_, "4194304999\nstale trailing text\n", 0600);
  auto handle = acquire_node_lock(lock_);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(read_text(lock_), pid_line(::getpid()));
  EXPECT_EQ(permission_bits_of(lock_), 0644u);  // repaired
}

TEST_F(NodeLockTest, ReleasedWhenTheLastHandleCopyGoes) {
  auto handle = acquire_node_lock(lock_);
  ASSERT_TRUE(handle);
  // Copies share one lock. Replacing the original with an unlocked handle still leaves this copy
  // holding it, as the refused helper shows.
  auto copy = *handle;
  handle.value() = NodeLockHandle(lock_);  // drop one reference
  std::string result;
  {
    auto holder = start_holder(lock_, &result);
    EXPECT_TRUE(result.starts_with("result AlreadyRunning")) << result;
  }
  copy = NodeLockHandle(lock_);  // the last reference: the flock goes with it
  // A second process can now hold the lock, so it went with the last copy although this process is
  // still running.
  auto holder = start_holder(lock_, &result);
  EXPECT_EQ(result, "result held");
}

TEST_F(NodeLockTest, AnotherProcessHoldingTheLockGivesAlreadyRunningAndLeavesTheFile) {
  std::string result;
  auto holder = start_holder(lock_, &result);
  ASSERT_EQ(result, "result held") << holder->output();
  // The helper is started without a shell in between, so the pid it records is the one Child got
  // from the spawn.
  ASSERT_EQ(read_text(lock_), pid_line(holder->pid()));

  auto second = acquire_node_lock(lock_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::AlreadyRunning);
  EXPECT_EQ(
      second.error().message(),
      "another gpu-quorvel-worker process is already running (node lock: " + lock_.string() + ")");
  // The refused attempt must not truncate or rewrite the file, which still names the live holder.
  EXPECT_EQ(read_text(lock_), pid_line(holder->pid()));

  // A killed holder leaves its file and pid behind, but the kernel drops the flock. The flock
  // decides who holds the lock, not the recorded number.
  holder->kill_and_wait();
  auto third = acquire_node_lock(lock_);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(read_text(lock_), pid_line(::getpid()));
}

TEST_F(NodeLockTest, UtilLinuxFlockHolderIsSeenAsAnotherWorker) {
  fs::create_directories(lock_.parent_path());
  write_file(lock_, "12345\n");
  // flock runs its command after taking the lock, so the word "locked" proves that it is held. The
  // sleep inherits the locked descriptor, and killing the whole group ends it together with flock.
  Child flock({"/usr/bin/flock", "--nonblock", lock_.string(), "-c", "echo locked; exec sleep 60"},
              {});
  ASSERT_EQ(flock.line_starting("locked"), "locked");
  auto handle = acquire_node_lock(lock_);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), Kind::AlreadyRunning);
  EXPECT_EQ(read_text(lock_), "12345\n");
}

// prepare puts the inode to be refused at the lock path, using dir for any second name or link
// target.
struct RefusedCase {
  std::string name;
  std::function<void(const fs::path& lock, const fs::path& dir)> prepare;
  std::string cause;  // the display text's tail after "<path>: "
};

TEST_F(NodeLockTest, UnsafeLockInodesAreRefusedWithTheirCause) {
  // The symbolic link and the directory are refused with a system error, so their texts come from
  // the error code. The hard link and the fifo are refused with the lock's own wording.
  std::vector<RefusedCase> cases = {
      {"symbolic link",
       [](const fs::path& lock, const fs::path& dir) {
         write_file(dir / "target", "target content\n", 0600);
         fs::create_symlink(dir / "target", lock);
       },
       std::error_code(ELOOP, std::generic_category()).message()},
      {"hard link",
       [](const fs::path& lock, const fs::path& dir) {
         write_file(lock, "");
         fs::create_hard_link(lock, dir / "second-name");
       },
       "lock inode must have exactly one filesystem link"},
      {"fifo", [](const fs::path& lock, const fs::path&) { ::mkfifo(lock.c_str(), 0644); },
       "lock inode is not a regular file"},
      {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
       std::error_code(EISDIR, std::generic_category()).message()},
  };
  if (::geteuid() == 0) {  // only root can give files away
    // The id 4242 is neither root nor the current user, who is root in this branch. The two modes
    // show that ownership alone leads to the refusal, however private the file is.
    cases.push_back({"owned by another user, mode 0644",
                     [](const fs::path& lock, const fs::path&) {
                       write_file(lock, "");
                       ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
                     },
                     "lock inode must be owned by root or the current user"});
    cases.push_back({"owned by another user, mode 0600",
                     [](const fs::path& lock, const fs::path&) {
                       write_file(lock, "", 0600);
                       ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
                     },
                     "lock inode must be owned by root or the current user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory, so no inode or second name is left over from the case
    // before.
    testing::TempDir dir;
    auto lock = dir / "gpu-quorvel-worker.lock";
    c.prepare(lock, dir.path());
    // The state is taken with lstat before and after the attempt, so for the symbolic link the
    // link itself is compared and not its target.
    struct stat before {};
    ::lstat(lock.c_str(), &before);
    auto handle = acquire_node_lock(lock);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), Kind::NodeLock);
    EXPECT_EQ(handle.error().message(), "cannot acquire the gpu-quorvel-worker node lock at " +
                                            lock.string() + ": " + c.cause);
    struct stat after {};
    ::lstat(lock.c_str(), &after);
    // Nothing about a refused inode is changed: not its mode, not its content.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    // The lstat comparison cannot see a write through the link, so the target's content is checked
    // separately.
    if (c.name == "symbolic link") {
      EXPECT_EQ(read_text(dir / "target"), "target content\n");
    }
  }
}

TEST_F(NodeLockTest, PathsWithoutUsableParentFail) {
  auto root = acquire_node_lock("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), Kind::NodeLock);
  EXPECT_EQ(root.error().message(),
            "cannot acquire the gpu-quorvel-worker node lock at /: node lock path has no parent "
            "directory");

  // A regular file in the middle of the path keeps the folders from being created. Only the kind
  // of the error is checked here, not its text.
  write_file(dir_ / "plain", "");
  auto under_file = acquire_node_lock(dir_ / "plain" / "sub" / "x.lock");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), Kind::NodeLock);
}

// As an unprivileged user who may only read the lock file: the lock is held without
// recording a pid; while someone else holds it, the answer is AlreadyRunning.
TEST_F(NodeLockTest, ReadOnlyLockFileIsLockedWithoutRecordingThePid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
  // The helper runs under another user id and needs search permission on this directory to reach
  // the lock file.
  fs::permissions(dir_.path(), fs::perms(0755));
  auto lock = dir_ / "gpu-quorvel-worker.lock";
  write_file(lock, "1\n", 0644);  // root's file: "nobody" may read it only

  std::string result;
  {
    // flock needs no write access, so the helper can hold the lock through a descriptor opened for
    // reading. It cannot record its pid, so the "1" stays, and the refused attempt below leaves it
    // there as well.
    auto holder = start_holder(lock, &result, /*as_nobody=*/true);
    ASSERT_EQ(result, "result held") << holder->output();
    auto mine = acquire_node_lock(lock);
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().kind(), Kind::AlreadyRunning);
    EXPECT_EQ(read_text(lock), "1\n");
  }

  auto mine = acquire_node_lock(lock);
  ASSERT_TRUE(mine);
  // With the roles swapped, the unprivileged helper must report the running worker and not the
  // missing write permission.
  auto refused = start_holder(lock, &result, /*as_nobody=*/true);
  EXPECT_EQ(result,
            "result AlreadyRunning another gpu-quorvel-worker process is already "
            "running (node lock: " +
                lock.string() + ")");
}

// ---- handover claim ----

class FakeRecords final : public HandoverRecords {
 public:
  // The directory serves as runtime_dir for the code under test and as the place where read_record
  // looks for the state lock.
  explicit FakeRecords(fs::path dir) : dir_(std::move(dir)) {}

  fs::path runtime_dir() const override { return dir_; }
  std::expected<HandoverRecordView, std::string> read_record() override {
    std::lock_guard lock(mutex);
    // calls keeps the order of the record operations, which the tests compare as a whole.
    calls.push_back("read");
    // The claim must hold the state lock while it judges the record.
    base::fs::UniqueFd probe(::open((dir_ / "worker-handover.state.lock").c_str(), O_RDONLY));
    // A new open gives its own file description, and flock conflicts between descriptions even
    // inside one process. EWOULDBLOCK is required so that another failure does not count as held.
    // Should the probe get the lock, closing it on return lets it go.
    state_lock_held = probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    return record;
  }
  bool process_matches(std::uint32_t pid, std::uint64_t ticks) override {
    std::lock_guard lock(mutex);
    calls.push_back("matches " + std::to_string(pid) + " " + std::to_string(ticks));
    return old_process_alive;
  }
  std::expected<void, std::string> mark_claimed(const HandoverEnv& env) override {
    std::lock_guard lock(mutex);
    calls.push_back("claimed " + env.generation);
    return claimed_result;
  }
  std::expected<void, std::string> mark_complete() override {
    std::lock_guard lock(mutex);
    calls.push_back("complete");
    return complete_result;
  }
  std::expected<void, std::string> transfer_main_pid(std::uint32_t pid) override {
    std::lock_guard lock(mutex);
    calls.push_back("mainpid " + std::to_string(pid));
    return main_pid_result;
  }

  std::mutex mutex;
  std::expected<HandoverRecordView, std::string> record;
  bool old_process_alive = true;
  bool state_lock_held = false;
  // A default-constructed expected<void> is a success, so a test sets just the results that are
  // meant to fail.
  std::expected<void, std::string> claimed_result, complete_result, main_pid_result;
  std::vector<std::string> calls;

 private:
  fs::path dir_;
};

// Wall-clock time, because expires_at_ms is an absolute point in time and not a duration.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ClaimHandoverTest : public ::testing::Test {
 protected:
  // env_ and prepared_ agree with each other and with the running build, so a test that changes
  // one value knows what caused the refusal. If the build info cannot be read, the assertion here
  // keeps the test body from running.
  void SetUp() override {
    auto info = build_info();
    ASSERT_TRUE(info);
    env_ = {.generation = "gen-2", .token = "tok-secret", .gateway_port = 8402, .old_pid = 4321};
    prepared_ = {.state = "prepared",
                 .generation = "gen-2",
                 .token = "tok-secret",
                 .expected_artifact_sha256 = info->artifact_sha256,
                 .old_pid = 4321,
                 .old_start_ticks = 987654,
                 .gateway_port = 8402,
                 .expires_at_ms = now_ms() + 60'000};
  }
  // One text serves all mismatches, so the message does not tell which value differed.
  std::string mismatch() const {
    return "cannot acquire the gpu-quorvel-worker node lock at " + lock_.string() +
           ": handover authorization does not match the live lock holder and replacement";
  }

  testing::TempDir dir_;
  // This path appears in the expected error texts, while the claim and state lock files are made
  // in dir_.
  fs::path lock_ = "/run/lock/gpu-quorvel-worker.lock";
  HandoverEnv env_;
  HandoverRecordView prepared_;
};

TEST_F(ClaimHandoverTest, MatchingRecordIsClaimedUnderTheStateLock) {
  FakeRecords records(dir_.path());
  records.record = prepared_;
  auto claimed = claim_handover(lock_, env_, records);
  ASSERT_TRUE(claimed) << claimed.error().message();
  // The order matters: the record is read and the old process checked before the record is marked
  // as claimed, so a mismatch changes nothing.
  EXPECT_EQ(records.calls,
            (std::vector<std::string>{"read", "matches 4321 987654", "claimed gen-2"}));
  EXPECT_TRUE(records.state_lock_held);
  auto claim = dir_ / "worker-handover.claim";
  EXPECT_EQ(read_text(claim), pid_line(::getpid()));
  EXPECT_EQ(permission_bits_of(claim), 0600u);
  EXPECT_EQ(permission_bits_of(dir_ / "worker-handover.state.lock"), 0600u);
  // The state lock is released once the claim is done.
  base::fs::UniqueFd probe(::open((dir_ / "worker-handover.state.lock").c_str(), O_RDONLY));
  // A lock attempt through a new description would fail if claim_handover still held the state
  // lock.
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
}

// Each case changes one value of a record that would otherwise be accepted, or makes the old
// process fail its check.
TEST_F(ClaimHandoverTest, RecordsThatDoNotAuthorizeThisReplacementAreRefused) {
  struct Case {
    std::string name;
    std::function<void(HandoverRecordView&, bool& alive)> change;
  };
  const std::vector<Case> cases = {
      {"already claimed", [](auto& r, bool&) { r.state = "claimed"; }},
      {"complete", [](auto& r, bool&) { r.state = "complete"; }},
      {"expired", [](auto& r, bool&) { r.expires_at_ms = now_ms() - 1; }},
      {"other generation", [](auto& r, bool&) { r.generation = "gen-3"; }},
      {"other token", [](auto& r, bool&) { r.token = "tok-other"; }},
      {"other old pid", [](auto& r, bool&) { r.old_pid = 4322; }},
      {"other gateway port", [](auto& r, bool&) { r.gateway_port = 8403; }},
      {"other executable",
       [](auto& r, bool&) { r.expected_artifact_sha256 = std::string(64, 'a'); }},
      {"old pid reused", [](auto&, bool& alive) { alive = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeRecords records(dir.path());
    // A copy is changed, so one case does not carry over into the next.
    auto record = prepared_;
    c.change(record, records.old_process_alive);
    records.record = record;
    auto claimed = claim_handover(lock_, env_, records);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind(), Kind::NodeLock);
    EXPECT_EQ(claimed.error().message(), mismatch());
    // A refused attempt leaves no marker behind. A leftover marker would make a later, valid claim
    // fail as already used.
    EXPECT_FALSE(fs::exists(dir / "worker-handover.claim"));
    EXPECT_EQ(std::count(records.calls.begin(), records.calls.end(), "claimed gen-2"), 0);
  }
}

TEST_F(ClaimHandoverTest, LeftoverClaimMarkerMeansTheAuthorizationWasUsed) {
  write_file(dir_ / "worker-handover.claim", "777\n", 0600);
  FakeRecords records(dir_.path());
  records.record = prepared_;
  auto claimed = claim_handover(lock_, env_, records);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(),
            "cannot acquire the gpu-quorvel-worker node lock at " + lock_.string() +
                ": handover authorization was already claimed: " +
                std::error_code(EEXIST, std::generic_category()).message());
  // The marker of the earlier claim is kept with its pid: creation fails with EEXIST and does not
  // overwrite it.
  EXPECT_EQ(read_text(dir_ / "worker-handover.claim"), "777\n");
}

TEST_F(ClaimHandoverTest, StateLockMustBePrivateAndRecordErrorsPassThrough) {
  {
    // The group-read bit alone makes this file unacceptable; its owner and link count are in
    // order.
    write_file(dir_ / "worker-handover.state.lock", "", 0640);
    FakeRecords records(dir_.path());
    records.record = prepared_;
    auto claimed = claim_handover(lock_, env_, records);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(),
              "cannot acquire the gpu-quorvel-worker node lock at " + lock_.string() +
                  ": handover record must be a private, singly-linked regular file owned by "
                  "root or the effective user");
    // The refusal comes before the record is read, so a state lock that is not private gives no
    // access to it.
    EXPECT_TRUE(records.calls.empty());
  }
  // The second half needs its own directory, since the file with mode 0640 would be refused again
  // in the first.
  testing::TempDir dir;
  FakeRecords records(dir.path());
  records.record = std::unexpected("read handover record: No such file or directory");
  auto claimed = claim_handover(lock_, env_, records);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(), "cannot acquire the gpu-quorvel-worker node lock at " +
                                           lock_.string() +
                                           ": read handover record: No such file or directory");
  // The same directory is used again after the failed read. This works because that failure left
  // no claim marker; otherwise the error below would be the one for a used authorization.
  records.record = prepared_;
  records.claimed_result = std::unexpected("handover state claimed cannot transition to claimed");
  claimed = claim_handover(lock_, env_, records);
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(
      claimed.error().message().ends_with(": handover state claimed cannot transition to claimed"));
}

// Both generations open the state lock through open_handover_state_lock; a file that another
// user could have prepared is refused before the lock is taken.
TEST(HandoverStateLock, OnlyAPrivateSinglyLinkedFileIsLocked) {
  const std::string refused = std::string(kHandoverPrivateFileText);
  struct Case {
    const char* name;
    mode_t mode;
    bool second_link;
    bool symlink;
    std::string error_prefix;  // empty: locked
  };
  // Modes 02600 and 01600 look like 0600 in their lower nine bits, so these two cases show that
  // the special bits are judged as well.
  const std::vector<Case> cases = {
      {"private", 0600, false, false, ""},
      {"group-readable", 0640, false, false, refused},
      {"set-group-id", 02600, false, false, refused},
      {"sticky", 01600, false, false, refused},
      {"hard-linked", 0600, true, false, refused},
      {"symbolic link", 0600, false, true, "open handover state lock: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path lock = dir / std::string(kHandoverStateLockName);
    // For the symbolic link the private file lies elsewhere with mode 0600, so the link itself is
    // the one reason for the refusal.
    const fs::path target = c.symlink ? dir / "elsewhere" : lock;
    write_file(target, "", c.mode);
    if (c.second_link) fs::create_hard_link(lock, dir / "second");
    if (c.symlink) fs::create_symlink(target, lock);
    // The result owns the lock and holds it until the end of this pass, which the probe below
    // depends on.
    auto locked = lock_handover_state(dir.path());
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(locked) << locked.error();
      // Held: another open file description of it cannot take the lock.
      const base::fs::UniqueFd other(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(other);
      EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
      continue;
    }
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with(c.error_prefix)) << locked.error();
  }
  // Created when missing, private.
  testing::TempDir dir;
  // The result is a temporary and lets the lock go at once, but the file it created stays and can
  // be checked.
  ASSERT_TRUE(lock_handover_state(dir.path()));
  EXPECT_EQ(permission_bits_of(dir / std::string(kHandoverStateLockName)), 0600u);
}

// ---- waiting for the lock to be let go ----

// The wait ends free once another open file lets the lock go, and not before; it gives up
// after its limit while the lock stays held; a missing file is free at once.
TEST_F(NodeLockTest, WaitForTheLockToBeFreeEndsWhenItsHolderLetsGo) {
  auto run = [](asio::io_context& io, const fs::path& path, std::chrono::steady_clock::duration limit) {
    // Stays empty when the wait does not finish within the 30 seconds of run_for, which sets a
    // hang apart from an answer of false.
    std::optional<bool> free;
    asio::co_spawn(io, wait_node_lock_free(path, limit), [&](std::exception_ptr, bool seen) { free = seen; });
    io.run_for(30s);
    return free;
  };
  {
    asio::io_context io;
    EXPECT_EQ(run(io, lock_, 10s), std::optional<bool>(true));  // no file yet
  }
  auto acquired = acquire_node_lock(lock_);
  ASSERT_TRUE(acquired) << acquired.error().message();
  // The handle is moved, not copied: a second copy left in `acquired` would keep the lock beyond
  // the reset below.
  std::optional<NodeLockHandle> held(std::move(*acquired));
  {
    asio::io_context io;
    // The limit of 300 ms runs out while this process still holds the lock, so the answer is false
    // and not an endless wait.
    EXPECT_EQ(run(io, lock_, 300ms), std::optional<bool>(false));
  }
  // Atomic because the holder thread writes it while the event loop's thread reads it.
  std::atomic<bool> released{false};
  std::optional<bool> seen;
  std::atomic<bool> released_before_the_end{false};
  {
    asio::io_context io;
    asio::co_spawn(io, wait_node_lock_free(lock_, 30s), [&](std::exception_ptr, bool free) {
      seen = free;
      // Records whether the release had begun when the wait ended. A wait that ended during the
      // first 300 ms would store false here.
      released_before_the_end = released.load();
    });
    std::thread holder([&] {
      std::this_thread::sleep_for(300ms);
      // The flag is set before the lock is dropped. In the other order the wait could end between
      // the two steps and appear to have finished too early.
      released = true;
      held.reset();  // the last handle copy goes, and the lock with it
    });
    io.run_for(30s);
    // The thread uses local variables by reference, so it must be over before they are checked or
    // go out of scope.
    holder.join();
  }
  EXPECT_EQ(seen, std::optional<bool>(true));
  EXPECT_TRUE(released_before_the_end);
  // Taking and letting go left the file to the next worker.
  EXPECT_TRUE(acquire_node_lock(lock_));
}

// ---- takeover ----

// Runs `wait_for_node_lock` for a replacement while `holder` keeps the lock, then lets the
// holder go and runs the task to its end.
void take_over(const fs::path& lock, Child& holder, NodeLockHandle handle,
               std::shared_ptr<FakeRecords> records) {
  asio::io_context io;
  // The task gets a copy of the handle that shares its state, so holds_lock() on the handle here
  // shows what the task has acquired.
  asio::co_spawn(io, wait_for_node_lock(handle, records), asio::detached);
  io.run_for(350ms);  // several polls while the predecessor still holds the lock
  EXPECT_FALSE(handle.holds_lock());
  // The records are left alone while the predecessor holds the lock; they are updated once the
  // replacement owns it.
  EXPECT_TRUE(records->calls.empty());
  EXPECT_EQ(read_text(lock), pid_line(holder.pid()));

  // The event loop stands still during the kill, so the task sees the free lock in the next run
  // and the checks above cannot race with it.
  holder.kill_and_wait();
  io.run_for(30s);
  // The loop counts as stopped when it has no work left. After a run that merely used up its 30
  // seconds this would be false.
  EXPECT_TRUE(io.stopped()) << "the takeover task did not finish";
  EXPECT_TRUE(handle.holds_lock());
  EXPECT_EQ(read_text(lock), pid_line(::getpid()));
}

using quorvel::testing::CapturedLog;

// One test for both outcomes: `handover_finished` is process-wide and set only once.
TEST_F(NodeLockTest, ReplacementTakesTheLockOverWhenThePredecessorExits) {
  {
    SCOPED_TRACE("record cannot be completed");
    std::string result;
    auto holder = start_holder(lock_, &result);
    ASSERT_EQ(result, "result held");
    auto records = std::make_shared<FakeRecords>(dir_.path());
    // Both updates fail here. The log of calls shows that a failed MainPID transfer does not keep
    // the completion from being tried, and take_over checks that the lock is kept all the same.
    records->main_pid_result = std::unexpected("connect systemd notify socket: refused");
    records->complete_result = std::unexpected("handover record was replaced");
    CapturedLog log;
    NodeLockHandle handle(lock_);
    take_over(lock_, *holder, handle, records);
    EXPECT_EQ(records->calls,
              (std::vector<std::string>{"mainpid " + std::to_string(::getpid()), "complete"}));
    // The record could not be completed, so the handover does not count as finished although the
    // lock was acquired.
    EXPECT_FALSE(handover_finished());
    // One line for each failure, in the order of the calls: first the MainPID, then the record.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("replacement acquired the node lock but could not refresh "
                                "systemd MainPID"),
              std::string::npos);
    EXPECT_NE(log.lines[0].find("connect systemd notify socket: refused"), std::string::npos);
    EXPECT_NE(log.lines[1].find("replacement owns the node lock but could not complete its "
                                "handover record"),
              std::string::npos);
  }
  // The second round has its own directory and its own holder, and its records keep their default
  // results, so both updates succeed.
  testing::TempDir other;
  auto lock = other / "gpu-quorvel-worker.lock";
  std::string result;
  auto holder = start_holder(lock, &result);
  ASSERT_EQ(result, "result held");
  auto records = std::make_shared<FakeRecords>(other.path());
  NodeLockHandle handle(lock);
  take_over(lock, *holder, handle, records);
  EXPECT_EQ(records->calls,
            (std::vector<std::string>{"mainpid " + std::to_string(::getpid()), "complete"}));
  EXPECT_TRUE(handover_finished());
}

TEST_F(NodeLockTest, ReplacementThatCannotTakeTheLockOverExitsWith70) {
  fs::create_directories(lock_.parent_path());
  write_file(lock_, "");
  // The second name raises the link count to 2, which no amount of waiting changes. No process
  // holds this lock, so the refusal comes from the inode and not from a predecessor.
  fs::create_hard_link(lock_, dir_ / "second-name");
  Child replacement(helper_argv("TakeOver"), helper_env(lock_));
  // wait_exit gives -1 for a child that hangs or is killed, so 70 shows that the process ended by
  // itself with that status.
  EXPECT_EQ(replacement.wait_exit(), 70) << replacement.output();
  EXPECT_NE(replacement.output().find(
                "replacement could not acquire the node lock after old generation exit"),
            std::string::npos)
      << replacement.output();
  EXPECT_NE(replacement.output().find("lock inode must have exactly one filesystem link"),
            std::string::npos);
  // The helper prints this line after its event loop returns, so its absence shows that the
  // process ended inside the wait.
  EXPECT_EQ(replacement.output().find("takeover returned"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::core
