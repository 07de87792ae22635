// "worker:activity": record keys, the once-per-second progress with its measured rate, phase
// details of a progress, the phase and clearing events, and a full queue.
#include <gtest/gtest.h>

#include <chrono>

#include "staging/activity.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {
namespace {

using namespace std::chrono_literals;

TEST(StagingActivityTest, PayloadsAndRecords) {
  // Without an operation the operationId key is left out altogether, whereas a missing activity is
  // written as an explicit null, which is the clearing event.
  EXPECT_EQ(activity_event_payload("n", std::nullopt, std::nullopt), Json::parse(R"({"nodeId": "n", "activity": null})"));
  StageActivity a;
  a.kind = "model";
  a.name = "org/m";
  a.files = std::vector<ActivityFile>{{"a.bin", 10, 4, std::nullopt, "downloading"}};
  a.sources = std::vector<ActivitySource>{{"peer", 1, 4}};
  a.transferred_bytes = 4;
  a.updated_at = 7;
  // Fields that were never set, such as detail, totalBytes and the file's empty optional, do not
  // appear at all. The comparison is on text, so it also fixes the key order.
  EXPECT_EQ(stage_activity_json(a).dump(),
            R"({"kind":"model","name":"org/m","sources":[{"source":"peer","files":1,"bytes":4}],"transferredBytes":4,)"
            R"("files":[{"path":"a.bin","sizeBytes":10,"receivedBytes":4,"state":"downloading"}],"updatedAt":7})");
}

TEST(StagingActivityTest, ProgressIsSentAtMostOncePerSecondWithItsRate) {
  testing::StagingNode node;
  // The progress reads this variable through the lambda's reference, so the test moves time by
  // hand and the results do not depend on how fast it runs.
  auto now = std::chrono::steady_clock::now();
  TransferProgress progress(staging_context(node.ctx()), "op-1", "model", "org/m", [&now] { return now; });
  const std::uint64_t mib = 1048576;
  std::vector<core::WsMessage> sent;
  // Reports come due at steps 10 and 20, with 10 and 20 MiB done. The last five steps are only
  // half a second past the second message, so 25 reports give two messages.
  for (int i = 0; i < 25; ++i) {  // 1 MiB every 100 ms for 2.5 s
    now += 100ms;
    // The second argument is what was added since the last call, not a running total; the third is
    // the total size. Calls that send nothing still count their bytes.
    progress.report("downloading", mib, 100 * mib);
    for (auto& m : node.drain()) sent.push_back(std::move(m));
  }
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json& activity = sent[i].payload["activity"];
    EXPECT_EQ(sent[i].type, "worker:activity");
    EXPECT_EQ(sent[i].payload["operationId"], "op-1");
    EXPECT_EQ(activity["detail"], "downloading");
    EXPECT_EQ(activity["totalBytes"], 100 * mib);
    EXPECT_EQ(activity["transferredBytes"], 10 * mib * (i + 1));
    // 10 MiB over one second. The rate is a floating-point division, hence the tolerance.
    EXPECT_NEAR(activity["bytesPerSecond"].get<double>(), 10.0 * mib, 1.0);
  }
  // Done beyond the total is reported as the total.
  now += 1s;
  // 25 MiB were already counted, so this brings the sum to 225 MiB against a total of 100 MiB. It
  // is 1.5 seconds after the last message, so it is due at once.
  progress.report("downloading", 200 * mib, 100 * mib);
  const auto last = node.drain();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].payload["activity"]["transferredBytes"], 100 * mib);
}

TEST(StagingActivityTest, APhaseDetailGoesAtOnceAndHoldsBackTheNextByteReport) {
  testing::StagingNode node;
  auto now = std::chrono::steady_clock::now();
  TransferProgress progress(staging_context(node.ctx()), "op-1", "model", "org/m", [&now] { return now; });
  now += 5s;
  report_progress_detail(progress, "verifying weights");
  const auto phase = node.drain();
  ASSERT_EQ(phase.size(), 1u);
  EXPECT_EQ(phase[0].payload["operationId"], "op-1");
  const Json& activity = phase[0].payload["activity"];
  EXPECT_EQ(activity["kind"], "model");
  EXPECT_EQ(activity["name"], "org/m");
  EXPECT_EQ(activity["detail"], "verifying weights");
  // A phase has no counters of its own; they are absent, not zero, so a reader cannot take it for
  // a transfer that stands still.
  for (const char* counter : {"totalBytes", "transferredBytes", "bytesPerSecond"})
    EXPECT_FALSE(activity.contains(counter)) << counter;
  // Five seconds after the progress began, but half a second after the phase: held back.
  now += 500ms;
  // Nothing is sent, but the 10 bytes are kept and appear in the next message.
  progress.report("verifying weights", 10, 100);
  EXPECT_TRUE(node.drain().empty());
  // Exactly one second after the phase, which is enough: the limit itself counts as due. The
  // message then shows 10 + 10 = 20 bytes.
  now += 500ms;
  progress.report("verifying weights", 10, 100);
  const auto bytes = node.drain();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].payload["activity"]["transferredBytes"], 20u);

  // A text due once a second takes its turn from the same clock.
  EXPECT_FALSE(progress.take_report_turn());
  now += 1s;
  // A granted turn is used up by asking, so the second call at the same moment is refused. Ask
  // only when the text will really be sent.
  EXPECT_TRUE(progress.take_report_turn());
  EXPECT_FALSE(progress.take_report_turn());
}

TEST(StagingActivityTest, PhasesClearingAndAFullQueue) {
  // With room for a single message, each send below must be drained before the next one, or the
  // next would be lost.
  testing::StagingNode node(Json::object(), 1);
  const StagingContext ctx = staging_context(node.ctx());
  // Both a model and an image name are passed, and the phase chooses: pulling an image reports the
  // kind image under the image's name.
  send_stage_phase(ctx, kPullingImagePhase, std::string("from mirror"), "org/m", "img:1", std::string("op"));
  auto phase = node.drain();
  ASSERT_EQ(phase.size(), 1u);
  EXPECT_EQ(phase[0].payload["activity"]["kind"], "image");
  EXPECT_EQ(phase[0].payload["activity"]["name"], "img:1");
  EXPECT_EQ(phase[0].payload["activity"]["detail"], "from mirror");
  // Launching has no activity to show, so this sends the null that clears the node's current one;
  // with no operation given, the event carries no operationId.
  send_stage_phase(ctx, kLaunchingPhase, std::nullopt, "org/m", "img:1", std::nullopt);
  EXPECT_EQ(node.drain().at(0).payload, Json::parse(R"({"nodeId": "node-s", "activity": null})"));
  clear_operation_activity(ctx, "op");
  EXPECT_EQ(node.drain().at(0).payload, Json::parse(R"({"nodeId": "node-s", "operationId": "op", "activity": null})"));

  // The queue holds one message: the second is dropped, and nothing fails.
  clear_activity(ctx);
  // The undrained clearing event fills the queue, so this one is discarded without an error.
  // Activity is best effort and must not hold up staging.
  send_operation_activity(ctx.outbound, ctx.node_id, std::string("op"), std::nullopt);
  EXPECT_EQ(node.drain().size(), 1u);
}

}  // namespace
}  // namespace quorvel::staging
