// Model cache benchmarks.
//
// Verification: a model of 8 files (512 MiB each, 4 GiB in all; QUORVEL_BENCH_MODEL_MIB sets
// the size of one file) is described by `sha256sum`, then hashed by `openssl dgst -sha256`
// and by the worker's full verification (forced, so no marker is trusted), with the files in
// the page cache for both. The figure is the worker's throughput as a ratio of openssl's;
// target at least 0.9.
//
// Inventory: a primary hub with 500 repositories (two snapshots files and a GGUF each),
// rebuilt the way a models event rebuilds it; wall time per build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/runtime.hpp"
#include "cache/inventory.hpp"
#include "cache/models_event.hpp"
#include "cache/weights.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cache = quorvel::cache;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 0.9;
std::optional<double> g_ratio;
std::optional<double> g_inventory_ms;

std::uint64_t file_mib() {
  if (const char* v = std::getenv("QUORVEL_BENCH_MODEL_MIB")) return std::strtoull(v, nullptr, 10);
  return 512;
}

void fill(const stdfs::path& path, std::uint64_t bytes, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (std::uint64_t left = bytes; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_VerifyAgainstOpenssl(benchmark::State& state) {
  quorvel::testing::TempDir tmp;
  const stdfs::path snapshot = tmp / "snapshot";
  stdfs::create_directories(snapshot);
  const std::uint64_t size = file_mib() << 20;
  std::string names;
  for (unsigned i = 0; i < 8; ++i) {
    const std::string name = "model-" + std::to_string(i) + ".safetensors";
    fill(snapshot / name, size, i + 1);
    names += " " + name;
  }
  // The manifest comes from sha256sum, the tool an operator would check with.
  cache::WeightsManifest manifest;
  std::istringstream sums(run("cd " + snapshot.string() + " && sha256sum" + names));
  std::string digest;
  std::string name;
  while (sums >> digest >> name) {
    manifest.files.push_back(cache::ManifestFile{name, digest, size});
    manifest.total_size += size;
  }
  manifest.root_sha256 = cache::manifest_root_hash(manifest.files);
  if (manifest.files.size() != 8) {
    state.SkipWithError("sha256sum did not describe the model");
    return;
  }
  cache::VerifyOptions options;
  options.force = true;
  for (auto _ : state) {
    const double openssl = seconds_of([&] { run("cd " + snapshot.string() + " && openssl dgst -sha256" + names); });
    bool ok = false;
    const double worker = seconds_of([&] { ok = cache::verify_model_weights(tmp / "repo", snapshot, manifest, "bench", options).has_value(); });
    if (!ok) {
      state.SkipWithError("verification failed");
      return;
    }
    state.SetIterationTime(worker);
    g_ratio = openssl / worker;
    state.counters["worker_MiBps"] = static_cast<double>(manifest.total_size) / 1048576.0 / worker;
    state.counters["openssl_MiBps"] = static_cast<double>(manifest.total_size) / 1048576.0 / openssl;
    state.counters["ratio"] = *g_ratio;
  }
}
BENCHMARK(BM_VerifyAgainstOpenssl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Inventory500(benchmark::State& state) {
  quorvel::testing::TempDir tmp;
  for (int i = 0; i < 500; ++i) {
    const stdfs::path repo = cache::hub_repo_dir(tmp.path(), "org/model-" + std::to_string(i));
    const std::string revision(40, 'a');
    stdfs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << revision;
    const stdfs::path snap = repo / "snapshots" / revision;
    stdfs::create_directories(snap);
    std::ofstream(snap / "config.json") << "{}";
    std::ofstream(snap / "tokenizer.json") << "{}";
    std::ofstream(snap / "model-Q4_K_M.gguf") << "gguf";
  }
  cache::CacheRoots roots;
  roots.primary.host_path = tmp.path().string();
  roots.disks = {roots.primary};
  cache::OriginServices no_shared_origin;  // the roots name none
  quorvel::base::Runtime runtime(2);
  runtime.start();
  for (auto _ : state) {
    const double secs = seconds_of([&] { runtime.block_on(cache::refresh_model_inventory(roots, no_shared_origin)); });
    state.SetIterationTime(secs);
    g_inventory_ms = secs * 1000;
    state.counters["entries"] = static_cast<double>(cache::shared_inventory_snapshot().models.size());
  }
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_Inventory500)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok = true;
  if (g_ratio) {
    const bool met = *g_ratio >= kTargetRatio;
    ok = ok && met;
    std::printf("\nweights verification vs openssl dgst -sha256: %.2fx of its throughput (target >= %.1fx): %s\n", *g_ratio,
                kTargetRatio, met ? "met" : "MISSED");
  }
  if (g_inventory_ms) std::printf("inventory of 500 repositories: %.1f ms per build\n", *g_inventory_ms);
  return ok ? 0 : 1;
}
