// Cost of one telemetry tick for 8 GPUs (samples, throttle, events, thermals, health) through
// the NVML provider on the fake NVML, of the same tick's own logic on an in-memory provider,
// and of one engine-metrics round against 8 loopback engines. "allocs" counts heap
// allocations per iteration (global operator new is replaced below).
//
// The provider reaches the fake NVML through the NVML call timer (nvml_timer.cpp), which
// counts and times every call on the ticking thread; "beyond NVML" is the tick's CPU time
// less that. The run checks the target (a tick for 8 GPUs under 1 ms of CPU beyond the NVML
// calls), prints a verdict and exits 1 when it is missed or could not be measured.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/runtime.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/gpu_module_support.hpp"
#include "gpu/nvml/nvml_provider.hpp"
#include "gpu/timeline.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

constexpr int kGpus = 8;
constexpr double kTargetBeyondNvmlUs = 1000;
constexpr const char* kServeEnginesFlag = "--serve-engines";

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the last run of each benchmark measured, per iteration, for the verdict.
struct TickFigures {
  double cpu_us = 0;
  double nvml_us = 0;
  double nvml_calls = 0;
  double allocs = 0;
};
bool g_fake_nvml_ran = false;  // false when a filter left it out: no verdict then
std::optional<TickFigures> g_fake_nvml_tick;
std::optional<TickFigures> g_logic_tick;
std::optional<TickFigures> g_engine_round;

using TimerTotals = void (*)(std::uint64_t* calls, std::uint64_t* nanos);
TimerTotals g_timer_totals = nullptr;

// Loads the NVML call timer under the driver's soname and points it at the fake NVML, before
// the provider asks for the library by name.
bool load_timed_fake_nvml(const fs::path& description) {
  ::setenv("QUORVEL_NVML_TIMER_TARGET", QUORVEL_BENCH_FAKE_NVML, 1);
  ::setenv("QUORVEL_FAKE_NVML", description.c_str(), 1);
  ::setenv("QUORVEL_FAKE_NVML_LOG", "/dev/null", 1);
  void* timer = ::dlopen(QUORVEL_BENCH_NVML_TIMER, RTLD_NOW | RTLD_GLOBAL);
  if (timer == nullptr) return false;
  g_timer_totals = reinterpret_cast<TimerTotals>(::dlsym(timer, "quorvel_nvml_timer_totals"));
  return g_timer_totals != nullptr;
}

std::pair<std::uint64_t, std::uint64_t> timer_totals() {
  std::uint64_t calls = 0, nanos = 0;
  if (g_timer_totals != nullptr) g_timer_totals(&calls, &nanos);
  return {calls, nanos};
}

nlohmann::json eight_gpus() {
  nlohmann::json gpus = nlohmann::json::array();
  for (int i = 0; i < kGpus; ++i) {
    char bus[32];
    std::snprintf(bus, sizeof bus, "00000000:%02X:00.0", 0x10 + i);
    gpus.push_back({{"name", "Fake H100 80GB"},
                    {"uuid", "GPU-0000000" + std::to_string(i)},
                    {"bus_id", bus},
                    {"memory_mib", {{"total", 81559}, {"used", 1024}, {"free", 80535}}},
                    {"utilization", {{"gpu", 57}, {"memory", 21}}},
                    {"temperature", 60 + i * 4},
                    {"power_usage_mw", 251234},
                    {"enforced_limit_mw", 700000},
                    {"clocks", {{"graphics", 1755}, {"sm", 1740}, {"mem", 2619}}},
                    {"throttle_reasons", i % 2 ? 0x4 : 0},
                    {"ecc", {{"corrected", 1}, {"uncorrected", 0}}},
                    {"pcie", {{"gen", 4}, {"width", 16}, {"replay_counter", 3}}},
                    {"memory_temperature", 71.5}});
  }
  return {{"driver_version", "550.54.15"}, {"gpus", gpus}};
}

TickFigures run_tick(benchmark::State& state, const core::GpuProvider& gpu) {
  std::vector<std::string> uuids;
  for (int i = 0; i < kGpus; ++i) uuids.push_back("GPU-0000000" + std::to_string(i));
  std::vector<std::uint32_t> indices;
  for (int i = 0; i < kGpus; ++i) indices.push_back(static_cast<std::uint32_t>(i));
  gpu::GpuEventState events;
  const std::set<std::uint32_t> ours{0, 1};
  std::int64_t ms = 0;
  const auto [calls_before, nanos_before] = timer_totals();
  const auto allocs_before = g_allocations.load(std::memory_order_relaxed);
  const double cpu_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    auto tick = gpu::run_gpu_tick(gpu, events, ours, ++ms);
    for (const auto& uuid : uuids) {
      auto thermals = gpu.sample_gpu_thermals(uuid);
      if (!thermals) state.SkipWithError("a thermal sample failed");
      benchmark::DoNotOptimize(thermals);
    }
    auto health = gpu.read_gpu_health(indices);
    if (!health || health->size() != kGpus) state.SkipWithError("the health read failed");
    benchmark::DoNotOptimize(health);
    if (tick.samples.size() != kGpus) state.SkipWithError("the provider gave no samples");
  }
  const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
  const auto allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  const auto [calls_after, nanos_after] = timer_totals();
  const double n = static_cast<double>(state.iterations());
  TickFigures figures{cpu * 1e6 / n, static_cast<double>(nanos_after - nanos_before) / 1e3 / n,
                      static_cast<double>(calls_after - calls_before) / n, static_cast<double>(allocs) / n};
  state.counters["cpu_us"] = figures.cpu_us;
  state.counters["allocs"] = figures.allocs;
  return figures;
}

void BM_TelemetryTickFakeNvml(benchmark::State& state) {
  g_fake_nvml_ran = true;
  static testing::TempDir dir;
  static const bool loaded = [] {
    std::ofstream(dir.path() / "nvml.json") << eight_gpus().dump();
    return load_timed_fake_nvml(dir.path() / "nvml.json");
  }();
  if (!loaded) {
    state.SkipWithError("the NVML call timer or the fake NVML did not load");
    return;
  }
  static gpu::NvmlGpuProvider provider;
  if (provider.init_error()) {
    state.SkipWithError(provider.init_error()->c_str());
    return;
  }
  TickFigures figures = run_tick(state, provider);
  if (state.error_occurred()) return;
  if (figures.nvml_calls == 0) {
    state.SkipWithError("the provider did not reach NVML through the call timer");
    return;
  }
  state.counters["nvml_calls"] = figures.nvml_calls;
  state.counters["nvml_us"] = figures.nvml_us;
  state.counters["beyond_nvml_us"] = figures.cpu_us - figures.nvml_us;
  g_fake_nvml_tick = figures;
}
BENCHMARK(BM_TelemetryTickFakeNvml);

// The same tick on an in-memory provider: the worker's own cost, without any NVML call.
void BM_TelemetryTickLogicOnly(benchmark::State& state) {
  testing::ScriptedGpuProvider provider;
  std::vector<core::GpuSample> samples;
  std::vector<core::GpuThrottleState> throttle;
  std::vector<core::GpuHealth> health;
  for (int i = 0; i < kGpus; ++i) {
    samples.push_back(testing::gpu_sample(static_cast<std::uint32_t>(i), 60 + i * 4));
    throttle.push_back({static_cast<std::uint32_t>(i), i % 2 ? std::vector<std::string>{"sw_power_cap"} : std::vector<std::string>{}, 1700, 1});
    core::GpuHealth record;
    record.gpu_index = static_cast<std::uint32_t>(i);
    health.push_back(record);
  }
  provider.set_samples(samples);
  provider.set_throttle(throttle);
  provider.set_health(health);
  TickFigures figures = run_tick(state, provider);
  if (!state.error_occurred()) g_logic_tick = figures;
}
BENCHMARK(BM_TelemetryTickLogicOnly);

std::string vllm_body() {
  std::string body;
  for (int i = 0; i < 40; ++i) {
    body += "# HELP vllm:histogram_" + std::to_string(i) + " something\n";
    body += "vllm:histogram_" + std::to_string(i) + "_bucket{le=\"0.5\",model_name=\"m\"} " + std::to_string(i * 3) + "\n";
  }
  body += "vllm:gpu_cache_usage_perc{model_name=\"m\"} 0.42\n";
  body += "vllm:num_requests_running{model_name=\"m\"} 3\n";
  body += "vllm:num_requests_waiting{model_name=\"m\"} 1\n";
  return body;
}

// The engines run in a child process (this binary with kServeEnginesFlag), so the process
// CPU time measured here is the worker side's alone.
int serve_engines() {
  std::vector<std::unique_ptr<testing::MetricsServer>> servers;
  std::string ports = "ports";
  for (int i = 0; i < kGpus; ++i) {
    servers.push_back(std::make_unique<testing::MetricsServer>(testing::MetricsServer::Reply{200, "OK", vllm_body()}));
    ports += " " + std::to_string(servers.back()->port());
  }
  // The parent kills us when it is done; if it dies first, so do we.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  std::printf("%s\n", ports.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

void BM_EngineMetricsRound(benchmark::State& state) {
  testing::ProcessOptions options;
  options.args = {kServeEnginesFlag};
  auto child = testing::ChildProcess::start(fs::read_symlink("/proc/self/exe").string(), options);
  if (!child.wait_for_output("\n", std::chrono::seconds(10))) {
    state.SkipWithError("the engine servers did not start");
    return;
  }
  std::istringstream line(child.out());
  std::string word;
  line >> word;
  std::vector<gpu::EngineMetricsTarget> targets;
  for (int i = 0; i < kGpus; ++i) {
    std::uint32_t port = 0;
    line >> port;
    targets.push_back({"engine-" + std::to_string(i), "127.0.0.1", {static_cast<std::uint32_t>(i)},
                       static_cast<std::uint16_t>(port), "vllm:v0.8.5"});
  }
  if (word != "ports" || !line) {
    state.SkipWithError("the engine servers gave no ports");
    return;
  }
  base::Runtime runtime(2);
  runtime.start();
  std::uint64_t allocations = 0;
  const double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    auto samples = runtime.block_on(gpu::probe_engine_round(targets, 1));
    if (samples.size() != targets.size()) state.SkipWithError("an engine gave no sample");
    for (const auto& sample : samples) {
      if (!sample.kv_cache_pct) state.SkipWithError("an engine probe read no KV-cache figure");
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
  const double n = static_cast<double>(state.iterations());
  state.counters["process_cpu_us"] = cpu * 1e6 / n;
  state.counters["allocs"] = static_cast<double>(allocations) / n;
  if (!state.error_occurred()) g_engine_round = TickFigures{cpu * 1e6 / n, 0, 0, static_cast<double>(allocations) / n};
}
BENCHMARK(BM_EngineMetricsRound)->Unit(benchmark::kMicrosecond);

// Prints the figures the targets are judged on; false when a target is missed or unmeasured.
bool report() {
  bool ok = true;
  std::printf("\n8-GPU telemetry tick through the NVML provider on the fake NVML:\n");
  if (g_fake_nvml_tick) {
    const TickFigures& t = *g_fake_nvml_tick;
    const double beyond = t.cpu_us - t.nvml_us;
    const bool met = beyond < kTargetBeyondNvmlUs;
    ok = ok && met;
    std::printf("  CPU %.1f us per tick, of it %.1f us in %.0f NVML calls; beyond NVML %.1f us (target < %.0f us): %s\n",
                t.cpu_us, t.nvml_us, t.nvml_calls, beyond, kTargetBeyondNvmlUs, met ? "met" : "MISSED");
    std::printf("  %.0f allocations per tick\n", t.allocs);
  } else if (g_fake_nvml_ran) {
    ok = false;
    std::printf("  not measured (see the error above): MISSED\n");
  } else {
    std::printf("  not run (left out by the filter): no verdict\n");
  }
  if (g_logic_tick) {
    std::printf("Same tick on an in-memory provider (worker logic only): CPU %.1f us, %.0f allocations\n",
                g_logic_tick->cpu_us, g_logic_tick->allocs);
  }
  if (g_engine_round) {
    std::printf("Engine-metrics round, 8 loopback engines: process CPU %.1f us, %.0f allocations\n",
                g_engine_round->cpu_us, g_engine_round->allocs);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kServeEnginesFlag) == 0) return serve_engines();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return report() ? 0 : 1;
}
