// Strict decoding of controller frames and of the payloads the link reads itself.
#include "link/envelope.hpp"

namespace quorvel::link {
using core::WsMessage;

// Works in two steps: the shape of the frame is checked by hand, then the record reads the fields.
// The value [1] fails as not an object, {"type":7} and {} both fail with the "no string type"
// text, and {"type":"x"} passes both checks but fails in the record, which also requires payload
// and timestamp.
json::Result<WsMessage> decode_ws_message_value(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct WsMessage"));
  // A reference, not a copy, so the entries are valid only as long as the caller's value.
  const auto& entries = value.get_ref<const Json::object_t&>();
  const auto type = entries.find("type");
  if (type == entries.end() || !type->second.is_string()) return std::unexpected(std::string("frame has no string type"));
  // Built on the first call and shared by later ones; being const, it holds no state from one
  // frame to the next. The payload goes through as_raw so that its contents are left for the
  // decoder of that message type to judge.
  static const auto record = json::Record<WsMessage>("WsMessage")
                                 .required("type", &WsMessage::type)
                                 .optional("requestId", &WsMessage::request_id)
                                 .optional("correlationId", &WsMessage::correlation_id)
                                 .required("payload", &WsMessage::payload, json::as_raw)
                                 .required("timestamp", &WsMessage::timestamp)
                                 .ignore_unknown();
  return record.decode(value);
}

json::Result<WsMessage> decode_ws_message(std::string_view text) {
  // A syntax error returns here with the parser's own text, so the shape checks only see complete
  // JSON.
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_ws_message_value(*value);
}

json::Result<ControllerRegisterAckPayload> ControllerRegisterAckPayload::decode_json(const Json& v) {
  using P = ControllerRegisterAckPayload;
  // With no required field, an empty object decodes to a payload whose members are all unset;
  // callers must test each one before use.
  static const auto record = json::Record<P>("ControllerRegisterAckPayload")
                                 .optional("dataGatewayCert", &P::data_gateway_cert)
                                 .optional("dataToken", &P::data_token)
                                 .optional("modelTransferToken", &P::model_transfer_token)
                                 .optional("metricsScrapeToken", &P::metrics_scrape_token)
                                 .optional("releaseBase", &P::release_base)
                                 .ignore_unknown();
  return record.decode(v);
}

json::Result<ControllerRegisterRejectedPayload> ControllerRegisterRejectedPayload::decode_json(const Json& v) {
  using P = ControllerRegisterRejectedPayload;
  // This "type" is a field inside the payload, separate from the envelope's "type" that names the
  // message. Key spelling is mixed, so "leader_addr" must not be changed to camel case like its
  // neighbours.
  static const auto record = json::Record<P>("ControllerRegisterRejectedPayload")
                                 .optional("type", &P::type)
                                 .optional("reason", &P::reason)
                                 .optional("leader_addr", &P::leader_addr)
                                 .optional("expectedRevision", &P::expected_revision)
                                 .optional("receivedRevision", &P::received_revision)
                                 .optional("releaseBase", &P::release_base)
                                 .optional("buildId", &P::build_id)
                                 .ignore_unknown();
  return record.decode(v);
}

json::Result<EvictionAllowedModel> EvictionAllowedModel::decode_json(const Json& v) {
  using P = EvictionAllowedModel;
  static const auto record = json::Record<P>("EvictionAllowedModel")
                                 .required("hfRepo", &P::hf_repo)
                                 .optional("revision", &P::revision)
                                 .ignore_unknown();
  return record.decode(v);
}

json::Result<CmdEvictionAdviceResponsePayload> CmdEvictionAdviceResponsePayload::decode_json(const Json& v) {
  using P = CmdEvictionAdviceResponsePayload;
  // Since "allowed" is required, a reply without it is an error and is not read as an empty list.
  static const auto record = json::Record<P>("CmdEvictionAdviceResponsePayload")
                                 .required("requestId", &P::request_id)
                                 .required("allowed", &P::allowed)
                                 .ignore_unknown();
  return record.decode(v);
}

json::Result<CmdTransferGrantRefreshResponsePayload> CmdTransferGrantRefreshResponsePayload::decode_json(
    const Json& v) {
  using P = CmdTransferGrantRefreshResponsePayload;
  // Decoding alone doesn't enforce the one-of rule: {"requestId":"r1"} succeeds with neither grant
  // nor error, and a reply carrying both succeeds too. In both cases is_well_formed() returns
  // false, so call it before acting on the result.
  static const auto record = json::Record<P>("CmdTransferGrantRefreshResponsePayload")
                                 .required("requestId", &P::request_id)
                                 .optional("grant", &P::grant)
                                 .optional("error", &P::error)
                                 .ignore_unknown();
  return record.decode(v);
}

}  // namespace quorvel::link
