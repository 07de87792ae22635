// Building and writing the controller-link envelope.
#include "core/ws_message.hpp"

#include <string>
#include <utility>

namespace quorvel::core {

// Builds controller messages stamped in Unix milliseconds and turns them into JSON, either as a
// value or directly as text. Times before the epoch become 0, and fractions of a millisecond are
// dropped, so 1,234,567 microseconds gives 1234. Both JSON paths write the same fields in the same
// order and leave out absent ids, so a new field has to be added to both.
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

// The text of ws_message_to_value(message).dump(), written without first copying the payload
// into an envelope value: every message the writer sends goes through here.
std::string encode_ws_message(const WsMessage& message) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
  auto dump = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  auto text = [&dump](const std::string& value) { return dump(Json(value)); };
  std::string payload = dump(message.payload);
  std::string out;
  // The 64 spare bytes cover the fixed parts: 35 characters of keys and punctuation plus a
  // 13-digit timestamp make 48. Ids or escaped characters may still make the string grow.
  out.reserve(payload.size() + message.type.size() + 64);
  out += "{\"type\":";
  out += text(message.type);
  if (message.request_id) {
    out += ",\"requestId\":";
    out += text(*message.request_id);
  }
  if (message.correlation_id) {
    out += ",\"correlationId\":";
    out += text(*message.correlation_id);
  }
  out += ",\"payload\":";
  out += payload;
  out += ",\"timestamp\":";
  out += std::to_string(message.timestamp);
  out += '}';
  return out;
}

}  // namespace quorvel::core
