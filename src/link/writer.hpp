// The outbound writer: the only task that writes to the controller connection. It takes
// queued WsMessages off the session's outbound queue one at a time, sends each as a text
// frame, and pings with an empty body every keepalive period in between. A write that fails
// or takes longer than three periods ends it, and with it the session.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/outbound.hpp"
#include "link/handshake.hpp"

namespace quorvel::link {

inline constexpr std::chrono::seconds kKeepalivePeriod{10};
// Every write must finish within this many keepalive periods.
inline constexpr int kWriteDeadlinePeriods = 3;

// Runs until the queue is closed (quietly) or a write fails or is late (warning "controller
// WebSocket write failed or timed out; reconnecting"); the receiver is dropped on return,
// which closes the queue for every producer. Never sends a close frame.
boost::asio::awaitable<void> run_outbound_writer(WsStream sink, core::OutboundReceiver queue,
                                                 std::chrono::steady_clock::duration keepalive);

}  // namespace quorvel::link
