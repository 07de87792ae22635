// Where the gateway meets the staging traffic gate, which sits above it: the count of engine
// requests in flight that transfers yield to, and the clearance served bytes wait for. The
// composition root hands the clearance to the listeners (GatewayServices, listeners.hpp);
// without one, transfers run freely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/inference_activity.hpp"

namespace quorvel::gateway {

// Relayed engine requests are counted in core::InferenceActivity; one guard per request.
using InferenceTicket = core::InferenceActivityGuard;

// Waits while transfers must pause; nothing when they may run freely, else the floor rate
// in bytes per second they are capped at.
using TransferClearance = std::function<boost::asio::awaitable<std::optional<std::uint64_t>>()>;

}  // namespace quorvel::gateway
