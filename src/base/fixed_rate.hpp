// A fixed-rate ticker for periodic reports: every tick keeps its place on the schedule, and
// ticks missed while a pass ran late are delivered at once afterwards (catch-up, no
// skipping). Interval (async_time.hpp) is the other kind, which delays instead.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::base {

class FixedRateTicker {
 public:
  // The first tick falls at `first`; a period that is not positive counts as one millisecond.
  FixedRateTicker(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                  std::chrono::steady_clock::time_point first)
      : timer_(ex),
        period_(period > std::chrono::steady_clock::duration::zero() ? period : std::chrono::milliseconds(1)),
        next_(first) {}

  // Waits for the next tick on the schedule (at once when it is overdue). Cancelling the
  // wait leaves the schedule unchanged.
  boost::asio::awaitable<void> tick() {
    if (std::chrono::steady_clock::now() < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(boost::asio::use_awaitable);
    }
    next_ += period_;
  }
  // Takes the tick when it is due now, without waiting.
  bool try_tick() {
    if (std::chrono::steady_clock::now() < next_) return false;
    next_ += period_;
    return true;
  }

  std::chrono::steady_clock::time_point next_tick() const noexcept { return next_; }
  std::chrono::steady_clock::duration period() const noexcept { return period_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace quorvel::base
