// Reading what the controller sends: the envelope of a text frame, decoded strictly (the
// payload kept exactly as parsed, repeated keys included, so that each payload decoder can
// refuse them), and the payloads of the four controller messages the link interprets itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/ws_message.hpp"

namespace quorvel::link {

inline constexpr std::string_view kRegisterAck = "controller:register_ack";
inline constexpr std::string_view kRegisterRejected = "controller:register_rejected";
inline constexpr std::string_view kEvictionAdviceResponse = "cmd:eviction_advice_response";
inline constexpr std::string_view kTransferGrantRefreshResponse = "cmd:transfer_grant_refresh_response";

// A frame's text as a WsMessage: JSON, an object whose "type" is a string, "payload" (any
// value, null included) and "timestamp" (an i64) present, ids optional with null meaning
// absent, other keys ignored. The error is the decoder's text (never logged: bad frames are
// dropped quietly).
base::json::Result<core::WsMessage> decode_ws_message(std::string_view text);
// The same for an already parsed value.
base::json::Result<core::WsMessage> decode_ws_message_value(const Json& value);

// Every field optional text; unknown keys ignored.
struct ControllerRegisterAckPayload {
  std::optional<std::string> data_gateway_cert;
  std::optional<std::string> data_token;
  std::optional<std::string> model_transfer_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> release_base;

  static base::json::Result<ControllerRegisterAckPayload> decode_json(const Json& v);
  bool operator==(const ControllerRegisterAckPayload&) const = default;
};

// Every field optional text; unknown keys ignored. "leader_addr" is snake_case on the wire.
struct ControllerRegisterRejectedPayload {
  std::optional<std::string> type;
  std::optional<std::string> reason;
  std::optional<std::string> leader_addr;
  std::optional<std::string> expected_revision;
  std::optional<std::string> received_revision;
  std::optional<std::string> release_base;
  std::optional<std::string> build_id;

  static base::json::Result<ControllerRegisterRejectedPayload> decode_json(const Json& v);
  bool operator==(const ControllerRegisterRejectedPayload&) const = default;
};

struct EvictionAllowedModel {
  std::string hf_repo;
  std::optional<std::string> revision;

  static base::json::Result<EvictionAllowedModel> decode_json(const Json& v);
  bool operator==(const EvictionAllowedModel&) const = default;
};

struct CmdEvictionAdviceResponsePayload {
  std::string request_id;
  std::vector<EvictionAllowedModel> allowed;

  static base::json::Result<CmdEvictionAdviceResponsePayload> decode_json(const Json& v);
  bool operator==(const CmdEvictionAdviceResponsePayload&) const = default;
};

// Well formed only with exactly one of `grant` and `error` (see is_well_formed).
struct CmdTransferGrantRefreshResponsePayload {
  std::string request_id;
  std::optional<std::string> grant;
  std::optional<std::string> error;

  static base::json::Result<CmdTransferGrantRefreshResponsePayload> decode_json(const Json& v);
  bool is_well_formed() const { return grant.has_value() != error.has_value(); }
  bool operator==(const CmdTransferGrantRefreshResponsePayload&) const = default;
};

}  // namespace quorvel::link
