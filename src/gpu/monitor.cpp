// The monitor module, its periodic tasks and its commands.
#include "gpu/monitor.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/fixed_rate.hpp"
#include "base/utf8.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"
#include "docker/engine_containers.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/error_report.hpp"
#include "gpu/json_list.hpp"
#include "gpu/nvml/records_json.hpp"
#include "gpu/throttle.hpp"

namespace quorvel::gpu {

using core::CommandError;
using core::CommandResult;

namespace {

// Runs the periodic GPU, heartbeat and error-report messages and answers the live-view, crash and
// Xid commands. start spawns the loops that run throughout, while the GPU stats loop is spawned by
// live_start and aborted by live_stop, by another live_start or by the destructor. The loops and
// the diagnostic commands hand their provider and journal reads to base::run_blocking and resume
// with the result, which leaves through the outbound sender or as the command reply. live_mutex_
// guards live_, the handle those commands replace.
constexpr std::array<std::string_view, 4> kMonitorCommands{"cmd:gpu_live_start", "cmd:gpu_live_stop",
                                                    "cmd:gpu_crash_diagnostic", "cmd:gpu_xid_journal"};
constexpr std::size_t kMaxXidUuids = 64;
constexpr std::size_t kMaxUuidBytes = 128;
// Five minutes: the crash diagnostic asks for Xid entries from this long before its sampling time.
constexpr std::int64_t kDiagnosticXidWindowMs = 300'000;

// On this coroutine's executor, ticks at once, then at a fixed rate: ticks missed while a pass
// ran late come at once.
asio::awaitable<base::FixedRateTicker> interval_now(std::chrono::steady_clock::duration period) {
  co_return base::FixedRateTicker(co_await asio::this_coro::executor, period, std::chrono::steady_clock::now());
}

}  // namespace

// A failed read leaves out data instead of failing: without a provider or samples "gpus" is an
// empty array, and without throttle states the samples go out as they were read.
Json gpu_stats_payload(const core::ModuleContext& ctx) {
  std::vector<core::GpuSample> samples;
  if (ctx.gpu) {
    if (auto sampled = ctx.gpu->sample_gpus()) samples = std::move(*sampled);
  }
  const std::set<std::uint32_t> ours = docker::collect_ours_gpus();
  // Ownership is matched by GPU index against the set from the workload registry, read once for
  // the whole payload.
  for (auto& sample : samples) sample.ours = ours.contains(sample.index);
  if (ctx.gpu && !samples.empty()) {
    if (auto states = ctx.gpu->read_throttle_state(sample_indices(samples))) {
      merge_throttle_states(samples, *states, ThrottleAt::when_positive);
    }
  }
  Json payload = Json::object();
  payload["nodeId"] = ctx.node_id;
  payload["gpus"] = json_list(samples, gpu_sample_json);
  payload["engineSamples"] = json_list(LatestEngineSamples::process().values(), engine_sample_json);
  return payload;
}

asio::awaitable<void> send_gpu_stats(core::SharedModuleContext ctx, std::chrono::steady_clock::duration period) {
  auto interval = co_await interval_now(period);
  for (;;) {
    co_await interval.tick();
    // A closed outbound ends this loop for good; a later live_start spawns a new one.
    // send_error_reports only skips the pass in the same case.
    if (ctx->outbound.is_closed()) co_return;
    // The job gets a plain pointer; the shared ctx held in this coroutine's frame keeps the
    // context alive while it waits.
    const core::ModuleContext* context = ctx.get();
    auto payload_job = [context] { return gpu_stats_payload(*context); };
    Json payload = co_await base::run_blocking(std::move(payload_job));
    core::emit_event_value(ctx->outbound, kGpuStatsMessage, std::move(payload));
  }
}

// Sends one heartbeat per tick, also when the GPU count fails or there is no provider: the problem
// then travels in "gpuError" and the digests are sent as usual.
asio::awaitable<void> send_heartbeat(core::SharedModuleContext ctx, MonitorOptions options) {
  auto interval = co_await interval_now(options.heartbeat_period);
  std::uint64_t seq = 0;
  for (;;) {
    co_await interval.tick();
    const core::GpuProvider* provider = ctx->gpu.get();
    auto gpu_error_job = [provider]() -> std::optional<std::string> {
      if (provider == nullptr) return std::string("NVML unavailable");
      return provider->count_gpus().gpu_error;
    };
    std::optional<std::string> gpu_error = co_await base::run_blocking(std::move(gpu_error_job));
    // Numbering starts at 0 for each run of this coroutine and rises by one per heartbeat, so a
    // gap at the receiver means a heartbeat was lost on the way.
    const std::uint64_t current = seq++;
    std::string containers = docker::snapshot_engine_inventory().fingerprint;
    std::string cache;
    // A missing cache_digest callback and a callback that returns none both send an empty cache
    // digest.
    if (options.cache_digest) cache = options.cache_digest().value_or(std::string());
    Json digests = Json::object();
    digests["containers"] = std::move(containers);
    digests["cache"] = std::move(cache);
    Json payload = Json::object();
    payload["nodeId"] = ctx->node_id;
    payload["seq"] = current;
    payload["digests"] = std::move(digests);
    // The key is present in each heartbeat, with null standing for no error.
    if (gpu_error) {
      payload["gpuError"] = *gpu_error;
    } else {
      payload["gpuError"] = nullptr;
    }
    core::emit_event_value(ctx->outbound, kHeartbeatMessage, std::move(payload));
  }
}

asio::awaitable<void> send_error_reports(core::SharedModuleContext ctx, std::chrono::steady_clock::duration period) {
  auto interval = co_await interval_now(period);
  for (;;) {
    co_await interval.tick();
    // Checked before draining, so reports stay queued while the outbound is closed and the next
    // tick tries again.
    if (ctx->outbound.is_closed()) continue;
    auto batch = drain_error_reports();
    if (!batch) continue;
    const core::OutboundSender& outbound = ctx->outbound;
    // The result of try_send tells send_drained_error_reports where to stop; the first refused
    // report and those after it return to the queue.
    send_drained_error_reports(std::move(*batch), ctx->node_id, [&outbound](nlohmann::ordered_json payload) {
      return outbound.try_send(core::make_ws_message(std::string(kErrorReportMessageType), std::move(payload)));
    });
  }
}

// ---- the module ----------------------------------------------------------------------

MonitorModule::MonitorModule(core::SharedModuleContext ctx, asio::any_io_executor ex, MonitorOptions options)
    : ctx_(std::move(ctx)), ex_(std::move(ex)), options_(std::move(options)) {}

// Aborts the stats loop, which holds its own share of the context and so would not end with this
// object. The loops spawned by start belong to whoever holds the returned handles.
MonitorModule::~MonitorModule() {
  std::lock_guard lock(live_mutex_);
  live_.abort();
}

std::span<const std::string_view> MonitorModule::commands() const { return kMonitorCommands; }

core::ModuleStatus MonitorModule::status(const core::ModuleContext& ctx) {
  if (!ctx.gpu) return core::ModuleStatus{"NVML unavailable", name(), false};
  const auto count = ctx.gpu->count_gpus();
  if (count.gpu_error) return core::ModuleStatus{*count.gpu_error, name(), false};
  // Zero GPUs still counts as a good status here, unlike in the hwctl module, which returns false
  // for it.
  return core::ModuleStatus{std::to_string(count.gpu_count) + " GPU(s)", name(), true};
}

std::vector<base::TaskHandle> MonitorModule::start(core::SharedModuleContext ctx) {
  // A null context falls back to the one given to the constructor, so the loops can dereference
  // theirs.
  if (!ctx) ctx = ctx_;
  const asio::any_io_executor& ex = ex_;
  std::vector<base::TaskHandle> handles;
  handles.push_back(base::spawn(ex, send_heartbeat(ctx, options_)));
  handles.push_back(base::spawn(ex, send_error_reports(ctx, options_.error_report_period)));
  handles.push_back(base::spawn(ex, engine_metrics_scraper(ctx, options_.timeline)));
  return handles;
}

asio::awaitable<CommandResult> MonitorModule::handle(std::string_view type, core::Json payload,
                                                     const core::ModuleContext& ctx) {
  if (!payload.is_object()) payload = Json::object();
  if (type == "cmd:gpu_live_start") co_return co_await live_start();
  if (type == "cmd:gpu_live_stop") co_return live_stop();
  if (type == "cmd:gpu_crash_diagnostic") co_return co_await crash_diagnostic(payload, ctx);
  if (type == "cmd:gpu_xid_journal") co_return co_await xid_journal(payload);
  co_return std::unexpected(CommandError::failed("unknown command: " + std::string(type)));
}

// Starts the stats loop or restarts a running one; the reply is the same in both cases.
asio::awaitable<CommandResult> MonitorModule::live_start() {
  {
    std::lock_guard lock(live_mutex_);
    // Abort and replacement happen under one lock. Otherwise two starts at once could overwrite a
    // handle and leave a loop that live_stop can no longer reach.
    live_.abort();
    live_ = base::spawn(ex_, send_gpu_stats(ctx_, options_.stats_period));
  }
  Json reply = Json::object();
  reply["started"] = true;
  co_return reply;
}

CommandResult MonitorModule::live_stop() {
  base::TaskHandle running;
  {
    std::lock_guard lock(live_mutex_);
    // The exchange leaves an empty handle behind, so of two stops in a row only the first aborts
    // the loop and replies true.
    running = std::exchange(live_, base::TaskHandle());
  }
  Json reply = Json::object();
  if (running.valid()) {
    running.abort();
    reply["stopped"] = true;
  } else {
    reply["stopped"] = false;
  }
  return reply;
}

// Gathers one snapshot for the requested GPUs, or for all when gpuIds is absent or empty. Only a
// missing provider or failed sampling fails the command; other failed reads leave their part of
// the reply empty, unchanged or absent.
asio::awaitable<CommandResult> MonitorModule::crash_diagnostic(const core::Json& payload, const core::ModuleContext& ctx) {
  std::vector<std::uint32_t> requested;
  if (const auto ids = payload.find("gpuIds"); ids != payload.end() && ids->is_array()) {
    for (const auto& id : *ids) {
      if (auto index = base::json::decode<std::uint32_t>(id)) requested.push_back(*index);
    }
  }
  const core::GpuProvider* provider = ctx.gpu.get();
  const MonitorOptions* options = &options_;
  auto result_job = [provider, options, requested]() -> CommandResult {
    if (provider == nullptr) return std::unexpected(CommandError::failed("NVML unavailable"));
    auto sampled = provider->sample_gpus();
    if (!sampled) return std::unexpected(CommandError::failed(sampled.error()));
    std::vector<core::GpuSample> samples;
    for (auto& sample : *sampled) {
      if (requested.empty() || std::ranges::find(requested, sample.index) != requested.end())
        samples.push_back(std::move(sample));
    }
    // Later reads use the indices that were really sampled: a request for 0 and 7 on a host with
    // GPUs 0 and 1 keeps only 0.
    const std::vector<std::uint32_t> kept = sample_indices(samples);
    if (!kept.empty()) {
      if (auto states = provider->read_throttle_state(kept)) merge_throttle_states(samples, *states, ThrottleAt::always);
    }
    std::vector<std::string> uuids;
    if (auto inventory = provider->list_gpu_inventory()) {
      for (const auto& entry : *inventory) {
        if (std::ranges::find(kept, entry.index) == kept.end()) continue;
        // A MIG entry is looked up by its parent card's UUID. An entry without the UUID needed
        // adds nothing to the journal query.
        const auto& uuid = entry.gpu_uuid_kind == std::optional<std::string>("mig") ? entry.parent_gpu_uuid : entry.gpu_uuid;
        if (uuid) uuids.push_back(*uuid);
      }
    }
    // Taken once, so "sampledAt" and the journal window share the same base: now 1000000 asks for
    // entries since 700000.
    const std::int64_t now = core::unix_millis_now();
    std::vector<core::GpuHealth> health;
    if (!kept.empty()) {
      if (auto read = provider->read_gpu_health(kept)) health = std::move(*read);
    }
    const XidJournalView view = options->xid_snapshot ? options->xid_snapshot(uuids, now - kDiagnosticXidWindowMs)
                                                      : snapshot_xid_journal(uuids, now - kDiagnosticXidWindowMs);
    const auto driver = provider->read_driver_version();
    const auto boot = options->boot_id ? options->boot_id() : read_boot_id();

    Json reply = Json::object();
    reply["sampledAt"] = now;
    reply["gpus"] = json_list(samples, gpu_sample_json);
    reply["health"] = json_list(health, gpu_health_json);
    reply["xidJournal"] = xid_journal_view_json(view);
    // driverVersion and bootId are left out when unknown, not sent as null.
    if (driver) reply["driverVersion"] = *driver;
    if (boot) reply["bootId"] = *boot;
    return reply;
  };
  CommandResult result = co_await base::run_blocking(std::move(result_job));
  co_return result;
}

// Validates the whole request before reading the journal: one bad UUID rejects it all. Duplicates
// are kept and count towards the limit of 64.
asio::awaitable<CommandResult> MonitorModule::xid_journal(const core::Json& payload) {
  const auto uuids_value = payload.find("gpuUuids");
  if (uuids_value == payload.end() || !uuids_value->is_array())
    co_return std::unexpected(CommandError::bad_payload("gpuUuids must be an array"));
  std::vector<std::string> uuids;
  for (const auto& element : *uuids_value) {
    // The type test comes first because get_ref throws on a value that is not a string. The length
    // limit applies to the trimmed text, in bytes.
    const std::string_view text = element.is_string() ? base::trim_ascii_whitespace(element.get_ref<const std::string&>()) : std::string_view();
    if (!element.is_string() || text.empty() || text.size() > kMaxUuidBytes)
      co_return std::unexpected(CommandError::bad_payload("gpuUuids holds an invalid UUID"));
    uuids.emplace_back(text);
  }
  if (uuids.empty() || uuids.size() > kMaxXidUuids)
    co_return std::unexpected(CommandError::bad_payload("gpuUuids must hold 1..=" + std::to_string(kMaxXidUuids) + " entries"));
  const auto since_value = payload.find("since");
  std::optional<std::int64_t> since;
  if (since_value != payload.end()) {
    // A negative or undecodable since leaves the optional empty and gets the same error as a
    // missing one; 0 is accepted.
    if (auto value = base::json::decode<std::int64_t>(*since_value); value && *value >= 0) since = *value;
  }
  if (!since) co_return std::unexpected(CommandError::bad_payload("since must be a non-negative epoch-ms"));
  const MonitorOptions* options = &options_;
  const std::int64_t from = *since;
  auto view_job = [options, uuids, from] {
    return xid_journal_view_json(options->xid_snapshot ? options->xid_snapshot(uuids, from)
                                                       : snapshot_xid_journal(uuids, from));
  };
  Json view = co_await base::run_blocking(std::move(view_job));
  co_return view;
}

std::shared_ptr<core::WorkerModule> make_monitor_module(core::SharedModuleContext ctx, asio::any_io_executor ex,
                                                        MonitorOptions options) {
  return std::make_shared<MonitorModule>(std::move(ctx), std::move(ex), std::move(options));
}

}  // namespace quorvel::gpu
