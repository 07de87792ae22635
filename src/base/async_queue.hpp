// Bounded multi-producer queue for coroutines.
//
// BoundedQueue is the shared queue itself, closed explicitly. bounded_queue() splits one into
// sending ends and one receiving end with ownership semantics: the queue closes when the
// last sender or the receiver is dropped, so a consumer learns that every producer is gone
// and producers learn that nobody reads any more.
//
// Built on the waiter queue of async_core rather than Asio 1.81's concurrent_channel, whose
// close() discards queued values and leaves blocked senders waiting for ever, and whose
// cancelled receive leaves a buffered channel refusing every later try_send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async_core.hpp"
#include "base/async_time.hpp"

namespace quorvel::base {

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(const asio::any_io_executor& ex, std::size_t capacity);

template <typename T>
class BoundedQueue {
  // Values go straight to a waiting receiver; a waiting sender's value moves in as soon as
  // there is room. A waiter's payload box carries the value either way.
  class State final : public detail::WaitPrimitive {
   public:
    static constexpr std::uint8_t kRecv = 0;
    static constexpr std::uint8_t kSend = 1;
    using Box = std::optional<T>;
    enum class Push { queued, full, closed };

    explicit State(std::size_t capacity) : capacity_(capacity) {}

    // Moves from `value` only when it returns queued.
    Push try_push(T& value) {
      Grants grants;
      Push result;
      {
        std::lock_guard lock(mu_);
        result = push_locked(value, grants);
      }
      wake(std::move(grants));
      return result;
    }

    // The oldest value; `closed` says whether an empty result is final.
    std::optional<T> try_pop(bool& closed) {
      Grants grants;
      std::optional<T> out;
      {
        std::lock_guard lock(mu_);
        out = pop_locked(grants);
        closed = closing_;
      }
      wake(std::move(grants));
      return out;
    }

    void close() {
      Grants grants;
      {
        std::lock_guard lock(mu_);
        closing_ = true;
        grant_all_locked(0, grants);
      }
      wake(std::move(grants));
    }

    bool is_closed() const {
      std::lock_guard lock(mu_);
      return closing_;
    }

    std::size_t capacity() const noexcept { return capacity_; }

    static Box& box(const detail::WaitNode& node) { return *static_cast<Box*>(node.payload.get()); }

   private:
    bool try_acquire_locked(detail::WaitNode& node, Grants& grants) override {
      if (node.kind == kRecv) {
        if (auto value = pop_locked(grants)) {
          box(node) = std::move(value);
          return true;
        }
        return closing_;  // an empty box: closed and drained
      }
      if (closing_) return true;  // the box keeps the refused value
      if (Node receiver = first_waiting(kRecv)) {
        box(*receiver) = std::move(box(node));
        box(node).reset();
        grant_locked(receiver, 0, grants);
        return true;
      }
      if (first_waiting(kSend) != nullptr || items_.size() >= capacity_) return false;
      items_.push_back(std::move(*box(node)));
      box(node).reset();
      return true;
    }

    // A receiver that was cancelled holding a value gives it back, first in line.
    void on_grant_returned(detail::WaitNode& node, Grants& grants) override {
      if (node.kind != kRecv || !box(node)) return;
      T value = std::move(*box(node));
      box(node).reset();
      if (Node receiver = first_waiting(kRecv)) {
        box(*receiver).emplace(std::move(value));
        grant_locked(receiver, 0, grants);
      } else {
        items_.push_front(std::move(value));
      }
    }

    // A sender whose value is already queued has sent it, cancelled or not.
    bool grant_survives_cancel(const detail::WaitNode& node) const override {
      return node.kind == kSend && !box(node).has_value();
    }

    Push push_locked(T& value, Grants& grants) {
      if (closing_) return Push::closed;
      if (Node receiver = first_waiting(kRecv)) {
        box(*receiver).emplace(std::move(value));
        grant_locked(receiver, 0, grants);
        return Push::queued;
      }
      if (items_.size() >= capacity_ || first_waiting(kSend) != nullptr) return Push::full;
      items_.push_back(std::move(value));
      return Push::queued;
    }

    std::optional<T> pop_locked(Grants& grants) {
      if (items_.empty()) return std::nullopt;
      std::optional<T> out(std::move(items_.front()));
      items_.pop_front();
      if (items_.size() < capacity_) {
        if (Node sender = first_waiting(kSend)) {
          items_.push_back(std::move(*box(*sender)));
          box(*sender).reset();
          grant_locked(sender, 0, grants);
        }
      }
      return out;
    }

    Node first_waiting(std::uint8_t kind) const {
      for (const Node& node : queue_) {
        if (node->kind == kind) return node;
      }
      return nullptr;
    }

    const std::size_t capacity_;
    std::deque<T> items_;
    bool closing_ = false;
  };

 public:
  // A capacity below one counts as one. The executor is not needed; it is kept for callers
  // that construct queues next to other io objects.
  BoundedQueue(const asio::any_io_executor&, std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() {
    state_->close();
    state_->close_waiters();
  }

  // Queues without waiting; false (the value dropped) when full or closed.
  bool try_send(T value) { return state_->try_push(value) == State::Push::queued; }
  // Queues without waiting, moving from `value` only when it returns true.
  bool try_send_from(T& value) { return state_->try_push(value) == State::Push::queued; }

  // Waits up to `timeout` for room; false (the value dropped) on time-out or when closed.
  asio::awaitable<bool> send_for(T value, std::chrono::steady_clock::duration timeout) {
    const std::shared_ptr<State> state = state_;
    const auto pushed = state->try_push(value);
    if (pushed != State::Push::full) co_return pushed == State::Push::queued;
    auto box = std::make_shared<typename State::Box>(std::move(value));
    const bool woken = co_await with_deadline(timeout, state->wait(State::kSend, 0, box));
    co_return woken && !box->has_value();
  }

  // Waits for room as long as it takes; false when closed.
  asio::awaitable<bool> send(T value) {
    const std::shared_ptr<State> state = state_;
    const auto pushed = state->try_push(value);
    if (pushed != State::Push::full) co_return pushed == State::Push::queued;
    auto box = std::make_shared<typename State::Box>(std::move(value));
    co_await state->wait(State::kSend, 0, box);
    co_return !box->has_value();
  }

  // The next value; nullopt once the queue is closed and every queued value was taken.
  // Throws operation_aborted when cancelled; no value is lost then.
  asio::awaitable<std::optional<T>> recv() {
    const std::shared_ptr<State> state = state_;
    bool closed = false;
    if (auto value = state->try_pop(closed); value || closed) co_return value;
    auto box = std::make_shared<typename State::Box>();
    co_await state->wait(State::kRecv, 0, box);
    co_return std::move(*box);
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    bool closed = false;
    return state_->try_pop(closed);
  }

  // Refuses further values and wakes blocked senders (false); queued values stay receivable.
  void close() { state_->close(); }

  bool is_closed() const { return state_->is_closed(); }
  std::size_t capacity() const noexcept { return state_->capacity(); }

 private:
  std::shared_ptr<State> state_;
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
  // Queues without waiting, moving from `value` only when it returns true.
  bool try_send_from(T& value) const { return shared_ && shared_->queue.try_send_from(value); }
  asio::awaitable<bool> send_for(T value, std::chrono::steady_clock::duration timeout) const {
    auto shared = shared_;
    if (!shared) co_return false;
    co_return co_await shared->queue.send_for(std::move(value), timeout);
  }
  bool is_closed() const { return !shared_ || shared_->queue.is_closed(); }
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
  bool is_closed() const { return !shared_ || shared_->queue.is_closed(); }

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
