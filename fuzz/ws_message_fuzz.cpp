// A controller frame: the WsMessage envelope and the payloads the link reads itself.
#include <cstdint>

#include "base/json.hpp"
#include "core/ws_message.hpp"
#include "fuzz_input.hpp"
#include "link/envelope.hpp"

namespace qlink = quorvel::link;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = qlink::decode_ws_message(quorvel::fuzz::as_text(data, size));
  if (!message) return 0;

  (void)qlink::ControllerRegisterAckPayload::decode_json(message->payload);
  (void)qlink::ControllerRegisterRejectedPayload::decode_json(message->payload);
  (void)qlink::CmdEvictionAdviceResponsePayload::decode_json(message->payload);
  if (const auto grant = qlink::CmdTransferGrantRefreshResponsePayload::decode_json(message->payload))
    (void)grant->is_well_formed();

  // A decoded frame that the worker sends on (or logs) encodes and decodes to itself.
  const auto again = qlink::decode_ws_message(quorvel::core::encode_ws_message(*message));
  require(again.has_value(), "an encoded message decodes");
  require(*again == *message, "an encoded message decodes equal");
  return 0;
}
