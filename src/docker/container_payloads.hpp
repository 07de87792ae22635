// The payload records of the "docker" module's twelve commands and their strict decoders
// (object by key or array in key order; unknown keys ignored; null optional values absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quorvel::docker {

// Filled for the engine side. process_launch reads the raw JSON instead, so a field added here has
// no effect there until it is read there too.
struct LaunchPayload {
  std::string image;
  std::string name;
  // Kept as signed 64-bit values; docker_launch narrows them to 32 bits and skips those that do
  // not fit.
  std::optional<std::vector<std::int64_t>> gpu_ids;
  // Container port as the engine writes it, such as "8000/tcp", to the host port it is published
  // on.
  std::optional<std::map<std::string, std::int64_t>> ports;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> command;
  // Only "host" changes the create body.
  std::optional<std::string> network_mode;
};
struct ContainerRefPayload {
  std::string container_id;
};
struct StopPayload {  // also the remove payload
  std::string container_id;
  // Absent means false. For stop, true sends "kill" instead of "stop"; for remove, it is passed on
  // to the engine's remove request.
  std::optional<bool> force;
};
struct LogsPayload {
  std::string container_id;
  std::int64_t tail = 0;
};
struct WaitExitPayload {
  std::string container_id;
  // May be as large as the type allows, because saturating_deadline_ms caps the deadline.
  std::uint64_t timeout_ms = 0;
};
struct LogStreamStartPayload {
  std::string container_id;
  // Key of the stream in the registry, separate from the container's id.
  std::string stream_id;
  std::int64_t tail = 0;
};
struct LogStreamStopPayload {
  std::string stream_id;
};
struct HealthCheckPayload {
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
};
struct HttpForwardPayload {
  std::string url;
  std::string method;
  // Empty when the sender gave no headers.
  std::map<std::string, std::string> headers;
  std::string body;
};

const base::json::Record<LaunchPayload>& launch_payload_record();
const base::json::Record<ContainerRefPayload>& container_ref_payload_record();
const base::json::Record<StopPayload>& stop_payload_record();
const base::json::Record<StopPayload>& remove_payload_record();
const base::json::Record<LogsPayload>& logs_payload_record();
const base::json::Record<WaitExitPayload>& wait_exit_payload_record();
const base::json::Record<LogStreamStartPayload>& log_stream_start_payload_record();
const base::json::Record<LogStreamStopPayload>& log_stream_stop_payload_record();
const base::json::Record<HealthCheckPayload>& health_check_payload_record();
const base::json::Record<HttpForwardPayload>& http_forward_payload_record();

}  // namespace quorvel::docker
