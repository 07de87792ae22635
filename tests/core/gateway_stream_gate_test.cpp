// The relay's stream gate as a handover drives it: refusal while draining, the drain wait
// that completes only with the last stream, and a waiter that arrives after the wake-up.
#include "core/gateway_stream_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::core {
namespace {

namespace asio = boost::asio;

TEST(GatewayStreamGate, DrainWaitsForTheLastStreamAndRefusesNewOnes) {
  GatewayStreamGate gate;
  ASSERT_TRUE(gate.begin_engine_stream());
  ASSERT_TRUE(gate.begin_engine_stream());
  gate.stop_accepting_streams();
  EXPECT_FALSE(gate.begin_engine_stream());
  EXPECT_EQ(gate.active_stream_count(), 2u);

  asio::io_context io;
  bool drained = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await gate.wait_gateway_streams_drained();
    drained = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(drained);
  gate.end_engine_stream();
  io.poll();
  EXPECT_FALSE(drained);
  { EngineStreamTicket last(gate); }  // a dropped response counts down too
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(drained);
  EXPECT_EQ(gate.active_stream_count(), 0u);
  gate.end_engine_stream();  // never below zero
  EXPECT_EQ(gate.active_stream_count(), 0u);

  gate.resume_accepting_streams();
  EXPECT_TRUE(gate.begin_engine_stream());
}

TEST(GatewayStreamGate, LateWaiterOfAnIdleGateReturnsAtOnce) {
  GatewayStreamGate gate;
  gate.stop_accepting_streams();
  asio::io_context io;
  bool drained = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await gate.wait_gateway_streams_drained();
    drained = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(drained);
}

}  // namespace
}  // namespace quorvel::core
