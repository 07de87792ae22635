// Event emission on real outbound queues: ordinary events dropped with a warning when the
// queue is full and silently when it is closed, terminal events that wait for room and
// reconnect when there is none, payloads that cannot become JSON, and the images event.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "core/events.hpp"
#include "frame_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace base = quorvel::base;
namespace core = quorvel::core;
using core::Json;
using namespace std::chrono_literals;

// Each queue test first calls open_session, since ctx_ and receiver_ are empty until then, and
// picks a capacity that makes the queue full or roomy. It emits events, then checks the messages
// drain() takes out, the captured log lines and the reconnect permit. Draining empties the queue
// and reading the permit consumes it, while log lines pile up for the whole test, so the order of
// the checks matters. The two texts here must match the logged message exactly, because
// log_lines_with compares the whole field. The payload table needs no session and compares dumped
// text.
constexpr std::string_view kFull = "outbound WS channel full — dropping event";
constexpr std::string_view kTerminal = "terminal worker event could not be queued — reconnecting";

struct Unconvertible {};
// Found by argument-dependent lookup when the payload is converted, so it has to stay in the same
// namespace as Unconvertible.
[[maybe_unused]] void to_json(Json&, const Unconvertible&) { throw std::runtime_error("no JSON form"); }

// The number serves as a tag: each emit passes its own value, so a test can tell which payload
// came through.
struct Stats {
  int gpus = 0;
};
[[maybe_unused]] void to_json(Json& out, const Stats& stats) { out = Json{{"gpus", stats.gpus}}; }

using EventsTest = quorvel::testing::FrameTest;

// With room for two, the first two of the four events fill the queue and the last two are dropped.
// Two warnings with different event names show that drops are not merged into one line.
TEST_F(EventsTest, FullQueueDropsEachEventWithItsOwnWarningUntilDrained) {
  open_session(2);
  core::emit_event(ctx_->outbound, "worker:gpu_stats", Stats{1});
  core::emit_event(ctx_->outbound, "worker:heartbeat", Stats{2});
  core::emit_event(ctx_->outbound, "worker:gpu_event", Stats{3});
  core::emit_event(ctx_->outbound, "worker:activity", Stats{4});

  const auto warnings = log_lines_with(kFull);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["fields"]["event"], "worker:gpu_event");
  EXPECT_EQ(warnings[1]["fields"]["event"], "worker:activity");
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["target"], "gpu_quorvel_worker::module");

  auto queued = drain();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].type, "worker:gpu_stats");
  // The timestamp differs on each run, so it is copied from the message; everything else, key
  // order included, is compared as exact text.
  EXPECT_EQ(core::encode_ws_message(queued[0]),
            R"({"type":"worker:gpu_stats","payload":{"gpus":1},"timestamp":)" + std::to_string(queued[0].timestamp) + "}");
  EXPECT_EQ(queued[1].type, "worker:heartbeat");

  // Once drained, the next events go through without a warning.
  core::emit_event(ctx_->outbound, "worker:gpu_event", Stats{5});
  // Still two because captured lines are never cleared: a third would mean that the event after
  // the drain was dropped as well.
  EXPECT_EQ(log_lines_with(kFull).size(), 2u);
  queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload, Json({{"gpus", 5}}));
  EXPECT_FALSE(reconnect_requested());  // ordinary events never force a reconnect
}

TEST_F(EventsTest, ClosedQueueAndUnconvertiblePayloadDropWithoutALine) {
  open_session(4);
  // The queue has four free places here, so the empty drain comes from the failed conversion and
  // not from a lack of room.
  core::emit_event(ctx_->outbound, "worker:models_event", Unconvertible{});
  EXPECT_TRUE(drain().empty());
  receiver_->close();  // the session ended; a background task still emits
  core::emit_event(ctx_->outbound, "worker:heartbeat", Stats{1});
  core::emit_event_value(ctx_->outbound, "worker:heartbeat", Json::object());
  // Checks the whole captured log rather than one message, so a warning with any other wording
  // would fail too.
  EXPECT_TRUE(log_json().empty());
  EXPECT_FALSE(reconnect_requested());
}

TEST_F(EventsTest, OneProducerKeepsItsOrder) {
  // Nothing is drained during the loop, so the default capacity must hold at least 100 messages
  // for this test to pass.
  open_session();
  for (int i = 0; i < 100; ++i) core::emit_event(ctx_->outbound, "worker:log_chunk", Stats{i});
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(queued[i].payload["gpus"], i);
}

// The receiver is held by reference across the wait, so it must outlive this coroutine; the caller
// joins the task before the fixture goes away.
asio::awaitable<void> take_one_after(core::OutboundReceiver& receiver, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  (void)co_await receiver.recv();
}

TEST_F(EventsTest, TerminalEventWaitsForRoom) {
  open_session(1);
  core::emit_event(ctx_->outbound, "worker:heartbeat", Stats{0});
  // The writer makes room 30 ms later; the default wait is long enough for that.
  base::TaskHandle writer = base::spawn(runtime_.executor(), take_one_after(*receiver_, 30ms));
  // This blocks the test thread while the queue is full, so the room has to come from the task
  // spawned before it.
  run(core::queue_terminal_event(*ctx_, "worker:benchmark_complete", Stats{8}));
  // Joined before drain() so that the task has finished with the receiver when the test thread
  // reads from it. The task took the heartbeat, which leaves the terminal event alone in the
  // queue.
  EXPECT_EQ(run(writer.join()), base::TaskExit::completed);
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, "worker:benchmark_complete");
  EXPECT_EQ(queued[0].payload, Json({{"gpus", 8}}));
  EXPECT_TRUE(log_lines_with(kTerminal).empty());
  EXPECT_FALSE(reconnect_requested());
}

TEST_F(EventsTest, TerminalEventGivesUpAfterItsWaitAndReconnects) {
  open_session(1);
  core::emit_event(ctx_->outbound, "worker:heartbeat", Stats{0});
  const auto started = std::chrono::steady_clock::now();
  // No one receives during these 40 ms, so the queue stays full for the whole wait.
  run(core::queue_terminal_event(*ctx_, "worker:command_response", Stats{1}, 40ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);  // it did wait
  const auto warnings = log_lines_with(kTerminal);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["fields"]["event"], "worker:command_response");
  EXPECT_EQ(warnings[0]["target"], "gpu_quorvel_worker::module");
  EXPECT_TRUE(reconnect_requested());
  // The first call took the permit; this one waits out its 20 ms deadline and finds none.
  EXPECT_FALSE(reconnect_requested());  // notified once: one permit
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, "worker:heartbeat");
}

TEST_F(EventsTest, TerminalEventOnClosedQueueOrWithoutJsonReconnectsAtOnce) {
  open_session(4);
  run(core::queue_terminal_event(*ctx_, "worker:benchmark_complete", Unconvertible{}, 10s));
  EXPECT_TRUE(drain().empty());
  // Also takes the permit, so the check at the end can only pass on a request made by the second
  // event.
  EXPECT_TRUE(reconnect_requested());
  receiver_->close();
  const auto started = std::chrono::steady_clock::now();
  run(core::queue_terminal_event(*ctx_, "worker:command_response", Stats{1}, 10s));
  // The bound sits well under the 10 s wait, which leaves a slow machine slack yet still catches a
  // call that waited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // a closed queue is not waited on
  const auto warnings = log_lines_with(kTerminal);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["fields"]["event"], "worker:benchmark_complete");
  EXPECT_EQ(warnings[1]["fields"]["event"], "worker:command_response");
  EXPECT_TRUE(reconnect_requested());
}

TEST(ImagesEvent, PayloadTable) {
  const core::ImageEntry plain{"busybox:latest", "sha256:aa", 4'400'000, std::nullopt};
  // The size is 2^64 - 1, the largest unsigned 64-bit value; a signed or floating-point step on
  // the way to JSON would change its digits.
  const core::ImageEntry digested{"engine:1.2", "sha256:bb", 18'446'744'073'709'551'615ull, std::string("sha256:cc")};
  struct Case {
    std::vector<core::ImageEntry> images;
    std::optional<bool> truncated;
    std::string payload;
  };
  // An absent truncated flag leaves the key out, while false is written. The same holds for a
  // missing manifestDigest. The last case lists the digested image first to show that input order
  // is kept.
  const std::vector<Case> cases = {
      {{plain}, std::nullopt,
       R"({"nodeId":"node-7","images":[{"ref":"busybox:latest","imageId":"sha256:aa","sizeBytes":4400000}]})"},
      {{}, std::nullopt, R"({"nodeId":"node-7","images":[]})"},
      {{}, false, R"({"nodeId":"node-7","images":[],"truncated":false})"},
      {{digested, plain}, true,
       R"({"nodeId":"node-7","images":[{"ref":"engine:1.2","imageId":"sha256:bb","sizeBytes":18446744073709551615,)"
       R"("manifestDigest":"sha256:cc"},{"ref":"busybox:latest","imageId":"sha256:aa","sizeBytes":4400000}],"truncated":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::images_event_payload("node-7", c.images, c.truncated).dump(), c.payload);
}

TEST_F(EventsTest, ImagesAndActivityEventsAreOrdinaryEvents) {
  open_session();
  // An empty image list is still sent as an event, with an empty array; node-7 is the id that the
  // fixture puts in the context.
  core::emit_images_event(ctx_->outbound, ctx_->node_id, {}, std::nullopt);
  core::send_activity_event(ctx_->outbound, Json{{"kind", "stage"}});
  const auto queued = drain();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].type, "worker:images_event");
  EXPECT_EQ(queued[0].payload.dump(), R"({"nodeId":"node-7","images":[]})");
  EXPECT_EQ(queued[1].type, "worker:activity");
  EXPECT_EQ(queued[1].payload.dump(), R"({"kind":"stage"})");
}

}  // namespace
