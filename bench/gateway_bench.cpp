// The worker daemon's two listeners against nginx on the same machine, in the same run:
//
// - Peer files: a 2 GiB file in tmpfs fetched whole with curl (HTTP/1.1, body to /dev/null)
//   by 1 and by 4 clients at once, from the running worker's model-transfer listener (with a
//   transfer grant) and from nginx (sendfile on) serving the same file. Figure: MB/s over all
//   clients, median of three runs.
// - Engine relay: h2load (HTTP/1.1 over TLS 1.3) through the running worker's mutual-TLS data
//   gateway and through an nginx TLS reverse proxy (client certificates optional, verified
//   against the same worker CA, the same bearer token checked), both to the same engine: an
//   nginx location answering a fixed body, so the engine is not the ceiling. Both proxies
//   keep engine connections alive: nginx over HTTP/1.1 with an upstream keepalive of 32 per
//   worker process, the worker with its pool of up to 32 per engine and lane. Figures:
//   requests/s and p99 of the per-request times h2load logs, for 8 and for 64 connections,
//   HTTP/1.1 keep-alive without pipelining (the gateway's ALPN offers only "http/1.1", and
//   h2load speaks HTTP/2 over TLS only when ALPN chose it).
//
// Every relayed request must be answered 200 for the relay figures to count (a verdict of its
// own).
//
// Targets: files >= 0.9x nginx's MB/s; relay >= 0.9x nginx's requests/s and p99 <= 1.2x
// nginx's. A verdict per figure is printed; the exit status is 1 when one is missed.
//
// The worker is the built binary as `run` with an enrolled identity, connected to the test
// controller; its engine route comes from a fake Docker API listing one engine container.
// The worker's runtime threads and nginx's worker processes are both QUORVEL_BENCH_THREADS
// (default 4). Everything runs in a network namespace of its own (only loopback), and the
// worker in a mount namespace with a private /run/lock, so the bench runs as root:
//
//   cmake --build build/release -j2 --target gateway_bench
//   build/release/bench/gateway_bench
//
// QUORVEL_BENCH_PART=files|relay runs one half; QUORVEL_BENCH_CONNECTIONS=1,8 sets the relay's
// connection counts (10,000 requests each); QUORVEL_BENCH_THREADS the runtime threads.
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
constexpr double kFileRatio = 0.9;
constexpr double kRelayRateRatio = 0.9;
constexpr double kRelayP99Ratio = 1.2;

// Thrown instead of exiting, so that the worker, nginx and the folders go with the stack.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw BenchFailure(what); }

// What a signal must not leave behind: the children still running (each leads a process
// group of its own) and the folders. A handler only writes the signal to a pipe; a thread
// of its own stops the children, removes the folders and ends the process.
class Leftovers {
 public:
  static Leftovers& get() {
    static Leftovers leftovers;
    return leftovers;
  }

  void add_child(pid_t pid) {
    std::lock_guard lock(mu_);
    children_.push_back(pid);
  }
  void remove_child(pid_t pid) {
    std::lock_guard lock(mu_);
    std::erase(children_, pid);
  }
  void add_folder(const fs::path& path) {
    std::lock_guard lock(mu_);
    folders_.push_back(path);
  }
  void remove_folder(const fs::path& path) {
    std::lock_guard lock(mu_);
    std::erase(folders_, path);
  }

  void catch_signals() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) fail("pipe2 failed");
    struct sigaction action {};
    action.sa_handler = &Leftovers::on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    std::thread([this] { watch(); }).detach();
  }

 private:
  static void on_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(get().pipe_[1], &byte, 1);
  }

  [[noreturn]] void watch() {
    unsigned char sig = 0;
    while (::read(pipe_[0], &sig, 1) != 1) {
    }
    std::fprintf(stderr, "gateway_bench: signal %d, stopping the worker and nginx\n", sig);
    std::lock_guard lock(mu_);
    for (const pid_t pid : children_) ::kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + 20s;
    for (const pid_t pid : children_) {
      // Gone once reaped (by us or by its owner) or a zombie.
      while (Clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(20ms);
      ::kill(-pid, SIGKILL);
    }
    for (const auto& folder : folders_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    std::_Exit(128 + sig);
  }

  std::mutex mu_;
  std::vector<pid_t> children_;
  std::vector<fs::path> folders_;
  int pipe_[2] = {-1, -1};
};

// Keeps a child (the leader of its process group) and a folder on the list while in scope.
class TrackedPid {
 public:
  explicit TrackedPid(pid_t pid) : pid_(pid) { Leftovers::get().add_child(pid_); }
  ~TrackedPid() { Leftovers::get().remove_child(pid_); }
  TrackedPid(const TrackedPid&) = delete;
  TrackedPid& operator=(const TrackedPid&) = delete;

 private:
  pid_t pid_;
};

class TrackedChild {
 public:
  TrackedChild(const std::string& program, const testing::ProcessOptions& options)
      : child_(testing::ChildProcess::start(program, options)), tracked_(child_.pid()) {}
  testing::ChildProcess& operator*() { return child_; }
  testing::ChildProcess* operator->() { return &child_; }
  const testing::ChildProcess* operator->() const { return &child_; }

 private:
  testing::ChildProcess child_;
  TrackedPid tracked_;  // off the list before the child is killed and reaped
};

testing::ProcessResult run_tracked(const std::string& program, const testing::ProcessOptions& options) {
  TrackedChild child(program, options);
  return child->wait(options.timeout);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int bench_threads() {
  if (const char* v = std::getenv("QUORVEL_BENCH_THREADS"); v != nullptr && *v != '\0') return std::max(1, std::atoi(v));
  return 4;
}

// Only loopback from here on, for this process and every child.
void enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) failed (run as root)");
  testing::ProcessOptions o;
  o.args = {"link", "set", "lo", "up"};
  if (testing::run_process("/sbin/ip", o).exit_code != 0) fail("cannot bring loopback up");
}

// A folder in tmpfs, removed at the end.
struct ShmDir {
  ShmDir() {
    char name[] = "/dev/shm/quorvel-gateway-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) fail("cannot create a folder in /dev/shm");
    path = name;
    Leftovers::get().add_folder(path);
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    Leftovers::get().remove_folder(path);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  fs::path path;
};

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
  Nginx(const fs::path& dir, const Ports& ports, const fs::path& cache, const fs::path& tls, int workers) {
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

 private:
  std::optional<TrackedChild> process_;
};

// ---- the measurements ----

// MB/s (10^6 bytes) of `clients` whole downloads of `url` at once.
std::optional<double> file_rate(const std::string& url, const std::vector<std::string>& headers, int clients) {
  std::vector<std::unique_ptr<TrackedChild>> running;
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
  if (!whole) return std::nullopt;
  return static_cast<double>(kFileSize) * clients / seconds / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct RelayFigures {
  double rps = 0;
  double p99_ms = 0;
  double p50_ms = 0;
  std::uint64_t ok = 0;
  std::uint64_t requests = 0;
  std::string protocol;
};

std::optional<RelayFigures> relay_run(const std::string& url, int connections, int streams, int requests,
                                      const fs::path& log_file) {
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
  const auto r = run(requests, true);
  RelayFigures f;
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

int run_bench() {
  if (::geteuid() != 0) fail("run as root (network and mount namespaces)");
  Leftovers::get().catch_signals();
  enter_own_network();
  const int threads = bench_threads();

  testing::TempDir dir;
  Leftovers::get().add_folder(dir.path());
  ShmDir shm;
  const fs::path cache = shm.path / "cache";
  const fs::path snapshot = cache / "hub" / "models--org--model" / "snapshots" / kRevision;
  fs::create_directories(snapshot);
  {
    // Not sparse: pages of tmpfs, written once.
    std::ofstream out(snapshot / "weights.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (std::uint64_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
    if (!out) fail("cannot write the 2 GiB file to /dev/shm");
  }

  Ports ports;
  testing::TestCa ca;
  quorvel::gateway::testing_support::GatewayWorkerOptions options;
  options.dir = dir / "worker";
  options.cache = cache;
  options.worker_id = kWorkerId;
  options.files_port = ports.worker_files;
  options.gateway_port = ports.worker_gateway;
  options.engine_port = ports.engine;
  options.threads = threads;
  options.data_token = kDataToken;
  options.transfer_token = kTransferToken;
  quorvel::gateway::testing_support::GatewayWorker worker(options, ca);
  if (!worker.error().empty()) fail(worker.error());
  const TrackedPid worker_tracked(worker.pid());
  // With an engine routed and no word from the controller on inference pressure, peer files
  // wait; a controller says there is none, as this one does.
  if (!worker.command("cmd:update_inference_pressure", {{"active", false}}, "bench-pressure"))
    fail("the worker did not answer cmd:update_inference_pressure");
  worker.controller().set_recording(false);
  Nginx nginx(dir / "nginx", ports, cache, dir / "worker" / "identity", threads);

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
  std::printf("gateway_bench: worker pid %d, %d runtime threads; nginx with %d worker processes\n", worker.pid(), threads,
              threads);

  bool all_met = true;
  // QUORVEL_BENCH_PART=files or =relay runs one half only.
  const char* part_env = std::getenv("QUORVEL_BENCH_PART");
  const std::string part = part_env != nullptr ? part_env : "";
  if (part != "relay") std::printf("\nPeer files: 2 GiB from tmpfs, curl HTTP/1.1 to /dev/null, median of 3 runs\n");
  for (const int clients : {1, 4}) {
    if (part == "relay") break;
    std::vector<double> w, n;
    for (int run = 0; run < 3; ++run) {
      const auto a = file_rate(worker_file, {bearer_grant}, clients);
      const auto b = file_rate(nginx_file, {}, clients);
      if (!a || !b) fail("a download failed");
      w.push_back(*a);
      n.push_back(*b);
    }
    const double wm = median(w), nm = median(n);
    std::printf("  %d client(s): worker %8.0f MB/s   nginx %8.0f MB/s   ratio %.2f\n", clients, wm, nm, wm / nm);
    const std::string label = std::to_string(clients) + " client(s): worker >= 0.9x nginx";
    all_met &= verdict(label.c_str(), wm >= kFileRatio * nm);
  }
  if (part == "files") return all_met ? 0 : 1;

  std::printf("\nRelay: h2load, HTTP/1.1 keep-alive over TLS 1.3, to a fixed 256-byte body\n");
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
    const auto w = relay_run(worker_relay, shape.connections, shape.streams, shape.requests, dir / "worker.log");
    const auto n = relay_run(nginx_relay, shape.connections, shape.streams, shape.requests, dir / "nginx.log");
    if (!w || !n) fail("a relay run failed");
    std::printf("  -c %d -m %d: worker %8.0f req/s p50 %.3f ms p99 %.3f ms (%llu/%llu ok, %s)\n", shape.connections,
                shape.streams, w->rps, w->p50_ms, w->p99_ms, static_cast<unsigned long long>(w->ok),
                static_cast<unsigned long long>(w->requests), w->protocol.c_str());
    std::printf("  %*s   nginx  %8.0f req/s p50 %.3f ms p99 %.3f ms (%llu/%llu ok, %s)\n", shape.streams >= 10 ? 10 : 9, "",
                n->rps, n->p50_ms, n->p99_ms, static_cast<unsigned long long>(n->ok),
                static_cast<unsigned long long>(n->requests), n->protocol.c_str());
    std::printf("  %*s   ratios: throughput %.2f, p99 %.2f\n", shape.streams >= 10 ? 10 : 9, "", w->rps / n->rps,
                w->p99_ms / n->p99_ms);
    const std::string shape_text = "-c " + std::to_string(shape.connections) + " -m " + std::to_string(shape.streams);
    all_met &= verdict((shape_text + ": all requests answered 200").c_str(), w->ok == w->requests && n->ok == n->requests);
    all_met &= verdict((shape_text + ": throughput >= 0.9x nginx").c_str(), w->rps >= kRelayRateRatio * n->rps);
    all_met &= verdict((shape_text + ": p99 <= 1.2x nginx").c_str(), w->p99_ms <= kRelayP99Ratio * n->p99_ms);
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
