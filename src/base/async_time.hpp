// Time-bounded and racing waits, and a periodic ticker.
//
//   std::optional<Frame> f = co_await with_deadline(3 * keepalive, read_frame(ws));
//   bool done = co_await with_deadline(deadline_at, flush());        // void: false on time-out
//   auto which = co_await select(reconnect.notified(), writer.join(), read_next(ws));
//
// The operation that loses (the timed-out one, select's other branches) is cancelled and has
// ended before these return. Racing branches run on one strand (the caller's when it is on
// one, else a new one) so that cancellation and completion never run at the same time. An
// operation that completes with a value after the deadline passed still counts as completed
// in with_deadline, which so never drops its operation's value; in select the branch whose
// body ends first wins, whichever completion reaches the group first.
#pragma once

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

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// What the branches of one select share, on its strand. The first branch whose body ends
// (with a value or an exception) wins there and then, and cancels the others at once: not
// the first whose completion the group dequeues, which may have ended after it (co_spawn
// posts the completion of a body that never suspended, so a timer that fired meanwhile is
// dequeued ahead of it).
template <std::size_t N>
struct SelectRace {
  std::optional<std::size_t> winner;  // the winner's index in the variant
  std::exception_ptr error;           // the winner's exception
  std::array<asio::cancellation_signal, N> cancel;  // each branch's, by index in the variant

  bool claim(std::size_t index) {
    if (winner) return false;
    winner = index;
    for (std::size_t i = 0; i < N; ++i) {
      if (i != index) cancel[i].emit(asio::cancellation_type::all);
    }
    return true;
  }
};

// One branch of a select: keeps its result only when it wins. A branch that starts after the
// race is decided does not start its operation, so a value that is ready at once stays where
// it is.
template <typename T, std::size_t N>
asio::awaitable<void> race_branch(asio::awaitable<T> op, std::optional<Outcome<T>>& out, SelectRace<N>& race,
                                  std::size_t index) {
  if (race.winner) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      if (race.claim(index)) out.emplace();
    } else {
      T value = co_await std::move(op);
      if (race.claim(index)) out.emplace(std::move(value));
    }
  } catch (...) {
    if (race.claim(index)) race.error = std::current_exception();
  }
}

// Starts a branch under its own cancellation signal, which both the race (when another branch
// wins) and the group (when the caller is cancelled) emit.
struct StartBranch {
  asio::any_io_executor ex;
  asio::cancellation_signal* own;

  template <typename Handler>
  void operator()(Handler&& handler, asio::awaitable<void> body) const {
    asio::cancellation_slot group = asio::get_associated_cancellation_slot(handler);
    if (group.is_connected()) {
      group.assign([signal = own](asio::cancellation_type_t type) { signal->emit(type); });
    }
    asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(own->slot(), std::forward<Handler>(handler)));
  }
};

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

  SelectRace<n> race;
  std::tuple<std::optional<Outcome<T>>...> results;
  std::array<asio::awaitable<void>, n> wrapped = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<asio::awaitable<void>, n>{race_branch(std::move(branches), std::get<I>(results), race, I)...};
  }(std::index_sequence_for<T...>{});

  std::array<std::size_t, n> start_order;
  std::iota(start_order.begin(), start_order.end(), std::size_t{0});
  std::shuffle(start_order.begin(), start_order.end(), select_rng());

  using Op = decltype(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr)>(
      std::declval<StartBranch>(), asio::deferred, std::declval<asio::awaitable<void>>()));
  std::vector<Op> ops;
  ops.reserve(n);
  for (const std::size_t index : start_order) {
    ops.push_back(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr)>(
        StartBranch{ex, &race.cancel[index]}, asio::deferred, std::move(wrapped[index])));
  }

  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!race.winner) {
    // No body ran to its end (Asio ended a branch before it started): as the group saw it.
    if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
    throw_aborted();
  }
  if (race.error) std::rethrow_exception(race.error);
  co_return take_winner<std::variant<Outcome<T>...>>(results, *race.winner, std::index_sequence_for<T...>{});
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
// to complete, at its index in the variant (void branches give monostate); its exception, if
// it ended with one, propagates. The first to complete is the branch whose body ends first:
// it wins on the strand as it ends and cancels the others there and then, and a branch not
// yet started by then never starts its operation. The others have ended on return.
//
// A wait on a base/async primitive awaited as a branch (notified(), recv(), acquire(),
// lock(), join(), ...) so never loses what it waited for: either its branch wins, or it is
// cancelled before it resumed and hands the grant back (the permit, value or lock stays with
// the primitive). What a losing branch already had in hand when it was cancelled is dropped:
// the result of an I/O operation that finished just as it was cancelled (a socket read, say),
// the value of a branch that goes on after its wait (awaits more, or ignores the
// cancellation), and the result of a with_deadline or select inside a branch whose own
// operation had completed (it reaches the branch one post later).
//
// Prefer this to Asio's `||`, which starts its branches on the caller's executor and so can
// lose a branch cancelled before it ran (see on_strand).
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
