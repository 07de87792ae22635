// The hooks through which the registries of higher libraries follow process workloads, and the
// GPU claim a workload makes through them.
#include "workload/process_internal.hpp"

#include "base/utf8.hpp"

namespace quorvel::workload {

// Calls the registries' hooks for a workload, treating both a missing hook set and an unset single
// hook as nothing to do. A claim goes through the id parser first and is dropped when no id is
// left.
void release_gpus(const SharedWorkloadHooks& hooks, std::string_view id) {
  if (hooks && hooks->mark_released) hooks->mark_released(id);
}
void remove_routes_and_metrics(const SharedWorkloadHooks& hooks, std::string_view id) {
  if (!hooks) return;
  if (hooks->remove_routes) hooks->remove_routes(id);
  if (hooks->remove_metrics_target) hooks->remove_metrics_target(id);
}

// Bad pieces are skipped, not reported: "0, 2,x,,4294967296" gives {0, 2}, since the last value is
// one above the 32-bit range.
std::vector<std::uint32_t> parse_gpu_id_text(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view piece =
        base::trim_ascii_whitespace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // At most ten digits, so stoull cannot overflow 64 bits before the range check below.
    if (!piece.empty() && piece.size() <= 10 && piece.find_first_not_of("0123456789") == std::string_view::npos) {
      const std::uint64_t v = std::stoull(std::string(piece));
      if (v <= 0xFFFFFFFFull) out.push_back(static_cast<std::uint32_t>(v));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void claim_workload_gpus(const SharedWorkloadHooks& hooks, const std::string& workload_id, std::string_view gpu_id_text) {
  auto gpus = parse_gpu_id_text(gpu_id_text);
  if (gpus.empty()) return;
  if (hooks && hooks->register_host_gpus) hooks->register_host_gpus(workload_id, std::move(gpus));
}

}  // namespace quorvel::workload
