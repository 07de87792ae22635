// The session's GPU timeline task: every tick it samples the GPUs, turns provider errors,
// throttling and temperature bands into "worker:gpu_event" messages, probes the engines'
// metrics, and every 12th tick sends what it gathered as one "worker:gpu_timeline".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/gpu_provider.hpp"
#include "core/module.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/thermal.hpp"

namespace quorvel::gpu {

inline constexpr std::string_view kGpuEventMessage = "worker:gpu_event";
inline constexpr std::string_view kGpuTimelineMessage = "worker:gpu_timeline";

// One "worker:gpu_event" before it is stamped.
struct GpuEvent {
  std::optional<std::uint32_t> gpu_index;
  std::string kind;  // "gpu_error", "gpu_error_cleared", "throttle_start", "throttle_end", "temp_band"
  std::optional<std::vector<std::string>> reasons;
  std::optional<double> temp;
  std::optional<std::string> band;
  std::optional<std::string> error;

  bool operator==(const GpuEvent&) const = default;
};

// "nodeId", "gpuIndex", "kind", then "reasons", "band", "temp", "error" when given, "at".
base::json::Json gpu_event_payload(std::string_view node_id, const GpuEvent& event, std::int64_t at);
// Stamps the event now and offers it without waiting.
void emit_gpu_event(const core::ModuleContext& ctx, const GpuEvent& event);

// What a session's timeline task remembers to send events only on change.
struct GpuEventState {
  std::optional<std::string> last_error;
  std::map<std::uint32_t, bool> throttled;
  std::map<std::uint32_t, TemperatureBand> band;
};

// The three rules, each answering the event to send (if any) and updating the state.
std::optional<GpuEvent> provider_error_rule(GpuEventState& state, const core::GpuCount& count);
std::optional<GpuEvent> throttle_rule(GpuEventState& state, std::uint32_t gpu, const std::vector<std::string>& reasons);
std::optional<GpuEvent> band_rule(GpuEventState& state, std::uint32_t gpu, double celsius);

struct GpuTimelineSample {
  std::int64_t ts = 0;
  std::uint32_t gpu_index = 0;
  double util = 0;
  double util_mem = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;
  double temp = 0;
  double power = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm;
  std::uint64_t throttle_bits = 0;

  bool operator==(const GpuTimelineSample&) const = default;
};

base::json::Json gpu_timeline_sample_json(const GpuTimelineSample& sample);

// The GPU half of one tick, without the engines: the events to send, in order, and the
// timeline samples. Blocking (provider calls).
struct GpuTickResult {
  std::vector<GpuEvent> events;
  std::vector<GpuTimelineSample> samples;
};
GpuTickResult run_gpu_tick(const core::GpuProvider& gpu, GpuEventState& state, const std::set<std::uint32_t>& ours,
                           std::int64_t tick_ms);

struct TimelineOptions {
  std::chrono::steady_clock::duration period = std::chrono::seconds(5);
  std::uint32_t ticks_per_message = 12;
  std::chrono::steady_clock::duration probe_timeout = kMetricsProbeTimeout;
  std::filesystem::path meminfo = "/proc/meminfo";
};

// One session's timeline state; `tick` runs one tick of the task.
class GpuTimeline {
 public:
  explicit GpuTimeline(TimelineOptions options = {}) : options_(std::move(options)) {}

  boost::asio::awaitable<void> tick(const core::ModuleContext& ctx);

  std::uint32_t tick_count() const { return ticks_; }
  const GpuEventState& events() const { return events_; }

 private:
  TimelineOptions options_;
  std::uint32_t ticks_ = 0;
  GpuEventState events_;
  std::vector<GpuTimelineSample> gpu_buffer_;
  std::vector<EngineSample> engine_buffer_;
};

// The timeline task: ticks at once, then every period, until aborted.
boost::asio::awaitable<void> engine_metrics_scraper(core::SharedModuleContext ctx, TimelineOptions options = {});

}  // namespace quorvel::gpu
