// Tasks (abort, join, detach, the panic hook), deadlines, select, the periodic ticker and the
// runtime with its blocking pool, on real runtime threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <set>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "support/async_sleep.hpp"
#include "support/eventually.hpp"
#include "base/lanes.hpp"
#include "base/fixed_rate.hpp"

namespace {

namespace asio = boost::asio;
namespace base = quorvel::base;
using namespace std::chrono_literals;

// Exercises tasks, deadlines, select, tickers, lanes and blocking jobs on real threads. The
// fixture starts a four-thread runtime; its run blocks the test thread until a coroutine has
// ended, while spawn sets a task going beside it. Tests that depend on a thread count or on the
// runtime's end build a Runtime of their own. A typical abort test waits with eventually until the
// task is registered as a waiter, aborts it, joins it and then reads from a Probe how the wait
// ended.
class AsyncTaskTest : public ::testing::Test {
 protected:
  AsyncTaskTest() : runtime_(4) { runtime_.start(); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  asio::any_io_executor ex() { return runtime_.executor(); }

  // Destroyed after the locals of a test body, so a task that points at such locals must have
  // ended before the body returns.
  base::Runtime runtime_;
};

// Collects what reaches the panic hook during one test and restores the default after.
class HookRecorder {
 public:
  // The hook is process-wide and captures this, so the recorder must outlive the tasks whose
  // exceptions it collects.
  HookRecorder() {
    base::set_task_panic_hook([this](std::string_view what) {
      // The hook runs on whichever thread the exception surfaced, while the test thread may be
      // reading the list.
      std::lock_guard lock(mu_);
      seen_.emplace_back(what);
    });
  }
  ~HookRecorder() { base::set_task_panic_hook({}); }

  // Returns a copy made under the lock, so the caller can compare it while the hook may still be
  // adding entries.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

using quorvel::testing::eventually;
using quorvel::testing::sleep_for;

// Marks how a long wait ended: 1 completed, 2 cancelled, and sets `unwound` from a destructor.
struct Probe {
  // Stays 0 while the wait is going on, and also when the frame is unwound without either mark
  // being set.
  std::atomic<int> ended{0};
  std::atomic<bool> unwound{false};
};

// Sleeps for d and then returns value. A cancellation arrives as operation_aborted thrown from the
// sleep; it is recorded and passed on, so that the deadline, select or task around it sees it too.
asio::awaitable<int> long_wait(Probe* probe, std::chrono::steady_clock::duration d, int value) {
  // A destructor runs on return, on an exception and when a suspended frame is destroyed, so
  // unwound covers endings that no statement in the body could record.
  struct Unwind {
    Probe* probe;
    ~Unwind() { probe->unwound.store(true); }
  } unwind{probe};
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) probe->ended.store(2);
    // Without the rethrow the coroutine would go on, overwrite the mark with 1 and return a value
    // as if the wait had completed.
    throw;
  }
  probe->ended.store(1);
  co_return value;
}

// Catches nothing, so an abort leaves ended at 0 and shows just in unwound; long_wait would record
// 2.
asio::awaitable<void> wait_notified(base::Notify* notify, Probe* probe) {
  struct Unwind {
    Probe* probe;
    ~Unwind() { probe->unwound.store(true); }
  } unwind{probe};
  co_await notify->notified();
  probe->ended.store(1);
}

// ---------------------------------------------------------------------------------------------
// Tasks

TEST_F(AsyncTaskTest, AbortStopsATaskWhereItWaitsAndJoinReportsIt) {
  base::Notify notify;
  Probe probe;
  base::TaskHandle task = base::spawn(ex(), wait_notified(&notify, &probe));
  // The abort is meant to hit a task that is already waiting, so the test holds back until the
  // notifier counts it.
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  EXPECT_FALSE(task.is_finished());

  task.abort();
  // Join reports only after the frame is gone, so the probe can be read directly below without
  // polling.
  EXPECT_EQ(run(task.join()), base::TaskExit::aborted);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(probe.unwound.load());
  EXPECT_EQ(probe.ended.load(), 0) << "the task did not go on past its wait";
  EXPECT_EQ(notify.waiter_count(), 0u);

  task.abort();  // harmless once finished
  EXPECT_EQ(run(task.join()), base::TaskExit::aborted);
}

TEST_F(AsyncTaskTest, AbortRightAfterSpawnStopsTheTaskAtItsFirstWait) {
  struct Body {
    static asio::awaitable<void> run(Probe* probe) { co_await long_wait(probe, 10s, 0); }
  };
  // The abort races with the task's start and may land before the body runs or during its first
  // wait; twenty rounds give both a chance.
  for (int i = 0; i < 20; ++i) {
    Probe p;
    base::TaskHandle task = base::spawn(ex(), Body::run(&p));
    task.abort();
    // The probe lives in this round's scope, so the task must have ended before the next round
    // begins.
    ASSERT_TRUE(run(base::with_deadline(30s, task.join())).has_value());
    // 0 means the body never reached its wait and 2 that the wait was cancelled; 1 would mean the
    // full ten seconds had passed.
    EXPECT_NE(p.ended.load(), 1);
  }
}

TEST_F(AsyncTaskTest, FinishedTaskJoinsAsCompletedAndDroppedHandleDetaches) {
  Probe probe;
  // The probe is passed as a parameter, which is kept in the coroutine's frame. A capture would
  // live in the temporary lambda, which is gone after this statement while the task still runs.
  base::TaskHandle task = base::spawn(ex(), [](Probe* p) -> asio::awaitable<void> {
    co_await long_wait(p, 1ms, 0);
  }(&probe));
  EXPECT_EQ(run(task.join()), base::TaskExit::completed);
  task.abort();
  EXPECT_EQ(run(task.join()), base::TaskExit::completed) << "an abort after the end changes nothing";

  base::Notify notify;
  Probe detached;
  base::spawn(ex(), wait_notified(&notify, &detached));  // handle dropped at once
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  notify.notify_one();
  EXPECT_TRUE(eventually([&] { return detached.ended.load() == 1; })) << "a dropped handle does not abort";
}

TEST_F(AsyncTaskTest, ScopedTaskAbortsWhenDestroyed) {
  base::Notify notify;
  Probe probe;
  // Keeps a second handle to the task, so that its exit can still be joined after the scoped owner
  // is gone.
  base::TaskHandle seen;
  {
    base::ScopedTask scoped(base::spawn(ex(), wait_notified(&notify, &probe)));
    seen = scoped.handle();
    ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  }
  EXPECT_EQ(run(seen.join()), base::TaskExit::aborted);
  EXPECT_TRUE(probe.unwound.load());
}

TEST_F(AsyncTaskTest, ExceptionsEscapingATaskReachThePanicHook) {
  HookRecorder hook;
  struct Throwers {
    static asio::awaitable<void> std_exception() {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }
    static asio::awaitable<void> other() {
      co_await sleep_for(1ms);
      // An int carries no message, so the hook receives the fixed text "panic" instead.
      throw 42;
    }
  };
  // Each task is joined before the next is spawned, which fixes the order of the recorded
  // messages. It also shows that the hook has been called by the time join returns.
  EXPECT_EQ(run(base::spawn(ex(), Throwers::std_exception()).join()), base::TaskExit::panicked);
  EXPECT_EQ(run(base::spawn(ex(), Throwers::other()).join()), base::TaskExit::panicked);
  EXPECT_EQ(hook.seen(), (std::vector<std::string>{"boom", "panic"}));

  // The cancellation an abort causes is not a panic.
  base::Notify notify;
  Probe probe;
  base::TaskHandle aborted = base::spawn(ex(), wait_notified(&notify, &probe));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  aborted.abort();
  EXPECT_EQ(run(aborted.join()), base::TaskExit::aborted);
  // Still just the two entries from above: the abort added none.
  EXPECT_EQ(hook.seen().size(), 2u);
}

TEST_F(AsyncTaskTest, ExceptionFromAPlainHandlerReachesTheHookAndTheRuntimeGoesOn) {
  HookRecorder hook;
  // This handler is not a task, so its exception leaves through the thread's own event loop. The
  // runtime has to catch it there, or that thread would stop serving.
  asio::post(runtime_.context(), [] { throw std::runtime_error("handler failed"); });
  ASSERT_TRUE(eventually([&] { return hook.seen().size() == 1; }));
  EXPECT_EQ(hook.seen().front(), "handler failed");
  Probe probe;
  // A normal wait afterwards shows that the runtime still runs work.
  EXPECT_EQ(run(long_wait(&probe, 1ms, 5)), 5);
}

// ---------------------------------------------------------------------------------------------
// Deadlines

TEST_F(AsyncTaskTest, DeadlineCancelsTheOperationAndReturnsNothing) {
  Probe probe;
  // The operation would take ten seconds; the deadline cancels it after 20 ms, waits for it to
  // unwind and then returns an empty optional.
  const std::optional<int> got = run(base::with_deadline(20ms, long_wait(&probe, 10s, 1)));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(probe.ended.load(), 2) << "the operation saw the cancellation";
  EXPECT_TRUE(probe.unwound.load()) << "and had ended before with_deadline returned";
}

TEST_F(AsyncTaskTest, DeadlineReturnsTheValueInTimeAndPassesExceptionsOn) {
  Probe probe;
  EXPECT_EQ(run(base::with_deadline(30s, long_wait(&probe, 1ms, 7))), std::optional<int>(7));
  EXPECT_EQ(probe.ended.load(), 1);

  struct Failing {
    static asio::awaitable<int> run() {
      co_await sleep_for(1ms);
      throw std::runtime_error("inner failure");
    }
  };
  // A failure of the operation is thrown to the caller and not reported as a time-out.
  EXPECT_THROW(run(base::with_deadline(30s, Failing::run())), std::runtime_error);

  Probe at;
  // This form takes a point in time instead of a duration, and must not return before that point
  // is reached.
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(run(base::with_deadline(deadline, long_wait(&at, 10s, 1))).has_value());
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(at.ended.load(), 2);

  // Adding the largest duration to the current time would overflow and could give a deadline in
  // the past; the wait must complete with its value 2 instead.
  EXPECT_EQ(run(base::with_deadline(std::chrono::steady_clock::duration::max(), long_wait(&at, 1ms, 2))),
            std::optional<int>(2))
      << "an unbounded deadline does not overflow";
}

TEST_F(AsyncTaskTest, AbortingATaskInsideADeadlineStopsTheTask) {
  base::Notify notify;
  std::atomic<bool> went_on{false};
  struct Body {
    static asio::awaitable<void> run(base::Notify* notify, std::atomic<bool>* went_on) {
      // A time-out makes with_deadline return normally, but an abort of the task has to come out
      // as an exception. If the two were confused, the next line would run and set went_on.
      co_await base::with_deadline(10s, notify->notified());
      went_on->store(true);
      co_await sleep_for(1ms);
    }
  };
  base::TaskHandle task = base::spawn(ex(), Body::run(&notify, &went_on));
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  task.abort();
  EXPECT_EQ(run(base::with_deadline(30s, task.join())), std::optional(base::TaskExit::aborted));
  EXPECT_FALSE(went_on.load()) << "the abort is not mistaken for a time-out";
}

// ---------------------------------------------------------------------------------------------
// select

TEST_F(AsyncTaskTest, SelectReturnsTheFirstAndCancelsTheRest) {
  Probe slow;
  Probe fast;
  struct Branches {
    static asio::awaitable<void> nothing(Probe* probe) { co_await long_wait(probe, 10s, 0); }
  };
  // The index in the result follows the order of the arguments, so the fast wait is index 1. A
  // branch may return nothing, as the third one does.
  auto which = run(base::select(long_wait(&slow, 10s, 1), long_wait(&fast, 1ms, 2), Branches::nothing(&slow)));
  ASSERT_EQ(which.index(), 1u);
  EXPECT_EQ(std::get<1>(which), 2);
  EXPECT_EQ(slow.ended.load(), 2) << "the losers were cancelled before select returned";
}

TEST_F(AsyncTaskTest, SelectPicksAmongReadyBranchesInRandomOrder) {
  base::Notify a;
  base::Notify b;
  int first = 0;
  int second = 0;
  for (int i = 0; i < 200; ++i) {
    // Both permits are stored before select starts, so neither branch has a head start and the
    // choice is select's own.
    a.notify_one();
    b.notify_one();
    auto which = run(base::select(a.notified(), b.notified()));
    (which.index() == 0 ? first : second) += 1;
  }
  // Even odds give about 100 wins each in 200 rounds. The bound of 20 is far enough away that
  // chance will not fail the test, yet a fixed preference for one branch does.
  EXPECT_GT(first, 20);
  EXPECT_GT(second, 20);
}

TEST_F(AsyncTaskTest, SelectPassesTheWinnersExceptionOn) {
  Probe slow;
  struct Failing {
    static asio::awaitable<void> run() {
      co_await sleep_for(1ms);
      throw std::runtime_error("first to end");
    }
  };
  // The loser must be cancelled and finished before the exception reaches the caller, which the
  // mark 2 below confirms.
  EXPECT_THROW(run(base::select(Failing::run(), long_wait(&slow, 10s, 1))), std::runtime_error);
  EXPECT_EQ(slow.ended.load(), 2);
}

// A notification that reaches a select just as its timer fires ends with the select or as the
// stored permit, never lost and never duplicated: the branch that took it wins even when the
// timer's completion is queued ahead of its own.
TEST_F(AsyncTaskTest, SelectNeverLosesANotificationRacingItsTimer) {
  struct Round {
    static asio::awaitable<void> notify_after(base::Notify* notify, std::chrono::microseconds delay) {
      co_await sleep_for(delay);
      notify->notify_one();
    }
    // True when the notification won the race against the timer of length pass.
    static asio::awaitable<bool> notified_first(base::Notify* notify, std::chrono::microseconds pass) {
      auto which = co_await base::select(base::sleep_for(pass), notify->notified());
      co_return which.index() == 1;
    }
  };
  // The fixed seed repeats the sequence of delays from run to run, though the threads still
  // interleave differently.
  std::minstd_rand rng(11);
  // The two ranges overlap, so in some rounds the notification comes first, in others the timer,
  // and in some they nearly coincide.
  std::uniform_int_distribution<int> pass_us(50, 250);
  std::uniform_int_distribution<int> delay_us(0, 300);
  int sent = 0;
  int received = 0;
  int duplicated = 0;
  for (int round = 0; round < 300; ++round) {
    // A new notifier for each round keeps a permit left over from one round from being counted in
    // the next.
    base::Notify notify;
    const auto pass = std::chrono::microseconds(pass_us(rng));
    base::TaskHandle notifier = base::spawn(ex(), Round::notify_after(&notify, std::chrono::microseconds(delay_us(rng))));
    const bool won = run(Round::notified_first(&notify, pass));
    // The notification may be sent after select has ended, so the notifier must be finished before
    // the permit is looked for.
    ASSERT_EQ(run(base::with_deadline(30s, notifier.join())), std::optional(base::TaskExit::completed));
    ++sent;
    const bool kept = notify.try_notified();
    // If the timer wins at 100 us and the notification comes at 200 us, won is false and kept is
    // true: received once, not duplicated. Both false would be a lost notification, both true a
    // duplicated one.
    received += (won || kept) ? 1 : 0;
    duplicated += (won && kept) ? 1 : 0;
  }
  EXPECT_EQ(received, sent) << sent - received << " notifications lost";
  EXPECT_EQ(duplicated, 0);
}

// Branches that are ready at once: the winner takes its value, every loser leaves its own in
// place, whatever order the branches started in.
TEST_F(AsyncTaskTest, SelectLeavesTheLosersReadyValueInPlace) {
  for (int i = 0; i < 100; ++i) {
    base::Notify a;
    base::Notify b;
    a.notify_one();
    b.notify_one();
    auto two_permits = run(base::select(a.notified(), b.notified()));
    const bool a_kept = a.try_notified();
    const bool b_kept = b.try_notified();
    // The permits are taken back out here, which shows what the loser left behind. If branch 0
    // won, a is used up and b must still hold its permit, and the other way round.
    ASSERT_NE(a_kept, b_kept) << "round " << i << ": exactly one permit taken";
    ASSERT_EQ(two_permits.index() == 0, b_kept) << "round " << i << ": by the winner";

    auto [tx, rx] = base::Oneshot<int>::channel();
    // The value is in the channel before select starts, so both branches of the next race are
    // ready at once.
    tx.send(7);
    base::Notify n;
    n.notify_one();
    auto value_or_permit = run(base::select(rx.recv(), n.notified()));
    // Looks for what is left after the race: the value if the permit won, the permit if the value
    // won.
    const std::optional<int> left = rx.try_recv();
    const bool permit_left = n.try_notified();
    if (value_or_permit.index() == 0) {
      ASSERT_EQ(std::get<0>(value_or_permit), std::optional(7)) << "round " << i;
      ASSERT_TRUE(permit_left) << "round " << i << ": the permit stays with the notifier";
    } else {
      // The losing receive must not have taken the 7 out of the channel, or the value would be
      // gone with the cancelled branch.
      ASSERT_EQ(left, std::optional(7)) << "round " << i << ": the value stays in the channel";
      ASSERT_FALSE(permit_left) << "round " << i;
    }
  }
}

// Cancelling the caller (a deadline around the select, an aborted task) cancels every branch
// and fails the select; a later notification is kept as the permit.
TEST_F(AsyncTaskTest, CancellingASelectsCallerCancelsEveryBranch) {
  struct Body {
    static asio::awaitable<void> race(base::Notify* notify, Probe* probe) {
      co_await base::select(notify->notified(), long_wait(probe, 10s, 1));
    }
    // For an operation without a value the deadline yields a bool, false on a time-out.
    static asio::awaitable<bool> race_within(base::Notify* notify, Probe* probe) {
      co_return co_await base::with_deadline(20ms, race(notify, probe));
    }
  };
  {
    base::Notify notify;
    Probe probe;
    EXPECT_FALSE(run(Body::race_within(&notify, &probe)));
    EXPECT_EQ(probe.ended.load(), 2);
    // The cancelled branch has to be taken off the notifier's list. Otherwise the notification
    // sent next would go to a waiter that no longer exists instead of being stored as a permit.
    EXPECT_EQ(notify.waiter_count(), 0u);
    notify.notify_one();
    EXPECT_TRUE(notify.try_notified());
  }
  {
    base::Notify notify;
    Probe probe;
    // The same checks with an abort of the whole task in place of a deadline around the select.
    base::TaskHandle task = base::spawn(ex(), Body::race(&notify, &probe));
    ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
    task.abort();
    EXPECT_EQ(run(base::with_deadline(30s, task.join())), std::optional(base::TaskExit::aborted));
    EXPECT_EQ(probe.ended.load(), 2);
    EXPECT_EQ(notify.waiter_count(), 0u);
    notify.notify_one();
    EXPECT_TRUE(notify.try_notified());
  }
}

// Zero deadlines and branches that are ready at once make Asio cancel a branch before it
// first ran; the race must still finish, from a plain coroutine and from inside a task.
struct Races {
  // Runs both kinds of race in each round and counts the deadlines that expired. The expected
  // result equals rounds; a race that never finished would leave the caller waiting.
  static asio::awaitable<int> run(int rounds) {
    int finished = 0;
    for (int i = 0; i < rounds; ++i) {
      base::Notify a;
      base::Notify b;
      a.notify_one();
      b.notify_one();
      co_await base::select(a.notified(), b.notified(), sleep_for(1s));
      // The limit has passed before the one-second sleep can make progress, so done is expected to
      // be false each time.
      const bool done = co_await base::with_deadline(0ms, sleep_for(1s));
      if (!done) ++finished;
    }
    co_return finished;
  }
  // The sender is taken by value, so the frame owns it for as long as the detached task runs.
  static asio::awaitable<void> in_task(int rounds, base::Oneshot<int>::Sender tx) { tx.send(co_await run(rounds)); }
};

TEST_F(AsyncTaskTest, RacesFinishWhenBranchesAreCancelledBeforeTheyRun) {
  EXPECT_EQ(run(Races::run(200)), 200);
  auto [tx, rx] = base::Oneshot<int>::channel();
  base::spawn(ex(), Races::in_task(200, std::move(tx)));
  EXPECT_EQ(run(rx.recv()), std::optional<int>(200));
}

TEST(AsyncSpawn, NothingOfTheTaskRunsBeforeSpawnReturns) {
  // With a single thread the spawning coroutine and the new task cannot run in parallel, so a mark
  // seen early could only come from spawn running the task inline.
  base::Runtime single(1);
  single.start();
  struct Body {
    static asio::awaitable<void> mark(std::atomic<bool>* ran) {
      ran->store(true);
      co_return;
    }
    static asio::awaitable<bool> spawn_and_look(std::atomic<bool>* ran) {
      const auto ex = co_await asio::this_coro::executor;
      base::TaskHandle task = base::spawn(ex, mark(ran));
      // Read before the next suspension, while the new task can at most be queued.
      const bool early = ran->load();
      // Suspending here gives the only thread to the task, which then sets the mark.
      co_await task.join();
      co_return early;
    }
  };
  std::atomic<bool> ran{false};
  EXPECT_FALSE(single.block_on(Body::spawn_and_look(&ran)));
  EXPECT_TRUE(ran.load());
}

// ---------------------------------------------------------------------------------------------
// Interval

TEST_F(AsyncTaskTest, IntervalFirstTickComesOnePeriodLater) {
  struct Body {
    static asio::awaitable<std::chrono::steady_clock::duration> run() {
      const auto ex = co_await asio::this_coro::executor;
      // Taken before the ticker is made, so the measured time cannot come out shorter than the
      // period.
      const auto start = std::chrono::steady_clock::now();
      base::Interval ticker(ex, 30ms);
      co_await ticker.tick();
      co_return std::chrono::steady_clock::now() - start;
    }
  };
  EXPECT_GE(run(Body::run()), 30ms);
}

TEST_F(AsyncTaskTest, IntervalDelaysALateTickInsteadOfBunching) {
  const auto period = 50ms;
  const auto missed_since = std::chrono::steady_clock::now() - 1s;  // twenty ticks overdue
  // The third argument is the time at which the first tick is due, here one second in the past.
  base::Interval ticker(ex(), period, missed_since);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticker.try_tick()) << "the overdue tick is taken at once";
  // The next tick counts from the moment the late one was taken: due at -1000 ms and taken at 0,
  // it is followed by one at 50 ms, not at -950 ms.
  EXPECT_GE(ticker.next_tick(), before + period) << "the next tick is a full period after the late one";
  EXPECT_FALSE(ticker.try_tick()) << "missed ticks are not delivered in a burst";

  base::Interval on_time(ex(), period, std::chrono::steady_clock::now() + 1h);
  EXPECT_FALSE(on_time.try_tick());
  // Drops the tick an hour away and starts over, one period from now.
  on_time.reset();
  EXPECT_LE(on_time.next_tick(), std::chrono::steady_clock::now() + period);
}

TEST_F(AsyncTaskTest, FixedRateTickerDeliversEveryMissedTick) {
  const auto period = 50ms;
  const auto first = std::chrono::steady_clock::now() - 1s;  // twenty ticks overdue
  base::FixedRateTicker ticker(ex(), period, first);
  int delivered = 0;
  while (ticker.try_tick()) ++delivered;
  // Due times from -1000 ms to 0 in steps of 50 ms make 21 ticks. The upper bound leaves room for
  // two more that fall due while the loop runs.
  EXPECT_GE(delivered, 21) << "the due tick and the twenty missed ones come at once";
  EXPECT_LE(delivered, 23);
  // After 21 ticks the next is due at first + 1050 ms, whatever the time at which the calls were
  // made.
  EXPECT_EQ(ticker.next_tick(), first + delivered * period) << "the schedule keeps its phase";
}

// ---------------------------------------------------------------------------------------------
// Runtime and blocking pool

TEST(AsyncRuntime, RunUsesEveryThreadUntilStopped) {
  // Not started: run below sets the threads to work, and the handlers are queued before that.
  base::Runtime runtime(3);
  EXPECT_EQ(runtime.thread_count(), 3u);
  std::latch all_running(3);
  for (int i = 0; i < 3; ++i) {
    // Each handler holds its thread until all three run at once: only three threads can.
    asio::post(runtime.context(), [&] { all_running.arrive_and_wait(); });
  }
  // The fourth handler gets a thread once the latch lets one go. It waits for the latch itself, so
  // the runtime is not stopped before the other three have met.
  asio::post(runtime.context(), [&] {
    all_running.wait();
    runtime.stop();
  });
  runtime.run();  // returns only once stop() was called
  EXPECT_TRUE(all_running.try_wait());
  EXPECT_GE(base::available_cpus(), 1u);
}

// Lanes are taken in turn, one io_context each, and a task on a lane stays on that lane's one
// thread across its suspensions, also when woken from another lane.
TEST(AsyncRuntime, LanesAreTakenInTurnAndKeepTheirTasksOnOneThread) {
  base::Runtime runtime(3);
  runtime.start();
  std::vector<asio::any_io_executor> lanes;
  // Six draws from three lanes go round twice, so entries i and i + 3 must be the same lane.
  for (int i = 0; i < 6; ++i) lanes.push_back(base::next_lane(runtime.executor()));
  auto context_of = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(context_of(lanes[i]), &runtime.context()) << "a lane is not the main context";
    EXPECT_EQ(context_of(lanes[i]), context_of(lanes[i + 3])) << "lanes come round in turn";
    // Comparing each lane with its neighbour, 0-1, 1-2 and 2-0, covers every pair of the three.
    EXPECT_NE(context_of(lanes[i]), context_of(lanes[(i + 1) % 3]));
  }
  // From a lane too, and in the runtime's one turn.
  EXPECT_EQ(context_of(base::next_lane(lanes[1])), context_of(lanes[0]));

  struct Record {
    std::mutex mu;
    std::vector<std::vector<std::thread::id>> seen = std::vector<std::vector<std::thread::id>>(3);
  } record;
  base::Notify go;
  std::atomic<int> done{0};
  struct Body {
    static asio::awaitable<void> run(Record* record, int lane, base::Notify* go, std::atomic<int>* done) {
      for (int step = 0; step < 3; ++step) {
        {
          std::lock_guard lock(record->mu);
          record->seen[lane].push_back(std::this_thread::get_id());
        }
        // The wait suspends the task, so the next thread id is recorded after a real resumption.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (lane == 0) co_await go->notified();  // woken from lane 1
      {
        std::lock_guard lock(record->mu);
        record->seen[lane].push_back(std::this_thread::get_id());
      }
      // Wakes lane 0's task from lane 1's thread; the woken task recorded its id after the wait
      // and must still be on its own thread.
      if (lane == 1) go->notify_one();
      done->fetch_add(1);
    }
  };
  for (int i = 0; i < 3; ++i) base::spawn(lanes[i], Body::run(&record, i, &go, &done));
  // The tasks point at record, go and done, which are destroyed before the runtime, so the test
  // waits until each has counted itself.
  ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
  std::lock_guard lock(record.mu);
  for (int i = 0; i < 3; ++i) {
    // Three ids from the loop and one after it, the last being the one that follows the wake-up
    // from another lane.
    ASSERT_EQ(record.seen[i].size(), 4u);
    for (const auto id : record.seen[i]) EXPECT_EQ(id, record.seen[i][0]) << "lane " << i;
    EXPECT_NE(record.seen[i][0], record.seen[(i + 1) % 3][0]) << "each lane has a thread of its own";
  }
}

// Counted threads give as many lanes, and so does one thread per CPU: a connection gets a CPU
// of its own before connections share a lane.
TEST(AsyncRuntime, LaneCountFollowsTheThreadCount) {
  // Counts distinct contexts among the lanes handed out. The number of draws exceeds a full round
  // in each case below: even with one CPU it is 12 draws for at most five lanes.
  auto lanes_of = [](base::Runtime& runtime) {
    std::set<asio::execution_context*> seen;
    for (std::size_t i = 0; i < 4 * base::available_cpus() + 8; ++i) {
      seen.insert(&asio::query(base::next_lane(runtime.executor()), asio::execution::context));
    }
    return seen.size();
  };
  for (const std::size_t threads : {1u, 2u, 5u}) {
    base::Runtime counted(threads);
    EXPECT_EQ(lanes_of(counted), threads) << threads << " threads";
  }
  // A count of 0 asks for one thread per available CPU.
  base::Runtime per_cpu(0);
  EXPECT_EQ(per_cpu.thread_count(), base::available_cpus());
  EXPECT_EQ(lanes_of(per_cpu), base::available_cpus());
}

// A task on a lane runs on the lane itself (one thread, no strand over it), and is aborted
// there like any other.
TEST(AsyncRuntime, ATaskOnALaneRunsOnTheLaneAndCanBeAborted) {
  base::Runtime runtime(2);
  runtime.start();
  const asio::any_io_executor lane = base::next_lane(runtime.executor());
  EXPECT_TRUE(base::is_lane(lane));
  // The runtime's own executor is its main context and does not count as a lane, nor does a
  // context outside the runtime.
  EXPECT_FALSE(base::is_lane(runtime.executor()));
  asio::io_context plain;
  EXPECT_FALSE(base::is_lane(plain.get_executor()));
  struct Body {
    static asio::awaitable<void> run(std::atomic<bool>* on_lane, std::atomic<bool>* started) {
      const auto ex = co_await asio::this_coro::executor;
      // target returns a pointer when the executor is of exactly that type, so null shows that the
      // task was not wrapped in a strand. A lane has one thread, which already keeps its handlers
      // from overlapping.
      on_lane->store(base::is_lane(ex) && ex.target<asio::strand<asio::any_io_executor>>() == nullptr);
      started->store(true);
      // Stands for a wait without end: the abort has to be what finishes the task.
      asio::steady_timer forever(ex, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
  };
  std::atomic<bool> on_lane{false}, started{false};
  const base::TaskHandle task = base::spawn(lane, Body::run(&on_lane, &started));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_TRUE(on_lane.load());
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
}

TEST(AsyncRuntime, OutsideARuntimeNextLaneIsTheExecutorItself) {
  asio::io_context plain;
  const asio::any_io_executor ex = plain.get_executor();
  // A plain io_context has no lanes to offer, so both lookups hand back the executor they were
  // given and callers need no special case.
  EXPECT_TRUE(base::next_lane(ex) == ex);
  EXPECT_TRUE(base::main_executor(ex) == ex);
}

// run_on: the work runs on the lane's thread, its value or its exception comes back to the
// caller, and cancelling the caller aborts the work instead of leaving it running.
TEST(AsyncRuntime, RunOnALaneHandsBackItsResultAndEndsWithItsCaller) {
  base::Runtime runtime(2);
  runtime.start();
  const asio::any_io_executor lane = base::next_lane(runtime.executor());
  auto context_of = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  EXPECT_EQ(context_of(base::main_executor(lane)), &runtime.context());
  EXPECT_EQ(context_of(base::main_executor(runtime.executor())), &runtime.context());

  struct Work {
    static asio::awaitable<asio::execution_context*> where() {
      const auto ex = co_await asio::this_coro::executor;
      co_return &asio::query(ex, asio::execution::context);
    }
    static asio::awaitable<int> fails() {
      const auto ex = co_await asio::this_coro::executor;
      // Goes through the lane's queue once, so the exception is thrown after a suspension and not
      // in the first step.
      co_await asio::post(ex, asio::use_awaitable);
      throw std::runtime_error("work failed");
    }
    // Counts its unwinding, which lets the test tell that the work itself ended and not just its
    // caller.
    static asio::awaitable<int> waits(base::Notify* never, std::atomic<int>* unwound) {
      struct Unwind {
        std::atomic<int>* count;
        ~Unwind() { count->fetch_add(1); }
      } unwind{unwound};
      co_await never->notified();
      co_return 1;
    }
    // Runs one job that returns and one that throws, and reports both as a single text. The
    // promise is moved into the frame, so it lives as long as the task does.
    static asio::awaitable<void> caller(asio::any_io_executor lane, std::promise<std::string> out) {
      auto on_lane = base::run_on(lane, where());
      // An awaitable can be moved but not copied, so one held in a variable has to be moved into
      // co_await.
      asio::execution_context* ran = co_await std::move(on_lane);
      auto failing = base::run_on(lane, fails());
      std::string text = ran == &asio::query(lane, asio::execution::context) ? "lane" : "elsewhere";
      try {
        (void)co_await std::move(failing);
        text += ", no exception";
      } catch (const std::runtime_error& e) {
        text += std::string(", ") + e.what();
      }
      out.set_value(text);
    }
    static asio::awaitable<void> cancelled(asio::any_io_executor lane, base::Notify* never, std::atomic<int>* unwound) {
      auto on_lane = base::run_on(lane, waits(never, unwound));
      (void)co_await std::move(on_lane);
    }
  };
  std::promise<std::string> result;
  auto done = result.get_future();
  base::spawn(runtime.executor(), Work::caller(lane, std::move(result)));
  // The bounded wait makes a result that never arrives a failure instead of a hang.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), "lane, work failed");

  // Never notified, so the work on the lane can end only through the abort of its caller.
  base::Notify never;
  std::atomic<int> unwound{0};
  const base::TaskHandle caller = base::spawn(runtime.executor(), Work::cancelled(lane, &never, &unwound));
  ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
  caller.abort();
  // Polled, because the cancellation has to cross from the main context to the lane's thread. The
  // count must be exactly one and the waiter must be off the list.
  EXPECT_TRUE(eventually([&] { return unwound.load() == 1 && never.waiter_count() == 0; }))
      << "the work on the lane went on after its caller was aborted";
}

// Frames still suspended at the end hold I/O objects of the other side: a main-context task a
// lane's socket (as an accept in flight does), a lane task a main-context socket. Both go
// without touching a context that is already gone (the sanitizers watch this).
TEST(AsyncRuntime, SuspendedFramesAcrossLanesAndTheMainContextEndWithTheRuntime) {
  // Declared outside the block so that it outlives the runtime and can be asked afterwards whether
  // a dead waiter is still registered.
  auto hold = std::make_unique<base::Notify>();
  {
    base::Runtime runtime(2);
    runtime.start();
    const asio::any_io_executor lane = base::next_lane(runtime.executor());
    struct Waiters {
      static asio::awaitable<void> holding(asio::any_io_executor other, base::Notify* n) {
        asio::ip::tcp::socket socket(other);
        // Opening the socket ties a real descriptor to the other context, so destroying the frame
        // has to work against that context.
        socket.open(asio::ip::tcp::v4());
        co_await n->notified();
      }
    };
    base::spawn(runtime.executor(), Waiters::holding(lane, hold.get()));
    base::spawn(lane, Waiters::holding(runtime.executor(), hold.get()));
    // Both tasks must be suspended with their sockets open before the block ends. They are neither
    // aborted nor joined; the runtime's destructor disposes of them.
    ASSERT_TRUE(eventually([&] { return hold->waiter_count() == 2; }));
  }
  hold->notify_one();  // no waiter is left to take it
  EXPECT_TRUE(hold->try_notified());
}

TEST_F(AsyncTaskTest, RunBlockingRunsOffTheRuntimeAndResumesOnIt) {
  struct Body {
    static asio::awaitable<bool> run(asio::io_context* ctx) {
      std::thread::id job_thread;
      // Starts as true, so that the check below also fails if the job never sets it.
      bool job_on_runtime = true;
      // The job writes to locals of this coroutine by reference. That works because the coroutine
      // stays suspended, with its frame alive, until the job has ended.
      const int value = co_await base::run_blocking([&] {
        job_thread = std::this_thread::get_id();
        job_on_runtime = ctx->get_executor().running_in_this_thread();
        return 41 + 1;
      });
      EXPECT_EQ(value, 42);
      EXPECT_FALSE(job_on_runtime) << "blocking work never runs on a runtime thread";
      EXPECT_NE(job_thread, std::this_thread::get_id());
      co_return ctx->get_executor().running_in_this_thread();
    }
  };
  EXPECT_TRUE(run(Body::run(&runtime_.context()))) << "the caller resumes on the runtime";

  // The result type can only be moved, so it must pass from the pool thread to the coroutine and
  // on to the test without a copy.
  auto moved = run([]() -> asio::awaitable<std::unique_ptr<int>> {
    co_return co_await base::run_blocking([] { return std::make_unique<int>(3); });
  }());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 3);
}

TEST_F(AsyncTaskTest, RunBlockingExceptionReachesTheCallerAndTheHook) {
  HookRecorder hook;
  struct Body {
    static asio::awaitable<std::string> run() {
      try {
        // The declared return type makes the awaited value an int, although the body does nothing
        // but throw.
        co_await base::run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
      } catch (const std::runtime_error& e) {
        co_return e.what();
      }
      co_return "no exception";
    }
  };
  EXPECT_EQ(run(Body::run()), "disk on fire");
  // The hook hears of the failure once even though the caller catches the exception.
  EXPECT_EQ(hook.seen(), (std::vector<std::string>{"disk on fire"}));
}

// A process-wide primitive can outlive the runtime its waiters ran on: the runtime's end
// disposes of their suspended frames, and the primitive then carries on without them.
TEST(AsyncRuntime, PrimitivesOutliveTheirRuntime) {
  auto notify = std::make_unique<base::Notify>();
  auto mutex = std::make_unique<base::AsyncMutex>();
  // The test itself holds the lock, so the task below has to queue for it.
  std::optional<base::AsyncMutex::Guard> held = mutex->try_lock();
  {
    base::Runtime runtime(2);
    runtime.start();
    struct Waiters {
      static asio::awaitable<void> notified(base::Notify* n) { co_await n->notified(); }
      static asio::awaitable<void> locked(base::AsyncMutex* m) { auto g = co_await m->lock(); }
    };
    base::spawn(runtime.executor(), Waiters::notified(notify.get()));
    base::spawn(runtime.executor(), Waiters::locked(mutex.get()));
    ASSERT_TRUE(eventually([&] { return notify->waiter_count() == 1; }));
    // The check above covers the notifier's waiter alone; this pause gives the other task time to
    // queue for the mutex.
    std::this_thread::sleep_for(5ms);
  }
  notify->notify_one();  // its waiter is gone: the permit is kept
  held.reset();          // likewise the lock is not handed to a dead waiter
  // Had the lock been passed to the destroyed waiter, it would stay taken with nobody left to
  // release it.
  EXPECT_FALSE(mutex->is_locked());

  base::Runtime next(2);
  next.start();
  // The permit stored while no runtime was there satisfies a wait on a new one, so the primitive
  // is not bound to the runtime it was first used on.
  EXPECT_TRUE(next.block_on(base::with_deadline(30s, notify->notified())));
  notify.reset();
  mutex.reset();
}

}  // namespace
