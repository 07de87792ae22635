// Round trips of "cmd:host_status" between the TLS WebSocket test controller on loopback and
// the worker daemon as an operator runs it: the built binary as `run` with an enrolled
// identity, its modules and its logging as configured (info lines to standard output, read by
// this process as journald would). In the same run a reference peer on the same stack
// (bench/host_status_echo.cpp: one thread, Beast WebSocket over OpenSSL) answers every command
// with the worker's own response text, against a controller of its own.
//
// Each peer is driven with 1 and with 64 commands in flight: every response the controller
// receives sends the next command on the same connection. Figures per run: commands per
// second, p50/p99 round trip, the CPU the peer's process spent per command (utime + stime of
// /proc/<pid>/stat over the timed part), and the worker's resident memory and thread count at
// the end. The worker's rate and CPU per command are also given as ratios to the reference's.
//
// Targets: at least 20,000 commands/s with 64 in flight, p99 under 2 ms with 1 in flight, CPU
// per command at most 1.5 times the reference's (64 in flight), resident memory under 20 MiB,
// and no more threads than the configured runtime threads (VREL_WORKER_THREADS, else one per
// CPU) plus the few the worker keeps of its own. The run prints a verdict for each and exits 1
// when one is missed or could not be measured.
//
// Every worker runs in its own mount namespace with a private /run/lock for the node lock, so
// the bench needs `unshare --mount` (root). QUORVEL_BENCH_WORKER names another worker binary.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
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
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/identity.hpp"
#include "support/controller_options.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace {

using namespace std::chrono_literals;
namespace testing = quorvel::testing;
using Clock = std::chrono::steady_clock;

// Commands per benchmark iteration.
constexpr std::size_t kBatch = 4000;
constexpr auto kStepBound = 30s;

constexpr double kTargetCommandsPerSecond = 20000;  // 64 in flight
constexpr double kTargetP99Us = 2000;               // 1 in flight
constexpr double kTargetCpuRatio = 1.5;             // 64 in flight, against the reference
constexpr double kTargetRssMiB = 20;
// Threads of the worker's own beside the runtime's: the Xid journal listener and a blocking
// job or two still idling after start-up.
constexpr int kOwnThreads = 4;

// ---- the measured processes ----

struct ProcessFigures {
  double cpu_s = -1;  // utime + stime
  double rss_mib = -1;
  int threads = -1;
};

ProcessFigures process_figures(pid_t pid) {
  ProcessFigures out;
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::vector<std::string> f;
      for (std::string v; fields >> v;) f.push_back(v);
      if (f.size() > 12) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        out.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      }
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) out.threads = std::stoi(line.substr(8));
  }
  return out;
}

// The runtime threads the worker is configured with, as it reads them.
std::size_t configured_runtime_threads() {
  if (const char* v = std::getenv("VREL_WORKER_THREADS"); v != nullptr && *v != '\0') {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---- the controller side ----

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

  // One successful response as received, with its request id.
  std::optional<std::pair<std::string, std::string>> sample_response() const {
    std::lock_guard lock(mu_);
    return sample_;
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
    const std::string& id = payload["requestId"].get_ref<const std::string&>();
    const std::uint64_t request = std::stoull(id);
    std::lock_guard lock(mu_);
    if (!sample_ && payload.value("success", false)) sample_.emplace(m.text, id);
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
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t base_ = 0;
  std::size_t target_ = 0, sent_ = 0, answered_ = 0;
  std::vector<Clock::time_point> sent_at_;
  std::vector<double> latencies_us_;
  std::optional<std::pair<std::string, std::string>> sample_;
};

// Set once a connection's first message of `type` arrived.
void on_first(testing::TestController& controller, const std::string& type, std::optional<std::string> answer,
              std::shared_ptr<std::promise<void>> seen) {
  auto once = std::make_shared<std::once_flag>();
  controller.reply_to(type, [seen, once, answer](const testing::RecordedMessage&) {
    std::call_once(*once, [&] { seen->set_value(); });
    return answer;
  });
}

// ---- the two peers ----

// A peer connected to a controller of its own, driven by one Driver.
struct Peer {
  virtual ~Peer() = default;
  virtual pid_t pid() const = 0;
  virtual std::string output() const = 0;

  testing::TempDir dir;
  testing::TestCa ca;
  testing::Issued server = ca.server_leaf();
  testing::TestController controller{testing::controller_options(ca, server)};
  std::unique_ptr<Driver> driver;
  std::string error;  // set when the peer could not be brought up
};

std::string worker_program() {
  const char* other = std::getenv("QUORVEL_BENCH_WORKER");
  return other != nullptr && *other != '\0' ? other : testing::worker_binary();
}

// The daemon: `run` of an enrolled node, in its own mount namespace.
struct WorkerPeer final : Peer {
  WorkerPeer() {
    controller.set_recording(false);
    auto client = ca.client_leaf("worker-bench");
    quorvel::identity::EnrollResponse reply{"worker-bench", "org-1", "worker", client.chain(testing::Chain::LeafIntermediate),
                                            ca.root_pem(), ca.root_pin(), "2099-01-01T00:00:00Z"};
    auto stored = quorvel::identity::persist_identity_in(dir / "identity", "127.0.0.1", controller.port(), client.key_pem, reply);
    if (!stored) {
      error = "cannot persist the identity: " + stored.error().message();
      return;
    }
    std::filesystem::create_directories(dir / "lock");
    auto registered = std::make_shared<std::promise<void>>();
    auto seen = registered->get_future();
    on_first(controller, "worker:gpu_inventory", std::nullopt, registered);
    controller.reply_register_ack();

    testing::ProcessOptions o;
    o.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", "mount --bind \"$0\" /run/lock && exec \"$@\"",
              (dir / "lock").string(), worker_program(), "run"};
    o.env = {{"VREL_IDENTITY_DIR", (dir / "identity").string()},
             {"VREL_MACHINE_ID_FILE", (dir / "machine-id").string()},
             {"VREL_MANIFEST_PATH", (dir / "etc" / "node.json").string()},
             {"VREL_WORKER_HEALTH_PORT", std::to_string(testing::free_port())},
             {"VREL_HEALTH_BIND", "127.0.0.1"},
             {"VREL_DATA_GATEWAY", "off"},
             {"DOCKER_HOST", "unix:///nonexistent/quorvel-bench/docker.sock"},
             {"DISCOVERY_ENABLED", "false"},
             {"NODE_ID", "node-bench"},
             {"HOME", dir.path().string()}};
    o.unset_env = {"VREL_CONTROLLER_URLS", "NOTIFY_SOCKET", "VREL_SELF_ENROLL_FILE"};
    process.emplace(testing::ChildProcess::start("/usr/bin/unshare", o));
    if (seen.wait_for(kStepBound) != std::future_status::ready) {
      error = "the worker did not register";
      return;
    }
    driver = std::make_unique<Driver>(controller);
  }
  ~WorkerPeer() override {
    driver.reset();
    if (process) {
      process->send_signal(SIGTERM);
      (void)process->wait(kStepBound);
    }
  }
  pid_t pid() const override { return process ? process->pid() : -1; }
  std::string output() const override { return process ? process->err() : std::string(); }

  std::optional<testing::ChildProcess> process;
};

// The reference: bench/host_status_echo answering with `response` (its request id marked).
struct EchoPeer final : Peer {
  explicit EchoPeer(const std::string& response_template) {
    controller.set_recording(false);
    const auto client = ca.client_leaf("echo-bench");
    auto write = [this](const char* name, const std::string& text) {
      std::ofstream(dir / name, std::ios::binary) << text;
      return (dir / name).string();
    };
    testing::ProcessOptions o;
    o.args = {std::to_string(controller.port()), write("ca.pem", ca.root_pem()),
              write("cert.pem", client.chain(testing::Chain::LeafIntermediate)), write("key.pem", client.key_pem),
              write("response.json", response_template)};
    process.emplace(testing::ChildProcess::start(QUORVEL_BENCH_ECHO, o));
    if (!controller.wait_for_connections(1, kStepBound)) {
      error = "the reference peer did not connect";
      return;
    }
    driver = std::make_unique<Driver>(controller);
  }
  ~EchoPeer() override {
    driver.reset();
    if (process) {
      process->send_signal(SIGTERM);
      (void)process->wait(kStepBound);
    }
  }
  pid_t pid() const override { return process ? process->pid() : -1; }
  std::string output() const override { return process ? process->err() : std::string(); }

  std::optional<testing::ChildProcess> process;
};

std::unique_ptr<WorkerPeer> g_worker;
std::unique_ptr<EchoPeer> g_echo;

WorkerPeer& worker_peer() {
  if (!g_worker) g_worker = std::make_unique<WorkerPeer>();
  return *g_worker;
}

// The worker's response to a command, with the request id marked for the reference to fill.
std::optional<std::string> response_template() {
  WorkerPeer& worker = worker_peer();
  if (!worker.error.empty()) return std::nullopt;
  if (!worker.driver->sample_response() && !worker.driver->run_batch(1, 1)) return std::nullopt;
  auto [text, id] = *worker.driver->sample_response();
  const std::string quoted = "\"requestId\":\"" + id + "\"";
  const auto at = text.find(quoted);
  if (at == std::string::npos) return std::nullopt;
  text.replace(at, quoted.size(), "\"requestId\":\"@ID@\"");
  return text;
}

EchoPeer& echo_peer() {
  if (!g_echo) {
    auto templ = response_template();
    g_echo = std::make_unique<EchoPeer>(templ.value_or("\"requestId\":\"@ID@\""));
    if (!templ) g_echo->error = "no worker response to copy";
  }
  return *g_echo;
}

// ---- figures ----

struct RunFigures {
  double commands_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us_per_command = 0;
  ProcessFigures end;
};
// By peer name, then window.
std::map<std::string, std::map<std::size_t, RunFigures>> g_runs;
std::set<std::pair<std::string, std::size_t>> g_started;

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void run_peer(benchmark::State& state, const std::string& name, Peer& peer) {
  const auto window = static_cast<std::size_t>(state.range(0));
  g_started.emplace(name, window);
  if (!peer.error.empty()) {
    std::fprintf(stderr, "--- %s output ---\n%s\n", name.c_str(), peer.output().c_str());
    state.SkipWithError(peer.error.c_str());
    return;
  }
  Driver& driver = *peer.driver;
  // One untimed batch: connection buffers and allocator pools reach their steady size.
  if (!driver.run_batch(kBatch / 4, window)) {
    state.SkipWithError("responses stopped");
    return;
  }
  (void)driver.take_latencies_us();

  std::size_t commands = 0;
  const ProcessFigures before = process_figures(peer.pid());
  const auto started = Clock::now();
  for (auto _ : state) {
    if (!driver.run_batch(kBatch, window)) {
      state.SkipWithError("responses stopped");
      break;
    }
    commands += kBatch;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  RunFigures figures;
  figures.end = process_figures(peer.pid());
  std::vector<double> latencies = driver.take_latencies_us();
  if (state.error_occurred() || commands == 0 || before.cpu_s < 0 || figures.end.cpu_s < 0) return;
  figures.commands_per_s = static_cast<double>(commands) / seconds;
  figures.p50_us = percentile(latencies, 0.50);
  figures.p99_us = percentile(latencies, 0.99);
  figures.cpu_us_per_command = (figures.end.cpu_s - before.cpu_s) * 1e6 / static_cast<double>(commands);
  state.counters["commands_per_s"] = figures.commands_per_s;
  state.counters["p50_us"] = figures.p50_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["cpu_us_per_cmd"] = figures.cpu_us_per_command;
  state.counters["rss_MiB"] = figures.end.rss_mib;
  state.counters["threads"] = figures.end.threads;
  state.SetItemsProcessed(static_cast<std::int64_t>(commands));
  g_runs[name][window] = figures;
}

void BM_Worker(benchmark::State& state) { run_peer(state, "worker", worker_peer()); }
void BM_Reference(benchmark::State& state) { run_peer(state, "reference", echo_peer()); }

// Fixed iteration counts: the verdict wants exactly one run per peer and window.
BENCHMARK(BM_Worker)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Worker)->Arg(64)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference)->Arg(64)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

const RunFigures* figures_of(const std::string& peer, std::size_t window) {
  const auto p = g_runs.find(peer);
  if (p == g_runs.end()) return nullptr;
  const auto w = p->second.find(window);
  return w == p->second.end() ? nullptr : &w->second;
}

bool report() {
  bool ok = true;
  auto verdict = [&ok](bool met) {
    ok = ok && met;
    return met ? "met" : "MISSED";
  };
  auto missing = [&](const std::string& peer, std::size_t window, const char* what) {
    if (g_started.contains({peer, window})) {
      std::printf("  %s: not measured (see the error above): %s\n", what, verdict(false));
    } else {
      std::printf("  %s: not run (left out by the filter): no verdict\n", what);
    }
  };
  std::printf("\n\"cmd:host_status\" round trips, test controller on loopback TLS, worker %s:\n", worker_program().c_str());
  for (const std::size_t window : {std::size_t{1}, std::size_t{64}}) {
    for (const std::string peer : {"worker", "reference"}) {
      if (const RunFigures* f = figures_of(peer, window)) {
        std::printf("  %-9s %2zu in flight: %7.0f commands/s, p50 %5.0f us, p99 %5.0f us, CPU %6.1f us/command, "
                    "RSS %.1f MiB, %d threads\n",
                    peer.c_str(), window, f->commands_per_s, f->p50_us, f->p99_us, f->cpu_us_per_command, f->end.rss_mib,
                    f->end.threads);
      }
    }
    const RunFigures* w = figures_of("worker", window);
    const RunFigures* r = figures_of("reference", window);
    if (w && r && r->cpu_us_per_command > 0 && r->commands_per_s > 0) {
      std::printf("  %2zu in flight, worker / reference: rate %.2f, CPU per command %.2f\n", window,
                  w->commands_per_s / r->commands_per_s, w->cpu_us_per_command / r->cpu_us_per_command);
    }
  }
  std::printf("targets:\n");
  if (const RunFigures* one = figures_of("worker", 1)) {
    std::printf("  p99 at 1 in flight %.0f us (target < %.0f us): %s\n", one->p99_us, kTargetP99Us,
                verdict(one->p99_us < kTargetP99Us));
  } else {
    missing("worker", 1, "p99 at 1 in flight");
  }
  const RunFigures* many = figures_of("worker", 64);
  if (many) {
    std::printf("  rate at 64 in flight %.0f commands/s (target >= %.0f): %s\n", many->commands_per_s,
                kTargetCommandsPerSecond, verdict(many->commands_per_s >= kTargetCommandsPerSecond));
  } else {
    missing("worker", 64, "rate at 64 in flight");
  }
  const RunFigures* reference = figures_of("reference", 64);
  if (many && reference && reference->cpu_us_per_command > 0) {
    const double ratio = many->cpu_us_per_command / reference->cpu_us_per_command;
    std::printf("  CPU per command at 64 in flight %.1f us, %.2f x the reference's %.1f us (target <= %.1f x): %s\n",
                many->cpu_us_per_command, ratio, reference->cpu_us_per_command, kTargetCpuRatio,
                verdict(ratio <= kTargetCpuRatio));
  } else {
    missing(many ? "reference" : "worker", 64, "CPU per command against the reference");
  }
  double rss = -1;
  int threads = -1;
  for (const auto& [window, f] : g_runs["worker"]) {
    rss = std::max(rss, f.end.rss_mib);
    threads = std::max(threads, f.end.threads);
  }
  if (rss >= 0) {
    const std::size_t runtime = configured_runtime_threads();
    std::printf("  worker resident memory %.1f MiB (target < %.0f MiB): %s\n", rss, kTargetRssMiB, verdict(rss < kTargetRssMiB));
    std::printf("  worker threads %d with %zu runtime threads configured (target <= %zu + %d): %s\n", threads, runtime,
                runtime, kOwnThreads, verdict(threads <= static_cast<int>(runtime) + kOwnThreads));
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool ok = report();
  g_echo.reset();
  g_worker.reset();
  return ok ? 0 : 1;
}
