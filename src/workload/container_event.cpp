// The "worker:container_event" message, the same for process workloads and containers.
#include "workload/process_workloads.hpp"

#include "base/json.hpp"
#include "core/events.hpp"

namespace quorvel::workload {
namespace {

}  // namespace

// Packs the node id, event, container id and container name into a JSON object and hands it to
// core::emit_event_value for sending through outbound. The four strings are not checked, so an
// empty one goes out as empty.
void emit_container_event(const core::OutboundSender& outbound, std::string_view node_id, std::string_view event,
                          std::string_view container_id, std::string_view container_name) {
  Json payload = Json::object();
  payload["nodeId"] = node_id;
  payload["event"] = event;
  payload["containerId"] = container_id;
  payload["containerName"] = container_name;
  core::emit_event_value(outbound, "worker:container_event", std::move(payload));
}

}  // namespace quorvel::workload
