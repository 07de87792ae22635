// The worker daemon's two listeners against nginx on the same machine, in the same run:
//
// - Peer files: a 2 GiB file in tmpfs fetched whole with curl (HTTP/1.1, body to /dev/null)
//   by 1 and by 4 clients at once, from the running worker's model-transfer listener (with a
//   transfer grant) and from nginx (sendfile on) serving the same file. Figure: MB/s over all
//   clients, median of three runs. Each row also prints the CPU time the serving processes
//   spent per GB sent and how busy the allowed CPUs were, so a missed row says whether the
//   sender's CPU held it.
// - Engine relay: h2load (HTTP/1.1 over TLS 1.3) through the running worker's mutual-TLS data
//   gateway and through an nginx TLS reverse proxy (client certificates optional, verified
//   against the same worker CA, the same bearer token checked), both to the same engine: an
//   nginx location answering a fixed body, so the engine is not the ceiling. Both proxies
//   keep engine connections alive: nginx over HTTP/1.1 with an upstream keepalive of 32 per
//   worker process, the worker with its pool of up to 32 per engine and lane. Figures:
//   requests/s and p99 of the per-request times h2load logs, for 8 and for 64 connections,
//   HTTP/1.1 keep-alive without pipelining (the gateway's ALPN offers only "http/1.1", and
//   h2load speaks HTTP/2 over TLS only when ALPN chose it), each the median of three runs
//   (worker and nginx alternating) with the spread (lowest and highest) beside it.
//
// Each relay row also prints what it cost: the worker's CPU time per request (its own
// counters in /proc) and how busy the CPUs this bench may use were over the run, so a missed
// target says whether the CPUs or something else (waiting, wake-ups) held it.
//
// Every relayed request must be answered 200 for the relay figures to count (a verdict of its
// own).
//
// Configurations: the relay runs once per entry of QUORVEL_BENCH_THREADS, a comma-separated
// list of runtime thread counts, "default" meaning what an operator runs: the worker without
// VREL_WORKER_THREADS (one runtime thread and one connection lane per CPU it may use) beside
// nginx with `worker_processes auto`; a count N pins both (N runtime threads, N nginx worker
// processes).
// The list is "default,4" unless set. The peer files are served in the first configuration.
//
// Targets: files >= 1.0x nginx's MB/s; relay >= 1.0x nginx's requests/s and p99 <= 1.0x
// nginx's. A verdict per figure is printed; the exit status is 1 when one is missed.
//
// The worker is the built binary as `run` with an enrolled identity, connected to the test
// controller; its engine route comes from a fake Docker API listing one engine container.
// Everything runs in a network namespace of its own (only loopback), and the worker in a
// mount namespace with a private /run/lock, so the bench runs as root. On the shared machine,
// both sides on the same CPUs:
//
//   cmake --build build/release -j2 --target gateway_bench
//   taskset -c 2-7 build/release/bench/gateway_bench
//
// QUORVEL_BENCH_PART=files|relay runs one half; QUORVEL_BENCH_CONNECTIONS=1,8 sets the relay's
// connection counts (10,000 requests each); QUORVEL_BENCH_RUNS the runs per figure (3).
// Needs nginx, curl and h2load (scripts/setup installs them) and 2 GiB free in /dev/shm.
// Killed (SIGINT, SIGTERM, SIGHUP) or failing midway, it stops the worker, nginx and the
// clients it started and removes its folders, /dev/shm's included.
// Not part of scripts/test.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bench_harness.hpp"
#include "gateway/gateway_worker.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
namespace testing = quorvel::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 2ull << 30;
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kWorkerId = "node-bench";
constexpr const char* kTransferToken = "bench-transfer-token";
constexpr const char* kDataToken = "bench-data-token";
constexpr double kFileRatio = 1.0;
constexpr double kRelayRateRatio = 1.0;
constexpr double kRelayP99Ratio = 1.0;

// BenchFailure, fail, Leftovers, TrackedPid, TrackedChild, run_tracked, ShmDir, CpuTimes,
// allowed_cpu_times, allowed_cpus, process_cpu_seconds,
// process_context_switches, enter_own_network.
using namespace quorvel::bench;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One configuration of both proxies: 0 runtime threads means the worker's default beside
// nginx's `worker_processes auto`.
struct Config {
  int threads = 0;
  std::string name() const { return threads == 0 ? "default" : std::to_string(threads); }
};

std::vector<Config> bench_configs() {
  const char* v = std::getenv("QUORVEL_BENCH_THREADS");
  const std::string list = v != nullptr && *v != '\0' ? v : "default,4";
  std::vector<Config> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "default") {
      out.push_back(Config{0});
      continue;
    }
    const int n = std::atoi(item.c_str());
    if (n < 1 || std::to_string(n) != item) fail("QUORVEL_BENCH_THREADS: a list of \"default\" and positive counts");
    out.push_back(Config{n});
  }
  if (out.empty()) fail("QUORVEL_BENCH_THREADS: empty list");
  return out;
}

int bench_runs() {
  if (const char* v = std::getenv("QUORVEL_BENCH_RUNS"); v != nullptr && *v != '\0') return std::max(1, std::atoi(v));
  return 3;
}


// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

double processes_cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t pid : pids) total += process_cpu_seconds(pid);
  return total;
}


std::string grant() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::ordered_json g = {{"sourceNodeId", kWorkerId}, {"destNodeId", "node-dest"},  {"kind", "models"},
                              {"hfRepo", "org/model"},      {"revision", kRevision},
                              {"expiresAt", static_cast<std::int64_t>(now.count()) + 3'600'000}};
  const std::string payload = quorvel::base::crypto::base64url_encode(g.dump());
  return payload + "." + quorvel::base::crypto::base64url_encode(quorvel::base::crypto::hmac_sha256(kTransferToken, payload));
}

int curl_status(std::vector<std::string> args) {
  testing::ProcessOptions o;
  o.args = {"-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = 20s;
  const auto r = run_tracked("/usr/bin/curl", o);
  return std::atoi(r.out.c_str());
}

bool wait_for_status(const std::vector<std::string>& args, int status, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (curl_status(args) == status) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// ---- the peers ----

struct Ports {
  std::uint16_t worker_files = testing::free_port();
  std::uint16_t worker_gateway = testing::free_port();
  std::uint16_t nginx_files = testing::free_port();
  std::uint16_t nginx_proxy = testing::free_port();
  std::uint16_t engine = testing::free_port();
};

class Nginx {
 public:
  Nginx(const fs::path& dir, const Ports& ports, const fs::path& cache, const fs::path& tls, const std::string& workers) {
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "tmp");
    const std::string body(256, 'e');
    std::ostringstream c;
    c << "daemon off;\nuser root root;\nworker_processes " << workers << ";\npid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "logs" / "error.log").string() << " warn;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  client_body_temp_path " << (dir / "tmp").string() << ";\n  proxy_temp_path "
      << (dir / "tmp").string() << ";\n  fastcgi_temp_path " << (dir / "tmp").string() << ";\n  uwsgi_temp_path "
      << (dir / "tmp").string() << ";\n  scgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  default_type application/octet-stream;\n  keepalive_requests 1000000;\n"
      // The peer-file reference.
      << "  server {\n    listen 127.0.0.1:" << ports.nginx_files << ";\n    sendfile on;\n    tcp_nopush on;\n"
      << "    location /files/ { alias " << (cache / "hub" / "models--org--model" / "snapshots" / kRevision).string()
      << "/; }\n  }\n"
      // The engine both proxies relay to.
      << "  server {\n    listen 127.0.0.1:" << ports.engine << ";\n"
      << "    location / { default_type application/json; return 200 '" << body << "'; }\n  }\n"
      // The relay reference.
      << "  upstream engine {\n    server 127.0.0.1:" << ports.engine << ";\n    keepalive 32;\n  }\n"
      << "  server {\n    listen 127.0.0.1:" << ports.nginx_proxy << " ssl http2;\n"
      << "    ssl_certificate " << (tls / "data_gateway_cert.pem").string() << ";\n"
      << "    ssl_certificate_key " << (tls / "data_gateway_key.pem").string() << ";\n"
      << "    ssl_client_certificate " << (tls / "ca.pem").string() << ";\n    ssl_verify_client optional;\n"
      << "    ssl_protocols TLSv1.3;\n"
      << "    location /engine/" << ports.engine << "/ {\n"
      << "      if ($http_authorization != \"Bearer " << kDataToken << "\") { return 401; }\n"
      << "      proxy_set_header Authorization \"\";\n"
      << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
      << "      proxy_pass http://engine/;\n    }\n  }\n}\n";
    write_file(dir / "nginx.conf", c.str());
    testing::ProcessOptions o;
    o.args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    process_.emplace("/usr/sbin/nginx", o);
  }
  ~Nginx() {
    if (process_) {
      (*process_)->send_signal(SIGQUIT);
      (void)(*process_)->wait(30s);
    }
  }
  std::string log() const { return process_ ? (*process_)->err() : std::string(); }
  pid_t pid() const { return process_ ? (*process_)->pid() : -1; }

 private:
  std::optional<TrackedChild> process_;
};

// ---- the measurements ----

struct FileFigures {
  double mb_per_s = 0;
  double server_cpu_ms_per_gb = 0;  // of `server`'s processes
  double cpus_busy = 0;             // share of the allowed CPUs' time spent busy
};

// MB/s (10^6 bytes) of `clients` whole downloads of `url` at once, and what the processes
// `server` serving them spent on it.
std::optional<FileFigures> file_rate(const std::string& url, const std::vector<std::string>& headers, int clients,
                                     const std::vector<pid_t>& server) {
  std::vector<std::unique_ptr<TrackedChild>> running;
  const double cpu_before = processes_cpu_seconds(server);
  const CpuTimes machine_before = allowed_cpu_times();
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    testing::ProcessOptions o;
    o.args = {"-s", "--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
    for (const auto& h : headers) o.args.insert(o.args.end(), {"-H", h});
    o.args.push_back(url);
    running.push_back(std::make_unique<TrackedChild>("/usr/bin/curl", o));
  }
  bool whole = true;
  for (auto& child : running) {
    const auto r = (*child)->wait(10min);
    if (r.out != "200 " + std::to_string(kFileSize)) {
      std::fprintf(stderr, "download of %s ended with \"%s\"\n", url.c_str(), r.out.c_str());
      whole = false;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTimes machine_after = allowed_cpu_times();
  if (!whole) return std::nullopt;
  FileFigures f;
  const double bytes = static_cast<double>(kFileSize) * clients;
  f.mb_per_s = bytes / seconds / 1e6;
  f.server_cpu_ms_per_gb = (processes_cpu_seconds(server) - cpu_before) * 1e3 / (bytes / 1e9);
  if (machine_after.total > machine_before.total) {
    f.cpus_busy = (machine_after.busy - machine_before.busy) / (machine_after.total - machine_before.total);
  }
  return f;
}

struct RelayFigures {
  double rps = 0;
  double p99_ms = 0;
  double p50_ms = 0;
  std::uint64_t ok = 0;
  std::uint64_t requests = 0;
  std::string protocol;
  double cpu_us_per_request = 0;  // of `cpu_of`, when given
  double cpus_busy = 0;           // share of the allowed CPUs' time spent busy
  double switches_per_request = 0;  // of `cpu_of`'s threads
  double nginx_cpu_us_per_request = 0;  // nginx's worker processes: the engine, and the proxy in its own runs
};

// One h2load run after a warm-up; `cpu_of` (a pid, or -1) is the proxy whose CPU time per
// request is reported.
std::optional<RelayFigures> relay_run(const std::string& url, int connections, int streams, int requests,
                                      const fs::path& log_file, pid_t cpu_of, const std::vector<pid_t>& nginx_workers) {
  auto run = [&](int n, bool logged) {
    testing::ProcessOptions o;
    // HTTP/1.1 keep-alive for both: the gateway's ALPN offers only "http/1.1" and h2load
    // speaks HTTP/2 over TLS only when it was negotiated.
    o.args = {"-n", std::to_string(n), "-c", std::to_string(connections), "-m", std::to_string(streams), "-t", std::to_string(std::min(2, connections)),
              "--h1", "-H", std::string("authorization: Bearer ") + kDataToken};
    if (logged) o.args.push_back("--log-file=" + log_file.string());
    o.args.push_back(url);
    o.timeout = 10min;
    return run_tracked("/usr/bin/h2load", o);
  };
  (void)run(std::max(1000, requests / 10), false);  // warm-up
  std::error_code ec;
  fs::remove(log_file, ec);
  const double cpu_before = cpu_of > 0 ? process_cpu_seconds(cpu_of) : 0;
  const double switches_before = cpu_of > 0 ? process_context_switches(cpu_of) : 0;
  const double nginx_before = processes_cpu_seconds(nginx_workers);
  const CpuTimes machine_before = allowed_cpu_times();
  const auto r = run(requests, true);
  const CpuTimes machine_after = allowed_cpu_times();
  RelayFigures f;
  f.nginx_cpu_us_per_request = (processes_cpu_seconds(nginx_workers) - nginx_before) * 1e6 / requests;
  if (cpu_of > 0) {
    f.cpu_us_per_request = (process_cpu_seconds(cpu_of) - cpu_before) * 1e6 / requests;
    f.switches_per_request = (process_context_switches(cpu_of) - switches_before) / requests;
  }
  if (machine_after.total > machine_before.total) {
    f.cpus_busy = (machine_after.busy - machine_before.busy) / (machine_after.total - machine_before.total);
  }
  f.requests = static_cast<std::uint64_t>(requests);
  const auto at = r.out.find("finished in ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "h2load against %s: %s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  if (const auto proto = r.out.find("Application protocol: "); proto != std::string::npos) {
    f.protocol = r.out.substr(proto + 22, r.out.find('\n', proto) - proto - 22);
  }
  const auto comma = r.out.find(", ", at);
  f.rps = std::strtod(r.out.c_str() + comma + 2, nullptr);
  std::vector<double> times;
  std::ifstream log(log_file);
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    double started = 0, took_us = 0;
    int status = 0;
    if (!(fields >> started >> status >> took_us)) continue;
    if (status == 200) ++f.ok;
    times.push_back(took_us / 1000.0);
  }
  if (times.empty()) {
    std::fprintf(stderr, "h2load against %s logged no request: %s%s\n", url.c_str(), r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  std::sort(times.begin(), times.end());
  f.p99_ms = times[std::min(times.size() - 1, static_cast<std::size_t>(static_cast<double>(times.size()) * 0.99))];
  f.p50_ms = times[times.size() / 2];
  return f;
}

bool verdict(const char* what, bool met) {
  std::printf("  %-58s %s\n", what, met ? "met" : "MISSED");
  return met;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Spread{v[v.size() / 2], v.front(), v.back()};
}

std::string spread_text(const Spread& s, const char* format) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, s.median);
  std::string out = buffer;
  std::snprintf(buffer, sizeof buffer, format, s.low);
  out += std::string(" [") + buffer;
  std::snprintf(buffer, sizeof buffer, format, s.high);
  out += std::string("..") + buffer + "]";
  return out;
}

struct Shared {
  fs::path dir;
  fs::path cache;
  Ports ports;
  testing::TestCa ca;
};

// Both proxies in one configuration: the worker and nginx started, the figures measured, both
// stopped again. `files` says whether this configuration serves the peer files too.
bool run_config(Shared& shared, const Config& config, bool files, const std::string& part) {
  const fs::path dir = shared.dir / ("config-" + config.name());
  const Ports& ports = shared.ports;
  quorvel::gateway::testing_support::GatewayWorkerOptions options;
  options.dir = dir / "worker";
  options.cache = shared.cache;
  options.worker_id = kWorkerId;
  options.files_port = ports.worker_files;
  options.gateway_port = ports.worker_gateway;
  options.engine_port = ports.engine;
  options.threads = config.threads;
  options.data_token = kDataToken;
  options.transfer_token = kTransferToken;
  quorvel::gateway::testing_support::GatewayWorker worker(options, shared.ca);
  if (!worker.error().empty()) fail(worker.error());
  const TrackedPid worker_tracked(worker.pid());
  // With an engine routed and no word from the controller on inference pressure, peer files
  // wait; a controller says there is none, as this one does.
  if (!worker.command("cmd:update_inference_pressure", {{"active", false}}, "bench-pressure"))
    fail("the worker did not answer cmd:update_inference_pressure");
  worker.controller().set_recording(false);
  Nginx nginx(dir / "nginx", ports, shared.cache, dir / "worker" / "identity",
              config.threads == 0 ? std::string("auto") : std::to_string(config.threads));

  const std::string worker_file = "http://127.0.0.1:" + std::to_string(ports.worker_files) +
                                  "/files/models/models--org--model/weights.bin";
  const std::string nginx_file = "http://127.0.0.1:" + std::to_string(ports.nginx_files) + "/files/weights.bin";
  const std::string worker_relay =
      "https://127.0.0.1:" + std::to_string(ports.worker_gateway) + "/engine/" + std::to_string(ports.engine) + "/v1/fixed";
  const std::string nginx_relay =
      "https://127.0.0.1:" + std::to_string(ports.nginx_proxy) + "/engine/" + std::to_string(ports.engine) + "/v1/fixed";
  const std::string bearer_grant = "Authorization: Bearer " + grant();
  const std::string bearer_data = std::string("Authorization: Bearer ") + kDataToken;

  const auto probe = "http://127.0.0.1:" + std::to_string(ports.worker_files) + "/__vrel_model_transfer_probe__";
  if (!wait_for_status({probe}, 204, 60s)) fail("the model-transfer listener did not come up\n" + worker.log());
  if (!wait_for_status({"-H", bearer_data, worker_relay}, 200, 60s)) {
    fail("the data gateway did not relay to the engine\n" + worker.log());
  }
  if (!wait_for_status({nginx_file, "-r", "0-0"}, 206, 30s) || !wait_for_status({"-H", bearer_data, nginx_relay}, 200, 30s)) {
    fail("nginx did not come up\n" + nginx.log());
  }
  const std::vector<pid_t> nginx_pids = children_of(nginx.pid());
  const int nginx_workers = static_cast<int>(nginx_pids.size());
  const std::string worker_threads = config.threads == 0
                                         ? std::to_string(allowed_cpus()) + " (default: one per CPU it may use)"
                                         : std::to_string(config.threads);
  std::printf("\n== configuration \"%s\": worker pid %d, %s runtime threads and as many connection lanes; nginx "
              "with %d worker processes (%s)\n",
              config.name().c_str(), worker.pid(), worker_threads.c_str(), nginx_workers,
              config.threads == 0 ? "auto" : "pinned");

  const int runs = bench_runs();
  bool all_met = true;
  if (files && part != "relay") {
    std::printf("\nPeer files: 2 GiB from tmpfs, curl HTTP/1.1 to /dev/null, median of %d runs [low..high]\n", runs);
    for (const int clients : {1, 4}) {
      std::vector<double> w, n, w_cpu, n_cpu, w_busy, n_busy;
      for (int run = 0; run < runs; ++run) {
        const auto a = file_rate(worker_file, {bearer_grant}, clients, {worker.pid()});
        const auto b = file_rate(nginx_file, {}, clients, nginx_pids);
        if (!a || !b) fail("a download failed");
        w.push_back(a->mb_per_s);
        n.push_back(b->mb_per_s);
        w_cpu.push_back(a->server_cpu_ms_per_gb);
        n_cpu.push_back(b->server_cpu_ms_per_gb);
        w_busy.push_back(a->cpus_busy * 100);
        n_busy.push_back(b->cpus_busy * 100);
      }
      std::vector<double> ratios;
      for (std::size_t i = 0; i < w.size(); ++i) ratios.push_back(w[i] / n[i]);
      const Spread ws = spread_of(w), ns = spread_of(n), rs = spread_of(ratios);
      std::printf("  %d client(s): worker %s MB/s   nginx %s MB/s   ratio %.2f (per run %s)\n", clients,
                  spread_text(ws, "%.0f").c_str(), spread_text(ns, "%.0f").c_str(), ws.median / ns.median,
                  spread_text(rs, "%.2f").c_str());
      std::printf("         CPU ms per GB sent: worker %s, nginx %s; CPUs busy: worker runs %s%%, nginx runs %s%%\n",
                  spread_text(spread_of(w_cpu), "%.0f").c_str(), spread_text(spread_of(n_cpu), "%.0f").c_str(),
                  spread_text(spread_of(w_busy), "%.0f").c_str(), spread_text(spread_of(n_busy), "%.0f").c_str());
      const std::string label = std::to_string(clients) + " client(s): worker >= 1.0x nginx";
      all_met &= verdict(label.c_str(), ws.median >= kFileRatio * ns.median);
    }
  }
  if (part == "files") return all_met;

  std::printf("\nRelay: h2load, HTTP/1.1 keep-alive over TLS 1.3, to a fixed 256-byte body, median of %d runs [low..high]\n",
              runs);
  struct Shape {
    int connections, streams, requests;
  };
  std::vector<Shape> shapes{Shape{8, 1, 60000}, Shape{64, 1, 120000}};
  if (const char* v = std::getenv("QUORVEL_BENCH_CONNECTIONS"); v != nullptr && *v != '\0') {
    // A comma-separated list of connection counts, 10,000 requests per connection.
    shapes.clear();
    for (std::istringstream in(v); !in.eof();) {
      int c = 0;
      char comma = 0;
      if (!(in >> c) || c < 1) fail("QUORVEL_BENCH_CONNECTIONS: a list of positive counts");
      shapes.push_back(Shape{c, 1, std::min(c * 10000, 200000)});
      in >> comma;
    }
  }
  for (const Shape shape : shapes) {
    std::vector<RelayFigures> ws, ns;
    for (int run = 0; run < runs; ++run) {
      const auto w = relay_run(worker_relay, shape.connections, shape.streams, shape.requests, dir / "worker.log", worker.pid(), nginx_pids);
      const auto n = relay_run(nginx_relay, shape.connections, shape.streams, shape.requests, dir / "nginx.log", -1, nginx_pids);
      if (!w || !n) fail("a relay run failed");
      ws.push_back(*w);
      ns.push_back(*n);
    }
    auto pick = [](const std::vector<RelayFigures>& v, double RelayFigures::*field) {
      std::vector<double> out;
      for (const auto& f : v) out.push_back(f.*field);
      return spread_of(out);
    };
    std::vector<double> rate_ratios, p99_ratios;
    for (int i = 0; i < runs; ++i) {
      rate_ratios.push_back(ws[i].rps / ns[i].rps);
      p99_ratios.push_back(ws[i].p99_ms / ns[i].p99_ms);
    }
    const Spread w_rps = pick(ws, &RelayFigures::rps), n_rps = pick(ns, &RelayFigures::rps);
    const Spread w_p99 = pick(ws, &RelayFigures::p99_ms), n_p99 = pick(ns, &RelayFigures::p99_ms);
    const Spread w_p50 = pick(ws, &RelayFigures::p50_ms), n_p50 = pick(ns, &RelayFigures::p50_ms);
    const Spread w_cpu = pick(ws, &RelayFigures::cpu_us_per_request);
    const Spread w_switches = pick(ws, &RelayFigures::switches_per_request);
    const Spread engine_cpu = pick(ws, &RelayFigures::nginx_cpu_us_per_request);
    const Spread nginx_cpu = pick(ns, &RelayFigures::nginx_cpu_us_per_request);
    const Spread w_busy = pick(ws, &RelayFigures::cpus_busy), n_busy = pick(ns, &RelayFigures::cpus_busy);
    std::uint64_t w_ok = 0, n_ok = 0, w_all = 0, n_all = 0;
    for (int i = 0; i < runs; ++i) {
      w_ok += ws[i].ok;
      n_ok += ns[i].ok;
      w_all += ws[i].requests;
      n_all += ns[i].requests;
    }
    std::printf("  -c %d: worker %s req/s  p50 %s ms  p99 %s ms  (%llu/%llu ok, %s)\n", shape.connections,
                spread_text(w_rps, "%.0f").c_str(), spread_text(w_p50, "%.3f").c_str(), spread_text(w_p99, "%.3f").c_str(),
                static_cast<unsigned long long>(w_ok), static_cast<unsigned long long>(w_all), ws[0].protocol.c_str());
    std::printf("         nginx  %s req/s  p50 %s ms  p99 %s ms  (%llu/%llu ok, %s)\n", spread_text(n_rps, "%.0f").c_str(),
                spread_text(n_p50, "%.3f").c_str(), spread_text(n_p99, "%.3f").c_str(), static_cast<unsigned long long>(n_ok),
                static_cast<unsigned long long>(n_all), ns[0].protocol.c_str());
    std::printf("         worker CPU %s us/request, %s context switches/request; CPUs busy: worker run %s%%, nginx run %s%%\n",
                spread_text(w_cpu, "%.1f").c_str(), spread_text(w_switches, "%.2f").c_str(), spread_text(Spread{w_busy.median * 100, w_busy.low * 100, w_busy.high * 100}, "%.0f").c_str(),
                spread_text(Spread{n_busy.median * 100, n_busy.low * 100, n_busy.high * 100}, "%.0f").c_str());
    std::printf("         nginx CPU %s us/request as the engine alone (worker runs), %s as proxy and engine (its own runs)\n",
                spread_text(engine_cpu, "%.1f").c_str(), spread_text(nginx_cpu, "%.1f").c_str());
    std::printf("         ratios (of medians): throughput %.2f, p99 %.2f; per run: throughput %s, p99 %s\n",
                w_rps.median / n_rps.median, w_p99.median / n_p99.median, spread_text(spread_of(rate_ratios), "%.2f").c_str(),
                spread_text(spread_of(p99_ratios), "%.2f").c_str());
    const std::string shape_text = "[" + config.name() + "] -c " + std::to_string(shape.connections);
    all_met &= verdict((shape_text + ": all requests answered 200").c_str(), w_ok == w_all && n_ok == n_all);
    all_met &= verdict((shape_text + ": throughput >= 1.0x nginx").c_str(), w_rps.median >= kRelayRateRatio * n_rps.median);
    all_met &= verdict((shape_text + ": p99 <= 1.0x nginx").c_str(), w_p99.median <= kRelayP99Ratio * n_p99.median);
  }
  return all_met;
}

int run_bench() {
  if (::geteuid() != 0) fail("run as root (network and mount namespaces)");
  Leftovers::get().catch_signals("gateway_bench");
  enter_own_network();
  const std::vector<Config> configs = bench_configs();

  testing::TempDir dir;
  Leftovers::get().add_folder(dir.path());
  ShmDir shm("gateway-bench");
  Shared shared;
  shared.dir = dir.path();
  shared.cache = shm.path / "cache";
  const fs::path snapshot = shared.cache / "hub" / "models--org--model" / "snapshots" / kRevision;
  fs::create_directories(snapshot);
  {
    // Not sparse: pages of tmpfs, written once.
    std::ofstream out(snapshot / "weights.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (std::uint64_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
    if (!out) fail("cannot write the 2 GiB file to /dev/shm");
  }
  // QUORVEL_BENCH_PART=files or =relay runs one half only.
  const char* part_env = std::getenv("QUORVEL_BENCH_PART");
  const std::string part = part_env != nullptr ? part_env : "";
  bool all_met = true;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (part == "files" && i > 0) break;
    all_met &= run_config(shared, configs[i], i == 0, part);
  }
  return all_met ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_bench: %s\n", e.what());
    return 2;
  }
}
