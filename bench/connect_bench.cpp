// How fast the built worker comes up and comes back against the TLS test controller on
// loopback. The worker binary runs as `run` with an enrolled identity, each instance in its
// own mount namespace with a private /run/lock for the node lock.
//
// Start-up: from spawning `run` until the health endpoint first answers mode "worker", and
// until the controller receives "worker:register" (it answers with the ack at once). An
// enrolled node is in mode "worker" from the start, so the health figure is the run
// sequence up to the endpoint and the registration figure is the link coming up.
//
// Reconnection: with a registered worker the controller closes its listener and every
// connection, stays down for a while, then listens on the same port again; the figure runs
// until the next "worker:register", from the restart and from going down. The health mode
// does not leave "worker" while the link is down, so registration is the observable. The
// connect loop waits 1 s after a session ends and backs off from 2 s plus jitter after a
// failed connection, so restarting at once shows the first wait and a 2 s outage the second.
//
// The worker's start hashes its own executable, so the start-up figure grows with the
// binary: QUORVEL_BENCH_WORKER names another build to run (a stripped copy, say).
//
// There is no target for these figures: the run reports them and exits 1 only when one
// could not be measured.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

constexpr int kStartRuns = 10;
constexpr int kRestarts = 5;
// Generous bounds for one step on a loaded machine; the figures are far below them.
constexpr auto kStepBound = 30s;
// Between health probes while the endpoint is not listening yet: the figure's resolution.
constexpr auto kProbeInterval = 1ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Spread {
  double min = 0, p50 = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

// The "mode" of one health answer; empty when nothing listens or the answer is not JSON.
std::string health_mode(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
      char buffer[1024];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  const auto json = nlohmann::json::parse(response.substr(body + 4), nullptr, false);
  if (!json.is_object() || !json.contains("mode") || !json["mode"].is_string()) return {};
  return json["mode"].get<std::string>();
}

// When the controller received each connection's first "worker:register"; it acks at once.
class Registrations {
 public:
  explicit Registrations(testing::TestController& controller) : controller_(controller) {
    controller_.reply_to("worker:register", [this](const testing::RecordedMessage& m) -> std::optional<std::string> {
      const auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        at_.try_emplace(m.connection, now);
      }
      changed_.notify_all();
      return testing::TestController::envelope("controller:register_ack", nlohmann::ordered_json::object());
    });
  }
  // The hook points here; the controller outlives this object.
  ~Registrations() {
    controller_.reply_to("worker:register", [](const testing::RecordedMessage&) { return std::optional<std::string>(); });
  }
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

  std::size_t newest_connection() const {
    std::lock_guard lock(mu_);
    return at_.empty() ? 0 : at_.rbegin()->first;
  }

  // The registration of a connection after `connection`, once there is one.
  std::optional<Clock::time_point> wait_after(std::size_t connection, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    auto later = [&] { return at_.upper_bound(connection) != at_.end(); };
    if (!changed_.wait_for(lock, timeout, later)) return std::nullopt;
    return at_.upper_bound(connection)->second;
  }

 private:
  testing::TestController& controller_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::size_t, Clock::time_point> at_;
};

std::string worker_program() {
  const char* other = std::getenv("QUORVEL_BENCH_WORKER");
  return other != nullptr && *other != '\0' ? other : testing::worker_binary();
}

// Whether this process may make mount namespaces, which every worker here needs.
bool mount_namespaces_work() {
  testing::ProcessOptions probe;
  probe.args = {"--mount", "--propagation", "private", "--", "/bin/true"};
  return testing::run_process("/usr/bin/unshare", probe).exit_code == 0;
}

// One enrolled node, its controller, and the worker processes started for it.
class Node {
 public:
  Node() : server_(ca_.server_leaf()), controller_(testing::controller_options(ca_, server_)), registrations_(controller_) {
    controller_.set_recording(false);
    auto client = ca_.client_leaf("worker-bench");
    quorvel::identity::EnrollResponse reply{"worker-bench", "org-1", "worker", client.chain(testing::Chain::LeafIntermediate),
                                            ca_.root_pem(), ca_.root_pin(), "2099-01-01T00:00:00Z"};
    auto stored = quorvel::identity::persist_identity_in(dir_ / "identity", "127.0.0.1", controller_.port(), client.key_pem, reply);
    if (!stored) error = "cannot persist the identity: " + stored.error().message();
  }

  // A worker in its own mount namespace, with an empty folder bound over /run/lock.
  testing::ChildProcess start_worker(std::uint16_t health_port, const testing::TempDir& lock_dir) const {
    testing::ProcessOptions o;
    o.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", "mount --bind \"$0\" /run/lock && exec \"$@\"",
              lock_dir.path().string(), worker_program(), "run"};
    o.env = {{"VREL_IDENTITY_DIR", (dir_ / "identity").string()},
             {"VREL_MACHINE_ID_FILE", (dir_ / "machine-id").string()},
             {"VREL_MANIFEST_PATH", (dir_ / "etc" / "node.json").string()},
             {"VREL_WORKER_HEALTH_PORT", std::to_string(health_port)},
             {"VREL_HEALTH_BIND", "127.0.0.1"},
             {"VREL_LOG_FORMAT", "json"},
             {"VREL_DATA_GATEWAY", "off"},
             {"DOCKER_HOST", "unix:///nonexistent/quorvel-bench/docker.sock"},
             {"DISCOVERY_ENABLED", "false"},
             {"NODE_ID", "node-bench"},
             {"HOME", dir_.path().string()}};
    o.unset_env = {"VREL_CONTROLLER_URLS", "VREL_LOG", "NOTIFY_SOCKET", "VREL_SELF_ENROLL_FILE"};
    return testing::ChildProcess::start("/usr/bin/unshare", o);
  }

  testing::TestController& controller() { return controller_; }
  const Registrations& registrations() const { return registrations_; }

  std::string error;  // set when the node could not be prepared

 private:
  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::Issued server_;
  testing::TestController controller_;
  Registrations registrations_;
};

// The worker's output when a step failed, for the reader of the error.
void print_output(const testing::ChildProcess& worker) {
  std::fprintf(stderr, "--- worker stdout ---\n%s\n--- worker stderr ---\n%s\n", worker.out().c_str(), worker.err().c_str());
}

bool stop_worker(testing::ChildProcess& worker) {
  worker.send_signal(SIGTERM);
  const auto end = worker.wait(kStepBound);
  return end.exited && end.exit_code == 0;
}

// ---- figures for the report ----

struct StartFigures {
  std::vector<double> health_ms, registered_ms;
};
struct RestartFigures {
  std::vector<double> from_restart_ms, from_down_ms;
};
std::optional<StartFigures> g_start;
std::map<std::int64_t, RestartFigures> g_restarts;  // by outage in milliseconds
std::set<std::string> g_failed;                     // benchmarks that ran and could not measure

void BM_RunToWorker(benchmark::State& state) {
  if (!mount_namespaces_work()) {
    g_failed.insert("start-up");
    state.SkipWithError("needs mount namespaces (unshare --mount)");
    return;
  }
  Node node;
  if (!node.error.empty()) {
    g_failed.insert("start-up");
    state.SkipWithError(node.error.c_str());
    return;
  }
  StartFigures figures;
  for (auto _ : state) {
    const std::uint16_t health_port = testing::free_port();
    const testing::TempDir lock_dir;
    const std::size_t before = node.registrations().newest_connection();
    const auto started = Clock::now();
    auto worker = node.start_worker(health_port, lock_dir);
    std::optional<Clock::time_point> healthy;
    while (!healthy && Clock::now() - started < kStepBound) {
      if (health_mode(health_port) == "worker") {
        healthy = Clock::now();
      } else {
        std::this_thread::sleep_for(kProbeInterval);
      }
    }
    const auto registered = node.registrations().wait_after(before, kStepBound);
    const bool stopped = stop_worker(worker);
    if (!healthy || !registered || !stopped) {
      print_output(worker);
      state.SkipWithError(!healthy      ? "the health endpoint never answered mode \"worker\""
                          : !registered ? "the worker did not register"
                                        : "the worker did not stop with status 0 on SIGTERM");
      break;
    }
    figures.health_ms.push_back(ms_between(started, *healthy));
    figures.registered_ms.push_back(ms_between(started, *registered));
    state.SetIterationTime(std::chrono::duration<double>(*registered - started).count());
  }
  if (state.error_occurred()) {
    g_failed.insert("start-up");
    return;
  }
  const Spread health = spread_of(figures.health_ms), registered = spread_of(figures.registered_ms);
  state.counters["health_worker_p50_ms"] = health.p50;
  state.counters["registered_min_ms"] = registered.min;
  state.counters["registered_p50_ms"] = registered.p50;
  state.counters["registered_max_ms"] = registered.max;
  g_start = std::move(figures);
}

void BM_ReconnectAfterRestart(benchmark::State& state) {
  const std::int64_t outage_ms = state.range(0);
  const std::string name = "restart after " + std::to_string(outage_ms) + " ms down";
  if (!mount_namespaces_work()) {
    g_failed.insert(name);
    state.SkipWithError("needs mount namespaces (unshare --mount)");
    return;
  }
  Node node;
  if (!node.error.empty()) {
    g_failed.insert(name);
    state.SkipWithError(node.error.c_str());
    return;
  }
  const testing::TempDir lock_dir;
  auto worker = node.start_worker(testing::free_port(), lock_dir);
  if (!node.registrations().wait_after(0, kStepBound)) {
    print_output(worker);
    g_failed.insert(name);
    state.SkipWithError("the worker did not register");
    return;
  }
  RestartFigures figures;
  for (auto _ : state) {
    const std::size_t before = node.registrations().newest_connection();
    node.controller().stop();
    const auto down = Clock::now();
    // The outage is the scenario itself, not a wait for something to happen.
    if (outage_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(outage_ms));
    node.controller().start();
    const auto up = Clock::now();
    const auto registered = node.registrations().wait_after(before, kStepBound + 2 * std::chrono::milliseconds(outage_ms));
    if (!registered) {
      print_output(worker);
      state.SkipWithError("the worker did not register again");
      break;
    }
    figures.from_restart_ms.push_back(ms_between(up, *registered));
    figures.from_down_ms.push_back(ms_between(down, *registered));
    state.SetIterationTime(std::chrono::duration<double>(*registered - up).count());
  }
  if (state.error_occurred()) {
    g_failed.insert(name);
    return;
  }
  if (!stop_worker(worker)) {
    print_output(worker);
    g_failed.insert(name);
    state.SkipWithError("the worker did not stop with status 0 on SIGTERM");
    return;
  }
  const Spread from_restart = spread_of(figures.from_restart_ms), from_down = spread_of(figures.from_down_ms);
  state.counters["from_restart_min_ms"] = from_restart.min;
  state.counters["from_restart_p50_ms"] = from_restart.p50;
  state.counters["from_restart_max_ms"] = from_restart.max;
  state.counters["from_down_p50_ms"] = from_down.p50;
  g_restarts[outage_ms] = std::move(figures);
}

// Fixed iteration counts: every iteration is one start or one restart, and the report
// wants exactly that many samples.
BENCHMARK(BM_RunToWorker)->Iterations(kStartRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconnectAfterRestart)->Arg(0)->Arg(2000)->Iterations(kRestarts)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_spread(const char* what, const std::vector<double>& values) {
  const Spread s = spread_of(values);
  std::printf("    %-46s min %7.1f  p50 %7.1f  max %7.1f ms (%zu runs)\n", what, s.min, s.p50, s.max, values.size());
}

bool report() {
  std::printf("\nWorker start-up and reconnection against the TLS test controller (loopback), worker %s:\n",
              worker_program().c_str());
  if (g_start) {
    std::printf("  `run` of an enrolled node:\n");
    print_spread("to health mode \"worker\" (endpoint up)", g_start->health_ms);
    print_spread("to \"worker:register\" at the controller", g_start->registered_ms);
  }
  for (const auto& [outage_ms, figures] : g_restarts) {
    std::printf("  controller restarted after %lld ms down, until \"worker:register\" again:\n",
                static_cast<long long>(outage_ms));
    print_spread("from listening again", figures.from_restart_ms);
    print_spread("from going down", figures.from_down_ms);
  }
  for (const auto& name : g_failed) std::printf("  %s: not measured (see the error above)\n", name.c_str());
  const bool ok = g_failed.empty();
  std::printf("verdict: %s\n", ok ? "measured (no target for these figures)" : "NOT MEASURED");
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
