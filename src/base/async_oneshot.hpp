// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = base::Oneshot<Result>::channel();
//   spawn(ex, work(std::move(tx)));
//   std::optional<Result> r = co_await rx.recv();   // nullopt when the sender was dropped
//
// A cancelled `recv()` leaves an arrived value in place for the next one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async_core.hpp"

namespace quorvel::base {

template <typename T>
class Oneshot {
  class State final : public detail::WaitPrimitive {
   public:
    bool try_acquire_locked(detail::WaitNode&, Grants&) override { return sent || !sender_alive; }

    void settle() {
      Grants grants;
      {
        std::lock_guard lock(mu_);
        grant_all_locked(0, grants);
      }
      wake(std::move(grants));
    }

    std::mutex& mutex() { return mu_; }

    std::optional<T> value;
    bool sent = false;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Hands the value over; false when the receiver is gone or a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex());
        if (!state_->receiver_alive || state_->sent) return false;
        state_->value.emplace(std::move(value));
        state_->sent = true;
      }
      state_->settle();
      return true;
    }

    // True once the receiver has been dropped.
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex());
      return !state_->receiver_alive;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void drop() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex());
        state_->sender_alive = false;
      }
      state_->settle();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // The value, or nullopt once the sender is gone without sending. Not to be awaited by two
    // coroutines at once.
    asio::awaitable<std::optional<T>> recv() {
      std::shared_ptr<State> state = state_;
      if (!state) co_return std::nullopt;
      co_await state->wait(0, 0);
      co_return take(*state);
    }

    // The value if it has arrived, without waiting.
    std::optional<T> try_recv() {
      if (!state_) return std::nullopt;
      return take(*state_);
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static std::optional<T> take(State& state) {
      std::lock_guard lock(state.mutex());
      std::optional<T> out = std::move(state.value);
      state.value.reset();
      return out;
    }

    void drop() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex());
        state_->receiver_alive = false;
        state_->value.reset();
      }
      state_->close_waiters();
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace quorvel::base
