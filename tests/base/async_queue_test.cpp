// The bounded queue and its sender/receiver ends: full and closed queues, waiting sends with a
// time limit, draining after close, and many producers on runtime threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "support/async_sleep.hpp"

namespace {

namespace asio = boost::asio;
namespace base = quorvel::base;
using namespace std::chrono_literals;

// Runs the bounded queue on a started four-thread runtime, with the test thread acting as one end.
// The fixture's run blocks the test thread until a coroutine has ended and hands back its value,
// while spawned tasks send from runtime threads at the same time. A background send reports its
// outcome through an atomic, which is read after the task was joined, or earlier to show that it
// is still waiting.
class AsyncQueueTest : public ::testing::Test {
 protected:
  AsyncQueueTest() : runtime_(4) { runtime_.start(); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  asio::any_io_executor ex() { return runtime_.executor(); }

  base::Runtime runtime_;
};

using quorvel::testing::sleep_for;

// Stores 1 when the value was accepted and 2 when it was refused, by the time limit or by a close;
// 0 means the send has not ended. The queue and the result are held by pointer, so both must
// outlive the task.
asio::awaitable<void> send_later(base::BoundedQueue<int>* queue, int value, std::chrono::steady_clock::duration limit,
                                 std::atomic<int>* result) {
  result->store(co_await queue->send_for(value, limit) ? 1 : 2);
}

TEST_F(AsyncQueueTest, TrySendRefusesWhenFullAndSendForTimesOut) {
  base::BoundedQueue<int> queue(ex(), 2);
  EXPECT_EQ(queue.capacity(), 2u);
  EXPECT_TRUE(queue.try_send(1));
  EXPECT_TRUE(queue.try_send(2));
  EXPECT_FALSE(queue.try_send(3)) << "full";
  // The send waits for its 20 ms and then gives up. Its value must be withdrawn as well, which the
  // receives below prove by finding 2 followed directly by 4.
  EXPECT_FALSE(run(queue.send_for(3, 20ms))) << "no room within the limit";

  EXPECT_EQ(run(queue.recv()), std::optional<int>(1));
  // The receive above made room, so this returns at once; 30 s is just an upper bound.
  EXPECT_TRUE(run(queue.send_for(4, 30s)));
  EXPECT_EQ(queue.try_recv(), std::optional<int>(2));
  EXPECT_EQ(queue.try_recv(), std::optional<int>(4)) << "the timed-out value was never queued";
  EXPECT_EQ(queue.try_recv(), std::nullopt);
}

TEST_F(AsyncQueueTest, WaitingSendGoesThroughWhenRoomAppears) {
  base::BoundedQueue<int> queue(ex(), 1);
  ASSERT_TRUE(queue.try_send(1));
  std::atomic<int> result{0};
  base::TaskHandle sender = base::spawn(ex(), send_later(&queue, 2, 30s, &result));
  // The pause lets the sender reach its wait. If it is slower than that, the result is still 0, so
  // the check below cannot fail by chance.
  run(sleep_for(10ms));
  EXPECT_EQ(result.load(), 0) << "still waiting for room";
  // Taking 1 frees the single slot, and the waiting 2 moves in. The join comes before the result
  // is read, so the task has stored it by then.
  EXPECT_EQ(run(queue.recv()), std::optional<int>(1));
  EXPECT_EQ(run(sender.join()), base::TaskExit::completed);
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(run(queue.recv()), std::optional<int>(2));
}

TEST_F(AsyncQueueTest, CloseRefusesNewValuesWakesSendersAndDrains) {
  base::BoundedQueue<int> queue(ex(), 2);
  ASSERT_TRUE(queue.try_send(1));
  ASSERT_TRUE(queue.try_send(2));
  std::atomic<int> result{0};
  base::TaskHandle blocked = base::spawn(ex(), send_later(&queue, 3, 30s, &result));
  // Gives the third send time to block on the full queue, so that close finds a waiting sender.
  run(sleep_for(10ms));

  queue.close();
  EXPECT_TRUE(queue.is_closed());
  EXPECT_TRUE(run(base::with_deadline(30s, blocked.join())).has_value()) << "the blocked sender is woken";
  EXPECT_EQ(result.load(), 2) << "and told its value was refused";
  EXPECT_FALSE(queue.try_send(4));
  EXPECT_FALSE(run(queue.send_for(5, 1s)));

  // Closing refuses new values but keeps the queued ones: 1 and 2 still arrive in order, and from
  // then on each receive returns nothing instead of waiting.
  EXPECT_EQ(run(queue.recv()), std::optional<int>(1));
  EXPECT_EQ(run(queue.recv()), std::optional<int>(2));
  EXPECT_EQ(run(queue.recv()), std::nullopt) << "closed and drained";
  EXPECT_EQ(run(queue.recv()), std::nullopt);
}

TEST_F(AsyncQueueTest, TimedOutReceiveLosesNothing) {
  // A move-only element type shows that values are moved through the queue and never copied.
  base::BoundedQueue<std::unique_ptr<int>> queue(ex(), 4);
  // The cancelled receive must leave no waiter behind, or it could swallow the 9 sent next.
  EXPECT_FALSE(run(base::with_deadline(10ms, queue.recv())).has_value());
  ASSERT_TRUE(queue.try_send(std::make_unique<int>(9)));
  auto got = run(queue.recv());
  // The optional and the pointer inside it are tested separately, as either could be empty.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 9);
}

TEST_F(AsyncQueueTest, ManyProducersOneConsumerKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  // With 16 slots for 2000 values the producers have to wait for room again and again.
  base::BoundedQueue<int> queue(ex(), 16);
  struct Producer {
    static asio::awaitable<void> run(base::BoundedQueue<int>* queue, int id, std::atomic<int>* refused) {
      for (int i = 0; i < kEach; ++i) {
        // The value encodes its producer: id 2 and i 7 give 1007, which is decoded below as 1007 /
        // 500 = 2 and 1007 % 500 = 7.
        if (!co_await queue->send_for(id * kEach + i, 30s)) refused->fetch_add(1);
      }
    }
  };
  std::atomic<int> refused{0};
  std::vector<base::TaskHandle> producers;
  for (int id = 0; id < kProducers; ++id) producers.push_back(base::spawn(ex(), Producer::run(&queue, id, &refused)));

  struct Consumer {
    static asio::awaitable<std::vector<int>> run(base::BoundedQueue<int>* queue, int count) {
      std::vector<int> got;
      for (int i = 0; i < count; ++i) {
        std::optional<int> v = co_await queue->recv();
        if (!v) break;
        got.push_back(*v);
      }
      co_return got;
    }
  };
  // The queue is not closed in this test, so the consumer stops by count and must be told the
  // exact total.
  const std::vector<int> got = run(Consumer::run(&queue, kProducers * kEach));
  for (auto& p : producers) EXPECT_EQ(run(p.join()), base::TaskExit::completed);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // Holds the next expected number of each producer. Values of different producers may interleave
  // freely; just the order within one producer is fixed.
  std::array<int, kProducers> next{};
  for (const int v : got) {
    const int id = v / kEach;
    ASSERT_EQ(v % kEach, next[id]) << "producer " << id << " out of order";
    ++next[id];
  }
}

TEST_F(AsyncQueueTest, LastSenderDroppedClosesTheQueueForTheReceiver) {
  auto [tx, rx] = base::bounded_queue<int>(ex(), 8);
  {
    // A copy counts as a sender of its own, so its end does not close the queue while tx lives.
    base::QueueSender<int> copy = tx;
    EXPECT_TRUE(copy.try_send(1));
  }
  EXPECT_FALSE(rx.is_closed()) << "one sender is still alive";
  EXPECT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  // Moving tx into a local that dies at once ended the last sender. The two values sent before are
  // still delivered, then the receiver sees the end.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
  EXPECT_EQ(run(rx.recv()), std::optional<int>(2));
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(AsyncQueueTest, DroppedReceiverClosesTheQueueForSenders) {
  auto [tx, rx] = base::bounded_queue<int>(ex(), 8);
  EXPECT_EQ(tx.capacity(), 8u);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // With the receiver gone nobody could take a value, so sends are refused at once although all
  // eight slots are free.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(run(tx.send_for(2, 1s)));
}

}  // namespace
