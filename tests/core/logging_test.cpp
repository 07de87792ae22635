// Log set-up from the environment (format, filter, colours on a real terminal) and the panic
// hook: what it records, what it prints, and std::terminate in a child process.
#include "core/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/async_task.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
// The same name appears in the filter directive and in the expected plain text below, so all of
// them must change together.
constexpr std::string_view kLoggingLog = "gpu_quorvel_worker";

TEST(LoggingConfig, FormatFromTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    log::Format format;
  };
  // The value is trimmed and compared without regard to case. Trimming includes the Unicode spaces
  // U+00A0 and U+3000, but a space inside the word, a longer word or an invalid UTF-8 byte falls
  // back to text.
  const std::vector<Case> cases = {
      {std::nullopt, log::Format::text},
      {"json", log::Format::json},
      {" JSON ", log::Format::json},
      {"\tJsOn\n", log::Format::json},
      {"\u00a0json\u3000", log::Format::json},
      {"jsonl", log::Format::text},
      {"text", log::Format::text},
      {"", log::Format::text},
      {"js on", log::Format::text},
      {"\xff json", log::Format::text},
  };
  for (const auto& c : cases) {
    auto cfg = logging_config(std::nullopt, c.value, false);
    EXPECT_EQ(cfg.format, c.format) << (c.value ? std::string(*c.value) : "<unset>");
  }
  EXPECT_TRUE(logging_config(std::nullopt, std::nullopt, true).ansi);
  EXPECT_FALSE(logging_config(std::nullopt, std::nullopt, false).ansi);
}

TEST(LoggingConfig, FilterFallsBackToInfo) {
  struct Case {
    std::optional<std::string_view> value;
    log::Level level;
    bool enabled;
  };
  // An unreadable filter needs two rows: info enabled and debug disabled together show that it
  // acts like an unset one, not like "everything" or "nothing".
  const std::vector<Case> cases = {
      {std::nullopt, log::Level::debug, false}, {std::nullopt, log::Level::info, true},
      {"debug", log::Level::debug, true},       {"not a filter", log::Level::info, true},
      {"not a filter", log::Level::debug, false}, {"error", log::Level::warn, false},
  };
  for (const auto& c : cases) {
    auto cfg = logging_config(c.value, std::nullopt, false);
    EXPECT_EQ(cfg.filter.enabled(c.level, "gpu_quorvel_worker::core"), c.enabled)
        << (c.value ? std::string(*c.value) : "<unset>");
  }
}

// Runs `body` in a child with standard output on a pipe and standard error on `stderr_fd`;
// returns what the child wrote to standard output.
std::string run_child(int stderr_fd, const std::function<void()>& body) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  // The child gets a copy of the process, so the environment changes and logging set-up done in
  // `body` never reach the parent or the other tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(stderr_fd, STDERR_FILENO);
    ::close(out[0]);
    body();
    // _exit skips exit handlers and stdio flushing, so output the parent had buffered before the
    // fork is not written twice.
    _exit(0);
  }
  ::close(out[1]);
  // The parent's copy of the write end has to be closed first, or read() would never report the
  // end. Reading comes before waitpid because a child blocked on a full pipe would never exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(InitLogging, ColoursExactlyWhenStandardErrorIsATerminal) {
  // A pseudo-terminal stands in for a real one. O_NOCTTY keeps it from becoming the test's
  // controlling terminal, and grantpt and unlockpt must both run before the other side is opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  auto body = [] {
    ::unsetenv(kLogFilterEnv);
    ::unsetenv(kLogFormatEnv);
    init_logging();
    log::info(kLoggingLog, "worker starting", {{"version", "1.2.3"}});
    log::debug(kLoggingLog, "dropped by the default filter");
  };
  // Only standard error differs between the two runs. The log text goes to standard output, a pipe
  // both times, so a colour choice based on that stream would fail here.
  std::string coloured = run_child(tty, body);
  std::string plain = run_child(null, body);
  ::close(tty);
  ::close(master);
  ::close(null);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
  EXPECT_EQ(plain.find("\x1b["), std::string::npos) << plain;
  EXPECT_NE(plain.find("INFO gpu_quorvel_worker: worker starting version=1.2.3\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("dropped"), std::string::npos);
  // One newline means one record: the debug line was dropped and the start line was not split.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1);
}

TEST(InitLogging, SecondCallChangesNothing) {
  int null = ::open("/dev/null", O_WRONLY);
  std::string out = run_child(null, [] {
    ::setenv(kLogFormatEnv, " Json ", 1);
    ::setenv(kLogFilterEnv, "gpu_quorvel_worker=debug", 1);
    init_logging();
    ::setenv(kLogFormatEnv, "text", 1);
    ::setenv(kLogFilterEnv, "error", 1);
    // If this call took effect, the "error" filter would drop the debug record below and the
    // output would be empty.
    init_logging();
    log::debug(kLoggingLog, "still json", {{"n", 1}});
  });
  ::close(null);
  // Stops before the parse, which throws on empty text. The parse also takes the whole output as
  // one document, so a second record would fail the test.
  ASSERT_FALSE(out.empty());
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["fields"]["message"], "still json");
  EXPECT_EQ(j["level"], "DEBUG");
}

// ---- panic hook ----

struct Recorded {
  ErrorReportKind kind;
  std::string name;
  std::string message;
  std::vector<std::string> frames;
};
// Guards g_recorded, which runtime threads append to while the test thread waits on the condition
// variable.
std::mutex g_recorded_mutex;
std::vector<Recorded> g_recorded;
std::condition_variable g_recorded_cv;

// The recorder is installed as a plain function pointer and cannot carry state, hence the globals.
// The views are copied into strings because the text they point to may not outlive the call.
void test_recorder(ErrorReportKind kind, std::string_view name, std::string_view message,
                   std::vector<std::string> frames) {
  std::lock_guard lock(g_recorded_mutex);
  g_recorded.push_back({kind, std::string(name), std::string(message), std::move(frames)});
  g_recorded_cv.notify_all();
}

std::vector<Recorded> take_recorded() {
  std::lock_guard lock(g_recorded_mutex);
  return std::exchange(g_recorded, {});
}

// Standard error redirected to a file for one scope.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    // dir_ is declared before saved_, so the folder already exists here. Once descriptor 2 refers
    // to the file, the extra descriptor can be closed.
    int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    // Reading ends the capture: later output goes to the real standard error again, and the
    // destructor's restore() then finds saved_ at -1 and does nothing.
    restore();
    return base::fs::read_file(dir_ / "stderr").value_or("");
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  quorvel::testing::TempDir dir_;
  int saved_;
};

class PanicHook : public ::testing::Test {
 protected:
  void SetUp() override {
    set_error_report_recorder(&test_recorder);
    // The list is shared by the whole process, so anything left by an earlier test is thrown away
    // before this one counts its reports.
    take_recorded();
  }
  void TearDown() override { set_error_report_recorder(nullptr); }
};

TEST_F(PanicHook, ReportPanicRecordsOneLocationFrameAndPrints) {
  StderrCapture err;
  // Holds the line number of the report_panic call, which the frame must name. The call has to
  // stay directly below; even a comment in between breaks the test.
  const std::uint32_t line = __LINE__ + 1;
  report_panic("index 3 out of range for 2");
  std::string printed = err.text();
  auto got = take_recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, ErrorReportKind::unhandled);
  EXPECT_EQ(got[0].name, "panic");
  EXPECT_EQ(got[0].message, "index 3 out of range for 2");
  EXPECT_EQ(got[0].frames, std::vector<std::string>{std::string(__FILE__) + ":" + std::to_string(line)});
  EXPECT_NE(printed.find("index 3 out of range for 2"), std::string::npos) << printed;
  EXPECT_NE(printed.find(got[0].frames[0]), std::string::npos) << printed;
}

TEST_F(PanicHook, CurrentExceptionPayloads) {
  StderrCapture err;
  // The offset of 2 points at the panic call inside the try block, so no line may be added before
  // it.
  const std::uint32_t panic_line = __LINE__ + 2;
  try {
    panic(fmt::format("GPU {} vanished", 2));
  } catch (...) {
    report_current_exception();
  }
  try {
    throw std::runtime_error("plain error");
  } catch (...) {
    report_current_exception();
  }
  try {
    throw std::string("thrown text");
  } catch (...) {
    report_current_exception();
  }
  try {
    throw 42;
  } catch (...) {
    report_current_exception();
  }
  // Four payloads in order: a panic carries its location as one frame, a standard exception gives
  // what() and no frames, a thrown string is used as it is, and an int has no text, so the message
  // is just "panic".
  auto got = take_recorded();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, "GPU 2 vanished");
  EXPECT_EQ(got[0].frames, std::vector<std::string>{std::string(__FILE__) + ":" + std::to_string(panic_line)});
  EXPECT_EQ(got[1].message, "plain error");
  EXPECT_TRUE(got[1].frames.empty());
  EXPECT_EQ(got[2].message, "thrown text");
  EXPECT_EQ(got[3].message, "panic");
  for (const auto& r : got) {
    EXPECT_EQ(r.name, "panic");
    EXPECT_EQ(r.kind, ErrorReportKind::unhandled);
  }
}

asio::awaitable<void> failing_task() {
  // Going through the executor once makes the panic happen in a resumed coroutine, not in its
  // first step.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  panic("task invariant broken");
}

TEST_F(PanicHook, ExceptionEscapingATaskIsRecorded) {
  install_panic_hook();
  install_panic_hook();  // once per process
  StderrCapture err;
  {
    base::Runtime runtime(2);
    base::spawn(runtime.executor(), failing_task());
    runtime.start();
    // The lock is declared after the runtime and so released before the runtime is destroyed; a
    // thread still in the recorder can then get the mutex. The predicate covers a report that came
    // before the wait, and after 20 seconds the count check below fails instead of hanging.
    std::unique_lock lock(g_recorded_mutex);
    g_recorded_cv.wait_for(lock, std::chrono::seconds(20), [] { return !g_recorded.empty(); });
  }
  auto got = take_recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "task invariant broken");
  ASSERT_EQ(got[0].frames.size(), 1u);
  EXPECT_TRUE(got[0].frames[0].starts_with(std::string(__FILE__) + ":")) << got[0].frames[0];
  EXPECT_NE(err.text().find("task invariant broken"), std::string::npos);
}

// std::terminate records the report, then the previous handler prints and aborts.
int g_report_pipe = -1;
void pipe_recorder(ErrorReportKind kind, std::string_view name, std::string_view message,
                   std::vector<std::string> frames) {
  // Only the number of frames is sent. The line goes out in one direct write, so nothing is left
  // in a buffer when the process aborts.
  std::string line = std::string(wire_tag(kind)) + "|" + std::string(name) + "|" + std::string(message) + "|" + std::to_string(frames.size()) + "\n";
  (void)!::write(g_report_pipe, line.data(), line.size());
}

TEST(PanicHookTerminate, UncaughtExceptionIsRecordedBeforeTheDefaultOutput) {
  int reports[2];
  int err[2];
  ASSERT_EQ(::pipe(reports), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    g_report_pipe = reports[1];
    set_error_report_recorder(&pipe_recorder);
    install_panic_hook();
    // An exception leaving a thread's function calls std::terminate, so _exit(0) is reached only
    // if the process survives that, and the SIGABRT check would then fail.
    std::thread([] { throw std::logic_error("fatal in thread"); }).join();
    _exit(0);
  }
  ::close(reports[1]);
  ::close(err[1]);
  auto read_all = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  // Each read ends once the child is dead, as the parent has closed its own write ends.
  std::string recorded = read_all(reports[0]);
  std::string printed = read_all(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  // The last field is 0 because a plain std::logic_error carries no location to use as a frame.
  EXPECT_EQ(recorded, "unhandled|panic|fatal in thread|0\n");
  EXPECT_NE(printed.find("fatal in thread"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quorvel::core
