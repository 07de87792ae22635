// Command line: the helpers in-process, and the built worker binary run as a subprocess
// for the flags, the refused flags, the modes, the exit statuses and the daemon's life.
#include "core/cli.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ranges>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "core/health.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::ProcessResult;

// ---- helpers in-process ----

TEST(FlagValue, FirstMatchingArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
  };
  // The rows fix the matching rules. A flag counts as a whole argument or up to its first equals
  // sign, so "a=b" survives as a value. The separate form takes the next argument even if that
  // looks like a flag. Of several matches the earliest wins, whichever form it has.
  const std::vector<Case> cases = {
      {{"enroll", "--controller", "wss://c:1"}, "wss://c:1"},
      {{"enroll", "--controller=wss://c:1"}, "wss://c:1"},
      {{"enroll", "--controller="}, ""},
      {{"enroll", "--controller=a=b"}, "a=b"},
      {{"enroll", "--controller"}, std::nullopt},
      {{"enroll", "--controller", "--token"}, "--token"},
      {{"--controller=first", "--controller", "second"}, "first"},
      {{"--controller", "first", "--controller=second"}, "first"},
      {{"--controllers", "x"}, std::nullopt},
      {{"--controllerx=y"}, std::nullopt},
      {{"-controller", "x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // An empty string and nullopt are different answers: "--controller=" gives an empty value,
    // while a flag at the very end has none.
    EXPECT_EQ(flag_value(c.args, "--controller"), c.value) << joined;
  }
}

TEST(HexLower, TwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x42};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff42");
  // No bytes give an empty string, not an error.
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>{}), "");
}

TEST(NextNonEmptyTrimmed, SkipsBlankPiecesAndTrimsUnicodeSpace) {
  // Two addresses between blank pieces, padded with ASCII blanks and with multi-byte UTF-8 spaces,
  // which must be trimmed as whole characters.
  const std::string_view text = " , \t,  wss://a:1  ,,\xE2\x80\x83wss://b:2\xC2\xA0,\xE3\x80\x80,";
  auto pieces = text | std::views::split(',');
  // The helper moves this iterator forward, so each call carries on behind the piece returned
  // last.
  auto it = pieces.begin();
  EXPECT_EQ(next_non_empty_trimmed(it, pieces.end()), "wss://a:1");
  EXPECT_EQ(next_non_empty_trimmed(it, pieces.end()), "wss://b:2");
  EXPECT_EQ(next_non_empty_trimmed(it, pieces.end()), std::nullopt);
  // Asking again at the end must give nullopt once more and not step past the end.
  EXPECT_EQ(next_non_empty_trimmed(it, pieces.end()), std::nullopt);

  const std::string_view empty;
  auto none = empty | std::views::split(',');
  auto e = none.begin();
  EXPECT_EQ(next_non_empty_trimmed(e, none.end()), std::nullopt);
}

TEST(ExitStatus, MapsOutcomesAndPrintsTheError) {
  struct Case {
    ModeResult outcome;
    int status;
    std::string stderr_text;
  };
  // A mode that ran gives its own number as the status and prints nothing. Among the errors, the
  // node lock held by another process has status 75, so a caller can tell it from the other
  // failures, which give 1.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {70, 70, ""},
      {std::unexpected(WorkerError::already_running("/run/lock/x.lock")), 75,
       "[worker] another gpu-quorvel-worker process is already running (node lock: /run/lock/x.lock)\n"},
      {std::unexpected(WorkerError::config("bad")), 1, "[worker] config: bad\n"},
      {std::unexpected(WorkerError::node_lock("/l", IoError::invalid_data("lock inode is not a regular file"))), 1,
       "[worker] cannot acquire the gpu-quorvel-worker node lock at /l: lock inode is not a regular file\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const int status = exit_status(c.outcome);
    // This ends the capture started above, which must happen before the next round starts a new
    // one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(status, c.status);
  }
}

TEST(ShutdownSignal, SignalDeliveredBeforeTheWaitIsNotLost) {
  for (int sig : {SIGTERM, SIGINT}) {
    asio::io_context ctx;
    // Must be constructed before the signal is raised. Construction registers the handlers, and
    // without them the default action would end the whole test process.
    ShutdownSignal shutdown(ctx.get_executor());
    ::raise(sig);  // handled by the registered set, queued until someone waits
    bool done = false;
    asio::co_spawn(ctx, shutdown.wait(), [&](std::exception_ptr e) { done = e == nullptr; });
    // The time limit turns a lost signal into a failed check instead of a test that hangs.
    ctx.run_for(5s);
    EXPECT_TRUE(done) << sig;
  }
}

// ---- the binary ----

ProcessOptions with_args(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  return options;
}

// Runs the built worker with these arguments to its end and returns its exit code, output and
// error text.
ProcessResult worker(std::vector<std::string> args) { return testing::run_worker(with_args(std::move(args))); }

// Gives a digest that does not come from the worker's own hashing code. The tool prints the
// digest, blanks and the path, so the text up to the first blank is the digest.
std::string sha256sum_of(const std::string& path) {
  auto r = testing::run_process("/usr/bin/sha256sum", with_args({path}));
  return r.out.substr(0, r.out.find(' '));
}

TEST(WorkerBinary, VersionPrintsTheBuildId) {
  const std::string expected = "gpu-quorvel-worker " + std::string(build_id()) + "\n";
  // Checks the expected text itself, so that an empty or malformed build id cannot match a binary
  // with the same fault.
  EXPECT_TRUE(std::regex_match(expected, std::regex("gpu-quorvel-worker [0-9]{14}-[0-9a-f]{40}\n")));
  // A version flag wins wherever it stands: after a subcommand, after an unknown one, and next to
  // a flag that would be refused on its own.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"enroll", "--version"}, {"run", "-V"}, {"--version", "--insecure"},
           {"bogus", "--version"}}) {
    auto r = worker(args);
    EXPECT_EQ(r.exit_code, 0) << args.front();
    EXPECT_EQ(r.out, expected) << args.front();
    EXPECT_EQ(r.err, "") << args.front();
  }
}

TEST(WorkerBinary, BuildInfoIsOneCompactJsonLineAndBeatsVersion) {
  const std::string artifact = sha256sum_of(testing::worker_binary());
  ASSERT_EQ(artifact.size(), 64u);
  // The build information wins over the version in either order, and over a refused flag as well.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--build-info"}, {"--version", "--build-info"}, {"--build-info", "-V"}, {"run", "--insecure", "--build-info"}}) {
    auto r = worker(args);
    ASSERT_EQ(r.exit_code, 0) << args.front() << r.err;
    // Stops here on empty output, because back() on an empty string is undefined.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // One newline in total, and it is the last character, so the document takes up exactly one
    // line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact";
    auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                              "artifactSha256", "protocolRevision"}));
    EXPECT_EQ(doc["artifactSha256"], artifact);
    EXPECT_EQ(doc["buildId"], std::string(build_id()));
    EXPECT_TRUE(doc["dirty"].is_boolean());
    EXPECT_TRUE(doc["buildProfile"] == "release" || doc["buildProfile"] == "debug");
    EXPECT_EQ(doc["protocolRevision"], "82a46fb3cc34cb2c76939f29d5a81ba0964328e652181ef6594378ecdb1421ca");
    const std::string id = doc["buildId"], at = doc["builtAt"];
    std::string at_digits;
    // Keeps the digits of the time and drops its separators, which should leave the 14 digits that
    // open the build id. A dash follows at index 14, and the commit starts at index 15.
    for (char c : at) if (std::isdigit(static_cast<unsigned char>(c))) at_digits += c;
    EXPECT_EQ(id.substr(0, 14), at_digits);
    EXPECT_EQ(id.substr(15), doc["commit"]);
  }
}

TEST(WorkerBinary, RefusedFlagsAnywhereEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  // The refusal comes before other complaints: an unknown subcommand does not hide it, nor does a
  // refused flag standing where the value of --token belongs. With two refused flags the first one
  // given is named.
  const std::vector<Case> cases = {
      {{"--insecure"}, "--insecure"},
      {{"run", "--insecure"}, "--insecure"},
      {{"enroll", "--controller", "wss://c:1", "--token", "--no-verify"}, "--no-verify"},
      {{"install-manifest", "--from", "x", "--allow-plaintext"}, "--allow-plaintext"},
      {{"bogus", "--allow-plaintext"}, "--allow-plaintext"},
      {{"--no-verify", "--insecure"}, "--no-verify"},
  };
  for (const auto& c : cases) {
    auto r = worker(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.flag;
    EXPECT_EQ(r.err, "[worker] refused: " + c.flag +
                         " does not exist. The worker↔controller channel is always wss+mTLS with an "
                         "SPKI-pinned CA — there is no degraded mode.\n");
    EXPECT_EQ(r.out, "");
  }
  // Only whole arguments are refused.
  auto similar = worker({"bogus", "--insecure=1"});
  // The run may still fail because "bogus" is no subcommand, so just the absence of the refusal is
  // checked.
  EXPECT_EQ(similar.err.find("refused"), std::string::npos);
}

TEST(WorkerBinary, UnknownSubcommandsAndRefusedModes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string expected_list = "(expected: enroll | apply | install-manifest | run)\n";
  // Help flags have no special meaning, names are matched with their case, and an empty argument
  // counts as an unknown subcommand. The last row shows that bytes which are not UTF-8 get an
  // error of their own.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "[worker] unknown subcommand 'frobnicate' " + expected_list},
      {{"--help"}, "[worker] unknown subcommand '--help' " + expected_list},
      {{"-h", "run"}, "[worker] unknown subcommand '-h' " + expected_list},
      {{"Run"}, "[worker] unknown subcommand 'Run' " + expected_list},
      {{""}, "[worker] unknown subcommand '' " + expected_list},
      {{"enroll", "--token", "t"}, "[worker] config: enroll needs --controller wss://host:port\n"},
      {{"bad\xff"}, "[worker] arguments must be valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    auto r = worker(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- the daemon ----

using testing::free_port;

// One probe: connect, send nothing, shut the send side and read the whole answer.
std::string probe_health(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A failed connect leaves the reply empty. That lets wait_for_body probe a daemon that has not
  // opened its port yet and simply try again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::shutdown(fd, SHUT_WR);
    // Reads until the peer closes the connection, since one recv may return just a part of the
    // answer.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Each wait is limited to 5 seconds. A silent endpoint then yields what has arrived so far
      // instead of blocking the test.
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// A file that cannot be opened gives an empty string, so a missing lock file shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The node lock lives at a fixed path; each daemon runs in its own mount namespace with a
// test folder bound over /run/lock, so daemons that share a folder share the lock.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tries the same unshare and bind mount that start() uses. Where the system does not allow
    // them, the tests are skipped and not failed.
    auto probe = testing::run_process(
        "/usr/bin/unshare", with_args({"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                       "mount --bind \"$0\" /run/lock", lock_a_.path().string()}));
    if (probe.exit_code != 0) GTEST_SKIP() << "needs mount namespaces: " << probe.err;
  }

  // Starts the worker inside its own mount namespace. The shell gets the lock folder as $0 and the
  // worker with its arguments as "$@". Because exec replaces the shell and unshare does not fork
  // here, the child's pid is the worker's own. The lock file checks and the signals sent by the
  // tests depend on this.
  testing::ChildProcess start(const testing::TempDir& lock_dir, std::uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> full = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /run/lock && exec \"$@\"", lock_dir.path().string(),
                                     testing::worker_binary()};
    full.insert(full.end(), args.begin(), args.end());
    ProcessOptions options = with_args(std::move(full));
    options.env = {{"VREL_WORKER_HEALTH_PORT", std::to_string(port)},
                   {"VREL_HEALTH_BIND", "127.0.0.1"},
                   {"VREL_LOG_FORMAT", "json"},
                   {"NODE_ID", "node-under-test"},
                   {"HOME", home_.path().string()},
                   // Unenrolled and waiting for a local enrollment file that never comes:
                   // the daemon reads a file instead of searching the LAN.
                   {"VREL_IDENTITY_DIR", (home_ / "identity").string()},
                   {"VREL_SELF_ENROLL_FILE", (home_ / "enroll-token").string()},
                   {"VREL_CONTROLLER_URLS", "wss://127.0.0.1:1"}};
    // Taken out of the environment so that a log setting of the person running the tests cannot
    // hide the lines they wait for.
    options.unset_env = {"VREL_LOG"};
    return testing::ChildProcess::start("/usr/bin/unshare", options);
  }

  // Polls until the endpoint answers with `body` (the sanitizer build on a loaded machine
  // can take seconds to start); the last answer otherwise.
  std::string wait_for_body(std::uint16_t port, const std::string& body) {
    std::string last;
    // 3000 rounds with a pause of 10 ms make at least 30 seconds when no answer matches, plus the
    // time of the probes themselves.
    for (int i = 0; i < 3000; ++i) {
      last = probe_health(port);
      // The whole response is compared, headers included, so a partial answer counts as not ready.
      if (last == health_response(body)) return last;
      std::this_thread::sleep_for(10ms);
    }
    return last;
  }

  // Parses each line on its own with exceptions turned off and drops lines that are not JSON, so
  // stray output does not break the search.
  static std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (!doc.is_discarded()) lines.push_back(doc);
    }
    return lines;
  }

  // Finds the first log line with exactly this message, or nullptr. The pointer refers into
  // `lines`, so that vector must stay alive and unchanged while the pointer is used.
  static const nlohmann::json* find_message(const std::vector<nlohmann::json>& lines, const std::string& message) {
    for (const auto& l : lines) {
      if (l.contains("fields") && l["fields"].value("message", "") == message) return &l;
    }
    return nullptr;
  }

  // A lock folder stands for a node: daemons started on the same folder compete for one lock, and
  // those on different folders do not.
  testing::TempDir lock_a_, lock_b_, home_;
  const std::string awaiting_ = R"({"status":"healthy","mode":"awaiting_enrollment"})";
};

TEST_F(Daemon, AwaitsEnrollmentHoldsTheLockAndStopsOnSigterm) {
  const std::uint16_t port = free_port();
  auto first = start(lock_a_, port, {"run", "--extra", "ignored"});
  // The answer shows that the first daemon is up before the lock is examined and a rival is
  // started.
  ASSERT_EQ(wait_for_body(port, awaiting_), health_response(awaiting_)) << first.out() << first.err();

  const auto lock_file = lock_a_ / "gpu-quorvel-worker.lock";
  // The lock file holds the owner's pid and a newline.
  EXPECT_EQ(read_file(lock_file), std::to_string(first.pid()) + "\n");

  // A second daemon on the same node: status 75, lock file untouched.
  auto second = start(lock_a_, free_port(), {"run"}).wait(60s);
  EXPECT_EQ(second.exit_code, 75) << second.err;
  EXPECT_EQ(second.err,
            "[worker] another gpu-quorvel-worker process is already running (node lock: "
            "/run/lock/gpu-quorvel-worker.lock)\n");
  // The daemon that lost must not write its own pid into the file, which still has to name the
  // running owner.
  EXPECT_EQ(read_file(lock_file), std::to_string(first.pid()) + "\n");

  // A daemon of another node whose health port is taken runs on without the endpoint.
  auto other = start(lock_b_, port, {});
  // It has a lock folder of its own but the first daemon's port, so the port is the one thing they
  // compete for.
  ASSERT_TRUE(other.wait_for_output("health port unavailable, endpoint disabled", 60s)) << other.out();
  // SIGTERM is only watched from the identity step on (earlier it would end the process by
  // its default action): wait for the enrollment phase's first line.
  ASSERT_TRUE(other.wait_for_output("waiting for the controller to publish local enrollment", 60s)) << other.out();
  other.send_signal(SIGTERM);
  auto other_end = other.wait(60s);
  EXPECT_EQ(other_end.exit_code, 0) << other_end.err;

  first.send_signal(SIGTERM);
  auto end = first.wait(60s);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // Log lines go to standard output, so a clean stop leaves the error stream empty.
  EXPECT_EQ(end.err, "");

  const auto lines = json_lines(end.out);
  const auto* starting = find_message(lines, "worker starting");
  // Fatal, because the pointer is dereferenced in the lines that follow.
  ASSERT_NE(starting, nullptr) << end.out;
  EXPECT_EQ((*starting)["fields"]["version"], std::string(build_id()));
  // The digest the daemon logs about itself is compared with one computed by the external tool on
  // the same binary.
  EXPECT_EQ((*starting)["fields"]["artifact_sha256"], sha256sum_of(testing::worker_binary()));
  EXPECT_EQ((*starting)["fields"]["protocol_revision"], std::string(kProtocolRevision));
  EXPECT_TRUE((*starting)["fields"]["dirty"].is_boolean());
  EXPECT_EQ((*starting)["target"], "gpu_quorvel_worker");
  const auto* listening = find_message(lines, "health endpoint listening");
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ((*listening)["target"], "gpu_quorvel_worker::health");
  EXPECT_EQ((*listening)["fields"]["port"], port);
  ASSERT_NE(find_message(lines, "shutting down"), nullptr) << end.out;
  // Both pointers refer to elements of one vector, so the smaller address is the earlier log line.
  EXPECT_LT(starting, find_message(lines, "shutting down"));
}

TEST_F(Daemon, NoSubcommandIsTheDaemonAndSigintStopsIt) {
  const std::uint16_t port = free_port();
  // Without arguments the worker must act as it does with "run", and answer with the same health
  // body.
  auto daemon = start(lock_a_, port, {});
  ASSERT_EQ(wait_for_body(port, awaiting_), health_response(awaiting_)) << daemon.out() << daemon.err();
  daemon.send_signal(SIGINT);
  // Waiting for the end matters for the next start as well, since lock and port are both used
  // again.
  auto end = daemon.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(find_message(json_lines(end.out), "shutting down"), nullptr) << end.out;
  // The lock is released with the process: the next daemon takes it.
  auto next = start(lock_a_, port, {"run"});
  ASSERT_EQ(wait_for_body(port, awaiting_), health_response(awaiting_)) << next.out() << next.err();
  // The file now names the new owner, so the pid of the ended daemon has been replaced and not
  // added to.
  EXPECT_EQ(read_file(lock_a_ / "gpu-quorvel-worker.lock"), std::to_string(next.pid()) + "\n");
  next.send_signal(SIGTERM);
  EXPECT_EQ(next.wait(60s).exit_code, 0);
}

}  // namespace
}  // namespace quorvel::core
