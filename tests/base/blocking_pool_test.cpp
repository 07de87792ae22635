// The blocking pool: threads start as jobs need them, never beyond the limit, jobs start in
// the order they were posted, and idle threads end so that an idle process keeps none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/runtime.hpp"
#include "support/eventually.hpp"

namespace {

namespace base = quorvel::base;
using namespace std::chrono_literals;

using quorvel::testing::eventually;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndShrinksWhenIdle) {
  base::BlockingPool pool(3, 100ms);
  EXPECT_EQ(pool.thread_count(), 0u);

  Gate gate;
  std::atomic<int> entered{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    boost::asio::post(pool, [&] {
      ++entered;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);  // two jobs wait for a thread
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entered.load(), 3);

  gate.release();
  ASSERT_TRUE(eventually([&] { return finished.load() == 5; }));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  // Work after the pool went idle starts a thread again.
  std::atomic<bool> ran{false};
  boost::asio::post(pool, [&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, JobsStartInPostingOrder) {
  base::BlockingPool pool(1, 30s);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    boost::asio::post(pool, [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 20;
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// Destruction: a pool owned by something shorter-lived than the process.
TEST(BlockingPoolDestruction, RunsEveryQueuedJobBeforeItReturns) {
  std::atomic<int> ran{0};
  {
    auto pool = std::make_unique<base::BlockingPool>(2, 30s, 1h);
    for (int i = 0; i < 40; ++i) {
      boost::asio::post(*pool, [&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 40);
}

TEST(BlockingPoolDestruction, ABlockedJobHoldsItUpOnlyForTheGraceAndNothingQueuedIsLost) {
  Gate gate;
  std::atomic<bool> blocked{false}, destroyed{false};
  std::atomic<int> behind{0};
  auto* pool = new base::BlockingPool(1, 30s, 50ms);
  boost::asio::post(*pool, [&] {
    blocked = true;
    gate.wait();
  });
  for (int i = 0; i < 3; ++i) boost::asio::post(*pool, [&] { ++behind; });
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  std::thread([&] {
    delete pool;
    destroyed = true;
  }).detach();
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  EXPECT_EQ(behind.load(), 0);  // still behind the blocked job
  // The jobs queued behind it still run once it returns, on state that outlived the pool.
  gate.release();
  EXPECT_TRUE(eventually([&] { return behind.load() == 3; }));
}

TEST(BlockingPoolDestruction, IsSafeFromOneOfItsOwnJobs) {
  Gate gate;
  std::atomic<bool> destroyed{false};
  std::atomic<int> others{0};
  // One thread, a grace longer than any test: waiting for itself would never end.
  auto* pool = new base::BlockingPool(1, 30s, 1h);
  boost::asio::post(*pool, [&] {
    gate.wait();
    delete pool;
    destroyed = true;
  });
  for (int i = 0; i < 3; ++i) boost::asio::post(*pool, [&] { ++others; });
  gate.release();
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
  EXPECT_EQ(others.load(), 3);  // run before the destructor returned
}

}  // namespace

namespace {

TEST(RuntimeThreadSetting, PositiveDecimalCountsElseOnePerCpu) {
  struct Case {
    const char* text;
    std::size_t threads;
  };
  for (const Case& c : {Case{"4", 4}, Case{"1", 1}, Case{"64", 64}, Case{nullptr, 0}, Case{"", 0}, Case{"0", 0},
                        Case{"-2", 0}, Case{"two", 0}, Case{"4 ", 0}, Case{" 4", 0}, Case{"4x", 0}}) {
    EXPECT_EQ(quorvel::base::parse_thread_count(c.text), c.threads) << (c.text ? c.text : "(unset)");
  }
  // 0 means one per CPU.
  EXPECT_EQ(quorvel::base::Runtime(0).thread_count(), quorvel::base::available_cpus());
  EXPECT_EQ(quorvel::base::Runtime(3).thread_count(), 3u);
}

}  // namespace
