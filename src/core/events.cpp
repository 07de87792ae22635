// Queuing the worker's own messages for the controller: offered without waiting, or waited
// for a bounded time with a reconnect when even that fails.
#include "core/events.hpp"

#include <utility>

#include "base/log.hpp"

namespace quorvel::core {

namespace {
constexpr std::string_view kEventsLog = "gpu_quorvel_worker::module";
}

void emit_event_value(const OutboundSender& outbound, std::string_view event_type, Json payload) {
  // A failed offer means closed or full, and the is_closed check below tells the two apart.
  if (outbound.try_send(make_ws_message(std::string(event_type), std::move(payload)))) return;
  // After the session ended nobody reads the queue any more; that is no news worth a line.
  if (outbound.is_closed()) return;
  log::warn(kEventsLog, "outbound WS channel full — dropping event", {{"event", event_type}});
}

boost::asio::awaitable<void> queue_terminal_event_value(const ModuleContext& ctx, std::string event_type,
                                                        std::optional<Json> payload,
                                                        std::chrono::steady_clock::duration wait) {
  // A payload that could not be converted skips the send and takes the same warning and reconnect
  // path as a full or closed queue.
  if (payload) {
    // `event_type` is copied, not moved, because the warning below still names it after a failed
    // send.
    WsMessage message = make_ws_message(event_type, std::move(*payload));
    if (co_await ctx.outbound.send_for(std::move(message), wait)) co_return;
  }
  log::warn(kEventsLog, "terminal worker event could not be queued — reconnecting", {{"event", event_type}});
  // `reconnect` may be null, in which case the warning is the only effect.
  if (ctx.reconnect) ctx.reconnect->notify_one();
}

Json images_event_payload(std::string_view node_id, const std::vector<ImageEntry>& images,
                          std::optional<bool> truncated) {
  // Built once and shared by later calls; being static, it can be passed by reference through
  // std::cref below. An entry without a manifest digest leaves out "manifestDigest" rather than
  // writing null.
  static const auto image_record = base::json::Record<ImageEntry>("ImageEntry")
                                       .required("ref", &ImageEntry::ref)
                                       .required("imageId", &ImageEntry::image_id)
                                       .required("sizeBytes", &ImageEntry::size_bytes)
                                       .optional("manifestDigest", &ImageEntry::manifest_digest).omit_null();
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["images"] = base::json::vector_of(std::cref(image_record)).encode(images);
  // Tests presence, not value: a given false is written as "truncated": false, while nullopt
  // leaves the key out.
  if (truncated) out["truncated"] = *truncated;
  return out;
}

void emit_images_event(const OutboundSender& outbound, std::string_view node_id,
                       const std::vector<ImageEntry>& images, std::optional<bool> truncated) {
  emit_event_value(outbound, "worker:images_event", images_event_payload(node_id, images, truncated));
}

void send_activity_event(const OutboundSender& outbound, Json activity) {
  emit_event_value(outbound, "worker:activity", std::move(activity));
}

}  // namespace quorvel::core
