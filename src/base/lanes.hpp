// Connection lanes: each base::Runtime also drives io_contexts of one thread each, as many as
// it has runtime threads.
// Listeners put every accepted connection, its socket and its task on one lane, so the
// connection's reads, writes, timers and hand-overs between its coroutines complete on the
// thread that started them instead of waking another runtime thread for each (the main
// context's threads share one queue).
//
//   const auto lane = base::next_lane(co_await asio::this_coro::executor);
//   auto socket = co_await acceptor.async_accept(lane, asio::use_awaitable);
//   base::spawn(lane, serve(std::move(socket)));
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_task.hpp"

namespace quorvel::base {

// The next of the runtime's lanes in turn when `ex` belongs to a Runtime (its main context or
// one of its lanes); `ex` itself otherwise.
boost::asio::any_io_executor next_lane(const boost::asio::any_io_executor& ex);

// True when `ex` runs its handlers on one of a runtime's lanes: one thread, so they never
// overlap, as on a strand. Tasks spawned there need no strand of their own.
bool is_lane(const boost::asio::any_io_executor& ex);

// The runtime's main context when `ex` is one of its lanes or the main context itself; `ex`
// itself otherwise. Work that may run long belongs there, not on a lane others share.
boost::asio::any_io_executor main_executor(const boost::asio::any_io_executor& ex);

namespace detail {
template <typename T>
struct RunOnResult {
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
boost::asio::awaitable<void> run_and_keep(boost::asio::awaitable<T> work, std::shared_ptr<RunOnResult<T>> out) {
  try {
    out->value.emplace(co_await std::move(work));
  } catch (...) {
    out->error = std::current_exception();
  }
}
}  // namespace detail

// Runs `work` as a task of its own on `ex` (a lane, say) and hands its result or exception to
// the caller on the caller's executor. Cancelling the caller aborts the task.
template <typename T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
  auto out = std::make_shared<detail::RunOnResult<T>>();
  auto body = detail::run_and_keep<T>(std::move(work), out);
  ScopedTask task(spawn(ex, std::move(body)));
  const TaskHandle& handle = task.handle();
  co_await handle.join();
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(*out->value);
}

}  // namespace quorvel::base
