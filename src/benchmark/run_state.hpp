// What a run list shares between the module and its task: the cancellation state, the done
// signal and the GPU reservation guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"

namespace quorvel::benchmark {

class BenchCancelState {
 public:
  // One-way: a cancelled run or a cancel-all is never taken back.
  void cancel_run(std::int64_t result_id);
  void cancel_all();
  bool is_run_cancelled(std::int64_t result_id) const;
  bool all_cancelled() const { return all_.load(std::memory_order_acquire); }

  // Read the generation, check is_run_cancelled, then wait_changed(generation).
  std::uint64_t generation() const { return notify_.generation(); }
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen) { return notify_.wait_changed(seen); }

 private:
  base::Broadcast notify_;
  mutable std::mutex mu_;
  std::set<std::int64_t> cancelled_;
  std::atomic<bool> all_{false};
};

class BenchDoneSignal {
 public:
  void set();
  bool is_done() const { return done_.load(std::memory_order_acquire); }
  boost::asio::awaitable<void> wait();

 private:
  base::Broadcast notify_;
  std::atomic<bool> done_{false};
};

// The GPU indices one accepted run list holds in the process-wide reservation set; they
// leave the set when the guard is destroyed.
class GpuReservationGuard {
 public:
  GpuReservationGuard() = default;
  GpuReservationGuard(GpuReservationGuard&& other) noexcept : gpus_(std::move(other.gpus_)), held_(other.held_) {
    other.held_ = false;
  }
  GpuReservationGuard& operator=(GpuReservationGuard&& other) noexcept;
  GpuReservationGuard(const GpuReservationGuard&) = delete;
  GpuReservationGuard& operator=(const GpuReservationGuard&) = delete;
  ~GpuReservationGuard() { release(); }

  // Reserves every index, or nothing when one of them is already reserved.
  static std::optional<GpuReservationGuard> try_reserve(const std::vector<std::int64_t>& gpus);
  void release();

 private:
  std::vector<std::int64_t> gpus_;
  bool held_ = false;
};

// The indices reserved right now (tests and diagnostics).
std::set<std::int64_t> reserved_bench_gpus();

}  // namespace quorvel::benchmark
