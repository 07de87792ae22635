// The bench module end to end: run lists measured by a signed fake tool against an engine of
// the process runtime, a run cancelled while the tool measures, a session cancelled while a
// run list is under way, and the command answers around them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "bench_fixture.hpp"
#include "benchmark/module.hpp"
#include "benchmark/pipeline.hpp"
#include "benchmark/run_state.hpp"

namespace quorvel::benchmark {
namespace {

using testing::BenchNode;
using testing::bench_runtime;
using testing::FakeTool;
using testing::Json;
namespace stdfs = std::filesystem;

// Builds the shell script that stands in for the tool. It picks a branch by searching the job
// file's text for `"profile":"name"`, so it matches only while the job JSON is written without a
// space after the colon. A profile with no branch of its own, such as "chat", falls through to the
// lines after `esac`: a phase, a line that is not JSON, a point and two results.
std::string tool_body(const stdfs::path& dir) {
  const std::string d = dir.string();
  // The job path is the tool's second argument. Each run overwrites last-job.json, so a test reads
  // the job of the last run that started the tool, even after the module has removed its own job
  // file. "flood" writes 2000 lines of 501 bytes, about a million bytes, to stderr before its
  // marker. "endless" prints 67108865 bytes, one more than the reader's limit of 67108864, and
  // then a valid result.
  return "job=\"$2\"\n"
         "cp \"$job\" " + d + "/last-job.json\n"
         "env > " + d + "/tool-env.txt\n"
         "case \"$(cat \"$job\")\" in\n"
         "  *'\"profile\":\"slow\"'*) echo '{\"event\":\"phase\",\"phase\":\"measure\"}'; sleep 600 & wait; exit 0;;\n"
         "  *'\"profile\":\"flood\"'*) i=0; while [ $i -lt 2000 ]; do printf '%0500d\\n' $i >&2; i=$((i+1)); done;\n"
         "     echo tail-marker >&2; exit 3;;\n"
         "  *'\"profile\":\"astray\"'*) setsid sh -c 'echo $$ > " + d + "/astray.pid; echo {\\\"event\\\":\\\"phase\\\",\\\"phase\\\":\\\"measure\\\"}; exec sleep 20' & wait;;\n"
         "  *'\"profile\":\"mute\"'*) echo '{\"event\":\"phase\",\"phase\":\"measure\"}'; exec 1>&-; touch " + d + "/muted; sleep 600;;\n"
         "  *'\"profile\":\"quiet\"'*) echo '{\"event\":\"phase\",\"phase\":\"warmup\"}'; exit 0;;\n"
         // Leaves a process in its group (its output elsewhere) and ends cleanly with a result.
         "  *'\"profile\":\"litter\"'*) sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + d + "/litter.pid;"
         " echo '{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":7},\"metrics\":{}}'; exit 0;;\n"
         // A result whose line is larger than a MiB; and a line over the reader's guard.
         "  *'\"profile\":\"large\"'*) printf '{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":5},"
         "\"metrics\":{\"trace\":\"'; head -c 3000000 /dev/zero | tr '\\0' t; printf '\"}}\\n'; exit 0;;\n"
         "  *'\"profile\":\"endless\"'*) head -c 67108865 /dev/zero | tr '\\0' e; echo;"
         " echo '{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":6},\"metrics\":{}}'; exit 0;;\n"
         "esac\n"
         "echo '{\"event\":\"phase\",\"phase\":\"warmup\"}'\n"
         "echo 'not json at all'\n"
         "echo '{\"event\":\"point\",\"phase\":\"sweep\",\"concurrency\":4}'\n"
         "echo '{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":1},\"metrics\":{}}'\n"
         "echo '{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":12,\"slo_version\":3},"
         "\"metrics\":{\"env_warnings\":[\"thermal\",5]}}'\n";
}

// Builds a cmd:run_benchmark payload. With no `gpus` argument it sends an explicit empty gpuIds,
// which reserves no GPU; leaving the key out would mean GPU 0.
Json run_list(std::int64_t benchmark, std::vector<std::pair<std::int64_t, std::string>> runs, Json gpus = Json::array()) {
  // Starts as an array so that an empty `runs` is sent as [] and not as null; RefusedCommands
  // depends on that.
  Json list = Json::array();
  for (const auto& [result, profile] : runs) {
    list.push_back({{"benchmarkId", benchmark}, {"resultId", result}, {"loadProfile", profile}});
  }
  return {{"runs", list},
          {"recipeId", 3},
          {"engine", {{"dockerImage", "engine:test"}, {"failurePatterns", Json::array()}}},
          {"model", {{"hfRepo", "org/model"}, {"revision", "main"}}},
          {"gpuIds", gpus},
          {"hfToken", "hf-secret"}};
}

// Answers one corpus request with the start of a larger body, then sends nothing more until
// the client hangs up, which `hung_up` records.
class StallingServer {
 public:
  StallingServer() {
    // Close-on-exec keeps programs started by this process from inheriting the listener.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one; getsockname reads back which it chose, so
    // parallel test processes do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() reads fd_ as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread looks at stop_ at least every 50 ms or so, which bounds the join. The listener is
  // closed only after the join, because serve() may still be polling it.
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/releases"; }
  // Set once the partial response has been sent, so a test that waits for it knows the transfer is
  // under way.
  std::atomic<bool> sent_start{false};
  std::atomic<bool> hung_up{false};

 private:
  // Serves a single connection. Both loops poll with a 50 ms timeout instead of blocking, so the
  // destructor can end the thread even if no client ever connects or the client never hangs up.
  void serve() {
    int c = -1;
    while (!stop_ && c < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (c < 0) return;
    // The header promises 100000 bytes but only the 10 bytes of `{"prompt":` follow, so the client
    // goes on waiting for the other 99990.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"prompt\":";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    sent_start = true;
    char buf[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Zero is an orderly close and a negative value a reset; both count as the client hanging
      // up. The rest of the request is read and thrown away.
      if (::recv(c, buf, sizeof buf, 0) <= 0) {
        hung_up = true;
        break;
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the module with a signed fake tool, the environment variables that lead to it, and a
// launcher whose engine is a sleeping process. Commands go in through command(); results come back
// as events that BenchNode records, which outcomes() and progress_reached() wait for.
class BenchModuleTest : public ::testing::Test {
 protected:
  // The handover token is put in the environment so that a test can prove the tool does not
  // receive it.
  BenchModuleTest()
      : tool_(key_, node_.dir(), tool_body(node_.dir())),
        bin_("VREL_BENCH_BIN", tool_.path().string()),
        sig_("VREL_BENCH_SIG", nullptr),
        exec_("VREL_BENCH_EXEC_DIR", (node_.dir() / "exec").string()),
        handover_("VREL_HANDOVER_TOKEN", "handover-secret"),
        launches_(std::make_shared<std::atomic<int>>(0)) {
    *launcher_ = testing::process_engine_launcher("exec sleep 600", launches_);
    // Shorter waits than a real run would use, set before the module exists so that no run list
    // starts with the defaults.
    PipelineTimings t;
    t.settle = std::chrono::milliseconds(10);
    t.engine_watch = std::chrono::milliseconds(200);
    t.output_grace = std::chrono::milliseconds(3000);
    set_pipeline_timings_for_testing(t);
    // Through the fixture's launcher, which a test may replace before it runs a list.
    EngineLauncher through_fixture = [launcher = launcher_](Json payload, core::SharedModuleContext ctx) {
      // The slot is read at the time of the call, so assigning to *launcher_ in a test body takes
      // effect for the next launch although the module already holds this function. Capturing the
      // shared pointer keeps the slot alive as long as the module's copy.
      return (*launcher)(std::move(payload), std::move(ctx));
    };
    // The module gets the public half of the key that signed the tool; with another key the
    // signature check could not pass.
    module_ = make_bench_module(bench_runtime().executor(), std::move(through_fixture),
                                std::optional<std::string>(key_.public_key()));
    module_->start(node_.shared_ctx());
  }
  // Timings and start hook are set through free functions and would otherwise carry over into
  // later tests of the same process.
  ~BenchModuleTest() override {
    set_pipeline_timings_for_testing({});
    set_tool_start_hook_for_testing({});
  }

  // Runs the handler to its answer. For cmd:run_benchmark that answer comes when the list is
  // accepted, not when it is measured, so tests go on to wait for events.
  core::CommandResult command(std::string type, Json payload) {
    return bench_runtime().block_on(module_->handle(type, std::move(payload), node_.ctx()));
  }

  // The payloads of `count` outcome events, by resultId.
  std::map<std::int64_t, Json> outcomes(std::size_t count, std::chrono::seconds limit = testing::kWait) {
    // Two events for one resultId would fall into one entry, so the size checks in the tests count
    // distinct results.
    std::map<std::int64_t, Json> out;
    for (const auto& m : node_.wait_for("worker:benchmark_complete", count, limit)) out[m.payload["resultId"]] = m.payload;
    return out;
  }

  // Polls every 20 ms and looks at all progress events recorded so far, so a phase reported before
  // the call counts too. Once the first run has reached "measure", a later call for "measure"
  // returns at once and says nothing about a second run.
  bool progress_reached(const std::string& phase) {
    const auto until = std::chrono::steady_clock::now() + testing::kWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& m : node_.wait_for("worker:benchmark_progress", 0, std::chrono::seconds(0))) {
        if (m.payload["phase"] == phase) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The declaration order matters: tool_ is built from key_ and node_, and bin_ from the path of
  // tool_. module_ comes last and is therefore destroyed first, while the node, the tool and the
  // environment still exist.
  update::test::MinisignKey key_;
  BenchNode node_;
  FakeTool tool_;
  quorvel::testing::ScopedEnv bin_, sig_, exec_, handover_;
  // Counts engine launches. A test that replaces the launcher passes the same counter on, so the
  // count covers the replacement as well.
  std::shared_ptr<std::atomic<int>> launches_;
  std::shared_ptr<EngineLauncher> launcher_ = std::make_shared<EngineLauncher>();
  std::shared_ptr<core::WorkerModule> module_;
};

// One list takes three ways through the script: "chat" gives a result, "quiet" exits 0 without
// one, and "flood" fills stderr and exits 3. A failed run must neither stop the list nor cause a
// second engine launch.
TEST_F(BenchModuleTest, RunListMeasuresEveryProfileAndStopsTheEngine) {
  auto started = command("cmd:run_benchmark", run_list(7, {{70, "chat"}, {71, "quiet"}, {72, "flood"}}));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, Json({{"started", true}}));

  auto done = outcomes(3);
  ASSERT_EQ(done.size(), 3u);
  const Json& ok = done[70];
  EXPECT_EQ(ok["status"], "success") << ok.dump();
  EXPECT_EQ(ok["nodeId"], "node-b");
  EXPECT_EQ(ok["ttftMs"], 12) << "the second result line counts";
  // The tool sent the number 3 as slo_version, yet the outcome carries null.
  EXPECT_EQ(ok["sloVersion"], nullptr);
  // The tool sent ["thermal",5]; the entry that is not a string is dropped, here and in the
  // metrics copy.
  EXPECT_EQ(ok["envWarnings"], Json::array({"thermal"}));
  EXPECT_EQ(ok["metrics"]["env_warnings"], Json::array({"thermal"}));
  EXPECT_EQ(ok["loadProfile"], "chat");
  EXPECT_FALSE(ok.contains("gpuTelemetry"));

  EXPECT_EQ(done[71]["status"], "failed");
  EXPECT_EQ(done[71]["failureKind"], "infrastructure");
  EXPECT_EQ(done[71]["error"], "bench exited 0 but emitted no result event");

  const std::string harness = done[72]["error"].get<std::string>();
  EXPECT_TRUE(harness.starts_with("bench harness failed\n--- bench stderr ---\n")) << harness.substr(0, 200);
  // Of the roughly one million bytes on stderr at most 4096 follow the heading, and the marker
  // printed last has to be among them: the text is cut at its start, not at its end.
  EXPECT_LE(harness.size(), std::string("bench harness failed\n--- bench stderr ---\n").size() + 4096);
  EXPECT_NE(harness.find("tail-marker"), std::string::npos);

  // The job file the tool saw, and the environment it got.
  const Json job = Json::parse(update::test::slurp(node_.dir() / "last-job.json"));
  // This is the job of "flood", the last run. The fields checked here come from the engine and the
  // list, which all three runs share.
  EXPECT_EQ(job["baseUrl"], "http://[::1]:18080");
  EXPECT_EQ(job["model"], "org/model");
  // The list names no maxParallelRequests, so the default of 4 applies.
  EXPECT_EQ(job["maxParallel"], 4);
  EXPECT_EQ(job["gpuIds"], Json::array());
  EXPECT_FALSE(job.contains("corpusDir"));
  const std::string env = update::test::slurp(node_.dir() / "tool-env.txt");
  EXPECT_EQ(env.find("handover-secret"), std::string::npos) << env;
  // Covers the variables set by the fixture as well, such as VREL_BENCH_BIN. PATH has to get
  // through, since the script calls cp, env and other programs by name.
  EXPECT_EQ(env.find("VREL_"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;

  // Progress named the tool's phases and the engine; the run list ended with "cleanup".
  EXPECT_TRUE(progress_reached("cleanup"));
  // "cleanup" is the last phase of a list, so waiting for it first means the events read here
  // cover the whole list.
  bool saw_point = false;
  std::string phases;
  for (const auto& m : node_.seen("worker:benchmark_progress")) {
    phases += m.payload.dump() + "\n";
    if (m.payload["phase"] == "sweep" && m.payload["concurrency"] == 4) {
      saw_point = true;
      EXPECT_EQ(m.payload["engine"]["apiPort"], 18080);
    }
  }
  EXPECT_TRUE(saw_point) << phases;
  EXPECT_EQ(launches_->load(), 1);

  // The engine was stopped and removed through the process table; copies and job files are gone.
  EXPECT_TRUE(testing::eventually([] {
    return bench_runtime().block_on([]() -> boost::asio::awaitable<bool> {
      // Each attempt takes the table's lock and gives it up when the coroutine returns, so the
      // teardown can get at the table between two looks.
      auto table = co_await workload::ProcessWorkloadTable::process().lock();
      for (const auto& [id, record] : table.records)
        if (record.launch_name == "bench-engine") co_return false;
      co_return true;
    }());
  }));
  EXPECT_TRUE(stdfs::is_empty(node_.dir() / "exec"));
  for (const auto& e : stdfs::directory_iterator(node_.runtime_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("bench-job-")) << e.path();
  }
}

// The tool's protocol sets no line length: a result line of some MiB counts; only a line past
// the reader's guard fails the run, with a text of its own.
TEST_F(BenchModuleTest, LongOutputLines) {
  auto started = command("cmd:run_benchmark", run_list(8, {{80, "large"}, {81, "endless"}}));
  ASSERT_TRUE(started) << started.error().message();
  auto done = outcomes(2);
  ASSERT_EQ(done.size(), 2u);
  // An assertion that ends the test, because the lines below read into metrics, which a failed run
  // may not have. The dump is cut to 300 characters as the trace alone has three million.
  ASSERT_EQ(done[80]["status"], "success") << done[80].dump().substr(0, 300);
  EXPECT_EQ(done[80]["ttftMs"], 5);
  EXPECT_EQ(done[80]["metrics"]["trace"].get<std::string>().size(), 3000000u);
  // A valid result follows the oversized line, yet the run fails: such a line is not skipped the
  // way text that is not JSON is.
  EXPECT_EQ(done[81]["status"], "failed");
  EXPECT_EQ(done[81]["failureKind"], "infrastructure");
  EXPECT_EQ(done[81]["error"], "bench emitted an output line over 67108864 bytes");
}

// What the tool left in its process group ends with the run, even after a clean exit.
TEST_F(BenchModuleTest, ACleanExitLeavesNothingOfTheToolsGroup) {
  // The process left behind writes to /dev/null, so it does not hold the tool's output open. Only
  // ending the process group can stop it before its 600 seconds are over.
  auto started = command("cmd:run_benchmark", run_list(9, {{90, "litter"}}));
  ASSERT_TRUE(started) << started.error().message();
  auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[90]["status"], "success") << done[90].dump();
  const std::string pid = update::test::slurp(node_.dir() / "litter.pid");
  ASSERT_FALSE(pid.empty());
  const std::string stat = "/proc/" + std::to_string(std::stoi(pid)) + "/stat";
  // Gone, or a zombie its new parent has yet to collect.
  const bool ended = testing::eventually([&] {
    const std::string text = update::test::slurp(stat);
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses, hence the search from the end. In "123 (sleep) Z 1" the match is at
    // index 10 and the state at index 12.
    const auto close = text.rfind(") ");
    return text.empty() || (close != std::string::npos && text[close + 2] == 'Z');
  });
  EXPECT_TRUE(ended);
  // If the check failed, the sleep would otherwise stay around for up to ten minutes.
  if (!ended) ::kill(std::stoi(pid), SIGKILL);
}

// What runs is the copy whose signature was checked, however the file at its path is
// changed between the check and the start: moved over by another file, or replaced by a link.
TEST_F(BenchModuleTest, TheVerifiedCopyRunsEvenWhenItsFileIsSwappedBeforeTheStart) {
  // Reports 666 where the real tool reports 12, so ttftMs tells which of the two ran.
  const std::string impostor =
      "#!/bin/sh\necho '{\"event\":\"result\",\"status\":\"ok\",\"columns\":{\"ttft_ms\":666},\"metrics\":{}}'\n";
  const stdfs::path elsewhere = node_.dir() / "impostor";
  update::test::spit(elsewhere, impostor);
  stdfs::permissions(elsewhere, stdfs::perms::owner_all);
  auto swaps = std::make_shared<std::atomic<int>>(0);
  // Called with the path of the copy before a tool start. The first call puts a regular file in
  // its place, the second a symbolic link.
  set_tool_start_hook_for_testing([swaps, impostor, elsewhere](const stdfs::path& copy) {
    const stdfs::path other = copy.string() + ".other";
    if (swaps->fetch_add(1) == 0) {
      update::test::spit(other, impostor);
      stdfs::permissions(other, stdfs::perms::owner_all);
    } else {
      stdfs::create_symlink(elsewhere, other);
    }
    // The replacement is built beside the copy and renamed over it. That gives the path a new file
    // and leaves the contents of the checked one untouched, so a descriptor already open on it
    // still reads the signed script.
    stdfs::rename(other, copy);
  });
  ASSERT_TRUE(command("cmd:run_benchmark", run_list(15, {{150, "chat"}, {151, "chat"}})));
  auto done = outcomes(2);
  ASSERT_EQ(done.size(), 2u);
  // Without this check a hook that never ran would let the test pass, since 12 is also the answer
  // when nothing was swapped.
  EXPECT_EQ(swaps->load(), 2);
  for (std::int64_t id : {150, 151}) {
    EXPECT_EQ(done[id]["status"], "success") << done[id].dump();
    EXPECT_EQ(done[id]["ttftMs"], 12) << "the swapped file ran in run " << id;
  }
}

// "slow" sleeps for 600 seconds after its phase event, so it can only end in time through the
// cancel. Run 81 then has to succeed, which shows that the cancel ends one run and not the list.
TEST_F(BenchModuleTest, CancelledRunEndsWhileTheToolMeasuresAndTheNextRunGoesOn) {
  ASSERT_TRUE(command("cmd:run_benchmark", run_list(8, {{80, "slow"}, {81, "chat"}})));
  ASSERT_TRUE(progress_reached("measure"));
  // A cancel has to match both ids. A pair that matches no run is answered with false and is not
  // an error.
  auto unknown = command("cmd:cancel_benchmark", {{"benchmarkId", 8}, {"resultId", 99}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, Json({{"cancelled", false}}));
  auto cancelled = command("cmd:cancel_benchmark", {{"benchmarkId", 8}, {"resultId", 80}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Json({{"cancelled", true}}));

  auto done = outcomes(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[80]["status"], "failed");
  EXPECT_EQ(done[80]["failureKind"], "cancelled");
  EXPECT_EQ(done[80]["error"], "Benchmark canceled");
  EXPECT_EQ(done[81]["status"], "success") << done[81].dump();
}

// GPU 41 is reserved by the time the first command answers, so the second list is turned away at
// once. That refusal is a normal answer with a reason, not a command error.
TEST_F(BenchModuleTest, SessionCancelAnswersOnceTheRunListHasStopped) {
  ASSERT_TRUE(command("cmd:run_benchmark", run_list(9, {{90, "slow"}, {91, "slow"}}, Json::array({41}))));
  auto busy = command("cmd:run_benchmark", run_list(10, {{100, "chat"}}, Json::array({41})));
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, Json({{"started", false}, {"reason", "gpu_busy"}}));
  ASSERT_TRUE(progress_reached("measure"));

  // Zero is refused here although cmd:cancel_benchmark accepts it as a benchmarkId.
  auto zero = command("cmd:cancel_benchmark_session", {{"benchmarkId", 0}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "bad payload: benchmarkId must identify a managed benchmark session");
  auto answered = command("cmd:cancel_benchmark_session", {{"benchmarkId", 9}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, Json({{"cancelled", true}}));
  // Both outcomes are out by the time the session cancel answers, and the GPU is free again.
  auto done = outcomes(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[90]["error"], "Benchmark canceled");
  // Run 90 was being measured and ends as cancelled. Run 91 had not begun, so it still gets an
  // outcome, marked notRun and with a duration of zero.
  EXPECT_EQ(done[91]["notRun"], true);
  EXPECT_EQ(done[91]["durationSeconds"], 0.0);
  EXPECT_EQ(done[91]["error"], "engine session ended before this profile ran: the controller connection was lost");
  EXPECT_TRUE(testing::eventually([] { return !reserved_bench_gpus().contains(41); }));
  // The session is no longer registered, so repeating the cancel is harmless and answers false.
  auto again = command("cmd:cancel_benchmark_session", {{"benchmarkId", 9}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json({{"cancelled", false}}));
}

// Each case must fail with its exact text. A benchmarkId of 0 is allowed in cmd:cancel_benchmark,
// so in the pair 0 and 0 it is the resultId that gets refused; the last command shows 0 with 5
// going through.
TEST_F(BenchModuleTest, RefusedCommands) {
  struct Case {
    std::string type;
    Json payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cmd:run_benchmark", run_list(1, {}), "bad payload: cmd:run_benchmark carries no run to measure"},
      {"cmd:cancel_benchmark", {{"benchmarkId", -1}, {"resultId", 1}},
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {"cmd:cancel_benchmark", {{"benchmarkId", 0}, {"resultId", 0}},
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {"cmd:other", Json::object(), "capability unavailable: bench owns no command cmd:other"},
  };
  for (const auto& c : cases) {
    auto r = command(c.type, c.payload);
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A bad pattern refuses the whole list before it starts, and the error names the pattern by its
  // index.
  Json bad_pattern = run_list(1, {{1, "chat"}});
  bad_pattern["engine"]["failurePatterns"] = Json::array({{{"id", "-x"}, {"failure_class", "oom"}, {"pattern", "a"}}});
  auto r = command("cmd:run_benchmark", bad_pattern);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad payload: failurePatterns[0] has an invalid id");
  auto zero_ok = command("cmd:cancel_benchmark", {{"benchmarkId", 0}, {"resultId", 5}});
  ASSERT_TRUE(zero_ok);
  EXPECT_EQ(*zero_ok, Json({{"cancelled", false}}));
}

// The engine prints its message and exits by itself after a second with code 0, while "slow" would
// measure for 600. The death must therefore end the run, and an exit code of 0 must not hide it.
TEST_F(BenchModuleTest, EngineDeathFailsTheRunAndTheRestAreNotRun) {
  *launcher_ = testing::process_engine_launcher("echo 'CUDA out of memory on device 0'; sleep 1", launches_);
  testing::ReleaseServer server;
  const std::string corpus = "{\"prompt\":\"hi\"}\n";
  server.put("/corpus/slow.jsonl", corpus);
  quorvel::testing::ScopedEnv release("VREL_CONTROLLER_RELEASE_URL", server.base_url());
  quorvel::testing::ScopedEnv roots("VREL_BENCH_CORPUS_DIR", (node_.dir() / "corpus").string());
  Json list = run_list(11, {{110, "slow"}, {111, "chat"}, {112, "chat"}});
  // The hash is that of the body put on the server under the profile's name, and its first 16
  // digits name the directory expected in the job file. The other two runs carry no corpus.
  list["runs"][0]["corpus"] = {{"sha256", base::crypto::sha256_hex(corpus)}};
  ASSERT_TRUE(command("cmd:run_benchmark", list));

  auto done = outcomes(3);
  ASSERT_EQ(done.size(), 3u);
  const Json& died = done[110];
  // The engine's log names the out-of-memory, so the death is classified by the built-in pattern.
  EXPECT_EQ(died["status"], "oom") << died.dump();
  EXPECT_EQ(died["error"], "Inference container exited during benchmark (exit code 0)");
  EXPECT_EQ(died["failureEvidenceLine"], "CUDA out of memory on device 0");
  // The list sent no failure patterns of its own, so there is no id to report.
  EXPECT_FALSE(died.contains("failurePatternId"));
  EXPECT_NE(died["errorLogs"].get<std::string>().find("CUDA out of memory"), std::string::npos);
  for (std::int64_t id : {111, 112}) {
    EXPECT_EQ(done[id]["notRun"], true);
    EXPECT_EQ(done[id]["error"], "engine session ended before this profile ran: the engine container is gone");
  }
  // Runs 111 and 112 never started the tool, so the last job is still that of run 110.
  const Json job = Json::parse(update::test::slurp(node_.dir() / "last-job.json"));
  EXPECT_EQ(job["corpusDir"], (node_.dir() / "corpus" / base::crypto::sha256_hex(corpus).substr(0, 16)).string());
}

// The "astray" child moves to a session of its own and keeps the tool's output open for 20
// seconds. Ending the group does not reach it, so a run that waited for the end of output would
// hold its outcome and GPU 42 until the child exits.
TEST_F(BenchModuleTest, ADescendantHoldingTheOutputCannotKeepACancelledRunWaiting) {
  ASSERT_TRUE(command("cmd:run_benchmark", run_list(12, {{120, "astray"}}, Json::array({42}))));
  // The child writes its pid file before it prints this phase, so the file is there from here on.
  ASSERT_TRUE(progress_reached("measure"));
  ASSERT_TRUE(command("cmd:cancel_benchmark", {{"benchmarkId", 12}, {"resultId", 120}}));
  auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[120]["error"], "Benchmark canceled");
  EXPECT_TRUE(testing::eventually([] { return !reserved_bench_gpus().contains(42); }));
  // The descendant left the tool's group on purpose; end it by its pid.
  const std::string pid = update::test::slurp(node_.dir() / "astray.pid");
  // The shell replaced itself with sleep through exec, so the recorded pid is the one of the
  // sleep.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(BenchModuleTest, AToolThatClosedItsOutputStillHearsTheCancel) {
  ASSERT_TRUE(command("cmd:run_benchmark", run_list(14, {{140, "mute"}})));
  ASSERT_TRUE(progress_reached("measure"));
  // The script creates this file after it has closed its stdout, so the cancel is certain to
  // arrive when the output has already ended.
  ASSERT_TRUE(testing::eventually([this] { return stdfs::exists(node_.dir() / "muted"); }));
  ASSERT_TRUE(command("cmd:cancel_benchmark", {{"benchmarkId", 14}, {"resultId", 140}}));
  auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[140]["error"], "Benchmark canceled");
}

// An abort after the launch (the pipeline's task torn down mid-run) stops the engine, and the
// GPUs stay reserved until it is gone.
TEST_F(BenchModuleTest, AnAbortAfterTheLaunchStillStopsTheEngine) {
  auto engine_pid = std::make_shared<std::atomic<pid_t>>(0);
  EngineLauncher inner = testing::process_engine_launcher("exec sleep 600", launches_);
  // Wraps the usual launcher to learn the engine's pid. A lambda's captures live in the closure
  // and not in the coroutine frame, so the closure must outlast the suspended call; it is moved
  // into the pipeline's inputs.
  EngineLauncher recording = [inner, engine_pid](Json payload, core::SharedModuleContext ctx)
      -> boost::asio::awaitable<staging::RecipeLaunchResult> {
    auto launched = co_await inner(std::move(payload), std::move(ctx));
    // The workload id is an eight-character prefix followed by the pid.
    if (launched) engine_pid->store(static_cast<pid_t>(std::stoi(launched->workload_id.substr(8))));
    co_return launched;
  };
  // Goes around the module and spawns the pipeline directly, because the test needs the task
  // handle to abort it. That leaves decoding and reserving to the test, and the reservation names
  // the same GPU 5 as the list.
  auto decoded = decode_run_benchmark(run_list(17, {{170, "slow"}}, Json::array({5})));
  ASSERT_TRUE(decoded) << decoded.error();
  auto reservation = GpuReservationGuard::try_reserve({5});
  ASSERT_TRUE(reservation);
  PipelineInputs inputs{std::move(*decoded), key_.public_key(), node_.shared_ctx(),
                        std::make_shared<BenchCancelState>(), std::move(*reservation), std::move(recording)};
  base::TaskHandle task = base::spawn(bench_runtime().executor(), bench_pipeline_run(std::move(inputs)));
  ASSERT_TRUE(progress_reached("measure"));
  // The tool measures only after the launch has returned, so the pid has been stored by now.
  const pid_t pid = engine_pid->load();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, 0), 0);

  task.abort();
  // Signal 0 only asks whether the process exists. A zombie still answers, so this waits until the
  // engine has been collected as well as ended.
  EXPECT_TRUE(testing::eventually([pid] { return ::kill(pid, 0) != 0; })) << "the engine outlived its pipeline";
  EXPECT_TRUE(testing::eventually([] { return reserved_bench_gpus().empty(); }));
  // Lets the aborted task finish before the fixture's members, which it may still use, are
  // destroyed.
  bench_runtime().block_on(task.join());
}

TEST_F(BenchModuleTest, ACancelDuringTheCorpusDownloadEndsTheTransfer) {
  StallingServer server;
  quorvel::testing::ScopedEnv release("VREL_CONTROLLER_RELEASE_URL", server.base_url());
  quorvel::testing::ScopedEnv roots("VREL_BENCH_CORPUS_DIR", (node_.dir() / "corpus").string());
  Json list = run_list(19, {{190, "chat"}});
  // Only has the form of a hash; the body never completes, so there is nothing to compare it with.
  list["runs"][0]["corpus"] = {{"sha256", std::string(64, 'c')}};
  ASSERT_TRUE(command("cmd:run_benchmark", list));
  // Without this wait the cancel could come before the download has begun and prove nothing about
  // ending one.
  ASSERT_TRUE(testing::eventually([&] { return server.sent_start.load(); }));

  ASSERT_TRUE(command("cmd:cancel_benchmark", {{"benchmarkId", 19}, {"resultId", 190}}));
  auto done = outcomes(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[190]["failureKind"], "cancelled") << done[190].dump();
  EXPECT_TRUE(testing::eventually([&] { return server.hung_up.load(); })) << "the download went on after the cancel";
  // The corpus is fetched before the engine starts, so a cancel at this stage launches nothing.
  EXPECT_EQ(launches_->load(), 0);
  // The partial download does not stay behind.
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code ec;
    // The error code makes a missing corpus directory count as nothing left behind instead of
    // throwing. Empty directories are accepted; only a regular file fails the check.
    for (auto it = stdfs::recursive_directory_iterator(node_.dir() / "corpus", ec); !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) return false;
    }
    return true;
  }));
}

TEST_F(BenchModuleTest, DisconnectCancelsEveryRunListAndEmptiesTheRegistry) {
  ASSERT_TRUE(command("cmd:run_benchmark", run_list(13, {{130, "slow"}, {131, "chat"}})));
  ASSERT_TRUE(progress_reached("measure"));
  bench_runtime().block_on(module_->on_disconnect());
  // The limit of zero means that both outcomes must have been sent when on_disconnect returns.
  auto done = outcomes(2, std::chrono::seconds(0));
  ASSERT_EQ(done.size(), 2u) << "the tasks ended within the disconnect wait";
  EXPECT_EQ(done[130]["error"], "Benchmark canceled");
  EXPECT_EQ(done[131]["error"], "engine session ended before this profile ran: the controller connection was lost");
  // Nothing is registered any more: the pair no longer matches.
  auto again = command("cmd:cancel_benchmark", {{"benchmarkId", 13}, {"resultId", 130}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json({{"cancelled", false}}));
}

// Uses no fixture and never starts the module: without a key it can still be created and named,
// and its status says why it cannot run.
TEST(BenchModuleStatus, UnavailableWithoutAKey) {
  BenchNode node;
  auto module = make_bench_module(bench_runtime().executor(), EngineLauncher{}, std::optional<std::string>());
  const auto status = module->status(node.ctx());
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "unavailable: no VREL_UPDATE_PUBKEY embedded — cannot verify the bench binary");
  EXPECT_EQ(module->name(), "bench");
}

}  // namespace
}  // namespace quorvel::benchmark
