// The GPU timeline task and the GPU event rules.
#include "gpu/timeline.hpp"

#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/fixed_rate.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/host_memory.hpp"
#include "gpu/json_list.hpp"
#include "gpu/nvml/records_json.hpp"
#include "gpu/throttle.hpp"

namespace quorvel::gpu {

namespace {

// Turns periodic GPU readings into change events and batched timeline messages. A tick reads the
// provider in a blocking job, sends the events at once, buffers the samples and then probes the
// engines under a process-wide lock. When a batch is due, the buffers are emptied into one message
// with host memory and GPU health. The event rules compare a reading with the remembered
// GpuEventState and update it, so ticks of one timeline must run one after another.
Json finite_or_null(double value) {
  if (std::isfinite(value)) return value;
  return nullptr;
}

// Rounds of two sessions' tasks (an ending and a new one) never overlap.
base::AsyncMutex& probing_lock() {
  // One lock for the whole process, because a lock in each GpuTimeline could not keep two sessions
  // apart.
  static base::AsyncMutex lock;
  return lock;
}

}  // namespace

Json gpu_event_payload(std::string_view node_id, const GpuEvent& event, std::int64_t at) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  // The index is written as null when the event belongs to no single GPU, while the optional
  // members below are left out when unset.
  if (event.gpu_index) {
    out["gpuIndex"] = *event.gpu_index;
  } else {
    out["gpuIndex"] = nullptr;
  }
  out["kind"] = event.kind;
  if (event.reasons) out["reasons"] = *event.reasons;
  if (event.band) out["band"] = *event.band;
  if (event.temp) out["temp"] = finite_or_null(*event.temp);
  if (event.error) out["error"] = *event.error;
  out["at"] = at;
  return out;
}

void emit_gpu_event(const core::ModuleContext& ctx, const GpuEvent& event) {
  core::emit_event_value(ctx.outbound, kGpuEventMessage, gpu_event_payload(ctx.node_id, event, core::unix_millis_now()));
}

std::optional<GpuEvent> provider_error_rule(GpuEventState& state, const core::GpuCount& count) {
  // The texts are compared too, so a change from one error to another sends a second gpu_error
  // with no gpu_error_cleared between them.
  if (count.gpu_error == state.last_error) return std::nullopt;
  state.last_error = count.gpu_error;
  GpuEvent event;
  if (count.gpu_error) {
    event.kind = "gpu_error";
    event.error = count.gpu_error;
  } else {
    event.kind = "gpu_error_cleared";
  }
  return event;
}

std::optional<GpuEvent> throttle_rule(GpuEventState& state, std::uint32_t gpu, const std::vector<std::string>& reasons) {
  const bool throttled = !reasons.empty();
  const auto found = state.throttled.find(gpu);
  // A GPU not seen before counts as unthrottled, so a first reading without reasons sends and
  // stores nothing. Different reasons while it stays throttled are no change either.
  const bool changed = found != state.throttled.end() ? found->second != throttled : throttled;
  if (!changed) return std::nullopt;
  state.throttled[gpu] = throttled;
  GpuEvent event;
  event.gpu_index = gpu;
  event.kind = throttled ? "throttle_start" : "throttle_end";
  // Set for throttle_end as well, where the list is empty, so the payload still has its reasons
  // member.
  event.reasons = reasons;
  return event;
}

std::optional<GpuEvent> band_rule(GpuEventState& state, std::uint32_t gpu, double celsius) {
  const auto found = state.band.find(gpu);
  const std::optional<TemperatureBand> remembered =
      found == state.band.end() ? std::nullopt : std::optional<TemperatureBand>(found->second);
  const auto next = next_temperature_band(remembered, celsius);
  // The map is left alone here, so a GPU first seen at 60 degrees has no entry until it reaches
  // 80.
  if (!next) return std::nullopt;
  state.band[gpu] = *next;
  GpuEvent event;
  event.gpu_index = gpu;
  event.kind = "temp_band";
  event.band = std::string(band_name(*next));
  event.temp = celsius;
  return event;
}

Json gpu_timeline_sample_json(const GpuTimelineSample& s) {
  Json out = Json::object();
  out["ts"] = s.ts;
  out["gpuIndex"] = s.gpu_index;
  out["util"] = finite_or_null(s.util);
  out["utilMem"] = finite_or_null(s.util_mem);
  out["vramUsed"] = s.vram_used;
  out["ours"] = s.ours;
  out["temp"] = finite_or_null(s.temp);
  out["power"] = finite_or_null(s.power);
  out["powerLimit"] = finite_or_null(s.power_limit);
  if (s.clock_sm) {
    out["clockSm"] = *s.clock_sm;
  } else {
    out["clockSm"] = nullptr;
  }
  out["throttleBits"] = s.throttle_bits;
  return out;
}

GpuTickResult run_gpu_tick(const core::GpuProvider& gpu, GpuEventState& state, const std::set<std::uint32_t>& ours,
                           std::int64_t tick_ms) {
  GpuTickResult result;
  // Comes before sampling, so a provider error is reported even when no samples can be read.
  if (auto event = provider_error_rule(state, gpu.count_gpus())) result.events.push_back(std::move(*event));
  auto samples = gpu.sample_gpus();
  // Without samples the throttle and band memory stays as it was, so a failed read does not look
  // like the end of throttling.
  if (!samples || samples->empty()) return result;
  auto throttle = gpu.read_throttle_state(sample_indices(*samples));
  static const std::vector<core::GpuThrottleState> kNone;
  const auto& states = throttle ? *throttle : kNone;
  static const std::vector<std::string> kNoReasons;
  result.samples.reserve(samples->size());
  for (const auto& sample : *samples) {
    const core::GpuThrottleState* state_of = throttle_state_of(states, sample.index);
    const auto& reasons = state_of ? state_of->reasons : kNoReasons;
    if (auto event = throttle_rule(state, sample.index, reasons)) result.events.push_back(std::move(*event));
    if (auto event = band_rule(state, sample.index, sample.temperature)) result.events.push_back(std::move(*event));
    GpuTimelineSample point;
    point.ts = tick_ms;
    point.gpu_index = sample.index;
    point.util = sample.utilization;
    point.util_mem = sample.utilization_memory;
    point.vram_used = sample.vram_used;
    point.ours = ours.contains(sample.index);
    point.temp = sample.temperature;
    point.power = sample.power_draw;
    point.power_limit = sample.power_limit;
    // The clock read with the throttle state wins; the sample's own is used when the state or its
    // clock is missing.
    point.clock_sm = state_of && state_of->clock_sm_mhz ? state_of->clock_sm_mhz : sample.clock_sm_mhz;
    point.throttle_bits = state_of ? throttle_bits(*state_of) : 0;
    result.samples.push_back(point);
  }
  return result;
}

asio::awaitable<void> GpuTimeline::tick(const core::ModuleContext& ctx) {
  ++ticks_;
  const std::int64_t tick_ms = core::unix_millis_now();
  const core::GpuProvider* provider = ctx.gpu.get();
  // The job works on the event state through this pointer, so tick must not touch events_ until
  // the job has been awaited.
  GpuEventState* state = &events_;
  auto gpu_part_job = [provider, state, tick_ms] {
    GpuTickResult result;
    // Without a provider the GPU part is empty, but the tick still probes the engines.
    if (provider == nullptr) return result;
    // The workload set is only needed when there are samples, but collecting it is cheap.
    const std::set<std::uint32_t> ours = docker::collect_ours_gpus();
    return run_gpu_tick(*provider, *state, ours, tick_ms);
  };
  GpuTickResult gpu_part = co_await base::run_blocking(std::move(gpu_part_job));
  for (const auto& event : gpu_part.events) emit_gpu_event(ctx, event);
  gpu_buffer_.insert(gpu_buffer_.end(), gpu_part.samples.begin(), gpu_part.samples.end());

  {
    // The guard covers both the probe and the replacement of the latest samples, so an older round
    // cannot overwrite a newer one halfway.
    auto guard = co_await probing_lock().lock();
    std::vector<EngineMetricsTarget> targets = EngineMetricsTargets::process().snapshot();
    std::vector<EngineSample> collected = co_await probe_engine_round(std::move(targets), tick_ms, options_.probe_timeout);
    std::map<std::string, EngineSample, std::less<>> latest;
    // Copies are taken before the move below, and the last sample of a workload wins.
    for (const auto& sample : collected) latest.insert_or_assign(sample.workload_id, sample);
    LatestEngineSamples::process().replace(std::move(latest));
    engine_buffer_.insert(engine_buffer_.end(), std::make_move_iterator(collected.begin()),
                          std::make_move_iterator(collected.end()));
  }

  // Zero would divide by zero in the modulo below, so it counts as 1.
  const std::uint32_t every = options_.ticks_per_message == 0 ? 1 : options_.ticks_per_message;
  // Ticks count from 1, so with the default 12 ticks of 5 seconds the first message is due 55
  // seconds after the first tick.
  if (ticks_ % every != 0 || (gpu_buffer_.empty() && engine_buffer_.empty())) co_return;

  const std::filesystem::path meminfo = options_.meminfo;
  // The set drops repeats: 12 ticks of 2 GPUs give 24 samples but only 2 indices to read health
  // for.
  std::set<std::uint32_t> seen;
  for (const auto& sample : gpu_buffer_) seen.insert(sample.gpu_index);
  std::vector<std::uint32_t> indices(seen.begin(), seen.end());
  // The exchange leaves the member empty, so the next batch starts afresh and no sample is sent
  // twice.
  std::vector<GpuTimelineSample> samples = std::exchange(gpu_buffer_, {});
  std::vector<EngineSample> engines = std::exchange(engine_buffer_, {});
  struct Resources {
    HostMemory memory;
    std::vector<core::GpuHealth> health;
  };
  auto resources_job = [provider, meminfo, indices] {
    Resources out;
    out.memory = read_host_memory(meminfo);
    if (provider != nullptr && !indices.empty()) {
      if (auto health = provider->read_gpu_health(indices)) out.health = std::move(*health);
    }
    return out;
  };
  Resources resources = co_await base::run_blocking(std::move(resources_job));

  Json payload = Json::object();
  payload["nodeId"] = ctx.node_id;
  payload["samples"] = json_list(samples, gpu_timeline_sample_json);
  payload["engineSamples"] = json_list(engines, engine_sample_json);
  if (!resources.health.empty()) payload["health"] = json_list(resources.health, gpu_health_json);
  payload["ramUsedGb"] = resources.memory.used_gb;
  payload["ramFreeGb"] = resources.memory.available_gb;
  payload["resourcesSampledAt"] = core::unix_millis_now();
  core::emit_event_value(ctx.outbound, kGpuTimelineMessage, std::move(payload));
}

asio::awaitable<void> engine_metrics_scraper(core::SharedModuleContext ctx, TimelineOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // The period must be read here, before options is moved into the timeline.
  base::FixedRateTicker interval(ex, options.period, std::chrono::steady_clock::now());
  GpuTimeline timeline(std::move(options));
  for (;;) {
    // The wait starts only after the previous tick has finished, so a slow probe delays the next
    // tick rather than overlapping it.
    co_await interval.tick();
    co_await timeline.tick(*ctx);
  }
}

}  // namespace quorvel::gpu
