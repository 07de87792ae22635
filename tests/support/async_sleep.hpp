// A plain timer wait inside a coroutine, independent of the code under test.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::testing {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorvel::testing
