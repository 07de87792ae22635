// Connection lanes: each base::Runtime also drives as many io_contexts of one thread each as it
// has runtime threads. Listeners put every accepted connection, its socket and its task on one
// lane, so the connection's reads, writes, timers and hand-overs between its coroutines
// complete on the thread that started them instead of waking another runtime thread for each
// (the main context's threads share one queue).
//
//   const auto lane = base::next_lane(co_await asio::this_coro::executor);
//   auto socket = co_await acceptor.async_accept(lane, asio::use_awaitable);
//   base::spawn(lane, serve(std::move(socket)));
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::base {

// The next of the runtime's lanes in turn when `ex` belongs to a Runtime (its main context or
// one of its lanes); `ex` itself otherwise.
boost::asio::any_io_executor next_lane(const boost::asio::any_io_executor& ex);

}  // namespace quorvel::base
