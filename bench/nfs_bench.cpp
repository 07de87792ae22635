// NFS origin benchmark: a striped read of one large file from the ganesha peer (scripts/peers)
// on loopback, beside `nfs-cp` of the same file in the same run. The figure is the striped
// read's throughput as a ratio of one nfs-cp; target at least 2x (the striped reader uses
// several connections). QUORVEL_BENCH_NFS_MIB sets the file size (default 2048),
// QUORVEL_BENCH_LOG the log directives (e.g. "debug").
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
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace nfs = quorvel::nfs;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 2.0;
std::optional<double> g_ratio;
std::optional<double> g_striped_mbps;
std::optional<double> g_nfs_cp_mbps;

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
  const std::uint64_t bytes = file_mib() * 1048576;
  {
    std::ofstream out(source_dir / "big.bin", std::ios::binary);
    std::vector<char> block(1048576);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (std::uint64_t i = 0; i < file_mib(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  quorvel::testing::TempDir tmp;
  nfs::Origin origin;
  origin.host = "127.0.0.1";
  origin.export_path = "/export";
  origin.subpath = folder;
  origin.nfs_port = static_cast<std::uint16_t>(std::atoi(nfs_port));
  origin.mount_port = static_cast<std::uint16_t>(std::atoi(mount_port));

  auto session = runtime().block_on(nfs::open_session(origin));
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto hit = runtime().block_on(nfs::nfs_lookup(*session, session->base, "big.bin"));
  runtime().block_on(nfs::close_session(std::move(*session)));
  if (!hit || !*hit) {
    state.SkipWithError("big.bin not found over NFS");
    return;
  }
  const nfs::FileHandle handle = (*hit)->handle;

  std::vector<double> striped_rates, cp_rates, ratios;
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
    const std::string url = "nfs://127.0.0.1/export/" + folder + "/big.bin?nfsport=" + nfs_port + "&mountport=" + mount_port;
    const std::string command = "nfs-cp '" + url + "' '" + cp_dest.string() + "' >/dev/null 2>&1";
    warm_page_cache(source_dir / "big.bin");
    started = Clock::now();
    const int rc = std::system(command.c_str());
    const double cp = std::chrono::duration<double>(Clock::now() - started).count();
    stdfs::remove(cp_dest);
    if (rc != 0) {
      state.SkipWithError("nfs-cp failed");
      break;
    }
    striped_rates.push_back(static_cast<double>(bytes) / 1e6 / striped);
    cp_rates.push_back(static_cast<double>(bytes) / 1e6 / cp);
    ratios.push_back(cp / striped);
    std::printf("run %zu: striped read %.0f MB/s, nfs-cp %.0f MB/s, ratio %.2fx\n", ratios.size(), striped_rates.back(),
                cp_rates.back(), ratios.back());
    state.SetIterationTime(striped);
  }
  if (!ratios.empty()) {
    g_striped_mbps = median(striped_rates);
    g_nfs_cp_mbps = median(cp_rates);
    g_ratio = median(ratios);
    state.counters["striped_MBps"] = *g_striped_mbps;
    state.counters["nfs_cp_MBps"] = *g_nfs_cp_mbps;
    state.counters["ratio"] = *g_ratio;
  }
  std::error_code ec;
  stdfs::remove_all(source_dir, ec);
}
BENCHMARK(BM_StripedReadAgainstNfsCp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  std::printf("\nmedian of the runs: striped read %.0f MB/s vs nfs-cp %.0f MB/s: %.2fx (target >= %.1fx): %s\n", *g_striped_mbps, *g_nfs_cp_mbps,
              *g_ratio, kTargetRatio, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
