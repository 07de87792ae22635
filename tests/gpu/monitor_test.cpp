// The monitor module and the GPU timeline: event rules, timeline messages, live statistics,
// heartbeat and the commands, read from the session's outbound queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/monitor.hpp"
#include "gpu/timeline.hpp"
#include "gpu_module_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

using base::json::Json;
using testing::gpu_sample;
using testing::ScriptedGpuProvider;
using namespace std::chrono_literals;

struct Session {
  // The runtime is started first because the queue is made on its executor. gpu already exists at
  // this point through its member initialiser, so the context can share it; a test goes on
  // scripting the provider through the same pointer.
  Session() {
    runtime.start();
    auto [tx, rx] = core::make_outbound_queue(runtime.executor(), 64);
    receiver.emplace(std::move(rx));
    ctx = testing::make_module_context(gpu, std::move(tx));
  }
  ~Session() {
    // The context holds the sender; the runtime goes first so no task still uses it.
    runtime.stop();
    runtime.join();
  }

  // The next message of `type`, skipping others; none after `wait`.
  std::optional<core::WsMessage> next(std::string_view type, std::chrono::milliseconds wait = 30s) {
    // The deadline is checked after the queue has been emptied, so a wait of 0 ms still finds a
    // message that is already there. Messages of other types met on the way are dropped and cannot
    // be fetched later; a test that needs them uses drain().
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      while (auto message = receiver->try_recv()) {
        if (message->type == type) return message;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<core::WsMessage> drain() {
    std::vector<core::WsMessage> out;
    while (auto message = receiver->try_recv()) out.push_back(std::move(*message));
    return out;
  }

  // Declared first and so destroyed last, after the context and the receiver that were made with
  // its executor.
  base::Runtime runtime{2};
  std::shared_ptr<ScriptedGpuProvider> gpu = std::make_shared<ScriptedGpuProvider>();
  std::optional<core::OutboundReceiver> receiver;
  core::SharedModuleContext ctx;
};

// One state runs through all the readings, so each entry depends on those before it; an empty
// entry means the reading caused no event.
std::vector<std::optional<std::string>> band_events(const std::vector<double>& temps) {
  GpuEventState state;
  std::vector<std::optional<std::string>> out;
  for (const double t : temps) {
    const auto event = band_rule(state, 0, t);
    out.push_back(event ? event->band : std::nullopt);
  }
  return out;
}

TEST(GpuEventRules, TemperatureBandsRiseAndFallWithHysteresis) {
  using Bands = std::vector<std::optional<std::string>>;
  const auto none = std::nullopt;
  // Hot begins at 80 and ends below 77: 78 and 77 keep the band, 76.9 leaves it. The gap stops a
  // reading that wavers around 80 from sending an event each time. A first reading in the normal
  // band is silent.
  EXPECT_EQ(band_events({79, 80, 78, 77, 76.9}), (Bands{none, "hot", none, none, "normal"}));
  // Critical is held in the same way: 88 is below 90 but keeps the band, 86 drops to hot.
  EXPECT_EQ(band_events({95, 88, 86}), (Bands{"critical", none, "hot"}));
  // A large fall goes from critical straight to normal with one event. Rising has no margin: 89.9
  // stays hot and 90 is critical.
  EXPECT_EQ(band_events({50, 91, 76, 85, 89.9, 90}), (Bands{none, "critical", "normal", "hot", none, "critical"}));
  // NaN causes no event and leaves the state usable for the next reading.
  EXPECT_EQ(band_events({std::nan(""), 80}), (Bands{none, "hot"}));
}

TEST(GpuEventRules, ThrottleAndProviderErrorsOnlyOnChange) {
  GpuEventState state;
  EXPECT_FALSE(throttle_rule(state, 0, {})) << "first seen unthrottled: nothing";
  // The check must leave no entry behind for a GPU that was never throttled.
  EXPECT_FALSE(state.throttled.contains(0));
  auto start = throttle_rule(state, 1, {"sw_power_cap"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, "throttle_start");
  EXPECT_EQ(start->reasons, std::vector<std::string>{"sw_power_cap"});
  // A change of reasons during a throttle is not an event; going from none to some, or back, is.
  EXPECT_FALSE(throttle_rule(state, 1, {"hw_slowdown"})) << "still throttled";
  auto end = throttle_rule(state, 1, {});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, "throttle_end");
  EXPECT_EQ(end->reasons, std::vector<std::string>{});

  std::vector<std::string> kinds;
  // An error is reported when its text differs from the last one, so the repeat is silent and
  // "other" is new. The first good count clears it once, and the second one says nothing.
  for (const auto& count : {core::GpuCount{0, "NVML gone"}, core::GpuCount{0, "NVML gone"}, core::GpuCount{0, "other"},
                            core::GpuCount{2, std::nullopt}, core::GpuCount{2, std::nullopt}}) {
    if (auto event = provider_error_rule(state, count)) kinds.push_back(event->kind + ":" + event->error.value_or(""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"gpu_error:NVML gone", "gpu_error:other", "gpu_error_cleared:"}));

  // Optional fields without a value are left out of the payload, here band, temp and error.
  // gpuIndex is the exception: the provider error below, which belongs to no GPU, writes it as
  // null.
  EXPECT_EQ(gpu_event_payload("n", *start, 5).dump(),
            R"({"nodeId":"n","gpuIndex":1,"kind":"throttle_start","reasons":["sw_power_cap"],"at":5})");
  GpuEvent band{3, "temp_band", std::nullopt, 81.5, "hot", std::nullopt};
  EXPECT_EQ(gpu_event_payload("n", band, 6).dump(),
            R"({"nodeId":"n","gpuIndex":3,"kind":"temp_band","band":"hot","temp":81.5,"at":6})");
  GpuEvent error{std::nullopt, "gpu_error", std::nullopt, std::nullopt, std::nullopt, "x"};
  EXPECT_EQ(gpu_event_payload("n", error, 7).dump(), R"({"nodeId":"n","gpuIndex":null,"kind":"gpu_error","error":"x","at":7})");
}

TEST(GpuTick, SamplesCarryThrottleBitsClockAndOurs) {
  ScriptedGpuProvider gpu;
  gpu.set_samples({gpu_sample(0, 85), gpu_sample(1, 40)});
  // GPU 0 has a throttle state and GPU 1 has none, to cover both sources of the clock: 1410 from
  // the state replaces the sampled 1700, and GPU 1 keeps 1700 with no bits set.
  gpu.set_throttle(std::vector<core::GpuThrottleState>{{0, {"sw_power_cap", "hw_slowdown"}, 1410, 77}});
  GpuEventState state;
  // The set {1} names the GPUs that count as "ours"; 1000 is the time stamped on the samples.
  const auto result = run_gpu_tick(gpu, state, {1}, 1000);
  ASSERT_EQ(result.samples.size(), 2u);
  // throttleBits joins the NVML bits of both reasons, 4 for sw_power_cap and 8 for hw_slowdown,
  // into 12.
  EXPECT_EQ(gpu_timeline_sample_json(result.samples[0]).dump(),
            R"({"ts":1000,"gpuIndex":0,"util":50.0,"utilMem":20.0,"vramUsed":1000,"ours":false,"temp":85.0,)"
            R"("power":250.5,"powerLimit":700.0,"clockSm":1410,"throttleBits":12})");
  EXPECT_EQ(result.samples[1].clock_sm, 1700u);
  EXPECT_TRUE(result.samples[1].ours);
  EXPECT_EQ(result.samples[1].throttle_bits, 0u);
  std::vector<std::string> kinds;
  for (const auto& e : result.events) kinds.push_back(e.kind);
  // Both events come from GPU 0, which is throttled and, at 85, hot from its first reading. The
  // throttle event precedes the band event.
  EXPECT_EQ(kinds, (std::vector<std::string>{"throttle_start", "temp_band"}))
      << "a provider that works from the start sends no provider event";
}

TEST(Timeline, MessageEveryNthTickWithSamplesHealthAndEngines) {
  Session s;
  testing::TempDir dir;
  {
    std::ofstream(dir.path() / "meminfo") << "MemTotal: 16384000 kB\nMemAvailable: 0 kB\nMemFree: 2048000 kB\n";
  }
  s.gpu->set_samples({gpu_sample(0, 50)});
  core::GpuHealth health;
  health.gpu_index = 0;
  health.sampled_at = 9;
  health.pcie_replay_counter = 4;
  s.gpu->set_health({health});
  testing::MetricsServer engine({200, "OK", "vllm:num_requests_running 2\n"});
  // The targets are process-wide, not part of the Session, so the test empties them again at its
  // end.
  publish_engine_metrics_targets({EngineMetricsTarget{"wl", "127.0.0.1", {0}, engine.port(), "vllm:v0.8.5"}});

  TimelineOptions options;
  options.ticks_per_message = 3;
  options.meminfo = dir.path() / "meminfo";
  GpuTimeline timeline(options);
  for (int i = 0; i < 2; ++i) s.runtime.block_on(timeline.tick(*s.ctx));
  // block_on returns when the tick is done, so a message would already be queued and no waiting is
  // needed.
  EXPECT_FALSE(s.next("worker:gpu_timeline", 0ms));
  // The latest engine samples are refreshed on each tick, without waiting for the message.
  EXPECT_EQ(LatestEngineSamples::process().values().size(), 1u);
  s.runtime.block_on(timeline.tick(*s.ctx));
  const auto message = s.next("worker:gpu_timeline", 0ms);
  ASSERT_TRUE(message);
  const Json& p = message->payload;
  EXPECT_EQ(p["nodeId"], "node-1");
  // One GPU over three ticks gives three samples, and the engine, scraped once a tick, gives three
  // as well. Health appears once and not per tick.
  EXPECT_EQ(p["samples"].size(), 3u);
  ASSERT_EQ(p["engineSamples"].size(), 3u);
  EXPECT_EQ(p["engineSamples"][0]["numRunning"], 2);
  // Counters that were not set are written as null, so the reader gets the same keys for each GPU.
  EXPECT_EQ(p["health"].dump(), R"([{"gpuIndex":0,"sampledAt":9,"eccCorrectedAggregate":null,"eccUncorrectedAggregate":null,)"
                                R"("retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,"retiredPagesPending":null,"pcieReplayCounter":4}])");
  EXPECT_EQ(p["ramUsedGb"], 13.7);
  EXPECT_EQ(p["ramFreeGb"], 2.0);
  std::vector<std::string> keys;
  // Iteration gives the keys in the order they are written, which makes that order part of the
  // check.
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "samples", "engineSamples", "health", "ramUsedGb", "ramFreeGb",
                                            "resourcesSampledAt"}));

  // The engine stops answering: it drops out of the latest samples.
  publish_engine_metrics_targets({EngineMetricsTarget{"wl", "127.0.0.1", {0}, 1, "vllm:v0.8.5"}});
  s.runtime.block_on(timeline.tick(*s.ctx));
  EXPECT_TRUE(LatestEngineSamples::process().values().empty());
  publish_engine_metrics_targets({});
}

TEST(Timeline, NothingToSendSendsNothingAndProviderErrorOnce) {
  Session s;
  s.gpu->set_failure("NVML unavailable");
  TimelineOptions options;
  options.ticks_per_message = 2;
  GpuTimeline timeline(options);
  // Four ticks reach the sending point twice, and neither sends a timeline message, as no samples
  // were collected. The error goes out as an event of its own, once, although it is met on all
  // four ticks.
  for (int i = 0; i < 4; ++i) s.runtime.block_on(timeline.tick(*s.ctx));
  const auto messages = s.drain();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "worker:gpu_event");
  EXPECT_EQ(messages[0].payload["kind"], "gpu_error");
  EXPECT_EQ(messages[0].payload["error"], "NVML unavailable");
}

TEST(MonitorModule, StatusFollowsTheProvider) {
  Session s;
  auto module = make_monitor_module(s.ctx, s.runtime.executor());
  // Having no GPU is a good state for this module, unlike hwctl, which reports it with a false
  // flag. Here the flag turns false when the provider fails, and the error itself becomes the
  // text.
  EXPECT_EQ(module->status(*s.ctx), (core::ModuleStatus{"0 GPU(s)", "monitor", true}));
  s.gpu->set_samples({gpu_sample(0, 40), gpu_sample(1, 40)});
  EXPECT_EQ(module->status(*s.ctx), (core::ModuleStatus{"2 GPU(s)", "monitor", true}));
  s.gpu->set_failure("NVML init failed: boom");
  EXPECT_EQ(module->status(*s.ctx), (core::ModuleStatus{"NVML init failed: boom", "monitor", false}));
}

TEST(MonitorModule, LiveStatsStartRestartAndStop) {
  Session s;
  s.gpu->set_samples({gpu_sample(0, 40), gpu_sample(1, 40)});
  // GPU 1 has a state with no reasons and GPU 0 has none at all. The stats keep the two apart: an
  // empty throttle_reasons list for GPU 1, no such key for GPU 0.
  s.gpu->set_throttle(std::vector<core::GpuThrottleState>{{1, {}, std::nullopt, 55}});
  // Makes GPU 0 "ours". The registration is not tied to the Session, so it is released by hand at
  // the end.
  docker::register_workload_gpus("live-test", docker::WorkloadOwner::Container, {0});
  MonitorOptions options;
  options.stats_period = 10s;  // only the immediate first message is expected
  auto module = make_monitor_module(s.ctx, s.runtime.executor(), options);
  auto run = [&](std::string type) { return s.runtime.block_on(module->handle(type, Json::object(), *s.ctx)); };

  // Stopping without a live task is not an error, it just answers false. Starting over a running
  // task replaces it and answers true again.
  EXPECT_EQ(run("cmd:gpu_live_stop")->dump(), R"({"stopped":false})");
  EXPECT_EQ(run("cmd:gpu_live_start")->dump(), R"({"started":true})");
  auto first = s.next("worker:gpu_stats");
  ASSERT_TRUE(first);
  const Json& gpus = first->payload["gpus"];
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0]["ours"], true);
  EXPECT_FALSE(gpus[0].contains("throttle_reasons"));
  EXPECT_EQ(gpus[1]["throttle_reasons"], Json::array());
  EXPECT_EQ(gpus[1]["throttle_at"], 55);
  EXPECT_TRUE(first->payload["engineSamples"].is_array());

  EXPECT_EQ(run("cmd:gpu_live_start")->dump(), R"({"started":true})");
  EXPECT_TRUE(s.next("worker:gpu_stats")) << "a restart sends at once";
  EXPECT_EQ(run("cmd:gpu_live_stop")->dump(), R"({"stopped":true})");
  EXPECT_EQ(run("cmd:gpu_live_stop")->dump(), R"({"stopped":false})");
  // A task left over from the first start would not be seen by its own period, which is 10 s; the
  // stop that answers false above is what shows that none is registered.
  EXPECT_FALSE(s.next("worker:gpu_stats", 100ms)) << "exactly one live task, now stopped";

  s.gpu->set_failure("NVML gone");
  // A provider failure leaves the list empty instead of failing the payload. The provider is
  // queried through run_blocking, off the runtime's async work, and the copied pointer keeps the
  // context alive meanwhile.
  EXPECT_EQ(s.runtime.block_on(base::run_blocking([ctx = s.ctx] { return gpu_stats_payload(*ctx); }))["gpus"], Json::array());
  docker::mark_workload_released("live-test");
}

TEST(MonitorModule, HeartbeatCountsAndReportsTheProviderError) {
  Session s;
  s.gpu->set_failure("NVML unavailable");
  MonitorOptions options;
  // Heartbeats repeat quickly while the other periods are 10 s, so those tasks add few messages
  // during the test.
  options.heartbeat_period = 30ms;
  options.error_report_period = 10s;
  options.timeline.period = 10s;
  auto module = make_monitor_module(s.ctx, s.runtime.executor(), options);
  auto tasks = module->start(s.ctx);
  ASSERT_EQ(tasks.size(), 3u);
  const auto first = s.next("worker:heartbeat");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.dump(),
            R"({"nodeId":"node-1","seq":0,"digests":{"containers":"","cache":""},"gpuError":"NVML unavailable"})");
  s.gpu->set_failure(std::nullopt);
  std::optional<core::WsMessage> later;
  // Heartbeats built before the error was cleared may still be queued, so up to five are read
  // until one carries a null gpuError.
  for (int i = 0; i < 5 && !(later && later->payload["gpuError"].is_null()); ++i) later = s.next("worker:heartbeat");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->payload["gpuError"].is_null());
  EXPECT_GE(later->payload["seq"].get<int>(), 1);
  // The tasks repeat until they are aborted.
  for (auto& task : tasks) task.abort();
}

// Holds every count_gpus call until opened, and counts the calls.
class GatedGpuProvider final : public ScriptedGpuProvider {
 public:
  core::GpuCount count_gpus() const override {
    // The gate has its own mutex, released while waiting, so open() and wait_for_calls() can get
    // in. The call is counted before the wait, which lets a test see that it is stuck.
    std::unique_lock lock(gate_mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return ScriptedGpuProvider::count_gpus();
  }
  void open() {
    std::lock_guard lock(gate_mutex_);
    open_ = true;
    // Both kinds of waiter share one condition variable, so a single wake-up could reach the wrong
    // one. Once open, the gate stays open.
    changed_.notify_all();
  }
  // Waits up to `limit` for at least `n` calls; the calls seen.
  std::size_t wait_for_calls(std::size_t n, std::chrono::seconds limit = 30s) const {
    std::unique_lock lock(gate_mutex_);
    // A timeout is not reported apart: the count returned is then below n, and the caller has to
    // compare it.
    changed_.wait_for(lock, limit, [&] { return calls_ >= n; });
    return calls_;
  }

 private:
  mutable std::mutex gate_mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t calls_ = 0;
  bool open_ = false;
};

TEST(MonitorModule, HeartbeatsMissedDuringALatePassComeAtOnce) {
  base::Runtime runtime{2};
  runtime.start();
  // Session is not used, as it builds its own provider without a gate. Nothing reads this queue,
  // so it has room for the whole burst of heartbeats.
  auto [tx, rx] = core::make_outbound_queue(runtime.executor(), 1024);
  auto gpu = std::make_shared<GatedGpuProvider>();
  auto ctx = testing::make_module_context(gpu, std::move(tx));
  MonitorOptions options;
  options.heartbeat_period = 100ms;
  auto task = base::spawn(runtime.executor(), send_heartbeat(ctx, options));
  // Exactly one: a pass that is stuck must not be joined by a second one.
  ASSERT_EQ(gpu->wait_for_calls(1), 1u);
  // The first pass stays stuck for about forty periods.
  std::this_thread::sleep_for(4s);
  const auto opened = std::chrono::steady_clock::now();
  gpu->open();
  constexpr std::size_t kMissed = 30;
  // The stuck first call plus 30 that were missed, 31 in all. The 4 s of waiting cover about 40
  // periods of 100 ms, so 30 leaves some slack.
  ASSERT_GE(gpu->wait_for_calls(1 + kMissed), 1 + kMissed);
  // A ticker that only delays would need 30 more periods (3 s) for these passes.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 1500ms);
  task.abort();
  runtime.stop();
  runtime.join();
}

TEST(MonitorModule, XidJournalPayloadChecks) {
  Session s;
  std::vector<std::string> asked;
  std::int64_t asked_since = -1;
  MonitorOptions options;
  // Stands in for the journal and records what it is asked, so the test can tell whether a refused
  // payload got that far. It captures locals by reference, and these are declared before the
  // module and so outlive it.
  options.xid_snapshot = [&](const std::vector<std::string>& uuids, std::int64_t since) {
    asked = uuids;
    asked_since = since;
    XidJournalView view;
    view.sampled_at = 1;
    view.events_since = since;
    return view;
  };
  auto module = make_monitor_module(s.ctx, s.runtime.executor(), options);
  auto run = [&](Json payload) { return s.runtime.block_on(module->handle("cmd:gpu_xid_journal", payload, *s.ctx)); };
  Json many = Json::array();
  // 65 entries, one more than the limit of 64.
  for (int i = 0; i < 65; ++i) many.push_back("GPU-" + std::to_string(i));
  struct Case {
    Json payload;
    std::string error;
  };
  // since has to be an integer that fits a signed 64-bit value: 18446744073709551615 would turn
  // into -1 if it were simply cast. A UUID of blanks counts as empty, and one bad entry refuses
  // the whole list.
  const std::vector<Case> cases = {
      {Json::object(), "bad payload: gpuUuids must be an array"},
      {{{"gpuUuids", "GPU-1"}, {"since", 0}}, "bad payload: gpuUuids must be an array"},
      {{{"gpuUuids", Json::array()}, {"since", 0}}, "bad payload: gpuUuids must hold 1..=64 entries"},
      {{{"gpuUuids", many}, {"since", 0}}, "bad payload: gpuUuids must hold 1..=64 entries"},
      {{{"gpuUuids", {"GPU-1", 5}}, {"since", 0}}, "bad payload: gpuUuids holds an invalid UUID"},
      {{{"gpuUuids", {"   "}}, {"since", 0}}, "bad payload: gpuUuids holds an invalid UUID"},
      {{{"gpuUuids", {std::string(129, 'a')}}, {"since", 0}}, "bad payload: gpuUuids holds an invalid UUID"},
      {{{"gpuUuids", {"GPU-1"}}, {"since", -1}}, "bad payload: since must be a non-negative epoch-ms"},
      {{{"gpuUuids", {"GPU-1"}}, {"since", 1.5}}, "bad payload: since must be a non-negative epoch-ms"},
      {{{"gpuUuids", {"GPU-1"}}, {"since", 18446744073709551615ull}}, "bad payload: since must be a non-negative epoch-ms"},
      {{{"gpuUuids", {"GPU-1"}}}, "bad payload: since must be a non-negative epoch-ms"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.payload);
    ASSERT_FALSE(result) << c.payload.dump();
    EXPECT_EQ(result.error().message(), c.error) << c.payload.dump();
  }
  // None of the refused payloads reached the snapshot.
  EXPECT_TRUE(asked.empty());
  const auto ok = run({{"gpuUuids", {"  GPU-abc \t"}}, {"since", 42}});
  ASSERT_TRUE(ok);
  // Blanks around a UUID are trimmed before the snapshot sees it.
  EXPECT_EQ(asked, std::vector<std::string>{"GPU-abc"});
  EXPECT_EQ(asked_since, 42);
  EXPECT_EQ(ok->dump(), R"({"bootId":null,"sampledAt":1,"eventsSince":42,"gpus":[]})");
}

TEST(MonitorModule, CrashDiagnosticKeepsRequestedGpus) {
  Session s;
  // The indices have a gap, so a lookup by position instead of by index would pick the wrong GPU.
  s.gpu->set_samples({gpu_sample(0, 40), gpu_sample(1, 41), gpu_sample(7, 42)});
  s.gpu->set_throttle(std::vector<core::GpuThrottleState>{{7, {"hw_slowdown"}, 900, 0}});
  core::GpuInventoryEntry physical;
  physical.index = 1;
  physical.gpu_uuid = "GPU-one";
  physical.gpu_uuid_kind = "physical";
  core::GpuInventoryEntry mig;
  mig.index = 7;
  mig.gpu_uuid = "MIG-seven";
  mig.gpu_uuid_kind = "mig";
  // A MIG instance is looked up in the journal by its parent's UUID, so GPU-seven is asked for
  // below and not MIG-seven.
  mig.parent_gpu_uuid = "GPU-seven";
  core::GpuInventoryEntry other;
  other.index = 0;
  other.gpu_uuid = "GPU-zero";
  s.gpu->inventory = {physical, mig, other};
  s.gpu->driver_version = "550.1";
  std::vector<std::string> asked;
  MonitorOptions options;
  options.xid_snapshot = [&](const std::vector<std::string>& uuids, std::int64_t) {
    asked = uuids;
    return XidJournalView{};
  };
  options.boot_id = [] { return std::optional<std::string>(); };
  auto module = make_monitor_module(s.ctx, s.runtime.executor(), options);
  // Of the five ids two remain: the string "0" and -1 are not valid indices and 9 matches no GPU.
  // Such entries are dropped without failing the command.
  Json payload = {{"gpuIds", {1, "0", -1, 7, 9}}};
  const auto result = s.runtime.block_on(module->handle("cmd:gpu_crash_diagnostic", payload, *s.ctx));
  ASSERT_TRUE(result);
  const Json& gpus = (*result)["gpus"];
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0]["index"], 1);
  EXPECT_EQ(gpus[1]["index"], 7);
  EXPECT_EQ(gpus[1]["throttle_at"], 0) << "the diagnostic always writes the throttle time";
  // The clock of the throttle state replaces the sampled 1700 here too.
  EXPECT_EQ(gpus[1]["clock_sm_mhz"], 900);
  EXPECT_EQ(gpus[0]["ours"], false);
  EXPECT_EQ(asked, (std::vector<std::string>{"GPU-one", "GPU-seven"}));
  EXPECT_EQ((*result)["driverVersion"], "550.1");
  // An unknown boot id leaves the key out, whereas the journal reply above writes it as null.
  EXPECT_FALSE(result->contains("bootId"));

  // Without gpuIds the diagnostic covers all the GPUs.
  const auto all = s.runtime.block_on(module->handle("cmd:gpu_crash_diagnostic", Json::object(), *s.ctx));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["gpus"].size(), 3u);
  s.gpu->set_failure("NVML gone");
  const auto failed = s.runtime.block_on(module->handle("cmd:gpu_crash_diagnostic", Json::object(), *s.ctx));
  ASSERT_FALSE(failed);
  // A provider failure fails this command with the provider's own text, where the live statistics
  // would give an empty list.
  EXPECT_EQ(failed.error().message(), "NVML gone");
}

}  // namespace
}  // namespace quorvel::gpu
