// The structured logger: filter directives, text and JSON line shapes, colours, and spans
// that follow a task across threads.
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/log_task.hpp"

namespace quorvel::base {
namespace {

namespace asio = boost::asio;
using log::Level;
using nlohmann::ordered_json;

// Target passed to the log calls in these tests. The text layout regex spells the same value out,
// so the two must change together.
constexpr std::string_view kLogLog = "gpu_quorvel_worker::core::health";

// Captures lines written by the subscriber for one test.
class LogCapture : public ::testing::Test {
 protected:
  // Adds to lines_ and never clears it, so a test that installs twice sees the lines of both
  // rounds. The sink holds a raw pointer to the fixture, which is why TearDown has to detach it.
  void install(log::Config config) {
    log::install_for_tests(std::move(config));
    log::set_sink_for_tests([this](std::string_view line) {
      // Tests log from several threads at once, so the vector is guarded here and in lines().
      std::lock_guard lock(mutex_);
      // The view is copied into an owned string because the test reads it long after this call has
      // returned.
      lines_.emplace_back(line);
    });
  }
  void install_json() { install(log::Config{log::Filter::info(), log::Format::json, false}); }
  // The sink goes first, so nothing can call into the fixture once its mutex and vector are
  // destroyed. Uninstalling then lets the next test start without a subscriber.
  void TearDown() override {
    log::set_sink_for_tests({});
    log::uninstall_for_tests();
  }
  // Returns a copy taken under the lock, so callers can iterate while other threads may still be
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // parse throws on malformed text, which fails the calling test. ordered_json keeps keys in the
  // order they were written, and the key order checks depend on that.
  std::vector<ordered_json> json_lines() {
    std::vector<ordered_json> out;
    for (const auto& l : lines()) out.push_back(ordered_json::parse(l));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LogFilter, DirectivesTable) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool enabled;
  };
  // Rows cover case, blanks, prefixes and order. For example, " warn , gpu_quorvel_worker::link =
  // trace " must parse despite the spaces, and its link directive also covers
  // gpu_quorvel_worker::link::session, so trace is enabled there while other targets stay at warn.
  const std::vector<Case> cases = {
      {"info", Level::info, "gpu_quorvel_worker", true},
      {"info", Level::debug, "gpu_quorvel_worker", false},
      {"INFO", Level::warn, "gpu_quorvel_worker::link", true},
      {"debug", Level::debug, "x", true},
      {"debug", Level::trace, "x", false},
      {"error", Level::warn, "x", false},
      {"off", Level::error, "x", false},
      {"trace", Level::trace, "x", true},
      {" warn , gpu_quorvel_worker::link = trace ", Level::trace, "gpu_quorvel_worker::link::session", true},
      {"warn,gpu_quorvel_worker::link=trace", Level::info, "gpu_quorvel_worker::core", false},
      {"warn,gpu_quorvel_worker::link=trace", Level::warn, "gpu_quorvel_worker::core", true},
      // The longest prefix wins whatever the order.
      {"gpu_quorvel_worker::link::session=error,gpu_quorvel_worker::link=debug", Level::info,
       "gpu_quorvel_worker::link::session", false},
      {"gpu_quorvel_worker::link=debug,gpu_quorvel_worker::link::session=error", Level::debug,
       "gpu_quorvel_worker::link::renew", true},
      // Only target directives: everything else is off.
      {"gpu_quorvel_worker::link=debug", Level::error, "gpu_quorvel_worker::core", false},
      {"gpu_quorvel_worker=off,gpu_quorvel_worker::gpu=info", Level::info, "gpu_quorvel_worker::gpu::monitor", true},
      {"gpu_quorvel_worker=off,gpu_quorvel_worker::gpu=info", Level::error, "gpu_quorvel_worker::core", false},
      // A later directive for the same target replaces the earlier one.
      {"info,debug", Level::debug, "x", true},
      {"info,,", Level::info, "x", true},
  };
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.directives);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, UnparsableDirectivesAreRejected) {
  // One bad piece rejects the whole string, as in "info,loud". Empty pieces are tolerated beside a
  // real directive ("info,," is accepted in the table above), but "" and " , " hold no directive
  // at all and fail.
  for (std::string bad : {"", " , ", "loud", "info,loud", "=debug", "a b=info", "x=verbose", "x=", "x=info=debug"}) {
    EXPECT_FALSE(log::Filter::parse(bad).has_value()) << "'" << bad << "'";
  }
  auto info = log::Filter::info();
  EXPECT_TRUE(info.enabled(Level::info, "anything"));
  EXPECT_FALSE(info.enabled(Level::debug, "anything"));
}

TEST_F(LogCapture, NothingIsWrittenWithoutSubscriber) {
  // No config is installed here, so even an error must stop before reaching the sink. The sink
  // itself reports the failure if it is ever called.
  log::set_sink_for_tests([](std::string_view) { ADD_FAILURE() << "written without subscriber"; });
  EXPECT_FALSE(log::enabled(Level::error, kLogLog));
  log::error(kLogLog, "nobody listens");
}

TEST_F(LogCapture, JsonLineHasKeysInOrder) {
  install_json();
  std::error_code ec = std::make_error_code(std::errc::connection_refused);
  // One field of each supported kind used here: text, signed and unsigned integers, a double, a
  // bool, an error code and an owned string. Each must keep its JSON type, so 3 is written as a
  // number and false as a bare literal.
  log::warn(kLogLog, "probe failed",
            {{"url", "http://127.0.0.1:1"}, {"attempt", 3}, {"delay_ms", std::uint64_t{250}},
             {"ratio", 0.5}, {"ok", false}, {"error", ec}, {"owned", std::string("moved")}});
  // Below the info filter, so the count of one line also proves that debug is dropped.
  log::debug(kLogLog, "filtered out");
  auto lines = json_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& j = lines[0];
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["target"], kLogLog);
  // Comparing dumps checks order as well as values: message comes first, then the fields as
  // passed. The error text is taken from ec.message() because its wording depends on the platform.
  EXPECT_EQ(j["fields"].dump(), ordered_json::parse(R"({"message":"probe failed","url":"http://127.0.0.1:1",)"
                                                    R"("attempt":3,"delay_ms":250,"ratio":0.5,"ok":false,)"
                                                    R"("error":")" + ec.message() + R"(","owned":"moved"})")
                                    .dump());
}

TEST_F(LogCapture, JsonLineInsideSpansCarriesSpanAndSpans) {
  install_json();
  {
    // The guards nest by scope: inner is destroyed before outer, and after the closing brace
    // neither span is current, which the "after" line checks.
    log::Entered outer(log::Span("session", {{"node", "n-1"}}));
    log::Entered inner(log::Span("command", {{"cmd", "cmd:ping"}, {"request_id", ""}, {"correlation_id", "-"}}));
    log::info(kLogLog, "executing controller command");
  }
  log::info(kLogLog, "after");
  auto lines = json_lines();
  ASSERT_EQ(lines.size(), 2u);
  // span holds the innermost span alone, while spans lists the whole chain from outermost to
  // innermost. Empty and "-" values are written as given, not dropped.
  EXPECT_EQ(lines[0]["span"].dump(),
            R"({"name":"command","cmd":"cmd:ping","request_id":"","correlation_id":"-"})");
  EXPECT_EQ(lines[0]["spans"].dump(),
            R"([{"name":"session","node":"n-1"},{"name":"command","cmd":"cmd:ping","request_id":"","correlation_id":"-"}])");
  auto last = std::prev(lines[0].end());
  EXPECT_EQ(last.key(), "spans");
  EXPECT_FALSE(lines[1].contains("span"));
  EXPECT_FALSE(lines[1].contains("spans"));
}

TEST_F(LogCapture, JsonReplacesInvalidUtf8InsteadOfLosingTheLine) {
  install_json();
  log::error(kLogLog, "bad bytes", {{"path", std::string_view("a\xff\xfe")}});
  auto lines = json_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Each invalid byte becomes its own U+FFFD, encoded as EF BF BD, so two bad bytes give two
  // replacements after the "a".
  EXPECT_EQ(lines[0]["fields"]["path"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(LogCapture, TextLineLayoutAndColours) {
  for (bool ansi : {false, true}) {
    install(log::Config{log::Filter::info(), log::Format::text, ansi});
    {
      log::Entered span(log::Span("command", {{"cmd", "cmd:ping"}, {"request_id", "r1"}}));
      log::info(kLogLog, "executing", {{"error", "line one\nline two\x1b[31m"}, {"n", -4}});
    }
    auto lines = this->lines();
    // Lines add up over the loop: the plain round leaves one and the coloured round makes two. So
    // back() is this round's line and front() stays the plain one for the comparison below.
    ASSERT_EQ(lines.size(), ansi ? 2u : 1u);
    const std::string& line = lines.back();
    // The newline inside the error field must come out as a backslash and an n, so one record
    // stays one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!ansi) {
      EXPECT_TRUE(std::regex_match(
          line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO command\{cmd=cmd:ping request_id=r1\}: )"
                           R"(gpu_quorvel_worker::core::health: executing error=line one\\nline two\\x1b\[31m n=-4)")))
          << line;
    } else {
      // The level is padded to five characters, and the padding sits inside the colour codes.
      EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << line;
      // The only escape codes are ours: the field's own ESC byte is escaped.
      EXPECT_NE(line.find("\\x1b[31m"), std::string::npos);
      std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
      // The timestamps differ between rounds, so both lines are compared from the first space on.
      // With colours stripped, the rest must be identical.
      EXPECT_EQ(plain.substr(plain.find(' ')), lines.front().substr(lines.front().find(' ')));
    }
  }
}

TEST_F(LogCapture, LinesFromManyThreadsStayWhole) {
  install_json();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // The 300 character pad makes each line long, so that interleaved writes would be likely to
      // show up as broken JSON.
      for (int i = 0; i < 200; ++i) log::info(kLogLog, "tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = json_lines();  // throws when a line is torn
  EXPECT_EQ(lines.size(), 8u * 200u);
}

TEST_F(LogCapture, InstallKeepsTheFirstSubscriber) {
  // Starts from a known empty state, so the first install below is the one that must succeed.
  log::uninstall_for_tests();
  log::set_sink_for_tests([](std::string_view) {});
  EXPECT_TRUE(log::install(log::Config{log::Filter::info(), log::Format::json, false}));
  // The second config would switch everything off. Since info is still enabled afterwards, the
  // refused install left the first filter in place.
  EXPECT_FALSE(log::install(log::Config{*log::Filter::parse("off"), log::Format::text, false}));
  EXPECT_TRUE(log::enabled(Level::info, kLogLog));
}

// Both the post and the timer suspend the coroutine, and on a pool any thread may resume it. The
// span therefore has to travel with the task, as a thread's own state would be wrong after a hop.
asio::awaitable<void> hopping_task(int id, int hops) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < hops; ++i) {
    co_await asio::post(ex, asio::use_awaitable);
    asio::steady_timer timer(ex, std::chrono::microseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    log::info(kLogLog, "hop", {{"task", id}});
  }
}

// Each task logs after hops between threads; every line must carry its own task's span.
TEST_F(LogCapture, SpansFollowTasksAcrossThreads) {
  install_json();
  asio::thread_pool pool(4);
  constexpr int kTasks = 6;
  constexpr int kHops = 25;
  for (int t = 0; t < kTasks; ++t) {
    // The span is attached through the executor, so each resumption of this task runs through it.
    // The task also logs its id as a field, which gives the check below something independent to
    // compare with.
    asio::co_spawn(log::span_executor(pool.get_executor(), log::Span("task", {{"id", t}})), hopping_task(t, kHops),
                   asio::detached);
  }
  // Waits until the tasks have finished, so all 6 * 25 = 150 lines are in before they are read.
  pool.join();
  auto lines = json_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTasks * kHops));
  for (const auto& j : lines) {
    ASSERT_TRUE(j.contains("span")) << j.dump();
    EXPECT_EQ(j["span"]["id"], j["fields"]["task"]) << j.dump();
    // Exactly one span shows that spans of other tasks do not pile up on a shared thread.
    EXPECT_EQ(j["spans"].size(), 1u);
  }
  // The pool threads carry no span afterwards.
  asio::thread_pool after(1);
  asio::post(after, [] { log::info(kLogLog, "plain"); });
  after.join();
  EXPECT_FALSE(json_lines().back().contains("span"));
}

asio::awaitable<int> inner_work() {
  log::info(kLogLog, "inner start");
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(10));
  co_await timer.async_wait(asio::use_awaitable);
  {
    // The guard is held across the suspension below. Other tasks may run on this thread meanwhile,
    // and "step" must be current again on resumption, still beneath "command".
    log::Entered step(log::Span("step", {{"n", 1}}));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log::info(kLogLog, "in step");
  }
  log::info(kLogLog, "inner end");
  co_return 42;
}

// Suspends before throwing, so the exception surfaces from a resumed coroutine rather than from
// the initial call.
asio::awaitable<void> failing_work() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<void> outer_work(int* result) {
  // g++ 12 cannot keep a braced field list alive across co_await in one expression.
  log::Span command("command", {{"cmd", "cmd:x"}});
  *result = co_await log::in_span(std::move(command), inner_work());
  // Must log with no span, since in_span ends "command" when the awaited work completes.
  log::info(kLogLog, "outer after");
  // The exception passes through in_span and out of this coroutine, ending in the completion
  // handler given to co_spawn.
  co_await log::in_span(log::Span("fails"), failing_work());
}

// Each post puts the task back in the queue, giving it turns in between the steps of the other
// task.
asio::awaitable<void> bystander_work() {
  for (int i = 0; i < 3; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log::info(kLogLog, "bystander");
  }
}

TEST_F(LogCapture, InSpanNestsAndEnteredSurvivesSuspension) {
  install_json();
  asio::io_context io;
  std::exception_ptr failure;
  int result = 0;
  asio::co_spawn(io, outer_work(&result), [&](std::exception_ptr e) { failure = e; });
  // A second task on the same thread interleaves without borrowing the spans.
  asio::co_spawn(io, bystander_work(), asio::detached);
  // One thread runs both tasks and returns once neither has work left, so result and failure are
  // settled afterwards.
  io.run();
  EXPECT_EQ(result, 42);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);

  // Maps each message to the span paths it was logged under, in order. A path joins names from the
  // outside in, such as "command/step/", and is empty when the line has no spans.
  std::map<std::string, std::vector<std::string>> spans_by_message;
  for (const auto& j : json_lines()) {
    std::string names;
    if (j.contains("spans")) {
      for (const auto& s : j["spans"]) names += s["name"].get<std::string>() + "/";
    }
    spans_by_message[j["fields"]["message"]].push_back(names);
  }
  EXPECT_EQ(spans_by_message["inner start"], std::vector<std::string>{"command/"});
  EXPECT_EQ(spans_by_message["in step"], std::vector<std::string>{"command/step/"});
  EXPECT_EQ(spans_by_message["inner end"], std::vector<std::string>{"command/"});
  EXPECT_EQ(spans_by_message["outer after"], std::vector<std::string>{""});
  EXPECT_EQ(spans_by_message["bystander"], (std::vector<std::string>{"", "", ""}));
}

asio::awaitable<void> dispatch_from_span(asio::any_io_executor plain) {
  // Runs inline here, inside this task's handler: a plain executor leaves our span current,
  // a task executor puts the task's own (empty) cell in place.
  co_await asio::dispatch(plain, asio::use_awaitable);
  asio::dispatch(plain, [] { log::info(kLogLog, "plain dispatch"); });
  asio::dispatch(log::task_executor(plain), [] { log::info(kLogLog, "task dispatch"); });
  log::Span child_span("child");
  // This coroutine's executor already carries the "parent" cell, and task_executor keeps it,
  // unlike with the plain executor above, where the task starts empty.
  auto inherited = log::task_executor(co_await asio::this_coro::executor);
  // Adds "child" on top of the inherited cell for this handler only. The next dispatch through
  // inherited sees just "parent" again.
  asio::dispatch(log::span_executor(inherited, std::move(child_span)), [] { log::info(kLogLog, "child dispatch"); });
  asio::dispatch(inherited, [] { log::info(kLogLog, "inherited dispatch"); });
}

TEST_F(LogCapture, TaskExecutorGivesEachTaskItsOwnCell) {
  install_json();
  asio::io_context io;
  // The coroutine runs under "parent" but receives the bare io_context executor as its argument,
  // so it can compare both kinds of dispatch.
  asio::co_spawn(log::span_executor(io.get_executor(), log::Span("parent")), dispatch_from_span(io.get_executor()),
                 asio::detached);
  io.run();
  std::map<std::string, std::string> spans_of;
  for (const auto& j : json_lines()) {
    std::string names;
    if (j.contains("spans")) {
      for (const auto& s : j["spans"]) names += s["name"].get<std::string>() + "/";
    }
    spans_of[j["fields"]["message"]] = names;
  }
  EXPECT_EQ(spans_of["plain dispatch"], "parent/");  // the leak task_executor exists for
  EXPECT_EQ(spans_of["task dispatch"], "");
  EXPECT_EQ(spans_of["child dispatch"], "parent/child/");
  EXPECT_EQ(spans_of["inherited dispatch"], "parent/");
}

}  // namespace
}  // namespace quorvel::base
