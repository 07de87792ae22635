// Time-bounded and racing waits, and a periodic ticker.
//
//   std::optional<Frame> f = co_await with_deadline(3 * keepalive, read_frame(ws));
//   bool done = co_await with_deadline(deadline_at, flush());        // void: false on time-out
//   auto which = co_await select(reconnect.notified(), writer.join(), read_next(ws));
//
// The operation that loses (the timed-out one, select's other branches) is cancelled and has
// ended before these return. Racing branches run on one strand (the caller's when it is on
// one, else a new one) so that cancellation and completion never run at the same time; a
// branch that completes with a value after the deadline passed still counts as completed in
// with_deadline.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_core.hpp"

namespace quorvel::base {

// with_deadline's result: the value, or nullopt on time-out; for void, true when completed.
template <typename T>
using DeadlineResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

[[noreturn]] void throw_aborted();
std::minstd_rand& select_rng();

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<Outcome<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}

template <typename Variant, typename Tuple, std::size_t... I>
Variant take_winner(Tuple& results, std::size_t winner, std::index_sequence<I...>) {
  std::optional<Variant> out;
  ((I == winner ? (out.emplace(std::in_place_index<I>, std::move(*std::get<I>(results))), 0) : 0), ...);
  return std::move(*out);
}

}  // namespace detail

namespace detail {

// True when `ex` is a strand or a runtime's lane (the handlers it runs never overlap).
bool is_strand(const asio::any_io_executor& ex);

// Runs `body` while running inside a strand: in place when the caller already is on one,
// else as a coroutine on a new strand. Racing branches are started from inside their strand
// so that each has begun before any completion can cancel it: Asio 1.81's co_spawn loses a
// coroutine that is cancelled before it first runs (its completion handler is never called).
template <typename R>
asio::awaitable<R> on_strand(asio::awaitable<R> body) {
  const asio::any_io_executor outer = co_await asio::this_coro::executor;
  if (is_strand(outer)) co_return co_await std::move(body);
  const asio::any_io_executor strand = asio::make_strand(outer);
  std::optional<R> result = co_await asio::co_spawn(strand, capture(std::move(body)), asio::use_awaitable);
  co_return std::move(*result);
}

template <typename T>
asio::awaitable<DeadlineResult<T>> deadline_on_strand(std::chrono::steady_clock::time_point at, asio::awaitable<T> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, at);
  auto inner = asio::co_spawn(ex, capture(std::move(op)), asio::deferred);
  auto expiry = timer.async_wait(asio::deferred);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(std::move(inner), std::move(expiry))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return std::move(*value);
    }
  }
  const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
  const bool timed_out = order[0] == 1 && !timer_error;
  if (timed_out && own.cancelled() == asio::cancellation_type::none) {
    if constexpr (std::is_void_v<T>) {
      co_return false;
    } else {
      co_return std::nullopt;
    }
  }
  if (error) std::rethrow_exception(error);
  throw_aborted();
}

template <typename... T>
asio::awaitable<std::variant<Outcome<T>...>> select_on_strand(asio::awaitable<T>... branches) {
  constexpr std::size_t n = sizeof...(T);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  std::tuple<std::optional<Outcome<T>>...> results;
  std::array<asio::awaitable<void>, n> wrapped = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<asio::awaitable<void>, n>{store_into(std::move(branches), std::get<I>(results))...};
  }(std::index_sequence_for<T...>{});

  std::array<std::size_t, n> start_order;
  std::iota(start_order.begin(), start_order.end(), std::size_t{0});
  std::shuffle(start_order.begin(), start_order.end(), select_rng());

  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(n);
  for (const std::size_t index : start_order) ops.push_back(asio::co_spawn(ex, std::move(wrapped[index]), asio::deferred));

  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = order[0];
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return take_winner<std::variant<Outcome<T>...>>(results, start_order[first], std::index_sequence_for<T...>{});
}

}  // namespace detail

// Runs `op` until `at`. On time-out `op` is cancelled (terminal cancellation) and awaited
// before this returns. Exceptions of `op` propagate; cancelling the caller cancels both.
template <typename T>
asio::awaitable<DeadlineResult<T>> with_deadline(std::chrono::steady_clock::time_point at, asio::awaitable<T> op) {
  return detail::on_strand(detail::deadline_on_strand(at, std::move(op)));
}

template <typename T, typename Rep, typename Period>
asio::awaitable<DeadlineResult<T>> with_deadline(std::chrono::duration<Rep, Period> timeout, asio::awaitable<T> op) {
  return with_deadline(detail::deadline_after(std::chrono::ceil<std::chrono::steady_clock::duration>(timeout)),
                       std::move(op));
}

// Starts every branch, in a new random order each call, and returns the result of the first
// to complete, at its index in the variant (void branches give monostate). The others are
// cancelled and have ended on return. The primitives of base/async never lose a value or
// permit this way (a waiter cancelled before it saw its grant hands it back), but an I/O
// operation that finished just as it was cancelled (a socket read, say) has its result
// dropped. The first branch's exception propagates. Prefer this to Asio's `||`, which starts its branches on the caller's executor
// and so can lose a branch cancelled before it ran (see on_strand).
template <typename... T>
  requires(sizeof...(T) >= 2)
asio::awaitable<std::variant<detail::Outcome<T>...>> select(asio::awaitable<T>... branches) {
  return detail::on_strand(detail::select_on_strand(std::move(branches)...));
}

// Periodic ticker for one coroutine. The first tick falls one period after construction
// (or at `first`). A tick taken late is not made up: the next one is scheduled one full
// period after it, so ticks are delayed, never delivered in a burst.
class Interval {
 public:
  // A late tick is one observed more than this after it fell due.
  static constexpr std::chrono::milliseconds kLateTolerance{5};

  // A period that is not positive counts as one millisecond.
  Interval(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period);
  Interval(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
           std::chrono::steady_clock::time_point first);

  // Waits for the next tick. Cancelling the wait leaves the schedule unchanged.
  asio::awaitable<void> tick();
  // Takes the tick when it is due now, without waiting (for waits biased toward the ticker).
  bool try_tick();
  // Schedules the next tick one period from now.
  void reset();

  std::chrono::steady_clock::time_point next_tick() const noexcept { return next_; }
  std::chrono::steady_clock::duration period() const noexcept { return period_; }

 private:
  void advance(std::chrono::steady_clock::time_point now);

  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Waits `duration` on the caller's executor (cancellable like any timer wait).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace quorvel::base
