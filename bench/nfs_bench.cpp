// NFS origin benchmark: a striped read of one large file from the ganesha peer (scripts/peers)
// on loopback, beside `nfs-cp` of the same file in the same run. The figure is the striped
// read's throughput as a ratio of one nfs-cp; target at least 2x (the striped reader uses
// several connections). Beside them, four nfs-cp at once, each of a quarter of the bytes in a
// file of its own, show what four connections reach together. QUORVEL_BENCH_NFS_MIB sets the
// file size (default 2048), QUORVEL_BENCH_LOG the log directives (e.g. "debug"). The copies land
// in memory (QUORVEL_BENCH_NFS_DEST, default /dev/shm): on a shared disk every reader would
// wait for the same writeback and all of them would measure the disk.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "nfs/session.hpp"
#include "nfs/striped.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace nfs = quorvel::nfs;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 2.0;
std::optional<double> g_ratio;
std::optional<double> g_striped_mbps;
std::optional<double> g_nfs_cp_mbps;
std::optional<double> g_four_mbps;
constexpr int kParallelCopies = 4;

std::uint64_t file_mib() {
  if (const char* v = std::getenv("QUORVEL_BENCH_NFS_MIB")) return std::strtoull(v, nullptr, 10);
  return 2048;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void warm_page_cache(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  std::vector<char> buffer(4 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

// A folder the benchmark made, removed with what it holds however the run ends.
class OwnedDir {
 public:
  explicit OwnedDir(stdfs::path path) : path_(std::move(path)) {}
  // A fresh folder below `root`; empty when it cannot be made.
  static OwnedDir below(const stdfs::path& root) {
    std::string tmpl = (root / "quorvel-nfs-bench.XXXXXX").string();
    return OwnedDir(::mkdtemp(tmpl.data()) != nullptr ? stdfs::path(tmpl) : stdfs::path());
  }
  ~OwnedDir() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  bool ok() const { return !path_.empty(); }
  stdfs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

quorvel::base::Runtime& runtime() {
  static auto* r = [] {
    // As many threads as the daemon gets (one per CPU unless VREL_WORKER_THREADS says).
    auto* rt = new quorvel::base::Runtime(quorvel::base::parse_thread_count(std::getenv("VREL_WORKER_THREADS")));
    rt->start();
    return rt;
  }();
  return *r;
}

void BM_StripedReadAgainstNfsCp(benchmark::State& state) {
  const char* export_dir = env("QUORVEL_NFS_EXPORT_DIR");
  const char* nfs_port = env("QUORVEL_NFS_PORT");
  const char* mount_port = env("QUORVEL_NFS_MOUNT_PORT");
  if (!export_dir || !nfs_port || !mount_port) {
    state.SkipWithError("no NFS peer: start one with scripts/peers (QUORVEL_NFS_* unset)");
    return;
  }
  const std::string folder = "bench-" + std::to_string(::getpid());
  const stdfs::path source_dir = stdfs::path(export_dir) / folder;
  stdfs::create_directories(source_dir);
  const OwnedDir source_guard(source_dir);
  const std::uint64_t bytes = file_mib() * 1048576;
  const std::uint64_t quarter_mib = file_mib() / kParallelCopies;
  auto write_source = [&](const std::string& name, std::uint64_t mib) {
    std::ofstream out(source_dir / name, std::ios::binary);
    std::vector<char> block(1048576);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  };
  write_source("big.bin", file_mib());
  for (int i = 0; i < kParallelCopies; ++i) write_source("part" + std::to_string(i) + ".bin", quarter_mib);
  const char* dest_root = env("QUORVEL_BENCH_NFS_DEST");
  const OwnedDir tmp = OwnedDir::below(dest_root ? dest_root : "/dev/shm");
  if (!tmp.ok()) {
    state.SkipWithError("cannot make a destination folder (QUORVEL_BENCH_NFS_DEST)");
    return;
  }
  nfs::Origin origin;
  origin.host = "127.0.0.1";
  origin.export_path = "/export";
  origin.subpath = folder;
  origin.nfs_port = static_cast<std::uint16_t>(std::atoi(nfs_port));
  origin.mount_port = static_cast<std::uint16_t>(std::atoi(mount_port));

  // The sources go through NFS: the server keeps files it has open, and a file removed only
  // on the local side would hold its memory or disk until the server stops.
  struct RemoveThroughServer {
    const nfs::Origin& origin;
    std::string folder;
    ~RemoveThroughServer() {
      auto session = runtime().block_on(nfs::open_session(origin));
      if (!session) return;
      for (const char* name : {"big.bin", "part0.bin", "part1.bin", "part2.bin", "part3.bin"}) {
        (void)runtime().block_on(nfs::nfs_remove(*session, session->base, name));
      }
      (void)runtime().block_on(nfs::nfs_rmdir(*session, session->root, folder));
      runtime().block_on(nfs::close_session(std::move(*session)));
    }
  } const remove_sources{origin, folder};
  static_assert(kParallelCopies == 4, "the removal names four parts");

  auto session = runtime().block_on(nfs::open_session(origin));
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  // Every READ asks for this much (the server's rtmax, at most 1 MiB).
  std::printf("read size per READ: %u bytes\n", session->read_size);
  auto hit = runtime().block_on(nfs::nfs_lookup(*session, session->base, "big.bin"));
  runtime().block_on(nfs::close_session(std::move(*session)));
  if (!hit || !*hit) {
    state.SkipWithError("big.bin not found over NFS");
    return;
  }
  const nfs::FileHandle handle = (*hit)->handle;

  auto url_of = [&](const std::string& name) {
    return "nfs://127.0.0.1/export/" + folder + "/" + name + "?nfsport=" + nfs_port + "&mountport=" + mount_port;
  };
  std::vector<double> striped_rates, cp_rates, ratios, four_rates;
  for (auto _ : state) {
    // Both readers find the file in the page cache: on a machine short of memory it may have
    // left it since it was written (or since the other reader read it).
    warm_page_cache(source_dir / "big.bin");
    const stdfs::path dest = tmp / "striped.bin";
    auto started = Clock::now();
    auto copied = runtime().block_on(nfs::striped_read(origin, handle, dest, 0, bytes, {}, {}));
    const double striped = std::chrono::duration<double>(Clock::now() - started).count();
    if (!copied) {
      state.SkipWithError(copied.error().c_str());
      break;
    }
    stdfs::remove(dest);

    const stdfs::path cp_dest = tmp / "nfs-cp.bin";
    const std::string command = "nfs-cp '" + url_of("big.bin") + "' '" + cp_dest.string() + "' >/dev/null 2>&1";
    warm_page_cache(source_dir / "big.bin");
    started = Clock::now();
    const int rc = std::system(command.c_str());
    const double cp = std::chrono::duration<double>(Clock::now() - started).count();
    stdfs::remove(cp_dest);
    if (rc != 0) {
      state.SkipWithError("nfs-cp failed");
      break;
    }

    // Four at once, each waited for by its own pid so that one failure is seen.
    std::string four = "set -u; ";
    for (int i = 0; i < kParallelCopies; ++i) {
      const std::string name = "part" + std::to_string(i) + ".bin";
      warm_page_cache(source_dir / name);
      four += "nfs-cp '" + url_of(name) + "' '" + (tmp / ("four-" + name)).string() + "' >/dev/null 2>&1 & p" +
              std::to_string(i) + "=$!; ";
    }
    for (int i = 0; i < kParallelCopies; ++i) four += "wait $p" + std::to_string(i) + " || exit 1; ";
    const std::string four_command = "bash -c \"" + four + "\"";
    started = Clock::now();
    const int four_rc = std::system(four_command.c_str());
    const double four_s = std::chrono::duration<double>(Clock::now() - started).count();
    for (int i = 0; i < kParallelCopies; ++i) stdfs::remove(tmp / ("four-part" + std::to_string(i) + ".bin"));
    if (four_rc != 0) {
      state.SkipWithError("parallel nfs-cp failed");
      break;
    }
    striped_rates.push_back(static_cast<double>(bytes) / 1e6 / striped);
    cp_rates.push_back(static_cast<double>(bytes) / 1e6 / cp);
    four_rates.push_back(static_cast<double>(quarter_mib * kParallelCopies * 1048576) / 1e6 / four_s);
    ratios.push_back(cp / striped);
    std::printf("run %zu: striped read %.0f MB/s, nfs-cp %.0f MB/s, ratio %.2fx; 4 nfs-cp at once %.0f MB/s, ratio %.2fx\n",
                ratios.size(), striped_rates.back(), cp_rates.back(), ratios.back(), four_rates.back(),
                striped_rates.back() / four_rates.back());
    state.SetIterationTime(striped);
  }
  if (!ratios.empty()) {
    g_striped_mbps = median(striped_rates);
    g_nfs_cp_mbps = median(cp_rates);
    g_ratio = median(ratios);
    g_four_mbps = median(four_rates);
    state.counters["striped_MBps"] = *g_striped_mbps;
    state.counters["nfs_cp_MBps"] = *g_nfs_cp_mbps;
    state.counters["ratio"] = *g_ratio;
    state.counters["four_nfs_cp_MBps"] = *g_four_mbps;
  }
}
BENCHMARK(BM_StripedReadAgainstNfsCp)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // QUORVEL_BENCH_LOG=debug shows the stripe's windows and its fan-out decisions.
  if (const char* directives = env("QUORVEL_BENCH_LOG")) {
    if (auto filter = quorvel::base::log::Filter::parse(directives)) {
      quorvel::base::log::Config config;
      config.filter = *filter;
      quorvel::base::log::install(config);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_ratio) return 0;
  const bool met = *g_ratio >= kTargetRatio;
  std::printf("\nmedian of the runs: striped read %.0f MB/s vs nfs-cp %.0f MB/s: %.2fx (target >= %.1fx): %s; "
              "4 nfs-cp at once %.0f MB/s (striped read %.2fx of it)\n",
              *g_striped_mbps, *g_nfs_cp_mbps, *g_ratio, kTargetRatio, met ? "met" : "MISSED", *g_four_mbps,
              *g_striped_mbps / *g_four_mbps);
  return met ? 0 : 1;
}
