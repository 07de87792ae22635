// The envelope of every message on the controller link, and how the worker writes one: compact
// JSON with the keys "type", "requestId", "correlationId", "payload", "timestamp", the two ids
// left out when absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace quorvel::core {

using base::json::Json;

struct WsMessage {
  std::string type;
  std::optional<std::string> request_id;
  std::optional<std::string> correlation_id;
  Json payload;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch

  bool operator==(const WsMessage&) const = default;
};

// Milliseconds since the Unix epoch, truncated; 0 for a time before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point at);
std::int64_t unix_millis_now();

// A message of the worker's own: both ids absent, stamped now (or at `at`).
WsMessage make_ws_message(std::string type, Json payload);
WsMessage make_ws_message(std::string type, Json payload, std::chrono::system_clock::time_point at);

// The envelope as a JSON object in key order, absent ids left out.
Json ws_message_to_value(const WsMessage& message);
void to_json(Json& out, const WsMessage& message);

// The text of one WebSocket text frame. Text that is not valid UTF-8 is written with U+FFFD
// in place of the bad bytes, so encoding never fails.
std::string encode_ws_message(const WsMessage& message);

}  // namespace quorvel::core
