// Bounded multi-producer queue on Asio's concurrent channel.
//
// BoundedQueue is the shared queue itself, closed explicitly. bounded_queue() splits one into
// sending ends and one receiving end with ownership semantics: the queue closes when the
// last sender or the receiver is dropped, so a consumer learns that every producer is gone
// and producers learn that nobody reads any more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_core.hpp"

namespace quorvel::base {

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(const asio::any_io_executor& ex, std::size_t capacity);

template <typename T>
class BoundedQueue {
 public:
  // A capacity below one counts as one.
  BoundedQueue(const asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), channel_(ex, capacity_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues without waiting; false (the value dropped) when full or closed.
  bool try_send(T value) { return channel_.try_send(boost::system::error_code(), std::optional<T>(std::move(value))); }

  // Waits up to `timeout` for room; false (the value dropped) on time-out or when closed.
  asio::awaitable<bool> send_for(T value, std::chrono::steady_clock::duration timeout) {
    if (try_send_keep(value)) co_return true;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, detail::deadline_after(timeout));
    auto send = channel_.async_send(boost::system::error_code(), std::optional<T>(std::move(value)), asio::deferred);
    auto expiry = timer.async_wait(asio::deferred);
    auto [order, send_error, timer_error] =
        co_await asio::experimental::make_parallel_group(std::move(send), std::move(expiry))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    if (!send_error) co_return true;
    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    if (own.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    co_return false;
  }

  // Waits for room as long as it takes; false when closed.
  asio::awaitable<bool> send(T value) {
    if (try_send_keep(value)) co_return true;
    auto [error] = co_await channel_.async_send(boost::system::error_code(), std::optional<T>(std::move(value)),
                                                asio::as_tuple(asio::use_awaitable));
    if (!error) co_return true;
    if (error == asio::experimental::error::channel_closed) co_return false;
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // The next value; nullopt once the queue is closed and every queued value was taken.
  // Throws operation_aborted when cancelled; nothing is lost then.
  asio::awaitable<std::optional<T>> recv() {
    auto [error, value] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!error) co_return std::move(value);
    if (error == asio::experimental::error::channel_closed) co_return std::nullopt;
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::optional<T> out;
    channel_.try_receive([&out](boost::system::error_code error, std::optional<T> value) {
      if (!error) out = std::move(value);
    });
    return out;
  }

  // Refuses further values and wakes blocked senders (false); queued values stay receivable.
  void close() {
    closed_.store(true, std::memory_order_release);
    channel_.close();
  }

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  // try_send that leaves `value` alone when it fails, so a waiting send can still use it.
  bool try_send_keep(T& value) {
    std::optional<T> boxed(std::move(value));
    if (channel_.try_send(boost::system::error_code(), std::move(boxed))) return true;
    if (boxed) value = std::move(*boxed);
    return false;
  }

  std::size_t capacity_;
  Channel channel_;
  std::atomic<bool> closed_{false};
};

namespace detail {
template <typename T>
struct SharedQueue {
  SharedQueue(const asio::any_io_executor& ex, std::size_t capacity) : queue(ex, capacity) {}
  BoundedQueue<T> queue;
  std::atomic<std::size_t> senders{1};
};
}  // namespace detail

template <typename T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : shared_(other.shared_) { retain(); }
  QueueSender(QueueSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  bool try_send(T value) const { return shared_ && shared_->queue.try_send(std::move(value)); }
  asio::awaitable<bool> send_for(T value, std::chrono::steady_clock::duration timeout) const {
    auto shared = shared_;
    if (!shared) co_return false;
    co_return co_await shared->queue.send_for(std::move(value), timeout);
  }
  bool is_closed() const noexcept { return !shared_ || shared_->queue.is_closed(); }
  std::size_t capacity() const noexcept { return shared_ ? shared_->queue.capacity() : 0; }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue<T>(const asio::any_io_executor&, std::size_t);
  explicit QueueSender(std::shared_ptr<detail::SharedQueue<T>> shared) : shared_(std::move(shared)) {}

  void retain() {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (shared_ && shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->queue.close();
    shared_.reset();
  }

  std::shared_ptr<detail::SharedQueue<T>> shared_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  asio::awaitable<std::optional<T>> recv() {
    auto shared = shared_;
    if (!shared) co_return std::nullopt;
    co_return co_await shared->queue.recv();
  }
  std::optional<T> try_recv() { return shared_ ? shared_->queue.try_recv() : std::nullopt; }
  // Closes the queue for every sender; values already queued can still be received.
  void close() {
    if (shared_) shared_->queue.close();
  }
  bool is_closed() const noexcept { return !shared_ || shared_->queue.is_closed(); }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue<T>(const asio::any_io_executor&, std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::SharedQueue<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::SharedQueue<T>> shared_;
};

// A new queue of `capacity` as one sending end (copy it for more producers) and its receiver.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(const asio::any_io_executor& ex, std::size_t capacity) {
  auto shared = std::make_shared<detail::SharedQueue<T>>(ex, capacity);
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace quorvel::base
