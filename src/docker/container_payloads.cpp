// Decoders of the "docker" module's payload records.
#include "docker/container_payloads.hpp"

namespace quorvel::docker {

using base::json::Record;

// The record is built on the first call and kept for the life of the program, so the returned
// reference stays valid; the language makes that first build safe across threads. The other
// accessors below work the same way. Each entry ties a JSON key to a struct member, and since an
// array payload is read in key order, moving an entry would change what such a payload means.
const Record<LaunchPayload>& launch_payload_record() {
  static const auto r = Record<LaunchPayload>("LaunchPayload")
                            .required("image", &LaunchPayload::image)
                            .required("name", &LaunchPayload::name)
                            .defaulted("gpuIds", &LaunchPayload::gpu_ids)
                            .defaulted("ports", &LaunchPayload::ports)
                            .defaulted("env", &LaunchPayload::env)
                            .defaulted("command", &LaunchPayload::command)
                            .defaulted("networkMode", &LaunchPayload::network_mode)
                            .ignore_unknown();
  return r;
}
// Shared by start, restart and inspect, which need nothing but the id.
const Record<ContainerRefPayload>& container_ref_payload_record() {
  static const auto r = Record<ContainerRefPayload>("ContainerRefPayload")
                            .required("containerId", &ContainerRefPayload::container_id)
                            .ignore_unknown();
  return r;
}
// Stop and remove take the same fields; only the name their errors give differs.
static Record<StopPayload> stop_fields(std::string name) {
  // Returns a fresh record by value, so each of the two accessors keeps its own copy under its own
  // name.
  return Record<StopPayload>(std::move(name))
      .required("containerId", &StopPayload::container_id)
      .defaulted("force", &StopPayload::force)
      .ignore_unknown();
}
const Record<StopPayload>& stop_payload_record() {
  static const auto r = stop_fields("StopPayload");
  return r;
}
const Record<StopPayload>& remove_payload_record() {
  static const auto r = stop_fields("RemovePayload");
  return r;
}
// "tail" is required, so the 0 in the struct is only an initial value and does not stand in for a
// missing key.
const Record<LogsPayload>& logs_payload_record() {
  static const auto r = Record<LogsPayload>("LogsPayload")
                            .required("containerId", &LogsPayload::container_id)
                            .required("tail", &LogsPayload::tail)
                            .ignore_unknown();
  return r;
}
// Read on the engine side only: process_wait takes the raw payload and falls back to 600000 ms
// when "timeoutMs" is missing.
const Record<WaitExitPayload>& wait_exit_payload_record() {
  static const auto r = Record<WaitExitPayload>("WaitExitPayload")
                            .required("containerId", &WaitExitPayload::container_id)
                            .required("timeoutMs", &WaitExitPayload::timeout_ms)
                            .ignore_unknown();
  return r;
}
// The sender chooses "streamId", and the same text must come back in the stop payload to end this
// stream.
const Record<LogStreamStartPayload>& log_stream_start_payload_record() {
  static const auto r = Record<LogStreamStartPayload>("LogStreamStartPayload")
                            .required("containerId", &LogStreamStartPayload::container_id)
                            .required("streamId", &LogStreamStartPayload::stream_id)
                            .required("tail", &LogStreamStartPayload::tail)
                            .ignore_unknown();
  return r;
}
const Record<LogStreamStopPayload>& log_stream_stop_payload_record() {
  static const auto r = Record<LogStreamStopPayload>("LogStreamStopPayload")
                            .required("streamId", &LogStreamStopPayload::stream_id)
                            .ignore_unknown();
  return r;
}
// There is no default port, path or timeout; the sender has to give all three.
const Record<HealthCheckPayload>& health_check_payload_record() {
  static const auto r = Record<HealthCheckPayload>("HealthCheckPayload")
                            .required("port", &HealthCheckPayload::port)
                            .required("path", &HealthCheckPayload::path)
                            .required("timeoutMs", &HealthCheckPayload::timeout_ms)
                            .ignore_unknown();
  return r;
}
// "headers" and "body" may be left out and then reach the forward as an empty map and an empty
// text, so absent and empty cannot be told apart.
const Record<HttpForwardPayload>& http_forward_payload_record() {
  static const auto r = Record<HttpForwardPayload>("HttpForwardPayload")
                            .required("url", &HttpForwardPayload::url)
                            .required("method", &HttpForwardPayload::method)
                            .defaulted("headers", &HttpForwardPayload::headers)
                            .defaulted("body", &HttpForwardPayload::body)
                            .ignore_unknown();
  return r;
}

}  // namespace quorvel::docker
