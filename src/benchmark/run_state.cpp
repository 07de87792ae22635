// Cancellation, completion and the GPU reservation set of benchmark run lists.
#include "benchmark/run_state.hpp"

#include <algorithm>

namespace quorvel::benchmark {

namespace {

// Guards the process-wide set; reserving, releasing and listing each take it.
std::mutex reservation_mu;
std::set<std::int64_t>& reservation_set() {
  static std::set<std::int64_t> set;
  return set;
}

}  // namespace

void BenchCancelState::cancel_run(std::int64_t result_id) {
  {
    std::lock_guard lock(mu_);
    cancelled_.insert(result_id);
  }
  // The notice follows the insert, so a woken waiter finds the run cancelled, and it is sent after
  // unlocking so that the waiter can take the mutex at once.
  notify_.notify_all();
}

void BenchCancelState::cancel_all() {
  all_.store(true, std::memory_order_release);
  notify_.notify_all();
}

bool BenchCancelState::is_run_cancelled(std::int64_t result_id) const {
  if (all_cancelled()) return true;
  std::lock_guard lock(mu_);
  return cancelled_.contains(result_id);
}

void BenchDoneSignal::set() {
  done_.store(true, std::memory_order_release);
  notify_.notify_all();
}

boost::asio::awaitable<void> BenchDoneSignal::wait() {
  for (;;) {
    // The generation is read before the flag: a set() that falls between the check and the wait
    // has already changed it, so the wait returns instead of sleeping through the signal.
    const std::uint64_t seen = notify_.generation();
    if (is_done()) co_return;
    co_await notify_.wait_changed(seen);
  }
}

GpuReservationGuard& GpuReservationGuard::operator=(GpuReservationGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own indices go back first; overwriting the list would leave them reserved with
    // no owner.
    release();
    gpus_ = std::move(other.gpus_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

std::optional<GpuReservationGuard> GpuReservationGuard::try_reserve(const std::vector<std::int64_t>& gpus) {
  std::lock_guard lock(reservation_mu);
  auto& set = reservation_set();
  // Check and insert share one lock, so two lists cannot both win an index. A duplicate inside one
  // list, such as {0, 0}, is no conflict and is stored once.
  if (std::any_of(gpus.begin(), gpus.end(), [&set](std::int64_t g) { return set.contains(g); })) return std::nullopt;
  GpuReservationGuard guard;
  for (std::int64_t g : gpus) {
    if (set.insert(g).second) guard.gpus_.push_back(g);
  }
  guard.held_ = true;
  return guard;
}

void GpuReservationGuard::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard lock(reservation_mu);
  for (std::int64_t g : gpus_) reservation_set().erase(g);
  gpus_.clear();
}

std::set<std::int64_t> reserved_bench_gpus() {
  std::lock_guard lock(reservation_mu);
  return reservation_set();
}

}  // namespace quorvel::benchmark
