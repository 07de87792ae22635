// Model staging download against aria2c and curl, in the same run, from the same nginx:
//
// A 4 GiB file (sparse, so nginx serves it from no disk blocks and the source is never the
// ceiling) is staged into the cache of the running worker daemon through
// "cmd:stage_resources" with a per-file plan whose one source is the nginx URL (an
// upstream source), timed from sending the command to its answer: the download, the
// SHA-256 computed behind it, the publication into the cache and the reply. Twice: with
// "maxConnections" 64, which lets the file split into 64 ranged parts of 64 MiB, and with
// the default budget of 8, under which a 4 GiB file (64 parts needed) goes as one stream.
// The references fetch the same URL into the same folder: `aria2c -x16 -s16` and
// single-stream `curl`. Each target is run in turn: tmpfs (/dev/shm) and disk (/tmp).
// Figures: MB/s (10^6 bytes) per download, median of QUORVEL_BENCH_RUNS runs (default 1),
// and the ratios to aria2c and to curl.
//
// Target: the parts download >= 1.0x aria2c and >= 1.0x curl on each target. A verdict per
// figure is printed; the exit status is 1 when one is missed. Beside each figure: CPU seconds
// per GB of the worker (over the whole staging) and of each tool; the rate of one SHA-256
// pass on these CPUs (which bounds a verified download, and which curl and aria2c never pay);
// on the disk target, 4 GiB written and fsynced into the folder (the staged file must be on
// disk before it is published). Each download starts with the source in the page cache.
//
// Then the source a content network would be: the same nginx caps each connection at
// 40 MB/s (limit_rate 40m) on a 1 GiB file, which the worker stages in 16 ranged parts
// ("maxConnections" 16) into the first target, beside `aria2c -x16 -s16`. There the
// connections, not the CPU, are the limit; target >= 1.0x aria2c. Printed beside it: the
// bound of 16 equal parts, which land together after size / (16 x 40 MiB/s), when the digest
// can have taken only the first part, the rest then hashed at the measured SHA-256 rate.
// (QUORVEL_BENCH_THROTTLED=0 leaves this row out.)
//
// On the disk target, the row a user staging one model file sees: one 1 GiB file in 16
// ranged parts ("maxConnections" 16) from the same nginx into the disk folder, beside
// `curl -o` of the same URL into the same folder; target >= 1.0x curl. Beside them, in each
// run, 1 GiB written and fsynced into that folder: the staged file must be on disk before it
// is published and curl's copy need not be, so that rate bounds the worker there and a miss
// at it is named as the disk's.
// (QUORVEL_BENCH_LARGE=0 leaves the 4 GiB rows out and keeps these two.)
//
// The worker is the built binary as `run` with an enrolled identity and its own test
// controller; everything runs in a network namespace of its own (only loopback) and the
// worker in a mount namespace with a private /run/lock, so the bench runs as root:
//
//   cmake --build build/release -j2 --target transfer_bench
//   build/release/bench/transfer_bench
//
// Needs nginx, aria2c and curl, 4 GiB free in /dev/shm and on /tmp (QUORVEL_BENCH_TARGETS
// = "tmpfs", "disk" or "tmpfs,disk", the default, picks them). Not part of scripts/test.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bench_files.hpp"
#include "process_cpu.hpp"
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
using Json = nlohmann::ordered_json;
using namespace quorvel::bench;

constexpr std::uint64_t kFileSize = 4ull << 30;
constexpr std::uint64_t kThrottledSize = 1ull << 30;
constexpr int kThrottledParts = 16;
constexpr int kOneFileParts = 16;
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRepo = "org/bench-model";
constexpr const char* kRepoFolder = "models--org--bench-model";
constexpr double kTargetRatio = 1.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(2);
}

int bench_runs() {
  if (const char* v = std::getenv("QUORVEL_BENCH_RUNS"); v != nullptr && *v != '\0') return std::max(1, std::atoi(v));
  return 1;
}

std::vector<std::string> bench_targets() {
  std::string text = "tmpfs,disk";
  if (const char* v = std::getenv("QUORVEL_BENCH_TARGETS"); v != nullptr && *v != '\0') text = v;
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string word; std::getline(in, word, ',');) {
    if (word != "tmpfs" && word != "disk") fail("QUORVEL_BENCH_TARGETS names tmpfs and disk only");
    out.push_back(word);
  }
  return out;
}

// Only loopback from here on, for this process and every child.
void enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) failed (run as root)");
  testing::ProcessOptions o;
  o.args = {"link", "set", "lo", "up"};
  if (testing::run_process("/sbin/ip", o).exit_code != 0) fail("cannot bring loopback up");
}

// A fresh folder under `base`, removed at the end.
struct ScratchDir {
  explicit ScratchDir(const fs::path& base) {
    std::string name = (base / "quorvel-transfer-bench-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fail("cannot create a folder in " + base.string());
    path = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

int curl_status(const std::string& url) {
  testing::ProcessOptions o;
  o.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-r", "0-0", url};
  o.timeout = 20s;
  return std::atoi(testing::run_process("/usr/bin/curl", o).out.c_str());
}

class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t port, const fs::path& files) {
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "tmp");
    std::ostringstream c;
    c << "daemon off;\nuser root root;\nworker_processes 4;\npid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "logs" / "error.log").string() << " warn;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n  access_log off;\n  client_body_temp_path " << (dir / "tmp").string() << ";\n  proxy_temp_path "
      << (dir / "tmp").string() << ";\n  fastcgi_temp_path " << (dir / "tmp").string() << ";\n  uwsgi_temp_path "
      << (dir / "tmp").string() << ";\n  scgi_temp_path " << (dir / "tmp").string() << ";\n"
      << "  default_type application/octet-stream;\n  keepalive_requests 1000000;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    sendfile on;\n    tcp_nopush on;\n"
      << "    location /files/ { alias " << files.string() << "/; }\n"
      << "    location /capped/ { alias " << files.string() << "/; limit_rate 40m; }\n  }\n}\n";
    write_file(dir / "nginx.conf", c.str());
    testing::ProcessOptions o;
    o.args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    process_.emplace(testing::ChildProcess::start("/usr/sbin/nginx", o));
  }
  ~Nginx() {
    if (process_) {
      process_->send_signal(SIGQUIT);
      (void)process_->wait(30s);
    }
  }
  std::string log() const { return process_ ? process_->err() : std::string(); }

 private:
  std::optional<testing::ChildProcess> process_;
};

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  quorvel::base::crypto::Sha256 hasher;
  std::string block(8 << 20, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    hasher.update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return hasher.finish_hex();
}

// Reads `path` through the page cache. The sparse source's pages are zeroed into the cache
// on their first read, which would fall on whichever download comes first in a row (the
// worker's) and cost the server side a memset of every byte; a row's downloads each start
// with the source cached. Cheap when it already is.
void warm_source(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + path.string());
  std::string block(8 << 20, '\0');
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

double mb_per_s(double seconds, std::uint64_t size = kFileSize) { return static_cast<double>(size) / seconds / 1e6; }

using quorvel::bench::process_cpu_seconds;

// CPU seconds of the children this process has reaped so far.
double reaped_children_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// With QUORVEL_BENCH_TRACE set, each row's start and end go to stderr with the monotonic
// clock (the one `perf record -k CLOCK_MONOTONIC` stamps), so that a profile can be cut by row.
void trace(const std::string& what, pid_t pid) {
  static const bool on = std::getenv("QUORVEL_BENCH_TRACE") != nullptr;
  if (!on) return;
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "trace %ld.%06ld pid %d %s\n", static_cast<long>(now.tv_sec), now.tv_nsec / 1000,
               static_cast<int>(pid), what.c_str());
}

int staged_count = 0;  // operation ids stay unique across rows

struct StageTime {
  double seconds = 0;
  std::optional<double> download_seconds;  // until every byte was counted, when that was seen
  double cpu_seconds = 0;                  // the worker's, over the whole staging
};

// One staging of the file through the worker; its times, or nothing when it failed.
std::optional<StageTime> stage_once(quorvel::gateway::testing_support::GatewayWorker& worker, const fs::path& cache,
                                 const std::string& url, const std::string& digest, std::optional<int> connections,
                                 int run, std::uint64_t size = kFileSize) {
  remove_quietly(cache / "hub");
  Json source = {{"kind", "upstream"}, {"url", url}};
  Json file = {{"relPath", "weights.bin"},
               {"sizeBytes", size},
               {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
               {"sources", Json::array({source})}};
  Json payload = {{"model", {{"hfRepo", kRepo}, {"revision", kRevision}, {"source", "hub"}, {"downloadable", true}}},
                  {"sourcePlan", {{"files", Json::array({file})}}},
                  {"targetStorage", "primary"},
                  {"operationId", "bench-" + std::to_string(++staged_count) + "-" + std::to_string(run)}};
  if (connections) payload["maxConnections"] = *connections;
  const std::string operation = payload["operationId"].get<std::string>();
  trace("begin " + operation, worker.pid());
  const double cpu_before = process_cpu_seconds(worker.pid());
  const auto start = Clock::now();
  const std::int64_t sent_ms = unix_ms();
  const auto reply = worker.command("cmd:stage_resources", payload, operation, 15min);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_seconds = process_cpu_seconds(worker.pid()) - cpu_before;
  trace("end " + operation, worker.pid());
  if (!reply || (*reply)["success"] != true) {
    std::fprintf(stderr, "staging failed: %s\n", reply ? reply->dump().c_str() : "no answer");
    return std::nullopt;
  }
  const fs::path staged = cache / "hub" / kRepoFolder / "snapshots" / kRevision / "weights.bin";
  if (size_or_zero(staged) != size) {
    std::fprintf(stderr, "staging answered but %s holds %llu bytes\n", staged.c_str(),
                 static_cast<unsigned long long>(size_or_zero(staged)));
    return std::nullopt;
  }
  remove_quietly(cache / "hub");
  return StageTime{seconds, all_bytes_counted_after(worker, operation, sent_ms), cpu_seconds};
}

struct ToolTime {
  double seconds = 0;
  double cpu_seconds = 0;
};

std::optional<ToolTime> tool_once(const std::string& program, std::vector<std::string> args, const fs::path& target,
                                std::uint64_t expected = kFileSize) {
  remove_quietly(target);
  testing::ProcessOptions o;
  o.args = std::move(args);
  o.timeout = 15min;
  trace("begin " + program, 0);
  const double cpu_before = reaped_children_cpu_seconds();
  const auto start = Clock::now();
  const auto r = testing::run_process(program, o);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_seconds = reaped_children_cpu_seconds() - cpu_before;
  trace("end " + program, 0);
  const std::uint64_t size = size_or_zero(target);
  remove_quietly(target);
  if (r.exit_code != 0 || size != expected) {
    std::fprintf(stderr, "%s ended with %d and %llu bytes: %s%s\n", program.c_str(), r.exit_code,
                 static_cast<unsigned long long>(size), r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return ToolTime{seconds, cpu_seconds};
}

// Seconds to write `size` bytes into a new file in `folder` and fsync it: the floor of a
// staging into that folder, which must be on disk before it is published (`curl -o` never
// waits for the disk). Nothing when the folder cannot take it.
std::optional<double> durable_write_once(const fs::path& folder, std::uint64_t size) {
  const fs::path path = folder / "durable-write-probe.bin";
  const std::string block(8 << 20, '\x5a');
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    const ssize_t n = ::write(fd, block.data(), want);
    ok = n > 0;
    if (ok) done += static_cast<std::uint64_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  remove_quietly(path);
  if (!ok) return std::nullopt;
  return seconds;
}

// The download's share and what follows it (the digest of what is not hashed yet, the
// publication and the reply), which says whether the source or the digest was the limit.
void print_split(const std::vector<double>& downloads, double total_mb_per_s, std::uint64_t size) {
  if (downloads.empty()) return;
  const double d = median(downloads);
  std::printf("    of which the parts' download %.2f s (%.0f MB/s), the digest behind it and the reply %.2f s\n", d,
              mb_per_s(d, size), static_cast<double>(size) / 1e6 / total_mb_per_s - d);
}

bool verdict(const std::string& what, bool met) {
  std::printf("  %-58s %s\n", what.c_str(), met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  if (::geteuid() != 0) fail("run as root (network and mount namespaces)");
  const std::vector<std::string> targets = bench_targets();
  const int runs = bench_runs();
  enter_own_network();

  testing::TempDir dir;
  const fs::path source_dir = dir / "source";
  fs::create_directories(source_dir);
  const fs::path source = source_dir / "weights.bin";
  {
    std::ofstream touch(source, std::ios::binary);
  }
  if (::truncate(source.c_str(), static_cast<off_t>(kFileSize)) != 0) fail("cannot make the sparse source file");
  const std::string digest = sha256_of_file(source);
  const char* throttled_env = std::getenv("QUORVEL_BENCH_THROTTLED");
  const bool throttled = throttled_env == nullptr || std::string(throttled_env) != "0";
  const char* large_env = std::getenv("QUORVEL_BENCH_LARGE");
  const bool large = large_env == nullptr || std::string(large_env) != "0";
  // The 1 GiB file of the capped row and of the one-file row (served uncapped at /files/).
  const fs::path capped_source = source_dir / "capped.bin";
  std::string capped_digest;
  if (throttled || std::ranges::find(targets, "disk") != targets.end()) {
    {
      std::ofstream touch(capped_source, std::ios::binary);
    }
    if (::truncate(capped_source.c_str(), static_cast<off_t>(kThrottledSize)) != 0) fail("cannot make the capped source");
    capped_digest = sha256_of_file(capped_source);
  }

  const std::uint16_t nginx_port = testing::free_port();
  Nginx nginx(dir / "nginx", nginx_port, source_dir);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/files/weights.bin";
  const std::string capped_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/capped/capped.bin";
  const std::string one_gib_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/files/capped.bin";
  {
    const auto deadline = Clock::now() + 30s;
    while (curl_status(url) != 206) {
      if (Clock::now() > deadline) fail("nginx did not come up\n" + nginx.log());
      std::this_thread::sleep_for(100ms);
    }
  }

  testing::TestCa ca;
  bool all_met = true;
  std::printf("transfer_bench: 4 GiB from nginx on loopback (sendfile, sparse source), median of %d run(s)\n", runs);
  for (const std::string& target : targets) {
    const fs::path base = target == "tmpfs" ? fs::path("/dev/shm") : fs::temp_directory_path();
    if (free_bytes(base) < kFileSize + (512ull << 20)) {
      std::printf("\n%s (%s): skipped, less than 4.5 GiB free\n", target.c_str(), base.c_str());
      continue;
    }
    ScratchDir scratch(base);
    const fs::path cache = scratch.path / "cache";
    fs::create_directories(cache);
    quorvel::gateway::testing_support::GatewayWorkerOptions options;
    options.dir = dir / ("worker-" + target);
    options.cache = cache;
    options.worker_id = "node-bench-" + target;
    options.files_port = testing::free_port();
    options.gateway_port = testing::free_port();
    quorvel::gateway::testing_support::GatewayWorker worker(options, ca);
    if (!worker.error().empty()) fail(worker.error());
    worker.controller().set_recording(true);

    std::vector<double> parts, one_stream, aria, curl, parts_download;
    std::vector<double> parts_cpu, one_stream_cpu, aria_cpu, curl_cpu;  // CPU seconds per GB
    std::vector<double> durable_large;  // disk: the file written and fsynced there, MB/s
    const fs::path tool_dir = scratch.path / "tools";
    fs::create_directories(tool_dir);
    const fs::path tool_target = tool_dir / "weights.bin";
    const double gb = static_cast<double>(kFileSize) / 1e9;
    for (int run = 0; large && run < runs; ++run) {
      warm_source(source);
      const auto a = stage_once(worker, cache, url, digest, 64, run);
      warm_source(source);
      const auto b = stage_once(worker, cache, url, digest, std::nullopt, run);
      warm_source(source);
      const auto c = tool_once("/usr/bin/aria2c",
                               {"-q", "-x16", "-s16", "-k1M", "--file-allocation=falloc", "--allow-overwrite=true",
                                "--auto-file-renaming=false", "-d", tool_dir.string(), "-o", "weights.bin", url},
                               tool_target);
      warm_source(source);
      const auto d = tool_once("/usr/bin/curl", {"-s", "-o", tool_target.string(), url}, tool_target);
      if (!a || !b || !c || !d) fail("a download failed\n" + worker.log());
      parts.push_back(mb_per_s(a->seconds));
      if (a->download_seconds) parts_download.push_back(*a->download_seconds);
      one_stream.push_back(mb_per_s(b->seconds));
      aria.push_back(mb_per_s(c->seconds));
      curl.push_back(mb_per_s(d->seconds));
      parts_cpu.push_back(a->cpu_seconds / gb);
      one_stream_cpu.push_back(b->cpu_seconds / gb);
      aria_cpu.push_back(c->cpu_seconds / gb);
      curl_cpu.push_back(d->cpu_seconds / gb);
      if (target == "disk") {
        if (const auto f = durable_write_once(tool_dir, kFileSize)) durable_large.push_back(mb_per_s(*f));
      }
    }
    if (large) {
      const double p = median(parts), o = median(one_stream), a = median(aria), c = median(curl);
      std::printf("\n%s (%s)\n", target.c_str(), base.c_str());
      std::printf("  worker, maxConnections 64 (64 parts)  %8.0f MB/s   vs aria2c %.2f   vs curl %.2f   runs %s"
                  "   CPU %.2f s/GB\n",
                  p, p / a, p / c, spread(parts, "%.0f").c_str(), median(parts_cpu));
      print_split(parts_download, p, kFileSize);
      std::printf("  worker, default budget (one stream)   %8.0f MB/s   vs aria2c %.2f   vs curl %.2f   CPU %.2f s/GB\n", o,
                  o / a, o / c, median(one_stream_cpu));
      std::printf("  aria2c -x16 -s16                      %8.0f MB/s   runs %s   CPU %.2f s/GB\n", a,
                  spread(aria, "%.0f").c_str(), median(aria_cpu));
      std::printf("  curl, one stream                      %8.0f MB/s   runs %s   CPU %.2f s/GB\n", c,
                  spread(curl, "%.0f").c_str(), median(curl_cpu));
      // One SHA-256 pass over the file at the rate measured here bounds any verified download.
      const double hash_bound = quorvel::bench::sha256_rate() / 1e6;
      std::printf("  SHA-256 of 4 GiB in one pass on these CPUs  %6.0f MB/s (the bound of a download that is verified)\n",
                  hash_bound);
      if (!durable_large.empty()) {
        const double dw = median(durable_large);
        std::printf("  4 GiB written and fsynced in the folder %6.0f MB/s   runs %s (worker %.2f of it)\n", dw,
                    spread(durable_large, "%.0f").c_str(), p / dw);
      }
      all_met &= verdict(target + ": parts >= 1.0x aria2c", p >= kTargetRatio * a);
      all_met &= verdict(target + ": parts >= 1.0x curl", p >= kTargetRatio * c);
    }

    if (throttled && target == targets.front()) {
      std::vector<double> worker_capped, aria_capped, capped_download;
      for (int run = 0; run < runs; ++run) {
        warm_source(capped_source);
        const auto w = stage_once(worker, cache, capped_url, capped_digest, kThrottledParts, run, kThrottledSize);
        warm_source(capped_source);
        const auto t = tool_once("/usr/bin/aria2c",
                                 {"-q", "-x16", "-s16", "-k1M", "--file-allocation=falloc", "--allow-overwrite=true",
                                  "--auto-file-renaming=false", "-d", tool_dir.string(), "-o", "weights.bin",
                                  capped_url},
                                 tool_target, kThrottledSize);
        if (!w || !t) fail("a capped download failed\n" + worker.log());
        worker_capped.push_back(mb_per_s(w->seconds, kThrottledSize));
        if (w->download_seconds) capped_download.push_back(*w->download_seconds);
        aria_capped.push_back(mb_per_s(t->seconds, kThrottledSize));
      }
      const double wc = median(worker_capped), ac = median(aria_capped);
      std::printf("\n%s, 1 GiB capped at 40 MB/s per connection\n", target.c_str());
      std::printf("  worker, maxConnections 16 (16 parts)  %8.0f MB/s   vs aria2c %.2f   runs %s\n", wc, wc / ac,
                  spread(worker_capped, "%.0f").c_str());
      print_split(capped_download, wc, kThrottledSize);
      std::printf("  aria2c -x16 -s16                      %8.0f MB/s   runs %s\n", ac, spread(aria_capped, "%.0f").c_str());
      // Equal parts at the same cap all land at size / (parts x cap); until then the digest
      // can have taken no more than the first part (the prefix ends in it), and SHA-256 is
      // one sequential pass, so the rest is hashed after the last byte at the hash rate.
      const double cap = 40.0 * 1024 * 1024;  // nginx's "40m"
      const double hash_rate = quorvel::bench::sha256_rate();
      const double size = static_cast<double>(kThrottledSize);
      const double landing = size / (kThrottledParts * cap);
      const double tail = (size - size / kThrottledParts) / hash_rate;
      std::printf("  bound of 16 equal parts: %.2f s at the cap + %.2f s hashing the 15 parts behind the first at %.0f MB/s"
                  " = %.0f MB/s (%.2f of aria2c)\n",
                  landing, tail, hash_rate / 1e6, size / (landing + tail) / 1e6, size / (landing + tail) / 1e6 / ac);
      all_met &= verdict(target + ": capped parts >= 1.0x aria2c", wc >= kTargetRatio * ac);
    }

    if (target == "disk") {
      std::vector<double> worker_one, curl_one, one_download, durable, worker_one_cpu, curl_one_cpu;
      for (int run = 0; run < runs; ++run) {
        warm_source(capped_source);
        const auto w = stage_once(worker, cache, one_gib_url, capped_digest, kOneFileParts, run, kThrottledSize);
        warm_source(capped_source);
        const auto t = tool_once("/usr/bin/curl", {"-s", "-o", tool_target.string(), one_gib_url}, tool_target,
                                 kThrottledSize);
        const auto f = durable_write_once(tool_dir, kThrottledSize);
        if (!w || !t) fail("a 1 GiB download failed\n" + worker.log());
        worker_one.push_back(mb_per_s(w->seconds, kThrottledSize));
        if (w->download_seconds) one_download.push_back(*w->download_seconds);
        curl_one.push_back(mb_per_s(t->seconds, kThrottledSize));
        worker_one_cpu.push_back(w->cpu_seconds / (static_cast<double>(kThrottledSize) / 1e9));
        curl_one_cpu.push_back(t->cpu_seconds / (static_cast<double>(kThrottledSize) / 1e9));
        if (f) durable.push_back(mb_per_s(*f, kThrottledSize));
      }
      const double wo = median(worker_one), co = median(curl_one);
      std::printf("\n%s, one 1 GiB file\n", target.c_str());
      std::printf("  worker, maxConnections 16 (16 parts)  %8.0f MB/s   vs curl %.2f   runs %s   CPU %.2f s/GB\n", wo,
                  wo / co, spread(worker_one, "%.0f").c_str(), median(worker_one_cpu));
      print_split(one_download, wo, kThrottledSize);
      std::printf("  curl -o, one stream                   %8.0f MB/s   runs %s   CPU %.2f s/GB\n", co,
                  spread(curl_one, "%.0f").c_str(), median(curl_one_cpu));
      if (!durable.empty()) {
        const double dw = median(durable);
        std::printf("  1 GiB written and fsynced in the folder %6.0f MB/s   runs %s (worker %.2f of it)\n", dw,
                    spread(durable, "%.0f").c_str(), wo / dw);
        // The staged file must be on disk before it is published; curl's copy need not be.
        if (wo < kTargetRatio * co && dw < co && wo >= 0.8 * dw) {
          std::printf("    limit: the disk's durable write rate, below curl's page-cache rate\n");
        }
      }
      all_met &= verdict(target + ": 1 GiB in 16 parts >= 1.0x curl", wo >= kTargetRatio * co);
    }
  }
  return all_met ? 0 : 1;
}
