// Round trips of "cmd:host_status" between a real controller session and the TLS WebSocket
// test controller on loopback, with 1 and with 64 commands in flight. The controller keeps
// the window full: every response it receives sends the next command on the same
// connection. Counters: commands per second, p50/p99 round-trip latency in microseconds, and
// the resident memory of the process once the worker has registered and at the end. The
// session gets no module factory, so the reply lists no modules, and no log subscriber is
// installed: the figures are the dispatch, host-status and link path alone.
//
// The run checks the targets: at least 20,000 commands/s with 64 in flight, p99 under 2 ms
// with 1 in flight, and resident memory growing by less than 20 MiB from registration to the
// end of each run. It prints a verdict for each and exits 1 when one is missed or could not
// be measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "link/session.hpp"
#include "link/writer.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace {

using namespace std::chrono_literals;
namespace link = quorvel::link;
namespace testing = quorvel::testing;
using Clock = std::chrono::steady_clock;

// Commands per benchmark iteration.
constexpr std::size_t kBatch = 4000;

constexpr double kTargetCommandsPerSecond = 20000;  // 64 in flight
constexpr double kTargetP99Us = 2000;               // 1 in flight
constexpr double kTargetGrowthMiB = 20;             // either run

// What the run with each window measured, for the verdict.
struct RunFigures {
  double commands_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  double rss_registered_mib = 0;
  double rss_end_mib = 0;
};
std::map<std::size_t, RunFigures> g_runs;
std::set<std::size_t> g_started;  // windows the filter let through

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    double kib = 0;
    fields >> kib;
    return kib / 1024.0;
  }
  return -1;
}

// Keeps the in-flight window full and records each command's round trip.
class Driver {
 public:
  explicit Driver(testing::TestController& controller) : controller_(controller) {
    controller_.reply_to("worker:command_response", [this](const testing::RecordedMessage& m) { return on_response(m); });
  }

  ~Driver() {
    controller_.reply_to("worker:command_response", [](const testing::RecordedMessage&) { return std::optional<std::string>(); });
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs `count` commands with `window` in flight; false when responses stopped coming.
  bool run_batch(std::size_t count, std::size_t window) {
    {
      std::lock_guard lock(mu_);
      target_ = count;
      sent_ = 0;
      answered_ = 0;
      sent_at_.assign(count, Clock::time_point{});
    }
    for (std::size_t i = 0; i < std::min(count, window); ++i) {
      std::string text;
      {
        std::lock_guard lock(mu_);
        text = next_command_locked();
      }
      if (!controller_.send_text(std::move(text))) return false;
    }
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, 60s, [&] { return answered_ == target_; });
  }

  std::vector<double> take_latencies_us() {
    std::lock_guard lock(mu_);
    return std::exchange(latencies_us_, {});
  }

 private:
  std::string next_command_locked() {
    const std::size_t id = sent_++;
    // The id carries the batch slot; the base keeps ids unique across batches.
    std::string request_id = std::to_string(base_ + id);
    sent_at_[id] = Clock::now();
    return testing::TestController::envelope("cmd:host_status", nlohmann::ordered_json::object(), std::move(request_id));
  }

  std::optional<std::string> on_response(const testing::RecordedMessage& m) {
    const auto now = Clock::now();
    const auto& payload = m.json["payload"];
    if (!payload.is_object() || !payload.contains("requestId") || !payload["requestId"].is_string()) return std::nullopt;
    const std::uint64_t request = std::stoull(payload["requestId"].get<std::string>());
    std::lock_guard lock(mu_);
    if (request < base_ || request - base_ >= sent_) return std::nullopt;
    const std::size_t slot = request - base_;
    latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - sent_at_[slot]).count());
    if (++answered_ == target_) {
      base_ += target_;
      done_.notify_all();
      return std::nullopt;
    }
    if (sent_ < target_) return next_command_locked();
    return std::nullopt;
  }

  testing::TestController& controller_;
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t base_ = 0;
  std::size_t target_ = 0, sent_ = 0, answered_ = 0;
  std::vector<Clock::time_point> sent_at_;
  std::vector<double> latencies_us_;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// The worker's runtime threads: like the daemon, one per CPU, unless QUORVEL_BENCH_THREADS
// names a count (the hand-offs between runtime threads are much of a command's cost).
std::size_t bench_threads() {
  const char* v = std::getenv("QUORVEL_BENCH_THREADS");
  return v ? std::strtoul(v, nullptr, 10) : 0;
}

// One worker connected to one test controller for the whole benchmark.
struct Rig {
  Rig()
      : server(ca.server_leaf()),
        client(ca.client_leaf("worker-bench")),
        controller(testing::TestControllerOptions{{server.chain(testing::Chain::LeafIntermediateRoot), server.key_pem},
                                                  ca.bundle_pem()}),
        runtime(bench_threads()) {
    ::setenv("VREL_MACHINE_ID_FILE", (dir / "machine-id").c_str(), 1);
    ::setenv("VREL_IDENTITY_DIR", (dir / "identity").c_str(), 1);
    ::setenv("DOCKER_HOST", "unix:///nonexistent/quorvel-bench/docker.sock", 1);
    ::setenv("VREL_DATA_GATEWAY", "off", 1);
    ::unsetenv("NOTIFY_SOCKET");
    controller.set_recording(false);
    identity.meta.worker_id = "worker-bench";
    identity.meta.controller_url = controller.ws_url();
    identity.key_pem = client.key_pem;
    identity.cert_pem = client.chain(testing::Chain::LeafIntermediate);
    identity.ca_pem = ca.root_pem();
    runtime.start();
  }

  bool start_session() {
    auto promise = std::make_shared<std::promise<link::SessionResult>>();
    ended = promise->get_future();
    auto services = std::make_shared<link::SessionServices>();
    services->identity_dir = dir / "identity";
    auto task = [](std::shared_ptr<std::promise<link::SessionResult>> promise, std::string url,
                   quorvel::identity::WorkerIdentity identity, quorvel::core::SharedGpuProvider gpu,
                   std::shared_ptr<const link::SessionServices> services) -> boost::asio::awaitable<void> {
      quorvel::core::WorkerConfig config;
      auto result = co_await link::controller_session(std::move(url), std::move(identity), std::move(config),
                                                      std::move(gpu), link::kConnectTimeout, link::kKeepalivePeriod,
                                                      std::move(services));
      promise->set_value(std::move(result));
    };
    quorvel::base::spawn(runtime.executor(), task(promise, controller.ws_url(), identity,
                                                  std::make_shared<testing::FakeGpuProvider>(), services));
    // The inventory follows registration; with recording off, a reply hook sees it.
    struct Seen {
      std::promise<void> promise;
      std::once_flag once;
    };
    auto seen = std::make_shared<Seen>();
    auto registered = seen->promise.get_future();
    controller.reply_to("worker:gpu_inventory", [seen](const testing::RecordedMessage&) -> std::optional<std::string> {
      std::call_once(seen->once, [&] { seen->promise.set_value(); });
      return std::nullopt;
    });
    const bool ok = registered.wait_for(10s) == std::future_status::ready;
    controller.reply_to("worker:gpu_inventory", [](const testing::RecordedMessage&) { return std::optional<std::string>(); });
    return ok;
  }

  void end_session() {
    controller.send_close(1000);
    (void)ended.wait_for(10s);
  }

  testing::TempDir dir;
  testing::TestCa ca;
  testing::Issued server;
  testing::Issued client;
  testing::TestController controller;
  quorvel::base::Runtime runtime;
  quorvel::identity::WorkerIdentity identity;
  std::future<link::SessionResult> ended;
};

void BM_HostStatusRoundTrip(benchmark::State& state) {
  const auto window = static_cast<std::size_t>(state.range(0));
  g_started.insert(window);
  Rig rig;
  if (!rig.start_session()) {
    state.SkipWithError("the worker did not register");
    return;
  }
  const double rss = resident_mib();
  Driver driver(rig.controller);
  // One untimed batch: connection buffers and allocator pools reach their steady size.
  if (!driver.run_batch(kBatch / 4, window)) {
    state.SkipWithError("responses stopped");
    return;
  }
  (void)driver.take_latencies_us();

  std::size_t commands = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    if (!driver.run_batch(kBatch, window)) {
      state.SkipWithError("responses stopped");
      break;
    }
    commands += kBatch;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> latencies = driver.take_latencies_us();
  RunFigures figures;
  figures.commands_per_s = static_cast<double>(commands) / seconds;
  figures.p50_us = percentile(latencies, 0.50);
  figures.p99_us = percentile(latencies, 0.99);
  figures.rss_registered_mib = rss;
  figures.rss_end_mib = resident_mib();
  state.counters["commands_per_s"] = figures.commands_per_s;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["rss_after_register_MiB"] = figures.rss_registered_mib;
  state.counters["rss_growth_MiB"] = figures.rss_end_mib - figures.rss_registered_mib;
  state.SetItemsProcessed(static_cast<std::int64_t>(commands));
  rig.end_session();
  if (!state.error_occurred()) g_runs[window] = figures;
}

// Fixed iteration counts: each run of the function builds a new worker and controller, and
// the verdict wants exactly one run per window.
BENCHMARK(BM_HostStatusRoundTrip)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostStatusRoundTrip)->Arg(64)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

bool report() {
  bool ok = true;
  auto verdict = [&ok](bool met) {
    ok = ok && met;
    return met ? "met" : "MISSED";
  };
  std::printf("\n\"cmd:host_status\" round trips through the session and the test controller (loopback TLS):\n");
  const auto one = g_runs.find(1);
  const auto many = g_runs.find(64);
  if (one != g_runs.end()) {
    std::printf("  1 in flight: p50 %.0f us, p99 %.0f us (target < %.0f us): %s; %.0f commands/s\n", one->second.p50_us,
                one->second.p99_us, kTargetP99Us, verdict(one->second.p99_us < kTargetP99Us), one->second.commands_per_s);
  } else if (g_started.contains(1)) {
    std::printf("  1 in flight: not measured (see the error above): %s\n", verdict(false));
  } else {
    std::printf("  1 in flight: not run (left out by the filter): no verdict\n");
  }
  if (many != g_runs.end()) {
    std::printf("  64 in flight: %.0f commands/s (target >= %.0f): %s; p50 %.0f us, p99 %.0f us\n",
                many->second.commands_per_s, kTargetCommandsPerSecond,
                verdict(many->second.commands_per_s >= kTargetCommandsPerSecond), many->second.p50_us,
                many->second.p99_us);
  } else if (g_started.contains(64)) {
    std::printf("  64 in flight: not measured (see the error above): %s\n", verdict(false));
  } else {
    std::printf("  64 in flight: not run (left out by the filter): no verdict\n");
  }
  for (const auto& [window, figures] : g_runs) {
    const double growth = figures.rss_end_mib - figures.rss_registered_mib;
    std::printf("  resident memory, %zu in flight: %.1f MiB after registration, %.1f MiB at the end, growth %.1f MiB "
                "(target < %.0f MiB): %s\n",
                window, figures.rss_registered_mib, figures.rss_end_mib, growth, kTargetGrowthMiB,
                verdict(growth < kTargetGrowthMiB));
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return report() ? 0 : 1;
}
