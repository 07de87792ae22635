// The rules of downloads without a server: response classification, retry budget and
// jitter, part plans, the resume file format, the completed prefix of the digest task.
#include <gtest/gtest.h>

#include "transfer/chunked_download.hpp"
#include "transfer/digest_task.hpp"
#include "transfer/download_request.hpp"
#include "transfer/resume_file.hpp"
#include "support/units.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

using Kind = RangeFetchError::Kind;
using quorvel::testing::kMiB;

// A row without a kind means the response is accepted. The same 200 passes for a plain request but
// is range_ignored for a ranged one, because its body starts at byte 0 and not at the part's
// offset. A ranged 204 counts the same way, and 416 gives range_ignored even when no range was
// asked for.
TEST(DownloadClassify, StatusesAndRangesGiveTheirKinds) {
  struct Case {
    long status;
    bool ranged;
    std::optional<Kind> kind;
  };
  const std::vector<Case> cases = {
      {200, false, std::nullopt},     {200, true, Kind::range_ignored}, {206, true, std::nullopt},
      {204, true, Kind::range_ignored}, {401, true, Kind::unauthorized}, {416, false, Kind::range_ignored},
      {429, false, Kind::throttled},  {404, false, Kind::status},       {500, true, Kind::status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto error = classify_response(c.status, c.ranged, std::nullopt);
    // Presence is asserted first, so that an unexpected error ends the test here and the
    // dereference of c.kind below cannot meet an empty optional.
    ASSERT_EQ(error.has_value(), c.kind.has_value());
    if (error) {
      EXPECT_EQ(error->kind, *c.kind);
    }
  }
  EXPECT_EQ(classify_response(404, false, std::nullopt)->code, 404);
}

TEST(DownloadClassify, RetryAfterIsCappedAndFallsBack) {
  using std::chrono::milliseconds;
  // Seconds become milliseconds with a ceiling of 5000: "7" would be 7000 and is cut, "2" stays
  // 2000. The date form, a missing header and a negative number all fall back to 100 ms.
  EXPECT_EQ(parse_retry_after("7"), milliseconds(5000));
  EXPECT_EQ(parse_retry_after("2"), milliseconds(2000));
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), milliseconds(100));
  EXPECT_EQ(parse_retry_after(std::nullopt), milliseconds(100));
  // Digits too many for a 64-bit integer still count as a very long wait and get the cap, not the
  // 100 ms fallback of unreadable text.
  EXPECT_EQ(parse_retry_after("99999999999999999999999"), milliseconds(5000));
  EXPECT_EQ(parse_retry_after("-1"), milliseconds(100));
}

TEST(DownloadClassify, RangeHeaderOnlyWhenNeeded) {
  // From byte 0 with no end is the whole file, so no header is sent and a plain 200 is acceptable.
  // The header's end is inclusive: 0 to 99 asks for 100 bytes, unlike the part ranges, whose end
  // is exclusive.
  EXPECT_EQ(range_header(0, std::nullopt), std::nullopt);
  EXPECT_EQ(range_header(1000, std::nullopt), "bytes=1000-");
  EXPECT_EQ(range_header(0, 99), "bytes=0-99");
}

TEST(DownloadRetry, FiveRetriesWithoutProgressThenNo) {
  const auto start = std::chrono::steady_clock::now();
  RetryBudget budget{start, 0};
  // The same instant is passed as the current time in each call, so only the failure count can
  // refuse. Five calls use up the budget and the sixth is turned down.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow_retry(budget, false, start));
  EXPECT_FALSE(allow_retry(budget, false, start));
  EXPECT_TRUE(allow_retry(budget, true, start));  // progress starts the count again
  EXPECT_TRUE(allow_retry(budget, false, start));
  // The call with progress left the count at 0 and the one after it made it 1, so four more
  // retries remain.
  EXPECT_EQ(budget.failures, 1u);
}

TEST(DownloadRetry, NoRetryOnceThreeHundredSecondsPassedWithoutProgress) {
  const auto start = std::chrono::steady_clock::now();
  RetryBudget budget{start, 0};
  // The time limit is inclusive and works apart from the count: at exactly 300 s even a budget
  // with no failures is refused, while 299 s still passes.
  EXPECT_FALSE(allow_retry(budget, false, start + std::chrono::seconds(300)));
  RetryBudget fresh{start, 0};
  EXPECT_TRUE(allow_retry(fresh, false, start + std::chrono::seconds(299)));
}

TEST(DownloadRetry, BackoffDoublesUpToEightHundredAndJitterStaysInItsBand) {
  RetryBudget budget;
  const std::vector<long> expected = {100, 200, 400, 800, 800, 800};
  for (std::uint32_t failures = 0; failures < expected.size(); ++failures) {
    // The count is set directly, so no allow_retry call is involved. The delay is 100 ms doubled
    // once per failure, up to three times: 0 gives 100, 3 gives 800, and 4 or 5 stay at 800.
    budget.failures = failures;
    EXPECT_EQ(backoff_delay(budget).count(), expected[failures]);
  }
  // The jitter varies between calls, so many draws are held against the band of a quarter either
  // way: 800 - 200 = 600 and 800 + 200 = 1000.
  for (int i = 0; i < 200; ++i) {
    const auto d = jittered_delay(std::chrono::milliseconds(800)).count();
    EXPECT_GE(d, 600);
    EXPECT_LE(d, 1000);
  }
  EXPECT_EQ(jittered_delay(std::chrono::milliseconds(0)).count(), 0);
}

TEST(PartPlan, PartCountsFollowTargetAndMaximumSizes) {
  EXPECT_EQ(plan_parts(64 * kMiB, 4), 4u);
  EXPECT_EQ(plan_parts(104'857'600, 3), 3u);
  // Eight connections would make parts of 128 MiB, above the 64 MiB maximum, so the size decides:
  // 1024 / 64 = 16 parts, more than there are connections.
  EXPECT_EQ(plan_parts(1024 * kMiB, 8), 16u);
  // One byte below 64 MiB stays a single part however many connections there are, and a single
  // connection does the same for a file at the threshold.
  EXPECT_EQ(plan_parts(64 * kMiB - 1, 8), 1u);
  EXPECT_EQ(plan_parts(64 * kMiB, 1), 1u);
  // At 64 MiB a part this size would need 2^24 parts, so the result is cut to kMaxParts and the
  // parts grow past their usual maximum.
  EXPECT_EQ(plan_parts(std::uint64_t{1} << 50, 8), kMaxParts);
  // Ranges are half-open and adjoin: 10 / 3 is rounded up for the first, giving 0 to 4, the second
  // starts at 4, and the last ends at the size itself.
  const auto ranges = part_ranges(10, 3);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].end, 4u);
  EXPECT_EQ(ranges[1].start, 4u);
  EXPECT_EQ(ranges[2].end, 10u);
}


TEST(ConnectionBudgetSlots, FurtherSlotsComeAllAtOnceOrNotAtAll) {
  auto budget = std::make_shared<staging::ConnectionBudget>(4);
  auto three = staging::ConnectionBudget::try_acquire(budget, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(budget->in_use(), 3u);
  EXPECT_FALSE(staging::ConnectionBudget::try_acquire(budget, 2));  // only one is free
  EXPECT_EQ(budget->in_use(), 3u);                                  // a refusal takes nothing
  {
    // The slot belongs to the returned handle and goes back when this block ends, which is why the
    // count is 3 again below.
    auto one = staging::ConnectionBudget::try_acquire(budget, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(budget->free_slots(), 0u);
  }
  EXPECT_EQ(budget->in_use(), 3u);
  budget->set_max(2);  // shrunk below what is held: nothing free, nothing goes negative
  EXPECT_EQ(budget->free_slots(), 0u);
  EXPECT_FALSE(staging::ConnectionBudget::try_acquire(budget, 1));
  // Giving back slots taken under the old maximum must subtract all three, although the maximum is
  // now only 2.
  three.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

// The reservation a download makes, for budgets of several sizes and a 1 GiB or 63 MiB file.
TEST(ConnectionBudgetSlots, ReservationTakesWhatThePlanNeedsOrGoesAsOneStream) {
  struct Case {
    std::uint64_t max;
    std::uint64_t held_elsewhere;
    std::uint64_t size;
    // Includes the first slot, so 1 means a single stream and the budget's total is held_elsewhere
    // plus this number.
    std::uint64_t connections;
  };
  const std::vector<Case> cases = {
      {8, 0, 1024 * kMiB, 1},    // 16 parts needed, 15 more do not fit
      {16, 0, 1024 * kMiB, 16},  // 16 parts of 64 MiB
      {20, 0, 1024 * kMiB, 20},  // 20 parts
      {20, 10, 1024 * kMiB, 1},  // 9 free after the first slot: 16 parts do not fit
      {20, 0, 63 * kMiB, 1},     // below the multi-part threshold
      {3, 0, 104'857'600, 3},
  };
  base::Runtime runtime{1};
  runtime.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max << " " << c.held_elsewhere << " " << c.size);
    auto budget = std::make_shared<staging::ConnectionBudget>(c.max);
    // Several rows hold nothing elsewhere, so acquiring zero slots has to succeed with a handle
    // and not look like a refusal.
    auto elsewhere = staging::ConnectionBudget::try_acquire(budget, c.held_elsewhere);
    ASSERT_TRUE(elsewhere);
    {
      const ConnectionReservation reservation = runtime.block_on(reserve_connections(budget, c.size));
      EXPECT_EQ(reservation.connections, c.connections);
      EXPECT_EQ(budget->in_use(), c.held_elsewhere + c.connections);
      // Reservation and plan must agree on when a file is split. Otherwise a single stream would
      // sit on spare slots, or several parts would run on one slot.
      EXPECT_EQ(plan_parts(c.size, reservation.connections) >= 2, c.connections >= 2);
    }
    EXPECT_EQ(budget->in_use(), c.held_elsewhere);
  }
  // Without a budget the download still goes ahead as one stream, but there is no slot to hold, so
  // `first` is empty while connections is 1.
  const ConnectionReservation none = runtime.block_on(reserve_connections(nullptr, 1024 * kMiB));
  EXPECT_EQ(none.connections, 1u);
  EXPECT_FALSE(none.first);
  runtime.stop();
  runtime.join();
}
TEST(DigestPrefix, StopsAfterTheFirstIncompletePart) {
  const std::vector<PartRange> ranges = part_ranges(64 * kMiB, 4);
  // Atomics can be neither copied nor moved, so the vector is created at its final length and the
  // counts are assigned afterwards.
  std::vector<std::atomic<std::uint64_t>> done(4);
  done[0] = 16 * kMiB;
  done[1] = 5 * kMiB;
  done[2] = 16 * kMiB;
  done[3] = 0;
  // Part 0 is full and part 1 has 5 MiB, so 16 + 5 = 21. Part 2 is complete but lies behind the
  // gap and cannot be hashed in order yet. Once part 1 is full the prefix is 3 * 16 = 48.
  EXPECT_EQ(completed_prefix(ranges, done), 21 * kMiB);
  done[1] = 16 * kMiB;
  EXPECT_EQ(completed_prefix(ranges, done), 48 * kMiB);
}

struct CountingObserver final : ChunkedDownloadObserver {
  int progress_calls = 0;
  void verification_progress() override { progress_calls += 1; }
};

// Spans that start and end inside the read pieces and the 8 MiB blocks hash exactly their
// bytes, with one progress call per block; a span running past the end of the file fails.
TEST(DigestSpan, HashesExactlyTheSpanAndReportsEachBlock) {
  quorvel::testing::TempDir dir;
  // The five bytes past 17 MiB leave a short last block: 8 MiB, 8 MiB, then 1 MiB and 5 bytes,
  // hence three progress calls for the whole file.
  const std::string body = testing::pattern_bytes(17 * kMiB + 5, 3);
  const std::filesystem::path file = dir / "span.bin";
  testing::write_bytes(file, body);
  struct Case {
    std::uint64_t start;
    std::uint64_t length;
    bool ok;
    int blocks;
  };
  // Blocks are counted from the start of the span, not from file offsets: 8 MiB starting at byte 3
  // crosses the file's 8 MiB mark but is one block. An empty span succeeds with no call. The last
  // row ends at 18 MiB, past the end of the file.
  const std::vector<Case> cases = {
      {0, body.size(), true, 3},
      {kHashReadBytes - 1, kHashReadBytes + 2, true, 1},
      {3, kHashBlockBytes, true, 1},
      {kMiB + 7, kHashBlockBytes + kHashReadBytes / 2, true, 2},
      {body.size() - 1, 1, true, 1},
      {0, 0, true, 0},
      {16 * kMiB, 2 * kMiB, false, 0},
  };
  HashBuffer buffer;  // one buffer across the cases, as the digest task keeps it
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.length);
    CountingObserver counting;
    ObserverLink observer(&counting);
    base::crypto::Sha256 state;
    const std::atomic<bool> stop{false};
    ASSERT_EQ(hash_file_span(file, c.start, c.length, state, stop, observer, buffer), c.ok);
    // A failed span has no digest to compare, and substr would quietly clip the length to the end
    // of the body. Its block count is not checked either.
    if (!c.ok) continue;
    EXPECT_EQ(state.finish_hex(), base::crypto::sha256_hex(std::string_view(body).substr(c.start, c.length)));
    EXPECT_EQ(counting.progress_calls, c.blocks);
  }
}

TEST(ResumeFile, NameSitsBesideTheDestination) {
  EXPECT_EQ(sidecar_path("/c/model-00001-of-00002.safetensors"), "/c/.model-00001-of-00002.safetensors.vrel-parts");
  EXPECT_EQ(sidecar_tmp_path("/c/a.bin"), "/c/.a.bin.vrel-parts.tmp");
}

TEST(ResumeFile, EncodesCompactlyAndDecodesLeniently) {
  const SidecarState state{67108864, {{0, 33554432, 33554432}, {33554432, 67108864, 5242880}}};
  const std::string bytes = encode_sidecar(state);
  EXPECT_EQ(bytes,
            R"({"size":67108864,"parts":[{"start":0,"end":33554432,"done":33554432},{"start":33554432,"end":67108864,"done":5242880}]})");
  EXPECT_EQ(decode_sidecar(bytes), state);
  // Key order is free and unknown keys are skipped, at the top and inside a part. Duplicate or
  // missing keys, negative or fractional numbers, invalid UTF-8 and a top-level array are refused
  // below.
  EXPECT_EQ(decode_sidecar(R"({"parts":[{"done":1,"end":2,"start":0,"note":"x"}],"size":2,"note":1})"),
            (SidecarState{2, {{0, 2, 1}}}));
  for (const char* bad : {R"({"size":2,"size":2,"parts":[]})", R"({"size":-1,"parts":[]})", R"({"size":2})",
                          R"({"size":2,"parts":[{"start":0,"end":2}]})", R"({"size":1.5,"parts":[]})", "\xff\xfe",
                          R"({"size":2,"parts":[{"start":0,"end":2,"done":1,"done":1}]})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_sidecar(bad).has_value());
  }
}

TEST(ResumeFile, ValidityAndPartialBytes) {
  quorvel::testing::TempDir dir;
  const auto dest = dir / "f.bin";
  EXPECT_FALSE(sidecar_valid({100, {}}, 100));
  EXPECT_FALSE(sidecar_valid({100, {{0, 100, 0}}}, 99));
  EXPECT_FALSE(sidecar_valid({100, {{0, 50, 51}}}, 100));
  // The end lies before the start. In unsigned arithmetic 10 - 50 wraps to a huge length, so
  // comparing `done` with the length alone would let this part through.
  EXPECT_FALSE(sidecar_valid({100, {{50, 10, 1}}}, 100));
  EXPECT_TRUE(sidecar_valid({100, {{0, 50, 50}, {50, 100, 0}}}, 100));

  // With no resume file, the length of the file stands for the bytes already there.
  testing::write_bytes(dest, std::string(300, 'x'));
  EXPECT_EQ(partial_download_bytes_now(dest, 200), 200u);  // longer than the plan: capped
  write_sidecar_now(dest, {200, {{0, 100, 40}, {100, 200, 2}}});
  // A matching resume file overrides the length: 40 + 2 = 42, although the file holds 300 bytes.
  // For 250 it does not match, and the length counts again, capped at 250.
  EXPECT_EQ(partial_download_bytes_now(dest, 200), 42u);
  EXPECT_EQ(partial_download_bytes_now(dest, 250), 250u);  // the resume file is for another size
  EXPECT_TRUE(reset_partial_download_now(dest));
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(sidecar_path(dest)));
  // Having nothing to delete counts as a successful reset.
  EXPECT_TRUE(reset_partial_download_now(dir / "never-there"));
}

TEST(ResumeFile, FailedRenameKeepsThePreviousFileAndNoTemporary) {
  quorvel::testing::TempDir dir;
  const auto dest = dir / "g.bin";
  write_sidecar_now(dest, {10, {{0, 10, 3}}});
  // A directory of the resume file's name cannot be replaced by a file.
  const auto blocked = dir / "h.bin";
  // The child "x" makes the directory non-empty, so renaming the temporary over it fails. The
  // outcome is judged by what is left on disk: the directory intact and no temporary.
  std::filesystem::create_directories(sidecar_path(blocked) / "x");
  write_sidecar_now(blocked, {10, {{0, 10, 3}}});
  EXPECT_FALSE(std::filesystem::exists(sidecar_tmp_path(blocked)));
  EXPECT_TRUE(std::filesystem::is_directory(sidecar_path(blocked)));
  EXPECT_EQ(load_sidecar_now(dest, 10)->parts[0].done, 3u);
}

}  // namespace
}  // namespace quorvel::transfer
