// The paced transfers' shared timeline: spans follow each other at the rate and never start
// before the instant they are asked for; a restart forgets what was reserved.
#include "base/byte_timeline.hpp"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ByteTimeline, SpansFollowEachOtherAtTheRate) {
  const Clock::time_point t0{};  // a fixed origin, no clock read
  ByteTimeline timeline(t0);
  struct Step {
    std::uint64_t bytes;
    double rate;
    Clock::duration asked_at;  // after t0
    Clock::duration start, end;
  };
  const std::vector<Step> steps = {
      {1000, 1000, 0s, 0s, 1s},          // the first span starts at once
      {500, 1000, 0s, 1s, 1500ms},       // asked for early: waits behind the first
      {2000, 4000, 1s, 1500ms, 2s},      // a rate of its own, still behind the others
      {1000, 1000, 5s, 5s, 6s},          // an idle timeline does not bank the gap
      {0, 1000, 5s, 6s, 6s},             // nothing to move takes no time
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.bytes << " bytes at " << s.rate);
    const ByteSpan span = timeline.reserve(s.bytes, s.rate, t0 + s.asked_at);
    EXPECT_EQ(span.start, t0 + s.start);
    EXPECT_EQ(span.end, t0 + s.end);
    EXPECT_EQ(timeline.next_free(), span.end);
  }
  timeline.restart(t0 + 3s);
  EXPECT_EQ(timeline.next_free(), t0 + 3s);
  EXPECT_EQ(timeline.reserve(1000, 1000, t0 + 2s).start, t0 + 3s);
}

}  // namespace
}  // namespace quorvel::base
