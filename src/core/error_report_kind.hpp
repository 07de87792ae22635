// The kinds under which the controller files the worker's error reports, with their wire tags.
// A command failure of the infrastructure form carries one; the queue itself is the GPU layer's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::core {

enum class ErrorReportKind : std::uint8_t {
  unhandled,
  gpu_unknown_model,
  gpu_nvml,
  hardware_rgb,
  hardware_host,
  docker,
  engine_launch,
  bench_artifact,
  model_transfer,
  storage_origin,
  storage_disk,
  worker_link,
  proxy,
  db,
  central_link,
};

// "unhandled", "gpu.unknown_model", ... "central.link".
std::string_view wire_tag(ErrorReportKind kind);
// The kind whose wire tag is `tag` exactly; none for any other text.
std::optional<ErrorReportKind> error_report_kind_of_tag(std::string_view tag);

}  // namespace quorvel::core
