// The hooks through which the registries of higher libraries follow process workloads, and the
// GPU claim a workload makes through them.
#include "workload/process_internal.hpp"

#include <mutex>

#include "base/utf8.hpp"

namespace quorvel::workload {
namespace {

struct Hooks {
  std::mutex mu;
  WorkloadHooks hooks;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

WorkloadHooks current_hooks() {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  return h.hooks;
}

void release_gpus(std::string_view id) {
  if (auto h = current_hooks(); h.mark_released) h.mark_released(id);
}
void remove_routes_and_metrics(std::string_view id) {
  auto h = current_hooks();
  if (h.remove_routes) h.remove_routes(id);
  if (h.remove_metrics_target) h.remove_metrics_target(id);
}

void install_workload_hooks(WorkloadHooks next) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  if (next.register_host_gpus) h.hooks.register_host_gpus = std::move(next.register_host_gpus);
  if (next.mark_released) h.hooks.mark_released = std::move(next.mark_released);
  if (next.remove_routes) h.hooks.remove_routes = std::move(next.remove_routes);
  if (next.remove_metrics_target) h.hooks.remove_metrics_target = std::move(next.remove_metrics_target);
  if (next.register_metrics_target) h.hooks.register_metrics_target = std::move(next.register_metrics_target);
}

void remove_engine_metrics_target(std::string_view workload) {
  if (auto h = current_hooks(); h.remove_metrics_target) h.remove_metrics_target(workload);
}

std::vector<std::uint32_t> parse_gpu_id_text(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view piece =
        base::trim_ascii_whitespace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && piece.size() <= 10 && piece.find_first_not_of("0123456789") == std::string_view::npos) {
      const std::uint64_t v = std::stoull(std::string(piece));
      if (v <= 0xFFFFFFFFull) out.push_back(static_cast<std::uint32_t>(v));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void claim_workload_gpus(const std::string& workload_id, std::string_view gpu_id_text) {
  auto gpus = parse_gpu_id_text(gpu_id_text);
  if (gpus.empty()) return;
  if (auto h = current_hooks(); h.register_host_gpus) h.register_host_gpus(workload_id, std::move(gpus));
}

}  // namespace quorvel::workload
