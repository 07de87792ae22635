// How bulk transfers yield to inference: the process-wide `TrafficGate` decides from the
// controller's pressure, the relayed engine requests and the engine routes whether a transfer
// may run freely, must pause or must stay under a floor rate; a `BandwidthLimiter` paces the
// bytes of one stage operation (or seeding run) to its rate and obeys the gate on every
// acquisition.
//
//   auto limiter = new_bandwidth_limiter(payload.max_bytes_per_second);
//   for (chunk : chunks) { co_await acquire_bandwidth(*limiter, chunk.size()); send(chunk); }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "base/byte_timeline.hpp"
#include "core/inference_activity.hpp"

namespace quorvel::staging {

enum class TrafficDecision : std::uint8_t { free = 0, pause = 1, cap_at_floor = 2 };

struct GateReading {
  TrafficDecision decision = TrafficDecision::free;
  std::uint64_t floor_bytes_per_second = 0;

  bool operator==(const GateReading&) const = default;
};

// What a waiting transfer may do: throttled means stay at or below the floor.
struct TransferClearance {
  bool throttled = false;
  std::uint64_t floor_bytes_per_second = 0;

  bool operator==(const TransferClearance&) const = default;
};

class TrafficGate {
 public:
  // `engine_routes_present` stands in for pressure until the controller sends some; it is
  // asked only then.
  TrafficGate(core::InferenceActivity& activity, std::function<bool()> engine_routes_present);
  TrafficGate(const TrafficGate&) = delete;
  TrafficGate& operator=(const TrafficGate&) = delete;

  // The gate of the process: the process's relayed-request count and engine route table.
  static TrafficGate& process();

  // "cmd:update_inference_pressure": floor (0 = none) and whether pressure is active; the
  // pressure becomes known and the waiters decide again.
  void set_inference_pressure(bool active, std::uint64_t floor_bytes_per_second);
  // Start of a controller session: the pressure is unknown again; floor and active stay.
  void forget_inference_pressure();

  // The decision now; never blocks.
  GateReading check() const;
  // Waits while the decision is to pause.
  asio::awaitable<TransferClearance> await_clearance() const;

  std::uint64_t floor_bytes_per_second() const { return floor_.load(std::memory_order_acquire); }
  bool pressure_active() const { return active_.load(std::memory_order_acquire); }
  bool pressure_known() const { return known_.load(std::memory_order_acquire); }
  // Wakes every waiter so it decides again (pressure updates, activity, route changes).
  void wake_waiters() const;

 private:
  core::InferenceActivity* activity_;
  std::function<bool()> engine_routes_present_;
  std::atomic<std::uint64_t> floor_{0};
  std::atomic<bool> active_{false};
  std::atomic<bool> known_{false};
};

// The process gate's operations.
GateReading check_traffic_gate();
asio::awaitable<TransferClearance> await_transfer_clearance();
void set_inference_pressure(bool active, std::uint64_t floor_bytes_per_second);
void forget_inference_pressure();

// The time source of a limiter; tests give a clock of their own.
struct PacingClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};
// The monotonic clock and a timer on the caller's executor.
PacingClock steady_pacing_clock();

class BandwidthLimiter {
 public:
  // Rate in bytes per second, 0 or none meaning unlimited; the timeline starts now. Null
  // `gate` means the process gate.
  explicit BandwidthLimiter(std::optional<std::uint64_t> rate, PacingClock clock = steady_pacing_clock(),
                            const TrafficGate* gate = nullptr);
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  std::uint64_t rate() const { return rate_.load(std::memory_order_acquire); }
  // Replaces the rate and restarts the timeline at the current instant.
  asio::awaitable<void> set_rate(std::uint64_t rate);
  // Returns when the caller may move `bytes` bytes: its slot on the timeline has come.
  asio::awaitable<void> acquire(std::uint64_t bytes);

  // For tests: the next instant a reservation may start.
  std::chrono::steady_clock::time_point next_free_for_testing() const { return timeline_.next_free(); }

 private:
  std::uint64_t effective_rate(const TransferClearance& clearance) const;

  std::atomic<std::uint64_t> rate_;
  PacingClock clock_;
  const TrafficGate* gate_;
  // Orders a reservation with the rate it was computed from against set_rate's restart.
  base::AsyncMutex pacing_;
  base::ByteTimeline timeline_;
};

using SharedBandwidthLimiter = std::shared_ptr<BandwidthLimiter>;

SharedBandwidthLimiter new_bandwidth_limiter(std::optional<std::uint64_t> rate);
asio::awaitable<void> set_bandwidth_rate(BandwidthLimiter& limiter, std::uint64_t rate);
asio::awaitable<void> acquire_bandwidth(BandwidthLimiter& limiter, std::uint64_t bytes);

}  // namespace quorvel::staging
