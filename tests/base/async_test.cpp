// Notifiers, async locks and one-shot channels on a four-thread runtime: what they promise
// about permits, exclusion and wake-ups, also when waits are cancelled at awkward moments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "support/async_sleep.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace base = quorvel::base;
using namespace std::chrono_literals;

// Checks the waiting primitives in two settings. The fixture starts a multi-threaded runtime for
// each test: coroutines are spawned onto its workers and report back through atomics, task handles
// or one-shot channels, while the test thread blocks in `run` or polls with `eventually`. The
// coroutines hold raw pointers to locals of the test body, so a test has to see them finish before
// it returns. `GrantThenCancel` instead drives a private io_context on the test thread, which
// fixes the order of grant, cancellation and wake-up that the threaded race tests leave to chance.
class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest() : runtime_(4) { runtime_.start(); }

  // Bridges the plain test body and coroutines: the calling thread blocks until `op` ends and gets
  // its result. Call it from the test thread; inside a coroutine it would block a worker.
  template <typename T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  asio::any_io_executor ex() { return runtime_.executor(); }

  // As a fixture member it outlives the locals of the test body, so its threads are still running
  // while those locals are destroyed.
  base::Runtime runtime_;
};

using quorvel::testing::eventually;
using quorvel::testing::sleep_for;

// Suspends and resumes through the executor's queue, so other ready coroutines get a turn even
// though there is nothing to wait for.
asio::awaitable<void> yield_now() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// The count rises only after a wait that completed normally; a cancelled or failed wait throws
// past the increment.
asio::awaitable<void> wait_then_count(base::Notify* notify, std::atomic<int>* woke) {
  co_await notify->notified();
  woke->fetch_add(1);
}

asio::awaitable<void> broadcast_then_count(base::Broadcast* broadcast, std::atomic<int>* woke) {
  co_await broadcast->wait();
  woke->fetch_add(1);
}

// True when a notification or stored permit ended the wait in time, false when the deadline
// cancelled it.
asio::awaitable<bool> notified_within(base::Notify* notify, std::chrono::microseconds limit) {
  co_return co_await base::with_deadline(limit, notify->notified());
}

// ---------------------------------------------------------------------------------------------
// Notify

TEST_F(AsyncTest, NotifyStoresOnePermitWhenNobodyWaits) {
  base::Notify notify;
  notify.notify_one();
  notify.notify_one();
  // The two limits play different roles. 30s is a ceiling that turns a hang into a failure and is
  // not normally reached; 20ms is waited out in full, because there the timeout is the expected
  // result.
  EXPECT_TRUE(run(base::with_deadline(30s, notify.notified()))) << "a stored permit completes the wait";
  EXPECT_FALSE(run(base::with_deadline(20ms, notify.notified()))) << "two notifications store one permit";
}

TEST_F(AsyncTest, NotifyOneWakesOneWaiterAtATime) {
  base::Notify notify;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) base::spawn(ex(), wait_then_count(&notify, &woke));
  // All three must be queued first. A notification sent earlier could be stored as a permit
  // instead of going to a waiter, and the counts below would no longer hold.
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 3; }));

  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woke.load() == 1; }));
  // Gives a second waiter, if one was woken by mistake, time to show up in the count.
  run(sleep_for(20ms));
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(notify.waiter_count(), 2u);

  // Two notifications back to back with two waiters queued: each must reach its own waiter. Were
  // they merged as stored permits are, `woke` would stop at 2 instead of reaching 3.
  notify.notify_one();
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woke.load() == 3; }));
  EXPECT_FALSE(run(base::with_deadline(20ms, notify.notified()))) << "each notification went to a waiter";
}

TEST_F(AsyncTest, NotifyWaitersWakesEveryWaiterAndStoresNoPermit) {
  base::Notify notify;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) base::spawn(ex(), wait_then_count(&notify, &woke));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 3; }));

  notify.notify_waiters();
  ASSERT_TRUE(eventually([&] { return woke.load() == 3; }));
  // A permit left over from the broadcast would complete this wait at once.
  EXPECT_FALSE(run(base::with_deadline(20ms, notify.notified())));

  notify.notify_waiters();  // nobody waits: nothing is kept
  EXPECT_FALSE(run(base::with_deadline(20ms, notify.notified())));
}

TEST_F(AsyncTest, TimedOutNotifyWaiterLeavesAndLaterPermitIsKept) {
  base::Notify notify;
  EXPECT_FALSE(run(base::with_deadline(10ms, notify.notified())));
  // Were the dead waiter still queued, the next `notify_one` could be spent on it and the final
  // wait would find no permit.
  EXPECT_EQ(notify.waiter_count(), 0u) << "the cancelled waiter left the queue";
  notify.notify_one();
  EXPECT_TRUE(run(base::with_deadline(30s, notify.notified())));
}

// A notification racing a deadline ends up either with the waiter or as the stored permit,
// never lost and never duplicated.
TEST_F(AsyncTest, NotificationRacingACancelledWaitIsNeverLost) {
  // The fixed seed repeats the same delays on each run; thread scheduling still varies the
  // interleaving.
  std::minstd_rand rng(7);
  // Deadline and notification delay come from the same range, so either may come first. With a
  // limit of 400 and a spin of 900 the wait tends to time out and the permit is stored; with the
  // values swapped the waiter tends to get it.
  std::uniform_int_distribution<int> jitter(0, 1500);
  for (int round = 0; round < 300; ++round) {
    // New in each round, so a permit kept in one round cannot satisfy the next.
    base::Notify notify;
    auto [tx, rx] = base::Oneshot<bool>::channel();
    const auto limit = std::chrono::microseconds(jitter(rng));
    // Parameters of a static function are copied or moved into the coroutine frame. The captures
    // of a lambda would stay in the lambda object, which may be gone before the coroutine resumes.
    struct Waiter {
      static asio::awaitable<void> run(base::Notify* notify, std::chrono::microseconds limit,
                                       base::Oneshot<bool>::Sender tx) {
        tx.send(co_await base::with_deadline(limit, notify->notified()));
      }
    };
    base::spawn(ex(), Waiter::run(&notify, limit, std::move(tx)));
    // Spins instead of sleeping, since a sleep may overshoot by more than the microsecond
    // differences this race depends on.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(jitter(rng));
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    notify.notify_one();

    // The waiter has to settle first; otherwise the probe below would compete with it for the same
    // notification.
    const std::optional<bool> got = run(rx.recv());
    ASSERT_TRUE(got.has_value());
    const bool kept = run(notified_within(&notify, 1ms));
    // Exactly one of the two must be true. Both true means the notification was duplicated, both
    // false means it was lost.
    ASSERT_NE(*got, kept) << "round " << round << ": waiter got it " << *got << ", permit kept " << kept;
  }
}

TEST_F(AsyncTest, DestroyingNotifyFailsItsWaiters) {
  auto notify = std::make_unique<base::Notify>();
  struct Waiter {
    // Outcome codes: 0 still waiting, 1 woken normally, 2 failed with operation_aborted, 3 failed
    // with another system error.
    static asio::awaitable<void> run(base::Notify* notify, std::atomic<int>* outcome) {
      try {
        co_await notify->notified();
        outcome->store(1);
      } catch (const boost::system::system_error& e) {
        outcome->store(e.code() == asio::error::operation_aborted ? 2 : 3);
      }
    }
  };
  std::atomic<int> outcome{0};
  base::spawn(ex(), Waiter::run(notify.get(), &outcome));
  ASSERT_TRUE(eventually([&] { return notify->waiter_count() == 1; }));
  // Destroyed while the coroutine is suspended inside it. The coroutine keeps the raw pointer but
  // does not use it again after the wait fails.
  notify.reset();
  ASSERT_TRUE(eventually([&] { return outcome.load() != 0; }));
  EXPECT_EQ(outcome.load(), 2);
}

// ---------------------------------------------------------------------------------------------
// Broadcast

TEST_F(AsyncTest, BroadcastWakesEveryWaiterAndAdvancesTheGeneration) {
  base::Broadcast broadcast;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) base::spawn(ex(), broadcast_then_count(&broadcast, &woke));
  ASSERT_TRUE(eventually([&] { return broadcast.waiter_count() == 4; }));
  // Read before the broadcast. If it is 7, `notify_all` makes it 8: `wait_changed(7)` returns at
  // once, while `wait_changed(8)` and a plain `wait()` both need a further broadcast.
  const std::uint64_t before = broadcast.generation();

  broadcast.notify_all();
  ASSERT_TRUE(eventually([&] { return woke.load() == 4; }));
  EXPECT_EQ(broadcast.generation(), before + 1);

  EXPECT_FALSE(run(base::with_deadline(20ms, broadcast.wait()))) << "wait() waits for the next notify_all";
  EXPECT_TRUE(run(base::with_deadline(30s, broadcast.wait_changed(before)))) << "a missed generation is seen at once";
  EXPECT_FALSE(run(base::with_deadline(20ms, broadcast.wait_changed(before + 1))));
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex and AsyncSemaphore

asio::awaitable<void> bump_under_lock(base::AsyncMutex* mutex, int* counter, std::atomic<int>* inside,
                                      std::atomic<bool>* overlapped, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex->lock();
    // A previous value other than zero means another coroutine is also between lock and unlock.
    if (inside->fetch_add(1) != 0) overlapped->store(true);
    // Read, yield and write are split on purpose to expose lost updates: if two holders both read
    // 5, both write 6 and one increment disappears from the final sum.
    const int seen = *counter;
    co_await yield_now();  // let others run while we hold the lock
    *counter = seen + 1;
    // Comes before the guard is released at the end of the iteration, so the next holder finds
    // zero.
    inside->fetch_sub(1);
  }
}

TEST_F(AsyncTest, AsyncMutexExcludesUnderContention) {
  base::AsyncMutex mutex;
  // A plain int, protected only by the mutex while the tasks run.
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<base::TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(base::spawn(ex(), bump_under_lock(&mutex, &counter, &inside, &overlapped, 300)));
  // Joining every task first is what allows the counter to be read below without the lock.
  for (auto& task : tasks) EXPECT_EQ(run(task.join()), base::TaskExit::completed);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, 8 * 300);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncTest, AsyncMutexLockTimesOutWhileHeldAndWorksAfterRelease) {
  base::AsyncMutex mutex;
  std::optional<base::AsyncMutex::Guard> held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // For an operation with a result, `with_deadline` returns an optional that is empty on timeout.
  EXPECT_FALSE(run(base::with_deadline(20ms, mutex.lock())).has_value());
  held.reset();
  // If the timed-out waiter were still queued, the release above could have handed it the lock.
  EXPECT_FALSE(mutex.is_locked()) << "the timed-out waiter did not keep the lock";
  EXPECT_TRUE(run(base::with_deadline(30s, mutex.lock())).has_value());
}

// An unlock racing a waiter's deadline hands the lock over or leaves it free; it never
// strands the mutex locked with nobody holding it.
TEST_F(AsyncTest, UnlockRacingACancelledLockNeverStrandsTheMutex) {
  std::minstd_rand rng(11);
  std::uniform_int_distribution<int> jitter(0, 1500);
  // Shared by all rounds, unlike the notifier in the similar race above, so each round also starts
  // from the state the last one left.
  base::AsyncMutex mutex;
  struct Waiter {
    static asio::awaitable<void> run(base::AsyncMutex* mutex, std::chrono::microseconds limit) {
      auto guard = co_await base::with_deadline(limit, mutex->lock());
      (void)guard;  // dropped at once when it was won
    }
  };
  for (int round = 0; round < 300; ++round) {
    // Held before the waiter is spawned, so a waiter that starts early has to queue and the
    // release below can meet its deadline.
    std::optional<base::AsyncMutex::Guard> held = mutex.try_lock();
    ASSERT_TRUE(held.has_value()) << "round " << round;
    base::TaskHandle waiter = base::spawn(ex(), Waiter::run(&mutex, std::chrono::microseconds(jitter(rng))));
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(jitter(rng));
    while (std::chrono::steady_clock::now() < spin_until) {
    }
    held.reset();
    // A guard the waiter won is destroyed with its coroutine's locals before the join completes. A
    // mutex still locked after this therefore has no holder.
    ASSERT_EQ(run(waiter.join()), base::TaskExit::completed);
    ASSERT_FALSE(mutex.is_locked()) << "round " << round;
  }
}

TEST_F(AsyncTest, SemaphoreCountsPermitsAndWakesAWaiterOnRelease) {
  base::AsyncSemaphore slots(2);
  auto a = slots.try_acquire();
  auto b = slots.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.try_acquire().has_value());
  EXPECT_EQ(slots.available(), 0u);
  EXPECT_FALSE(run(base::with_deadline(20ms, slots.acquire())).has_value());

  struct Taker {
    static asio::awaitable<void> run(base::AsyncSemaphore* slots, std::atomic<bool>* got) {
      // Held until the coroutine ends, which is why one permit is available again after the join.
      auto permit = co_await slots->acquire();
      got->store(true);
    }
  };
  std::atomic<bool> got{false};
  base::TaskHandle taker = base::spawn(ex(), Taker::run(&slots, &got));
  run(sleep_for(10ms));
  EXPECT_FALSE(got.load());
  // `a` keeps its permit, so this release frees exactly the one the taker needs: 0 available, then
  // 1 once the taker has finished.
  b.reset();
  EXPECT_EQ(run(taker.join()), base::TaskExit::completed);
  EXPECT_TRUE(got.load());
  EXPECT_EQ(slots.available(), 1u) << "the taker's permit came back when it ended";
  a.reset();
  EXPECT_EQ(slots.available(), 2u);
}

// ---------------------------------------------------------------------------------------------
// AsyncRwLock

TEST_F(AsyncTest, RwLockReadersShareAndWriterExcludes) {
  base::AsyncRwLock lock;
  auto r1 = lock.try_read();
  ASSERT_TRUE(r1.has_value());
  // The guard returned here is a temporary that goes at the end of the statement, leaving `r1` as
  // the only reader.
  EXPECT_TRUE(run(base::with_deadline(30s, lock.read())).has_value()) << "readers share the lock";
  EXPECT_FALSE(lock.try_write().has_value());
  EXPECT_FALSE(run(base::with_deadline(20ms, lock.write())).has_value());
  r1.reset();

  // Also shows that the timed-out writer left nothing behind, as a leftover queue entry or grant
  // would make this fail.
  auto w = lock.try_write();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(lock.try_read().has_value());
  EXPECT_FALSE(run(base::with_deadline(20ms, lock.read())).has_value());
  EXPECT_FALSE(run(base::with_deadline(20ms, lock.write())).has_value());
  w.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

struct RwTasks {
  // `state` is 1 while the lock is held and 2 just before release, so a value of 0 proves that the
  // writer has not got in.
  static asio::awaitable<void> write_once(base::AsyncRwLock* lock, std::atomic<int>* state) {
    auto guard = co_await lock->write();
    state->store(1);
    co_await sleep_for(10ms);
    state->store(2);
  }
  static asio::awaitable<void> read_once(base::AsyncRwLock* lock, std::atomic<bool>* got) {
    auto guard = co_await lock->read();
    got->store(true);
  }
  // Waits for the write lock until `give_up` is notified.
  static asio::awaitable<void> write_until(base::AsyncRwLock* lock, base::Notify* give_up) {
    // `select` ends with whichever operation finishes first and cancels the other, so a
    // notification withdraws the queued write request.
    auto outcome = co_await base::select(lock->write(), give_up->notified());
    (void)outcome;
  }
};

TEST_F(AsyncTest, RwLockQueuedWriterHoldsBackLaterReaders) {
  base::AsyncRwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());
  std::atomic<int> writer_state{0};
  base::TaskHandle writer = base::spawn(ex(), RwTasks::write_once(&lock, &writer_state));
  // The held lock is shared, so `try_read` keeps succeeding until the writer is queued. Each
  // successful probe drops its guard at once and does not hold the writer up.
  ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); })) << "a queued writer blocks new readers";
  EXPECT_EQ(writer_state.load(), 0);

  reader.reset();
  EXPECT_EQ(run(writer.join()), base::TaskExit::completed);
  EXPECT_EQ(writer_state.load(), 2);
  EXPECT_TRUE(lock.try_read().has_value());
}

TEST_F(AsyncTest, RwLockWriterGivingUpLetsWaitingReadersIn) {
  base::AsyncRwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());
  base::Notify give_up;
  base::TaskHandle writer = base::spawn(ex(), RwTasks::write_until(&lock, &give_up));
  ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); }));
  std::atomic<bool> second_reader{false};
  base::TaskHandle late_reader = base::spawn(ex(), RwTasks::read_once(&lock, &second_reader));
  // Time for the late reader to reach the lock; it must still be waiting when the flag is checked.
  run(sleep_for(10ms));
  EXPECT_FALSE(second_reader.load()) << "queued behind the writer";

  // Works even if the writer has not reached its wait on `give_up` yet, because the notification
  // is then stored as a permit.
  give_up.notify_one();
  EXPECT_EQ(run(writer.join()), base::TaskExit::completed);
  // The first reader has released nothing, so no unlock can wake the late reader. The writer's
  // withdrawal itself has to let it in.
  EXPECT_TRUE(run(base::with_deadline(30s, late_reader.join())).has_value());
  EXPECT_TRUE(second_reader.load()) << "let in while the first reader still holds the lock";
  reader.reset();
  EXPECT_TRUE(lock.try_write().has_value());
}

// ---------------------------------------------------------------------------------------------
// A waiter cancelled after it was granted but before it saw the grant. One io_context driven by
// hand puts the grant and the cancellation back to back, ahead of the wake-up.

class GrantThenCancel {
 public:
  // Starts `op` with a cancellation slot attached and polls until nothing is ready, which leaves a
  // waiting `op` suspended in its queue.
  void start(asio::awaitable<void> op) {
    asio::co_spawn(ctx_, std::move(op),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) { outcome_ = e; }));
    drive();
  }

  // Grant and cancellation share one handler. The wake-up caused by the grant is queued on the
  // same context and cannot run between them. Capturing by reference works because `drive` runs
  // the handler before this method returns.
  void grant_then_cancel(const std::function<void()>& grant) {
    asio::post(ctx_, [&] {
      grant();
      // Terminal is the cancellation type that a coroutine started with `co_spawn` reacts to by
      // default.
      signal_.emit(asio::cancellation_type::terminal);
    });
    drive();
  }

  // Whether the waiter ended with operation_aborted.
  bool aborted() const {
    // Still running and finished without an error both count as not aborted.
    if (!outcome_ || !*outcome_) return false;
    try {
      std::rethrow_exception(*outcome_);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }

  // Runs `op` to its end on the same context; true when it completed without waiting.
  bool completes_at_once(asio::awaitable<void> op) {
    // Stays false when `op` is still suspended after the poll, since its completion handler has
    // not run, and also when it ended with an exception.
    bool done = false;
    asio::co_spawn(ctx_, std::move(op), [&done](std::exception_ptr e) { done = !e; });
    drive();
    return done;
  }

  void spawn(asio::awaitable<void> op) {
    asio::co_spawn(ctx_, std::move(op), asio::detached);
    drive();
  }

 private:
  // `poll` runs what is ready without blocking, so a suspended waiter cannot hang the test. Once
  // an io_context has run out of work it stays stopped, and further polls do nothing until
  // `restart`.
  void drive() {
    ctx_.restart();
    ctx_.poll();
  }

  asio::io_context ctx_;
  asio::cancellation_signal signal_;
  // Empty while the operation runs; afterwards it holds a null pointer for success or the
  // exception that ended it.
  std::optional<std::exception_ptr> outcome_;
};

// `out` is filled only after the lock was won; a cancelled wait throws first and leaves it empty.
asio::awaitable<void> lock_into(base::AsyncMutex* mutex, std::optional<base::AsyncMutex::Guard>* out) {
  out->emplace(co_await mutex->lock());
}

asio::awaitable<void> write_into(base::AsyncRwLock* lock, std::optional<base::AsyncRwLock::WriteGuard>* out) {
  out->emplace(co_await lock->write());
}

TEST(AsyncGrantThenCancel, NotifyPermitGoesBackToTheNotifier) {
  base::Notify notify;
  GrantThenCancel drive;
  drive.start(notify.notified());
  ASSERT_EQ(notify.waiter_count(), 1u);
  // `notify_one` picks the suspended waiter, then the cancellation arrives before it resumes. The
  // wait must fail and also give the permit back.
  drive.grant_then_cancel([&] { notify.notify_one(); });
  EXPECT_TRUE(drive.aborted());
  EXPECT_TRUE(drive.completes_at_once(notify.notified())) << "the permit was stored again";
}

TEST(AsyncGrantThenCancel, NotifyPermitPassesToTheNextWaiter) {
  base::Notify notify;
  GrantThenCancel drive;
  drive.start(notify.notified());
  std::atomic<int> woke{0};
  // Queued second, so the grant goes to the waiter that is about to be cancelled.
  drive.spawn(wait_then_count(&notify, &woke));
  ASSERT_EQ(notify.waiter_count(), 2u);
  drive.grant_then_cancel([&] { notify.notify_one(); });
  EXPECT_TRUE(drive.aborted());
  EXPECT_EQ(woke.load(), 1) << "the notification passed to the waiter behind";
  // Together with the count of 1 this accounts for the single notification: passed on once, with
  // no copy left as a permit.
  EXPECT_FALSE(drive.completes_at_once(notify.notified())) << "and was not also stored";
}

TEST(AsyncGrantThenCancel, MutexIsUnlockedAgain) {
  base::AsyncMutex mutex;
  std::optional<base::AsyncMutex::Guard> held = mutex.try_lock();
  std::optional<base::AsyncMutex::Guard> won;
  GrantThenCancel drive;
  drive.start(lock_into(&mutex, &won));
  // Releasing the guard hands the lock to the queued waiter, which is cancelled before it can
  // build a guard of its own. No guard is left to unlock the mutex, so the cancelled wait has to
  // do it.
  drive.grant_then_cancel([&] { held.reset(); });
  EXPECT_TRUE(drive.aborted());
  EXPECT_FALSE(won.has_value());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncGrantThenCancel, RwLockWriterGivesTheLockBack) {
  base::AsyncRwLock lock;
  std::optional<base::AsyncRwLock::ReadGuard> reader = lock.try_read();
  std::optional<base::AsyncRwLock::WriteGuard> won;
  GrantThenCancel drive;
  drive.start(write_into(&lock, &won));
  drive.grant_then_cancel([&] { reader.reset(); });
  EXPECT_TRUE(drive.aborted());
  EXPECT_FALSE(won.has_value());
  // A write lock needs the lock entirely free, so this fails if either the old reader or the
  // cancelled writer is still counted.
  EXPECT_TRUE(lock.try_write().has_value());
}

// ---------------------------------------------------------------------------------------------
// Oneshot

TEST_F(AsyncTest, OneshotDeliversTheValueAcrossThreads) {
  // A move-only payload: the channel has to compile and work without copying the value.
  auto [tx, rx] = base::Oneshot<std::unique_ptr<int>>::channel();
  struct Sender {
    static asio::awaitable<void> run(base::Oneshot<std::unique_ptr<int>>::Sender tx) {
      // The delay lets the receiver start waiting first, so the send normally has to wake it from
      // another thread.
      co_await sleep_for(5ms);
      EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
      EXPECT_FALSE(tx.send(std::make_unique<int>(43))) << "a value is sent once";
    }
  };
  base::spawn(ex(), Sender::run(std::move(tx)));
  std::optional<std::unique_ptr<int>> got = run(rx.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
  // Returns empty instead of waiting, as the single value has already been taken.
  EXPECT_FALSE(run(rx.recv()).has_value()) << "nothing more comes";
}

TEST_F(AsyncTest, OneshotReportsADroppedEnd) {
  {
    auto [tx, rx] = base::Oneshot<int>::channel();
    struct Dropper {
      static asio::awaitable<void> run(base::Oneshot<int>::Sender tx) {
        co_await sleep_for(5ms);
        (void)tx;  // dropped without sending when the frame ends
      }
    };
    base::spawn(ex(), Dropper::run(std::move(tx)));
    // The sender dies with the coroutine frame, and that must wake the receiver with an empty
    // result.
    EXPECT_EQ(run(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = base::Oneshot<int>::channel();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // The receiver was moved into a block-local variable and destroyed there; the sender sees this
    // without having to send.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST_F(AsyncTest, OneshotCancelledReceiveKeepsTheValueForTheNextOne) {
  auto [tx, rx] = base::Oneshot<int>::channel();
  // The timeout ends only this receive. `rx` is still alive, so the channel stays open and the
  // later send succeeds.
  EXPECT_FALSE(run(base::with_deadline(10ms, rx.recv())).has_value());
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(run(rx.recv()), std::optional<int>(5));
}

}  // namespace
