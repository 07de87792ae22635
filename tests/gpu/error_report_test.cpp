// The error-report queue: merging, cuts on character boundaries, the 64-entry bound, capped
// sending with the dropped tally, requeueing, a queue held by the recording thread, and the
// panic hook feeding it.
#include "gpu/error_report.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/logging.hpp"

namespace quorvel::gpu {
namespace {

using nlohmann::ordered_json;

// Records error reports into one bounded queue, drains it into batches and sends each report as a
// JSON payload. Equal reports share an entry with an occurrence count. Evicted occurrences, counts
// above the cap and reports that arrive while the queue is held go into a dropped tally, which
// leaves with the first payload of a batch. Reports that could not be sent are requeued behind
// newer ones. The queue outlives a single test, so the fixture resets it before and after, and
// send_all empties it between the steps of a test.
class ErrorReports : public ::testing::Test {
 protected:
  void SetUp() override { reset_error_reports_for_tests(); }
  void TearDown() override { reset_error_reports_for_tests(); }

  // Accepts every payload, so nothing is requeued and a second call finds only what was recorded
  // in between. An empty queue gives an empty vector.
  static std::vector<ordered_json> send_all(std::string_view node = "node-1") {
    std::vector<ordered_json> sent;
    if (auto batch = drain_error_reports()) {
      send_drained_error_reports(std::move(*batch), node, [&](ordered_json p) {
        sent.push_back(std::move(p));
        return true;
      });
    }
    return sent;
  }
};

TEST_F(ErrorReports, EqualReportsMergeAndOthersQueueApart) {
  // Frames take no part in the comparison, so these three merge. The next two reports differ from
  // them only in message and only in kind, and each gets its own entry.
  for (int i = 0; i < 3; ++i) record_error_report(ErrorReportKind::docker, "pull", "timeout", {"frame " + std::to_string(i)});
  record_error_report(ErrorReportKind::docker, "pull", "denied");
  record_error_report(ErrorReportKind::gpu_nvml, "pull", "timeout");
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["occurrences"], 3);
  EXPECT_EQ(sent[0]["frames"], ordered_json::array({"frame 0"}));  // the first recording's frames stay
  EXPECT_EQ(sent[1]["message"], "denied");
  EXPECT_EQ(sent[1]["occurrences"], 1);
  EXPECT_EQ(sent[2]["tag"], "gpu.nvml");
  EXPECT_TRUE(send_all().empty());
}

TEST_F(ErrorReports, PayloadShapeAndWireTags) {
  report_error(ErrorReportKind::bench_artifact, "upload", "HTTP 500");
  record_error_report(ErrorReportKind::hardware_rgb, "rgb discovery", "no controller", {"a:1"},
                      ordered_json{{"bus", 3}, {"addr", "0x29"}});
  auto sent = send_all("w-42");
  ASSERT_EQ(sent.size(), 2u);
  // Compared as text, so the key order counts. Frames are written even when empty, while context
  // is left out when none was given.
  EXPECT_EQ(sent[0].dump(),
            R"({"nodeId":"w-42","tag":"bench.artifact","name":"upload","message":"HTTP 500","frames":[],)"
            R"("occurrences":1,"dropped":0})");
  EXPECT_EQ(sent[1].dump(),
            R"({"nodeId":"w-42","tag":"hardware.rgb","name":"rgb discovery","message":"no controller",)"
            R"("frames":["a:1"],"context":{"bus":3,"addr":"0x29"},"occurrences":1,"dropped":0})");

  const std::vector<std::pair<ErrorReportKind, std::string>> tags = {
      {ErrorReportKind::unhandled, "unhandled"},       {ErrorReportKind::gpu_unknown_model, "gpu.unknown_model"},
      {ErrorReportKind::gpu_nvml, "gpu.nvml"},         {ErrorReportKind::hardware_rgb, "hardware.rgb"},
      {ErrorReportKind::hardware_host, "hardware.host"}, {ErrorReportKind::docker, "docker"},
      {ErrorReportKind::engine_launch, "engine.launch"}, {ErrorReportKind::bench_artifact, "bench.artifact"},
      {ErrorReportKind::model_transfer, "model.transfer"}, {ErrorReportKind::storage_origin, "storage.origin"},
      {ErrorReportKind::storage_disk, "storage.disk"},   {ErrorReportKind::worker_link, "worker.link"},
      {ErrorReportKind::proxy, "proxy"},               {ErrorReportKind::db, "db"},
      {ErrorReportKind::central_link, "central.link"},
  };
  // The table follows the numeric order of the kinds, from unhandled at 0 to central_link at 14,
  // so a kind inserted in the middle fails here.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(tags[i].first), i);
    EXPECT_EQ(wire_tag(tags[i].first), tags[i].second);
  }
}

TEST_F(ErrorReports, CutsKeepWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The maximum counts bytes, and a cut inside a character moves back to its start: the euro sign
  // takes bytes 3 to 5, so a maximum of 4 leaves only ab. An emoji of four bytes with a maximum of
  // 3 leaves nothing.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},                  // é would be split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"ab\xE2\x82\xAC", 4, "ab"},            // €
      {"\xF0\x9F\x98\x80x", 3, ""},           // 4-byte emoji
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"", 0, ""},
      {"x", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max), c.expected) << c.text << " / " << c.max;

  std::string name(300, 'n');
  std::string message = std::string(3999, 'm') + "\xC3\xA9" + "tail";  // byte 4000 is inside é
  std::vector<std::string> frames;
  // Frame 0 is 1001 bytes long and is cut to 400; the others have 6 bytes and stay whole. Only the
  // first eight of the ten are kept, so the last one is 7fffff.
  for (int i = 0; i < 10; ++i) frames.push_back(std::to_string(i) + std::string(i == 0 ? 1000 : 5, 'f'));
  record_error_report(ErrorReportKind::storage_disk, name, message, frames);
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], std::string(200, 'n'));
  EXPECT_EQ(sent[0]["message"], std::string(3999, 'm'));
  ASSERT_EQ(sent[0]["frames"].size(), 8u);
  EXPECT_EQ(sent[0]["frames"][0].get<std::string>().size(), 400u);
  EXPECT_EQ(sent[0]["frames"][7], "7fffff");

  // Equality is decided after the cut: a longer name with the same first 200 bytes merges.
  record_error_report(ErrorReportKind::storage_disk, std::string(250, 'n'), "m");
  record_error_report(ErrorReportKind::storage_disk, std::string(200, 'n'), "m");
  sent = send_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["occurrences"], 2);
}

TEST_F(ErrorReports, InvalidUtf8IsReplacedSoThePayloadSerialises) {
  // The JSON library throws on invalid UTF-8 when it serialises, so the text has to be repaired
  // before that. FF and FE become one replacement character each, and so does the C3 at the end,
  // which opens a two-byte character that never finishes.
  record_error_report(ErrorReportKind::unhandled, "panic", "bad \xFF\xFE bytes \xC3", {"f\x80"});
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NO_THROW((void)sent[0].dump());
  EXPECT_EQ(sent[0]["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD");
}

TEST_F(ErrorReports, SixtyFifthReportEvictsTheOldestAndCountsIt) {
  // These five merge into one entry. With r1 to r64 that makes 65 entries, one too many, and
  // evicting the oldest adds its five occurrences to the tally, not one.
  for (int i = 0; i < 5; ++i) report_error(ErrorReportKind::db, "first", "x");
  for (int i = 1; i < 65; ++i) report_error(ErrorReportKind::db, "r" + std::to_string(i), "x");
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(sent.front()["name"], "r1");
  EXPECT_EQ(sent.back()["name"], "r64");
  EXPECT_EQ(sent[0]["dropped"], 5);
  for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_EQ(sent[i]["dropped"], 0) << i;
  report_error(ErrorReportKind::db, "later", "x");
  // The tally went out with the batch before, so it starts again from zero.
  EXPECT_EQ(send_all()[0]["dropped"], 0);
}

TEST_F(ErrorReports, OccurrencesAndDroppedAreCappedWithTheExcessCarriedOver) {
  // 1,500,000 recordings of one report.
  for (int i = 0; i < 1'500'000; ++i) report_error(ErrorReportKind::proxy, "upstream", "reset");
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 1u);
  // One payload carries at most a million occurrences. The other 500,000 move to the dropped
  // count, so the two numbers still add up to what was recorded.
  EXPECT_EQ(sent[0]["occurrences"], 1'000'000);
  EXPECT_EQ(sent[0]["dropped"], 500'000);

  // A tally above the cap is sent in parts.
  ErrorReport big{ErrorReportKind::proxy, "upstream", "reset", {}, std::nullopt, 3'700'000};
  // Of 3,700,000 occurrences a million are sent as such and 2,700,000 go to the tally. The tally
  // is capped per batch as well: a million leaves now, a million with the third report and the
  // last 700,000 with the fourth.
  requeue_error_reports({big}, 0);
  report_error(ErrorReportKind::proxy, "second", "x");
  sent = send_all();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["occurrences"], 1'000'000);
  EXPECT_EQ(sent[0]["dropped"], 1'000'000);
  EXPECT_EQ(sent[1]["dropped"], 0);
  EXPECT_EQ(dropped_error_reports_for_tests(), 1'700'000u);
  report_error(ErrorReportKind::proxy, "third", "x");
  EXPECT_EQ(send_all()[0]["dropped"], 1'000'000);
  report_error(ErrorReportKind::proxy, "fourth", "x");
  EXPECT_EQ(send_all()[0]["dropped"], 700'000);

  // Merged occurrences stop at the 32-bit maximum.
  ErrorReport huge{ErrorReportKind::db, "a", "b", {}, std::nullopt, 4'294'967'290u};
  requeue_error_reports({huge}, 0);
  // Five of these reach the maximum of 4,294,967,295, and the other five are counted nowhere.
  for (int i = 0; i < 10; ++i) report_error(ErrorReportKind::db, "a", "b");
  auto drained = drain_error_reports();
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->dropped, 1'000'000u);
  // The caps apply when draining: a million stays as occurrences and a million leaves as the
  // batch's dropped value, so the tally keeps the maximum less two million.
  EXPECT_EQ(dropped_error_reports_for_tests(), 4'294'967'295u - 2'000'000u);
}

TEST_F(ErrorReports, FullOutboundQueueRequeuesTheRestWithTheCarriedDropped) {
  for (int i = 0; i < 64; ++i) report_error(ErrorReportKind::docker, "old" + std::to_string(i), "x");
  // The queue already holds its 64 entries, so each new name pushes out the oldest: old0, old1 and
  // old2 go, and r0 to r2 are the newest.
  for (int i = 0; i < 3; ++i) report_error(ErrorReportKind::docker, "r" + std::to_string(i), "x");  // evicts 3
  // Keep only the three newest for a readable batch.
  auto first = drain_error_reports();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->dropped, 3u);
  std::vector<ErrorReport> three(first->reports.end() - 3, first->reports.end());
  DrainedErrorReports batch{three, first->dropped};

  // The outbound queue is full for the first report: all three go back, the dropped value with
  // them, after what was recorded since the drain.
  report_error(ErrorReportKind::docker, "meanwhile", "x");
  int offers = 0;
  // Refuses the first offer. Sending stops there instead of trying the other two, which the single
  // offer confirms.
  EXPECT_EQ(send_drained_error_reports(batch, "n", [&](ordered_json) { return ++offers > 99; }), 0u);
  EXPECT_EQ(offers, 1);
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["name"], "meanwhile");  // returned reports come after newer ones
  EXPECT_EQ(sent[1]["name"], "r0");
  // The 3 went back to the tally, not to r0, so it leaves with whichever report is first in the
  // next batch.
  EXPECT_EQ(sent[0]["dropped"], 3);

  // Full at the second report: the first went out with the dropped value, the rest return with 0.
  std::vector<ordered_json> out;
  EXPECT_EQ(send_drained_error_reports(batch, "n",
                                       [&](ordered_json p) {
                                         // Takes one payload and refuses the next, so r0 is sent
                                         // while r1 and r2 are requeued.
                                         if (!out.empty()) return false;
                                         out.push_back(std::move(p));
                                         return true;
                                       }),
            1u);
  EXPECT_EQ(out[0]["dropped"], 3);
  sent = send_all();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["name"], "r1");
  // The 3 already left with r0. Putting it back with the rest would count it twice.
  EXPECT_EQ(sent[0]["dropped"], 0);
}

TEST_F(ErrorReports, RequeueMergesWithQueuedEqualReports) {
  report_error(ErrorReportKind::worker_link, "tls", "expired");
  ErrorReport back{ErrorReportKind::worker_link, "tls", "expired", {"ignored"}, std::nullopt, 4};
  ErrorReport other{ErrorReportKind::worker_link, "ws", "closed", {}, std::nullopt, 2};
  // The four returned occurrences join the one still queued, which makes 5. The 7 is added to the
  // tally and goes out with the first payload.
  requeue_error_reports({back, other}, 7);
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["occurrences"], 5);
  EXPECT_EQ(sent[0]["dropped"], 7);
  EXPECT_EQ(sent[1]["name"], "ws");
  EXPECT_EQ(sent[1]["occurrences"], 2);
}

// A report recorded while this very thread holds the queue (a panic inside the queue) is
// counted, not waited for.
TEST_F(ErrorReports, HeldQueueCountsInsteadOfDeadlocking) {
  report_error(ErrorReportKind::db, "queued", "x");
  with_error_report_queue_held_for_tests([] {
    record_error_report(ErrorReportKind::unhandled, "panic", "inside the queue", {"q.cpp:1"});
    // Draining does not wait for the held queue either. It returns nothing although a report is
    // queued, and that report is still there afterwards.
    EXPECT_FALSE(drain_error_reports().has_value());
    ErrorReport r{ErrorReportKind::db, "returning", "x", {}, std::nullopt, 6};
    requeue_error_reports({r}, 2);
  });
  // One for the recorded report, two for the dropped value handed back and six for the occurrences
  // of the returned report.
  EXPECT_EQ(dropped_error_reports_for_tests(), 1u + 2u + 6u);
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["name"], "queued");
  EXPECT_EQ(sent[0]["dropped"], 9);
}

TEST_F(ErrorReports, ConcurrentRecordingLosesNoCount) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Ten names shared by all threads make them merge into the same entries, and ten entries
      // stay well below the bound of 64.
      for (int i = 0; i < kEach; ++i) report_error(ErrorReportKind::docker, "n" + std::to_string((t + i) % 10), "m");
    });
  }
  std::uint64_t occurrences = 0;
  std::uint64_t dropped = 0;
  // Drain while recording goes on, as the sending task does.
  auto drain_once = [&] {
    if (auto b = drain_error_reports()) {
      for (const auto& r : b->reports) occurrences += r.occurrences;
      dropped += b->dropped;
    }
  };
  for (int i = 0; i < 50; ++i) drain_once();
  for (auto& th : threads) th.join();
  // Once the threads are joined nothing more is recorded, so this takes what the fifty earlier
  // drains left behind.
  drain_once();
  dropped += dropped_error_reports_for_tests();
  // Only the sum is fixed, at 8 x 20,000 = 160,000: a recording may end up in a report or in the
  // tally, but not in neither or in both.
  EXPECT_EQ(occurrences + dropped, static_cast<std::uint64_t>(kThreads) * kEach);
}

// Has the signature that core calls through a function pointer, and passes the frames on without a
// context.
void record_unhandled(ErrorReportKind kind, std::string_view name, std::string_view message,
                      std::vector<std::string> frames) {
  record_error_report(kind, name, message, std::move(frames));
}

TEST_F(ErrorReports, PanicHookFeedsTheQueue) {
  core::set_error_report_recorder(&record_unhandled);
  std::uint32_t line = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      // The expected frame names the line of the panic call, so that call has to stay directly
      // below this one. Both rounds panic at the same place with the same text and merge into one
      // report.
      line = __LINE__ + 1;
      core::panic("model index 7 missing");
    } catch (...) {
      core::report_current_exception();
    }
  }
  try {
    // A double carries no message text, so the report falls back to the word panic.
    throw 3.5;
  } catch (...) {
    core::report_current_exception();
  }
  // Cleared before the first assertion, since a failing ASSERT returns at once and would leave the
  // recorder set for later tests.
  core::set_error_report_recorder(nullptr);
  auto sent = send_all();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["tag"], "unhandled");
  EXPECT_EQ(sent[0]["name"], "panic");
  EXPECT_EQ(sent[0]["message"], "model index 7 missing");
  EXPECT_EQ(sent[0]["frames"], ordered_json::array({std::string(__FILE__) + ":" + std::to_string(line)}));
  EXPECT_EQ(sent[0]["occurrences"], 2);
  EXPECT_EQ(sent[1]["message"], "panic");
}

}  // namespace
}  // namespace quorvel::gpu
