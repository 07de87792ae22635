// The traffic gate's decision and wait, and the limiter's timeline.
#include "staging/traffic_gate.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "docker/engine_route_table.hpp"

namespace quorvel::staging {

namespace {

// Holds transfers back while inference is busy and paces the rest to a byte rate. The gate weighs
// the count of inference activity, the last reported pressure and, while no pressure is known, the
// presence of engine routes, and answers free, capped at the floor, or paused. A limiter first
// waits for the gate to clear, then reserves its bytes on a timeline under a lock and sleeps until
// the reserved start. Limiters built without a gate of their own share the process-wide one.
bool process_routes_present() { return !docker::read_engine_routes().empty(); }

asio::awaitable<void> steady_sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Only the address of `activity` is kept, so it must outlive the gate.
TrafficGate::TrafficGate(core::InferenceActivity& activity, std::function<bool()> engine_routes_present)
    : activity_(&activity), engine_routes_present_(std::move(engine_routes_present)) {}

TrafficGate& TrafficGate::process() {
  static TrafficGate gate(core::InferenceActivity::process(), process_routes_present);
  return gate;
}

void TrafficGate::set_inference_pressure(bool active, std::uint64_t floor_bytes_per_second) {
  // The floor is stored before the first wake-up, so a paused transfer that wakes finds the new
  // value and can go on at a nonzero floor even while pressure stays active. The second wake-up is
  // for pressure that has ended.
  floor_.store(floor_bytes_per_second, std::memory_order_release);
  wake_waiters();
  active_.store(active, std::memory_order_release);
  known_.store(true, std::memory_order_release);
  if (!active) wake_waiters();
}

void TrafficGate::forget_inference_pressure() { known_.store(false, std::memory_order_release); }

GateReading TrafficGate::check() const {
  const std::uint64_t floor = floor_.load(std::memory_order_acquire);
  bool throttled = activity_->count() != 0 || active_.load(std::memory_order_acquire);
  // The routes are probed only when nothing else throttles and no pressure has been reported. An
  // empty probe function counts as no routes.
  if (!throttled && !known_.load(std::memory_order_acquire))
    throttled = engine_routes_present_ && engine_routes_present_();
  if (!throttled) return {TrafficDecision::free, floor};
  // Throttled with a floor of 0 means pause; any other floor lets transfers run at that rate, so a
  // clearance marked throttled carries a nonzero floor.
  return {floor != 0 ? TrafficDecision::cap_at_floor : TrafficDecision::pause, floor};
}

void TrafficGate::wake_waiters() const { activity_->wakeups().notify_all(); }

asio::awaitable<TransferClearance> TrafficGate::await_clearance() const {
  base::Broadcast& wakeups = activity_->wakeups();
  for (;;) {
    GateReading reading = check();
    if (reading.decision != TrafficDecision::pause)
      co_return TransferClearance{reading.decision == TrafficDecision::cap_at_floor, reading.floor_bytes_per_second};
    // Register (note the generation) before deciding again, so a wake-up in between counts.
    const std::uint64_t seen = wakeups.generation();
    reading = check();
    if (reading.decision != TrafficDecision::pause) continue;
    co_await wakeups.wait_changed(seen);
  }
}

GateReading check_traffic_gate() { return TrafficGate::process().check(); }
asio::awaitable<TransferClearance> await_transfer_clearance() { return TrafficGate::process().await_clearance(); }
void set_inference_pressure(bool active, std::uint64_t floor_bytes_per_second) {
  TrafficGate::process().set_inference_pressure(active, floor_bytes_per_second);
}
void forget_inference_pressure() { TrafficGate::process().forget_inference_pressure(); }

PacingClock steady_pacing_clock() {
  return PacingClock{[] { return std::chrono::steady_clock::now(); }, steady_sleep_until};
}

// No rate is stored as 0, which means unlimited. The timeline starts from clock_, so clock_ must
// stay declared before it in the class.
BandwidthLimiter::BandwidthLimiter(std::optional<std::uint64_t> rate, PacingClock clock, const TrafficGate* gate)
    : rate_(rate.value_or(0)),
      clock_(std::move(clock)),
      gate_(gate != nullptr ? gate : &TrafficGate::process()),
      timeline_(clock_.now()) {}

// A result of 0 means no limit. When throttled, an own rate of 0 with a floor of 500 gives 500,
// 2000 gives 500, and 300 stays 300.
std::uint64_t BandwidthLimiter::effective_rate(const TransferClearance& clearance) const {
  const std::uint64_t own = rate();
  if (!clearance.throttled) return own;
  if (own == 0) return clearance.floor_bytes_per_second;
  return std::min(own, clearance.floor_bytes_per_second);
}

asio::awaitable<void> BandwidthLimiter::set_rate(std::uint64_t rate) {
  rate_.store(rate, std::memory_order_release);
  const auto now = clock_.now();
  auto guard = co_await pacing_.lock();
  timeline_.restart(now);
}

asio::awaitable<void> BandwidthLimiter::acquire(std::uint64_t bytes) {
  const TransferClearance clearance = co_await gate_->await_clearance();
  if (effective_rate(clearance) == 0) co_return;
  const auto now = clock_.now();
  std::chrono::steady_clock::time_point start;
  {
    auto guard = co_await pacing_.lock();
    // Computed again under the lock, because set_rate may have changed the rate while this
    // transfer waited for it.
    const std::uint64_t rate = effective_rate(clearance);
    if (rate == 0) {
      timeline_.restart(now);
      co_return;
    }
    start = timeline_.reserve(bytes, static_cast<double>(rate), now).start;
  }
  // Slept with the lock released, so other transfers can reserve their places behind this one in
  // the meantime.
  if (start > now) co_await clock_.sleep_until(start);
}

SharedBandwidthLimiter new_bandwidth_limiter(std::optional<std::uint64_t> rate) {
  return std::make_shared<BandwidthLimiter>(rate);
}

// Returns the limiter's own awaitable, so the limiter must stay alive until it completes; the same
// holds for acquire_bandwidth.
asio::awaitable<void> set_bandwidth_rate(BandwidthLimiter& limiter, std::uint64_t rate) {
  return limiter.set_rate(rate);
}

asio::awaitable<void> acquire_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes) {
  return limiter.acquire(bytes);
}

}  // namespace quorvel::staging
