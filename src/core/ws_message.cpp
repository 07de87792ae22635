// Building and writing the controller-link envelope.
#include "core/ws_message.hpp"

#include <utility>

namespace quorvel::core {

std::int64_t unix_millis(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

WsMessage make_ws_message(std::string type, Json payload) {
  return make_ws_message(std::move(type), std::move(payload), std::chrono::system_clock::now());
}

WsMessage make_ws_message(std::string type, Json payload, std::chrono::system_clock::time_point at) {
  return WsMessage{std::move(type), std::nullopt, std::nullopt, std::move(payload), unix_millis(at)};
}

Json ws_message_to_value(const WsMessage& message) {
  Json out = Json::object();
  out["type"] = message.type;
  if (message.request_id) out["requestId"] = *message.request_id;
  if (message.correlation_id) out["correlationId"] = *message.correlation_id;
  out["payload"] = message.payload;
  out["timestamp"] = message.timestamp;
  return out;
}

void to_json(Json& out, const WsMessage& message) { out = ws_message_to_value(message); }

std::string encode_ws_message(const WsMessage& message) {
  return ws_message_to_value(message).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorvel::core
