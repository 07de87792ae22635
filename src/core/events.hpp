// The two ways of putting a message of the worker's own into the session's outbound queue:
// `emit_event` offers it without waiting and drops it when the queue is full; the waiting
// `queue_terminal_event` (command responses, final benchmark results) waits for room a
// bounded time and forces a reconnect when the message still cannot be queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "core/outbound.hpp"
#include "core/ws_message.hpp"

namespace quorvel::core {

// How long a terminal event waits for room in the outbound queue.
inline constexpr std::chrono::seconds kTerminalEventWait{2};

// The payload as a JSON value; none when it cannot be turned into one.
template <typename T>
std::optional<Json> payload_value(const T& payload) noexcept {
  try {
    return Json(payload);
  } catch (...) {
    return std::nullopt;
  }
}

// Never waits, never fails towards the caller. A full queue drops the message with the
// warning "outbound WS channel full — dropping event"; a closed one drops it silently.
void emit_event_value(const OutboundSender& outbound, std::string_view event_type, Json payload);

template <typename T>
void emit_event(const OutboundSender& outbound, std::string_view event_type, const T& payload) {
  if (auto value = payload_value(payload)) emit_event_value(outbound, event_type, std::move(*value));
}

// Waits up to `wait` for room. When the message cannot be queued in time, the queue is
// closed or there is no payload: warns "terminal worker event could not be queued —
// reconnecting" and notifies the context's `reconnect`. `ctx` must outlive the operation.
boost::asio::awaitable<void> queue_terminal_event_value(const ModuleContext& ctx, std::string event_type,
                                                        std::optional<Json> payload,
                                                        std::chrono::steady_clock::duration wait = kTerminalEventWait);

// The payload is converted before this returns, so it need not outlive the operation.
template <typename T>
boost::asio::awaitable<void> queue_terminal_event(const ModuleContext& ctx, std::string event_type, const T& payload,
                                                  std::chrono::steady_clock::duration wait = kTerminalEventWait) {
  return queue_terminal_event_value(ctx, std::move(event_type), payload_value(payload), wait);
}

// One image of "worker:images_event".
struct ImageEntry {
  std::string ref;  // repository and tag
  std::string image_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> manifest_digest;

  bool operator==(const ImageEntry&) const = default;
};

// "nodeId", "images", then "truncated" only when given.
Json images_event_payload(std::string_view node_id, const std::vector<ImageEntry>& images,
                          std::optional<bool> truncated);
void emit_images_event(const OutboundSender& outbound, std::string_view node_id,
                       const std::vector<ImageEntry>& images, std::optional<bool> truncated);

// "worker:activity"; the activity record is built by its subsystem.
void send_activity_event(const OutboundSender& outbound, Json activity);

}  // namespace quorvel::core
