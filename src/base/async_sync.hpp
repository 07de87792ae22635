// Coroutine synchronisation: notifiers, async locks and a cancellation flag. Safe to use from
// any number of runtime threads at once; waiters are always resumed on their own executor,
// never inside a notifier's call. Share them by shared_ptr; destroying one fails its
// waiters with operation_aborted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async_core.hpp"

namespace quorvel::base {

namespace detail {
class NotifyState;
class BroadcastState;
class SemaphoreState;
class RwLockState;
}  // namespace detail

// Notify-one with memory: a notification given while nobody waits is kept as one permit
// (several such notifications still make one permit) and taken by the next `notified()`.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest waiting waiter, or stores the permit when nobody waits.
  void notify_one();
  // Wakes every waiter waiting right now; stores no permit.
  void notify_waiters();
  // Completes at once when a permit is stored (taking it), else at the next notification.
  asio::awaitable<void> notified();
  // Takes the stored permit without waiting; false when there is none.
  bool try_notified();

  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

// Wake-all notifier with a generation counter. To avoid missing a wake-up between checking a
// condition and waiting, read `generation()` first, check, then `wait_changed(seen)`.
class Broadcast {
 public:
  Broadcast();
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Advances the generation and wakes every waiter.
  void notify_all();
  // Completes at the next `notify_all`.
  asio::awaitable<void> wait();
  // Completes once the generation differs from `seen` (at once when it already does).
  asio::awaitable<void> wait_changed(std::uint64_t seen);
  std::uint64_t generation() const;

  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::BroadcastState> state_;
};

// Counting semaphore, FIFO: a waiter never overtakes an earlier one.
class AsyncSemaphore {
 public:
  // One permit held; returned when destroyed. Keeps the semaphore alive.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();

   private:
    friend class AsyncSemaphore;
    friend class AsyncMutex;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  friend class AsyncMutex;
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Async mutex, FIFO. The guard unlocks when destroyed and keeps the mutex alive.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  AsyncSemaphore permits_;
};

// Async reader-writer lock, FIFO: a queued writer holds back readers that come after it, so
// writers are never starved.
class AsyncRwLock {
 public:
  // A held read (or, exclusive, write) access; given back when destroyed or unlocked.
  template <bool Exclusive>
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit Guard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

// Both guards are defined once, in async.cpp.
extern template class AsyncRwLock::Guard<false>;
extern template class AsyncRwLock::Guard<true>;

// A shared flag that long blocking work polls between files and steps. Copies share one flag.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace quorvel::base
