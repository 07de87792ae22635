// The traffic gate's decisions and waits, the relayed-request count, and the limiter's
// timeline on a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "base/async_task.hpp"
#include "core/inference_activity.hpp"
#include "docker/engine_route_table.hpp"
#include "staging/traffic_gate.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that only moves when someone sleeps on it.
struct FakeClock {
  std::mutex lock;
  Clock::time_point now{Clock::duration(1000000000)};
  std::vector<Clock::time_point> sleeps;

  PacingClock pacing() {
    return PacingClock{[this] {
                         std::lock_guard g(lock);
                         return now;
                       },
                       [this](Clock::time_point at) -> asio::awaitable<void> {
                         std::lock_guard g(lock);
                         sleeps.push_back(at);
                         if (at > now) now = at;
                         co_return;
                       }};
  }
  Clock::duration elapsed_since(Clock::time_point start) {
    std::lock_guard g(lock);
    return now - start;
  }
};

struct GateRig {
  core::InferenceActivity activity;
  std::atomic<bool> routes{false};
  TrafficGate gate{activity, [this] { return routes.load(); }};
};

TEST(TrafficGateTest, DecisionsFollowPressureActivityAndRoutes) {
  GateRig rig;
  EXPECT_EQ(rig.gate.check(), (GateReading{TrafficDecision::free, 0}));
  rig.routes = true;  // no pressure known yet: an engine route throttles
  EXPECT_EQ(rig.gate.check(), (GateReading{TrafficDecision::pause, 0}));
  rig.gate.set_inference_pressure(false, 0);
  EXPECT_EQ(rig.gate.check().decision, TrafficDecision::free);
  rig.gate.set_inference_pressure(true, 1048576);
  EXPECT_EQ(rig.gate.check(), (GateReading{TrafficDecision::cap_at_floor, 1048576}));
  rig.gate.set_inference_pressure(false, 1048576);
  rig.activity.begin();
  EXPECT_EQ(rig.gate.check().decision, TrafficDecision::cap_at_floor);
  rig.activity.release();
  EXPECT_EQ(rig.gate.check().decision, TrafficDecision::free);
  // A new session forgets the pressure but keeps the floor: routes throttle to it again.
  rig.gate.forget_inference_pressure();
  EXPECT_FALSE(rig.gate.pressure_known());
  EXPECT_EQ(rig.gate.check(), (GateReading{TrafficDecision::cap_at_floor, 1048576}));
}

TEST(TrafficGateTest, ReleasesNeverGoBelowZero) {
  core::InferenceActivity activity;
  activity.begin();
  activity.release();
  activity.release();
  EXPECT_EQ(activity.count(), 0u);
  activity.begin();
  EXPECT_EQ(activity.count(), 1u);
}

// A paused waiter is woken by the update that frees it: pressure, activity, a route change.
TEST(TrafficGateTest, PausedWaitersWakeWhenTheirCauseGoes) {
  GateRig rig;
  auto wait = [&rig] {
    auto promise = std::make_shared<std::promise<TransferClearance>>();
    auto task = [](std::shared_ptr<std::promise<TransferClearance>> p, const TrafficGate* gate) -> asio::awaitable<void> {
      TransferClearance c = co_await gate->await_clearance();
      p->set_value(c);
    };
    base::spawn(testing::test_runtime().executor(), task(promise, &rig.gate));
    return promise->get_future();
  };

  rig.gate.set_inference_pressure(true, 0);  // strict
  auto strict = wait();
  EXPECT_EQ(strict.wait_for(100ms), std::future_status::timeout);
  rig.gate.set_inference_pressure(false, 0);
  ASSERT_EQ(strict.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(strict.get(), (TransferClearance{false, 0}));

  rig.activity.begin();
  auto relayed = wait();
  EXPECT_EQ(relayed.wait_for(100ms), std::future_status::timeout);
  rig.activity.release();
  ASSERT_EQ(relayed.wait_for(testing::kWait), std::future_status::ready);

  rig.gate.forget_inference_pressure();
  rig.routes = true;
  auto routed = wait();
  EXPECT_EQ(routed.wait_for(100ms), std::future_status::timeout);
  rig.routes = false;
  rig.gate.wake_waiters();
  ASSERT_EQ(routed.wait_for(testing::kWait), std::future_status::ready);
}

// The process gate: removing the engine route it paused on lets the transfer go.
TEST(TrafficGateTest, RouteChangesWakeTheProcessGate) {
  forget_inference_pressure();
  docker::insert_engine_route(45123, "gate-test-owner", "127.0.0.1");
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  auto task = [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
    (void)co_await await_transfer_clearance();
    p->set_value();
  };
  base::spawn(testing::test_runtime().executor(), task(promise));
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  docker::remove_engine_routes("gate-test-owner");
  EXPECT_EQ(future.wait_for(testing::kWait), std::future_status::ready);
}

TEST(BandwidthLimiterTest, ReservationsFollowTheEffectiveRate) {
  GateRig rig;
  FakeClock clock;
  const Clock::time_point start = clock.pacing().now();
  BandwidthLimiter limiter(1000, clock.pacing(), &rig.gate);
  auto& rt = testing::test_runtime();
  for (int i = 0; i < 3; ++i) rt.block_on(limiter.acquire(1000));
  // Immediate acquisitions of one second's worth each: the third starts after two seconds.
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0] - start, 1s);
  EXPECT_EQ(clock.sleeps[1] - start, 2s);

  // Throttled to a lower floor: the floor paces.
  rig.gate.set_inference_pressure(true, 500);
  const Clock::time_point before = clock.pacing().now();
  rt.block_on(limiter.acquire(1000));
  rt.block_on(limiter.acquire(1000));
  EXPECT_EQ(clock.elapsed_since(before), 3s);  // 1 s still reserved, then 2 s at 500 B/s

  // Rate 0 while throttled: the floor alone.
  rt.block_on(limiter.set_rate(0));
  EXPECT_EQ(limiter.next_free_for_testing(), clock.pacing().now());
  rt.block_on(limiter.acquire(500));
  rt.block_on(limiter.acquire(500));
  EXPECT_EQ(clock.elapsed_since(before), 4s);
}

TEST(BandwidthLimiterTest, UnlimitedNeverWaitsNorTouchesTheTimeline) {
  GateRig rig;
  FakeClock clock;
  BandwidthLimiter limiter(std::nullopt, clock.pacing(), &rig.gate);
  const Clock::time_point start = limiter.next_free_for_testing();
  for (int i = 0; i < 5; ++i) testing::test_runtime().block_on(limiter.acquire(1 << 30));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(limiter.next_free_for_testing(), start);
}

}  // namespace
}  // namespace quorvel::staging
