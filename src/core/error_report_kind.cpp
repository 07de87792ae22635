// The wire tags of the error-report kinds.
#include "core/error_report_kind.hpp"

#include <array>

namespace quorvel::core {

namespace {

// The enumerator's value is the index here, so the order must match ErrorReportKind: docker is 5
// and entry 5 is "docker".
constexpr std::array<std::string_view, 15> kErrorReportTags = {
    "unhandled",      "gpu.unknown_model", "gpu.nvml",       "hardware.rgb",   "hardware.host",
    "docker",         "engine.launch",     "bench.artifact", "model.transfer", "storage.origin",
    "storage.disk",   "worker.link",       "proxy",          "db",             "central.link",
};

}  // namespace

std::string_view wire_tag(ErrorReportKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value past the table, such as a new enumerator without a tag, reads as "unhandled" instead
  // of indexing out of bounds.
  return i < kErrorReportTags.size() ? kErrorReportTags[i] : "unhandled";
}

std::optional<ErrorReportKind> error_report_kind_of_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kErrorReportTags.size(); ++i) {
    if (kErrorReportTags[i] == tag) return static_cast<ErrorReportKind>(i);
  }
  return std::nullopt;
}

}  // namespace quorvel::core
