// Staging one model file from the NFS origin through the running worker, beside `nfs-cp` of
// the same file from the same nfs-ganesha, in the same run:
//
// A 1 GiB file (QUORVEL_BENCH_NFS_MIB sets the size) sits in an origin repository
// (hub/models--org--bench-model, refs/main and the snapshot) that nfs-ganesha exports. The
// worker, whose manifest names that export as its NFS shared origin, stages it through
// "cmd:stage_resources" with a per-file plan whose one source is the origin ("kind" "origin")
// and the file's SHA-256: the striped read over several NFS sessions, the digest check, the
// publication into its cache and the reply, timed from sending the command to its answer.
// The reference is one `nfs-cp` of the same file from the same server into the same folder
// (QUORVEL_BENCH_NFS_DEST, default /dev/shm: a shared disk would make both wait for the same
// writeback). Before each reader the source is read once, so both find it in the page cache.
// Figures: seconds and MB/s (10^6 bytes) per copy, median of QUORVEL_BENCH_RUNS runs (default
// 3) with the spread, and the ratio nfs-cp time / worker time. Target: >= 1.25x; a verdict is
// printed and the exit status is 1 when it is missed. Where the worker's time went is shown
// by the moment its progress counted every byte: after it come the digest of what was not
// hashed yet, the publication and the reply. What limits each copy is shown by the CPU time
// the copier and ganesha spent on it and how busy the allowed CPUs were meanwhile: CPUs
// busy all along mean the CPU time per byte sets the pace; idle ones, the waits between them.
// The best time the copy's pipeline allows is printed beside it: the striped read's first
// window with one reader (its rate from the worker's log), then the rest at the slower of one
// SHA-256 pass over data in the caches and one writer's 1 MiB appends into the destination.
// With VREL_LOG="info,gpu_quorvel_worker::modules::cache::origin::nfs::stripe=debug" every
// window of the fan-out is printed too.
//
// The bench starts its own nfs-ganesha, as scripts/peers starts its portmapper pair: the
// whole bench runs in a network namespace of its own (only loopback), where rpcbind (which
// ganesha needs to start) and ganesha share a mount namespace with a private /run. It needs
// no peers env. The worker is the built binary as `run` with an enrolled identity and its
// own test controller, in a mount namespace with a private /run/lock, so the bench runs as
// root:
//
//   cmake --build build/release -j4 --target nfs_bench
//   build/release/bench/nfs_bench
//
// QUORVEL_BENCH_PERF=FILE records the worker during its stagings with
// `perf record -e cpu-clock -g` into FILE. Needs nfs-ganesha, rpcbind, nfs-cp (libnfs-utils)
// and twice the file size free in the destination. Not part of scripts/test.
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bench_files.hpp"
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
using Json = nlohmann::ordered_json;
using quorvel::bench::all_bytes_counted_after;
using quorvel::bench::free_bytes;
using quorvel::bench::median;
using quorvel::bench::remove_quietly;
using quorvel::bench::size_or_zero;
using quorvel::bench::spread;
using quorvel::bench::unix_ms;
using quorvel::bench::write_file;

constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRepo = "org/bench-model";
constexpr const char* kRepoFolder = "models--org--bench-model";
constexpr const char* kFileName = "weights.bin";
constexpr double kTargetRatio = 1.25;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "nfs_bench: %s\n", what.c_str());
  std::exit(2);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

int bench_runs() {
  if (const char* v = env("QUORVEL_BENCH_RUNS")) return std::max(1, std::atoi(v));
  return 3;
}

std::uint64_t file_bytes() {
  if (const char* v = env("QUORVEL_BENCH_NFS_MIB")) return std::max<std::uint64_t>(16, std::strtoull(v, nullptr, 10)) << 20;
  return 1ull << 30;
}

bool run_ok(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
  testing::ProcessOptions o;
  o.args = std::move(args);
  o.timeout = limit;
  return testing::run_process(program, o).exit_code == 0;
}

// Only loopback from here on, for this process and every child. Ganesha wants an address
// besides 127.0.0.1 on the interface.
void enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) failed (run as root)");
  if (!run_ok("/sbin/ip", {"link", "set", "lo", "up"})) fail("cannot bring loopback up");
  if (!run_ok("/sbin/ip", {"addr", "add", "127.0.0.2/8", "dev", "lo"})) fail("cannot add 127.0.0.2 to loopback");
}

// A fresh folder under `base`, removed at the end.
struct ScratchDir {
  explicit ScratchDir(const fs::path& base) {
    std::string name = (base / "quorvel-nfs-bench-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fail("cannot create a folder in " + base.string());
    path = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The file's bytes (a fixed pseudo-random stream: nothing along the way can shortcut zeros)
// and their SHA-256.
std::string write_source(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  quorvel::base::crypto::Sha256 hasher;
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t done = 0; done < size;) {
    for (auto& word : block) word = random();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    hasher.update(block.data(), n);
    done += n;
  }
  out.close();
  if (!out) fail("cannot write " + path.string());
  return hasher.finish_hex();
}

void warm_page_cache(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(4 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
}

// nfs-ganesha (VFS backend) exporting `exported` as /export on 127.0.0.1, with rpcbind beside
// it in a mount namespace whose /run is private; both end with this object.
class Ganesha {
 public:
  Ganesha(const fs::path& dir, const fs::path& exported) : dir_(dir) {
    nfs_port_ = testing::free_port();
    mount_port_ = testing::free_port();
    fs::create_directories(dir);
    std::ostringstream c;
    c << "NFS_CORE_PARAM { Protocols = 3; Bind_addr = 127.0.0.1; NFS_Port = " << nfs_port_
      << "; MNT_Port = " << mount_port_ << ";\n"
      << "  Enable_NLM = false; Enable_RQUOTA = false; Enable_UDP = false; Mount_Path_Pseudo = true; }\n"
      << "NFSV4 { Graceless = true; }\n"
      << "EXPORT { Export_Id = 1; Path = " << exported.string()
      << "; Pseudo = /export; Protocols = 3; Transports = TCP;\n"
      << "  Access_Type = RW; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; } }\n"
      << "LOG { Default_Log_Level = EVENT; }\n";
    write_file(dir / "ganesha.conf", c.str());
    // rpcbind never with -h: rpcbind 1.2.6 crashes with it.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind || exit 1\n"
        "rpcbind -f -w >\"$0/rpcbind.log\" 2>&1 &\n"
        "echo $! >\"$0/rpcbind.pid\"\n"
        "for _ in $(seq 300); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.1; done\n"
        "exec ganesha.nfsd -F -f \"$0/ganesha.conf\" -L \"$0/ganesha.log\" -p \"$0/ganesha.pid\" -N NIV_EVENT";
    testing::ProcessOptions o;
    o.args = {"--mount", "--propagation", "private", "--", "/bin/bash", "-c", script, dir.string()};
    process_.emplace(testing::ChildProcess::start("/usr/bin/unshare", o));
    const auto deadline = Clock::now() + 60s;
    while (!run_ok("/usr/bin/nfs-ls", {url("")}, 10s)) {
      if (Clock::now() > deadline) fail("nfs-ganesha did not serve; its log:\n" + log());
      std::this_thread::sleep_for(200ms);
    }
  }
  ~Ganesha() {
    if (process_) {
      process_->send_signal(SIGTERM);
      if (process_->wait(30s).timed_out) std::fprintf(stderr, "nfs_bench: ganesha was killed after 30 s\n");
    }
    std::ifstream pid_file(dir_ / "rpcbind.pid");
    if (pid_t pid = 0; pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
  Ganesha(const Ganesha&) = delete;
  Ganesha& operator=(const Ganesha&) = delete;

  std::uint16_t nfs_port() const { return nfs_port_; }
  // The server itself: the namespace wrapper and its shell exec into it.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::uint16_t mount_port() const { return mount_port_; }
  // The nfs:// address of `path` below the export.
  std::string url(const std::string& path) const {
    return "nfs://127.0.0.1/export/" + path + "?nfsport=" + std::to_string(nfs_port_) +
           "&mountport=" + std::to_string(mount_port_);
  }
  std::string log() const {
    std::ifstream in(dir_ / "ganesha.log");
    std::stringstream text;
    text << in.rdbuf();
    return (process_ ? process_->err() : std::string()) + text.str();
  }

 private:
  fs::path dir_;
  std::uint16_t nfs_port_ = 0;
  std::uint16_t mount_port_ = 0;
  std::optional<testing::ChildProcess> process_;
};

// What one copy cost: CPU seconds of the copier and of ganesha, and the share of the allowed
// CPUs that was busy meanwhile (everything on them counts, the bench's own waiting too).
struct CpuUse {
  double copier = 0;
  double server = 0;
  double busy = 0;
  double switches = 0;  // the worker's threads put off a CPU or asleep (0 for nfs-cp)
};

class CpuMeter {
 public:
  CpuMeter(pid_t copier, pid_t server) : copier_(copier), server_(server) {
    copier_start_ = copier_cpu();
    if (copier_ > 0) switches_start_ = quorvel::bench::process_context_switches(copier_);
    server_start_ = quorvel::bench::process_cpu_seconds(server_);
    cpus_start_ = quorvel::bench::allowed_cpu_times();
  }
  CpuUse stop() const {
    const auto cpus = quorvel::bench::allowed_cpu_times();
    const double total = cpus.total - cpus_start_.total;
    return CpuUse{copier_cpu() - copier_start_, quorvel::bench::process_cpu_seconds(server_) - server_start_,
                  total > 0 ? (cpus.busy - cpus_start_.busy) / total : 0,
                  copier_ > 0 ? quorvel::bench::process_context_switches(copier_) - switches_start_ : 0};
  }

 private:
  // A copier that is not running yet is a child reaped by the time `stop` is called.
  double copier_cpu() const {
    if (copier_ > 0) return quorvel::bench::process_cpu_seconds(copier_);
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  pid_t copier_;
  pid_t server_;
  double copier_start_ = 0;
  double server_start_ = 0;
  double switches_start_ = 0;
  quorvel::bench::CpuTimes cpus_start_;
};

struct StageTime {
  double seconds = 0;
  std::optional<double> transferred_seconds;
  CpuUse cpu;
  std::string fan_out;
  std::string windows;
  std::optional<double> one_reader_mbps;
};

// The striped read's fan-out as the worker's log lines tell it: each reader added after a
// window, with that window's rate, and a newcomer retired for bringing too little. Its
// first window runs one reader, one READ at a time: what nfs-cp does.
std::string field_of(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "?";
  const auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

std::string fan_out_of(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::string step;
    if (line.find("nfs origin stripe: growing") != std::string::npos) {
      step = field_of(line, "readers_before") + "->" + field_of(line, "readers_after") + " after " +
             field_of(line, "rate_mbps") + " MB/s";
    } else if (line.find("nfs origin stripe: newcomer") != std::string::npos) {
      step = "retired " + field_of(line, "readers_before") + "->" + field_of(line, "readers_after") + " (" +
             field_of(line, "rate_with_newcomer_mbps") + " MB/s against " + field_of(line, "best_rate_before_mbps") + ")";
    } else {
      continue;
    }
    out += (out.empty() ? "" : ", ") + step;
  }
  return out.empty() ? "one reader, never grown" : out;
}

// The striped read's windows, when the worker logs them (VREL_LOG with the stripe target at
// debug): readers and MB/s of each, and the writer's own time at the end.
std::string windows_of(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("nfs origin stripe: window measured") != std::string::npos) {
      out += (out.empty() ? "" : ", ") + field_of(line, "readers") + "r " + field_of(line, "rate_mbps");
    } else if (line.find("nfs origin stripe: finished") != std::string::npos) {
      out += "; finished after " + field_of(line, "seconds") + " s, writing " + field_of(line, "writing_seconds") + " s";
    }
  }
  return out;
}

// The first window's rate, one reader alone, from the line that added the second reader.
std::optional<double> one_reader_mbps(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("nfs origin stripe: growing") == std::string::npos || field_of(line, "readers_before") != "1") continue;
    const std::string rate = field_of(line, "rate_mbps");
    if (rate != "?") return std::strtod(rate.c_str(), nullptr);
  }
  return std::nullopt;
}

// One thread appending 1 MiB writes to a new file in `folder`, in bytes per second: the rate of
// the striped read's single writer once nothing else holds it.
double append_rate(const fs::path& folder) {
  const fs::path probe = folder / "write-probe";
  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 512;
  const std::vector<char> chunk(kChunk, '\x5a');
  std::FILE* out = std::fopen(probe.c_str(), "wb");
  if (out == nullptr) fail("cannot write " + probe.string());
  std::setvbuf(out, nullptr, _IONBF, 0);
  const auto start = Clock::now();
  for (int i = 0; i < kChunks; ++i) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) fail("cannot write " + probe.string());
  }
  std::fclose(out);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  remove_quietly(probe);
  return static_cast<double>(kChunk) * kChunks / seconds;
}

struct CopyTime {
  double seconds = 0;
  CpuUse cpu;
};

std::optional<StageTime> stage_once(quorvel::gateway::testing_support::GatewayWorker& worker, pid_t server,
                                    const fs::path& cache, std::uint64_t size, const std::string& digest, int run) {
  remove_quietly(cache / "hub");
  Json file = {{"relPath", kFileName},
               {"sizeBytes", size},
               {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
               {"sources", Json::array({Json{{"kind", "origin"}}})}};
  Json payload = {{"model", {{"hfRepo", kRepo}, {"revision", kRevision}, {"source", "hub"}, {"downloadable", true}}},
                  {"sourcePlan", {{"files", Json::array({file})}}},
                  {"targetStorage", "primary"},
                  {"operationId", "nfs-bench-" + std::to_string(run)}};
  const std::string operation = payload["operationId"].get<std::string>();
  const std::size_t log_from = worker.log().size();
  const CpuMeter meter(worker.pid(), server);
  const auto start = Clock::now();
  const std::int64_t sent_ms = unix_ms();
  const auto reply = worker.command("cmd:stage_resources", payload, operation, 10min);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuUse cpu = meter.stop();
  if (!reply || (*reply)["success"] != true) {
    std::fprintf(stderr, "staging failed: %s\n", reply ? reply->dump().c_str() : "no answer");
    return std::nullopt;
  }
  const fs::path staged = cache / "hub" / kRepoFolder / "snapshots" / kRevision / kFileName;
  if (size_or_zero(staged) != size) {
    std::fprintf(stderr, "staging answered but %s holds %llu bytes\n", staged.c_str(),
                 static_cast<unsigned long long>(size_or_zero(staged)));
    return std::nullopt;
  }
  remove_quietly(cache / "hub");
  const std::string log = worker.log();
  const std::string own = log.size() > log_from ? log.substr(log_from) : std::string();
  return StageTime{seconds, all_bytes_counted_after(worker, operation, sent_ms), cpu, fan_out_of(own), windows_of(own),
                   one_reader_mbps(own)};
}

std::optional<CopyTime> nfs_cp_once(pid_t server, const std::string& url, const fs::path& target, std::uint64_t expected) {
  remove_quietly(target);
  testing::ProcessOptions o;
  o.args = {url, target.string()};
  o.timeout = 10min;
  const CpuMeter meter(-1, server);
  const auto start = Clock::now();
  const auto r = testing::run_process("/usr/bin/nfs-cp", o);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuUse cpu = meter.stop();
  const std::uint64_t size = size_or_zero(target);
  remove_quietly(target);
  if (r.exit_code != 0 || size != expected) {
    std::fprintf(stderr, "nfs-cp ended with %d and %llu bytes: %s%s\n", r.exit_code,
                 static_cast<unsigned long long>(size), r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return CopyTime{seconds, cpu};
}

// `perf record` on the worker while it stages, when QUORVEL_BENCH_PERF names an output file.
class Profiler {
 public:
  Profiler(pid_t pid, const char* output) {
    if (output == nullptr) return;
    testing::ProcessOptions o;
    o.args = {"record", "-e", "cpu-clock", "-g", "-p", std::to_string(pid), "-o", output};
    o.timeout = 30min;
    process_.emplace(testing::ChildProcess::start("/usr/bin/perf", o));
    std::this_thread::sleep_for(1s);  // attached before the first staging
  }
  ~Profiler() {
    if (!process_) return;
    process_->send_signal(SIGINT);
    (void)process_->wait(60s);
  }

 private:
  std::optional<testing::ChildProcess> process_;
};

}  // namespace

int main() {
  if (::geteuid() != 0) fail("run as root (network and mount namespaces)");
  const int runs = bench_runs();
  const std::uint64_t size = file_bytes();
  const double mb = static_cast<double>(size) / 1e6;
  const fs::path dest_root = env("QUORVEL_BENCH_NFS_DEST") ? env("QUORVEL_BENCH_NFS_DEST") : "/dev/shm";
  if (free_bytes(dest_root) < 2 * size + (256ull << 20)) fail("less than twice the file size free in " + dest_root.string());
  enter_own_network();

  testing::TempDir dir;
  const fs::path exported = dir / "export";
  const fs::path source =
      exported / "hub" / kRepoFolder / "snapshots" / kRevision / kFileName;
  write_file(exported / "hub" / kRepoFolder / "refs" / "main", kRevision);
  const std::string digest = write_source(source, size);
  Ganesha ganesha(dir / "ganesha", exported);
  const std::string source_url =
      ganesha.url(std::string("hub/") + kRepoFolder + "/snapshots/" + kRevision + "/" + kFileName);

  ScratchDir scratch(dest_root);
  const fs::path cache = scratch.path / "cache";
  const fs::path tool_target = scratch.path / "nfs-cp" / kFileName;
  fs::create_directories(cache);
  fs::create_directories(tool_target.parent_path());

  testing::TestCa ca;
  quorvel::gateway::testing_support::GatewayWorkerOptions options;
  options.dir = dir / "worker";
  options.cache = cache;
  options.worker_id = "node-nfs-bench";
  options.files_port = testing::free_port();
  options.gateway_port = testing::free_port();
  // The node's manifest names the export as its shared origin; it replaces the helper's own
  // before the worker starts.
  const Json manifest = {
      {"image", "example/worker:1"},
      {"dataRoot", (options.dir / "data").string()},
      {"cacheDisks", {{{"hostPath", cache.string()}}}},
      {"sharedOrigin",
       {{"kind", "nfs"}, {"host", "127.0.0.1"}, {"export", "/export"}, {"nfsPort", ganesha.nfs_port()},
        {"mountPort", ganesha.mount_port()}}},
      {"externalRental", false}};
  const fs::path node_json = dir / "node.json";
  write_file(node_json, manifest.dump());
  options.namespace_setup = "cp '" + node_json.string() + "' '" + (options.dir / "etc" / "node.json").string() + "'";
  quorvel::gateway::testing_support::GatewayWorker worker(options, ca);
  if (!worker.error().empty()) fail(worker.error());

  std::printf("nfs_bench: %.0f MiB from nfs-ganesha on loopback into %s, median of %d run(s)\n",
              static_cast<double>(size) / 1048576.0, dest_root.c_str(), runs);
  std::vector<double> worker_s, cp_s, ratios, transferred_s;
  std::vector<double> worker_cpu, worker_server_cpu, worker_busy, cp_cpu, cp_server_cpu, cp_busy, one_reader;
  const pid_t server = ganesha.pid();
  {
    const Profiler profiler(worker.pid(), env("QUORVEL_BENCH_PERF"));
    for (int run = 0; run < runs; ++run) {
      warm_page_cache(source);
      const auto w = stage_once(worker, server, cache, size, digest, run);
      if (!w) fail("the staging failed\n" + worker.log());
      warm_page_cache(source);
      const auto c = nfs_cp_once(server, source_url, tool_target, size);
      if (!c) fail("nfs-cp failed");
      worker_s.push_back(w->seconds);
      if (w->one_reader_mbps) one_reader.push_back(*w->one_reader_mbps);
      if (w->transferred_seconds) transferred_s.push_back(*w->transferred_seconds);
      cp_s.push_back(c->seconds);
      ratios.push_back(c->seconds / w->seconds);
      worker_cpu.push_back(w->cpu.copier);
      worker_server_cpu.push_back(w->cpu.server);
      worker_busy.push_back(w->cpu.busy * 100);
      cp_cpu.push_back(c->cpu.copier);
      cp_server_cpu.push_back(c->cpu.server);
      cp_busy.push_back(c->cpu.busy * 100);
      std::printf("  run %d: worker %.2f s (%.0f MB/s), nfs-cp %.2f s (%.0f MB/s), ratio %.2fx\n", run + 1, w->seconds,
                  mb / w->seconds, c->seconds, mb / c->seconds, ratios.back());
      std::printf("         CPU s: worker %.2f + ganesha %.2f, CPUs %.0f%% busy, worker context switches %.0f; "
                  "nfs-cp %.2f + ganesha %.2f, CPUs %.0f%% busy\n",
                  w->cpu.copier, w->cpu.server, w->cpu.busy * 100, w->cpu.switches, c->cpu.copier, c->cpu.server,
                  c->cpu.busy * 100);
      std::printf("         readers: %s\n", w->fan_out.c_str());
      if (!w->windows.empty()) std::printf("         windows: %s\n", w->windows.c_str());
    }
  }
  const double w = median(worker_s), c = median(cp_s), r = median(ratios);
  const int cpus = quorvel::bench::allowed_cpus();
  std::printf("\nworker, plan source \"origin\" (striped read, SHA-256, publication)  %.2f s  %6.0f MB/s   runs %s s\n",
              w, mb / w, spread(worker_s).c_str());
  if (!transferred_s.empty()) {
    const double t = median(transferred_s);
    std::printf("  of which every byte copied after %.2f s (%.0f MB/s); the digest behind it, publication and reply %.2f s\n",
                t, mb / t, w - t);
  }
  std::printf("  CPU: worker %.2f s (runs %s), ganesha %.2f s, %d CPUs %.0f%% busy (runs %s)\n", median(worker_cpu),
              spread(worker_cpu).c_str(), median(worker_server_cpu), cpus, median(worker_busy),
              spread(worker_busy, "%.0f").c_str());
  std::printf("nfs-cp, one stream                                                 %.2f s  %6.0f MB/s   runs %s s\n", c,
              mb / c, spread(cp_s).c_str());
  std::printf("  CPU: nfs-cp %.2f s (runs %s), ganesha %.2f s, %d CPUs %.0f%% busy (runs %s)\n", median(cp_cpu),
              spread(cp_cpu).c_str(), median(cp_server_cpu), cpus, median(cp_busy), spread(cp_busy, "%.0f").c_str());
  std::printf("ratio nfs-cp time / worker time  %.2fx   runs %s   (target >= %.2fx): %s\n", r, spread(ratios).c_str(),
              kTargetRatio, r >= kTargetRatio ? "met" : "MISSED");
  // What the pipeline allows here: the striped read runs one reader (one READ at a time) for
  // its first window of at least 0.4 s, then more; one writer appends every chunk and one
  // SHA-256 pass follows it, so after that window the slower of the two sets the pace.
  // The hash's top rate, on data in the CPU caches: no digest of the file goes faster.
  const double hash = quorvel::bench::sha256_rate(1 << 20, 512) / 1e6;
  const double append = append_rate(scratch.path) / 1e6;
  std::printf("bounds on these CPUs: one SHA-256 pass %.0f MB/s (data in the caches), one writer's 1 MiB appends into %s "
              "%.0f MB/s",
              hash, dest_root.c_str(), append);
  std::optional<double> bound;
  if (!one_reader.empty()) {
    const double first = median(one_reader);
    constexpr double kFirstWindow = 0.4;
    bound = kFirstWindow + std::max(0.0, mb - kFirstWindow * first) / std::min(hash, append);
    std::printf(", one reader %.0f MB/s (the first window)\n  at best %.2f s: %.1f s with one reader, the rest at %.0f MB/s; "
                "worker at %.0f%% of that, nfs-cp / best %.2fx\n",
                first, *bound, kFirstWindow, std::min(hash, append), *bound / w * 100, c / *bound);
  } else {
    std::printf("\n");
  }
  if (r < kTargetRatio && bound && w <= *bound * 1.15) {
    std::printf("limit: the pipeline, not waits: one reader for the first window, then %s (%.0f MB/s); the worker took "
                "%.2f s against a best of %.2f s\n",
                append < hash ? "the single writer's appends" : "one SHA-256 pass", std::min(hash, append), w, *bound);
  } else if (r < kTargetRatio) {
    // At the target the worker's copy, its digest and ganesha's reads fit in this much CPU time.
    const double budget = c / kTargetRatio * cpus;
    const double spent = median(worker_cpu) + median(worker_server_cpu);
    // Some idle time is in every staging: the command before the copy, the reply after it.
    if (median(worker_busy) >= 80) {
      std::printf("limit: CPU: the staging kept the CPUs %.0f%% busy; the worker and ganesha spent %.2f CPU-seconds, "
                  "and the target leaves %.2f on %d CPUs\n",
                  median(worker_busy), spent, budget, cpus);
    } else {
      std::printf("limit: waits, not CPU: the CPUs were %.0f%% busy during the staging (%.2f of %.2f CPU-seconds)\n",
                  median(worker_busy), spent, w * cpus);
    }
  }
  return r >= kTargetRatio ? 0 : 1;
}
