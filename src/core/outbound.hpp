// The session's outbound queue of WsMessage values: many producers (command tasks, module
// background tasks, the session itself), one consumer (the writer, the connection's only
// writer). It closes when the writer's end or the last sending end goes away.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/async_queue.hpp"
#include "core/ws_message.hpp"

namespace quorvel::core {

inline constexpr std::size_t kOutboundQueueCapacity = 2048;

using OutboundSender = base::QueueSender<WsMessage>;
using OutboundReceiver = base::QueueReceiver<WsMessage>;

inline std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(
    const boost::asio::any_io_executor& ex, std::size_t capacity = kOutboundQueueCapacity) {
  return base::bounded_queue<WsMessage>(ex, capacity);
}

}  // namespace quorvel::core
