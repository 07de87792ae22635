/*
 * Counts slots in use against an adjustable maximum under one mutex; a release or a new maximum
 * wakes the waiters to compete again.
 */
#include "transfer/connection_budget.hpp"

namespace quorvel::transfer {

namespace asio = boost::asio;

asio::awaitable<void> LocalConnectionBudget::acquire_one() {
  for (;;) {
    // Read before the check, so a release between the check and the wait still ends the wait.
    const std::uint64_t seen = changed_.generation();
    {
      std::lock_guard guard(lock_);
      if (in_use_ < max_) {
        in_use_ += 1;
        co_return;
      }
    }
    co_await changed_.wait_changed(seen);
  }
}

std::uint64_t LocalConnectionBudget::free_slots() {
  std::lock_guard guard(lock_);
  // set_max can drop the maximum below the slots in use: with 5 held and a maximum of 3, the
  // subtraction would wrap.
  return in_use_ < max_ ? max_ - in_use_ : 0;
}

asio::awaitable<bool> LocalConnectionBudget::try_acquire(std::uint64_t count) {
  std::lock_guard guard(lock_);
  if (in_use_ + count > max_) co_return false;
  in_use_ += count;
  co_return true;
}

void LocalConnectionBudget::release(std::uint64_t count) {
  {
    std::lock_guard guard(lock_);
    in_use_ = count > in_use_ ? 0 : in_use_ - count;
  }
  changed_.notify_all();
}

void LocalConnectionBudget::set_max(std::uint64_t max) {
  {
    std::lock_guard guard(lock_);
    max_ = max;
  }
  changed_.notify_all();
}

std::uint64_t LocalConnectionBudget::in_use() {
  std::lock_guard guard(lock_);
  return in_use_;
}

}  // namespace quorvel::transfer
