// The worker's registry mirror against the registry a user would run instead, in the same run:
//
// An image of 512 MiB (four layers of random bytes, stored uncompressed so that no side pays
// for compression, plus its config and manifest) pulled whole by `skopeo copy` to a `dir:`
// folder in tmpfs:
//
// - from the running worker's mirror: "/v2/" of its mutual-TLS data gateway, manifests and
//   blobs read out of a containerd the bench starts (content store in tmpfs, namespace
//   "moby"), the image imported there with `ctr images import --no-unpack`;
// - from Debian's docker-registry (`serve config.yml`, filesystem storage in tmpfs) on
//   loopback, the same image pushed there with `skopeo copy --preserve-digests`.
//
// Both sides pay for mutual TLS: docker-registry serves a leaf of the same test CA as the
// worker's gateway and asks for a client certificate verified against that CA, and skopeo
// presents the same worker client certificate to both (`--src-cert-dir`). The skopeo command
// is the same for both but for the repository: the worker's grant goes as Basic credentials to
// both, and docker-registry, having no auth configured, never asks for them.
//
// Figure: MB/s (10^6 bytes of image per second of the whole `skopeo copy`), median of three
// runs (worker and docker-registry alternating, after one warm-up pull each) with the spread
// (lowest and highest). Beside it, to read it against, one layer fetched by curl to /dev/null
// from each (one stream, nothing hashed or written): the servers' own rate; and the same layer
// read out of containerd alone by the worker's containerd client inside the bench (the one
// Content/Read stream the mirror reads a blob with, no HTTP or TLS), the rate and cost the
// mirror's own start from. skopeo checks every blob's digest on the way; the bench checks that
// every pull wrote the image's own manifest and every blob at its size. Each side's cost is
// printed: the server's CPU time per MiB (the worker's, and containerd's beside it, from
// /proc/<pid>/stat; docker-registry's), skopeo's, and how busy the CPUs this bench may use
// were over the pulls, so a missed target says whether the CPUs or something else held it.
//
// Target: worker >= 1.0x docker-registry's MB/s. A verdict is printed; the exit status is 1
// when it is missed (2 when the bench itself fails).
//
// The worker is the built binary as `run` with an enrolled identity, connected to the test
// controller, which enables its registry (cmd:registry_config); a fake Docker API reports the
// containerd image store. Everything runs in a network namespace of its own (only loopback),
// the worker in a mount namespace with a private /run/lock, so the bench runs as root. On the
// shared machine, all on the same CPUs:
//
//   cmake --build build/release -j2 --target registry_bench
//   taskset -c 2-7 build/release/bench/registry_bench
//
// QUORVEL_BENCH_IMAGE_MIB sets the image size (a multiple of 4, 512 unless set),
// QUORVEL_BENCH_RUNS the runs (3). Needs containerd, ctr, skopeo and docker-registry
// (scripts/setup installs them) and about 2 GiB free in /dev/shm. Killed (SIGINT, SIGTERM,
// SIGHUP) or failing midway, it stops the worker, containerd, docker-registry and the clients
// it started and removes its folders, /dev/shm's included.
// Not part of scripts/test.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_harness.hpp"
#include "bench_files.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "gateway/gateway_worker.hpp"
#include "registry/containerd_client.hpp"
#include "registry/image_reference.hpp"
#include "support/fake_engine_api.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
namespace testing = quorvel::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLayers = 4;
constexpr const char* kWorkerId = "node-mirror";
constexpr const char* kPullerId = "node-puller";
constexpr const char* kDataToken = "bench-data-token";
constexpr const char* kRepository = "docker.io/quorvel-bench/blob";
constexpr const char* kRegistryRepository = "quorvel-bench/blob";
constexpr const char* kTag = "1";
constexpr double kTargetRatio = 1.0;

// BenchFailure, fail, Leftovers, TrackedPid, TrackedChild, run_tracked, ShmDir, CpuTimes,
// allowed_cpu_times, allowed_cpus, process_cpu_seconds,
// process_context_switches, enter_own_network.
using namespace quorvel::bench;

// A daemon stopped with SIGTERM (and reaped) when it goes out of scope.
class Daemon {
 public:
  Daemon(const std::string& program, testing::ProcessOptions options) {
    options.timeout = 24h;
    child_.emplace(program, options);
  }
  ~Daemon() {
    (*child_)->send_signal(SIGTERM);
    (void)(*child_)->wait(30s);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t pid() const { return (*child_)->pid(); }
  std::string log() const { return (*child_)->out() + (*child_)->err(); }

 private:
  std::optional<TrackedChild> child_;
};

int bench_runs() {
  if (const char* v = std::getenv("QUORVEL_BENCH_RUNS"); v != nullptr && *v != '\0') return std::max(1, std::atoi(v));
  return 3;
}

std::uint64_t image_mib() {
  const char* v = std::getenv("QUORVEL_BENCH_IMAGE_MIB");
  if (v == nullptr || *v == '\0') return 512;
  const int n = std::atoi(v);
  if (n < kLayers || n % kLayers != 0 || std::to_string(n) != v) fail("QUORVEL_BENCH_IMAGE_MIB: a positive multiple of 4");
  return static_cast<std::uint64_t>(n);
}

// CPU time of the children this process reaped so far (skopeo's, during a pull).
double reaped_children_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- the image ----

struct Blob {
  std::string digest;
  std::uint64_t size = 0;
};

struct Image {
  std::vector<Blob> layers;
  Blob config;
  Blob manifest;
  std::uint64_t bytes = 0;  // everything a pull fetches
};

Blob put_blob(const fs::path& layout, const std::string& bytes) {
  Blob b{"sha256:" + quorvel::base::crypto::sha256_hex(bytes), bytes.size()};
  std::ofstream out(layout / "blobs" / "sha256" / b.digest.substr(7), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a blob of the image");
  return b;
}

// An OCI layout of `mib` MiB in `kLayers` layers of random bytes, named kRepository:kTag for
// containerd's import.
Image write_layout(const fs::path& layout, std::uint64_t mib) {
  fs::create_directories(layout / "blobs" / "sha256");
  Image image;
  std::mt19937_64 seed(std::random_device{}());
  for (int i = 0; i < kLayers; ++i) {
    // splitmix64: random enough that no byte of it compresses, fast enough to be no cost.
    std::string bytes(mib / kLayers << 20, '\0');
    std::uint64_t state = seed();
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(bytes.data() + at, &z, 8);
    }
    image.layers.push_back(put_blob(layout, bytes));
  }
  nlohmann::ordered_json diff_ids = nlohmann::ordered_json::array();
  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  for (const auto& l : image.layers) {
    diff_ids.push_back(l.digest);
    layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", l.digest}, {"size", l.size}});
  }
  const nlohmann::ordered_json config = {{"architecture", "amd64"},
                                         {"os", "linux"},
                                         {"config", nlohmann::ordered_json::object()},
                                         {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  image.config = put_blob(layout, config.dump());
  const nlohmann::ordered_json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", image.config.digest}, {"size", image.config.size}}},
      {"layers", layers}};
  image.manifest = put_blob(layout, manifest.dump());
  const nlohmann::ordered_json index = {
      {"schemaVersion", 2},
      {"manifests", nlohmann::ordered_json::array(
                        {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                          {"digest", image.manifest.digest},
                          {"size", image.manifest.size},
                          {"annotations", {{"io.containerd.image.name", std::string(kRepository) + ":" + kTag},
                                           {"org.opencontainers.image.ref.name", kTag}}}}})}};
  quorvel::bench::write_file(layout / "index.json", index.dump());
  quorvel::bench::write_file(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  image.bytes = image.config.size + image.manifest.size;
  for (const auto& l : image.layers) image.bytes += l.size;
  return image;
}

// ---- the peers ----

void write_containerd_config(const fs::path& dir) {
  std::ostringstream c;
  c << "version = 2\nroot = \"" << (dir / "root").string() << "\"\nstate = \"" << (dir / "state").string() << "\"\n"
    << "disabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
    << "[grpc]\n  address = \"" << (dir / "containerd.sock").string() << "\"\n"
    << "[ttrpc]\n  address = \"" << (dir / "containerd.sock.ttrpc").string() << "\"\n"
    << "[debug]\n  level = \"warn\"\n";
  quorvel::bench::write_file(dir / "config.toml", c.str());
}

void write_registry_config(const fs::path& dir, std::uint16_t port) {
  std::ostringstream c;
  c << "version: 0.1\nlog:\n  level: warn\n  accesslog:\n    disabled: true\n"
    << "storage:\n  filesystem:\n    rootdirectory: " << (dir / "storage").string() << "\n"
    << "http:\n  addr: 127.0.0.1:" << port << "\n  tls:\n"
    << "    certificate: " << (dir / "server.crt").string() << "\n    key: " << (dir / "server.key").string() << "\n"
    << "    clientcas:\n      - " << (dir / "ca.crt").string() << "\n";
  quorvel::bench::write_file(dir / "config.yml", c.str());
}

std::string registry_grant() {
  const nlohmann::ordered_json g = {{"sourceNodeId", kWorkerId},
                                    {"destNodeId", kPullerId},
                                    {"kind", "registry"},
                                    {"expiresAt", quorvel::bench::unix_ms() + 6 * 3'600'000}};
  const std::string payload = quorvel::base::crypto::base64url_encode(g.dump());
  return payload + "." + quorvel::base::crypto::base64url_encode(quorvel::base::crypto::hmac_sha256(kDataToken, payload));
}

int curl_status(const fs::path& certs, const std::vector<std::string>& extra, const std::string& url) {
  testing::ProcessOptions o;
  o.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert", (certs / "ca.crt").string(),
            "--cert", (certs / "client.cert").string(), "--key", (certs / "client.key").string()};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.args.push_back(url);
  o.timeout = 20s;
  return std::atoi(run_tracked("/usr/bin/curl", o).out.c_str());
}

bool wait_for_status(const fs::path& certs, const std::vector<std::string>& extra, const std::string& url, int status,
                     std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (curl_status(certs, extra, url) == status) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

testing::ProcessResult ctr(const fs::path& socket, std::vector<std::string> args) {
  testing::ProcessOptions o;
  o.args = {"--address", socket.string(), "-n", "moby"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout = 5min;
  return run_tracked("/usr/bin/ctr", o);
}

// ---- the measurements ----

struct Pull {
  double mbps = 0;
  double server_cpu_s_per_mib = 0;      // the worker's, or docker-registry's
  double containerd_cpu_s_per_mib = 0;  // worker pulls only
  double skopeo_cpu_s_per_mib = 0;
  double server_switches_per_mib = 0;  // threads of the server that slept or were put off a CPU
  double cpus_busy = 0;
};

// Whether `dest` holds the image as a `dir:` copy: its own manifest and every blob at its size
// (skopeo checked each blob's digest on the way).
std::string check_copy(const fs::path& dest, const Image& image) {
  std::ifstream in(dest / "manifest.json", std::ios::binary);
  const std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if ("sha256:" + quorvel::base::crypto::sha256_hex(manifest) != image.manifest.digest) return "the manifest differs";
  std::vector<Blob> blobs = image.layers;
  blobs.push_back(image.config);
  for (const auto& b : blobs) {
    if (quorvel::bench::size_or_zero(dest / b.digest.substr(7)) != b.size) return "blob " + b.digest + " missing or short";
  }
  return {};
}

// One whole `skopeo copy` of `source` to a fresh `dir:` folder; `server` and `containerd` (or
// -1) are the processes whose CPU time is counted.
Pull pull_once(const std::string& source, const fs::path& certs, const std::string& grant, const fs::path& dest,
               const Image& image, pid_t server, pid_t containerd) {
  quorvel::bench::remove_quietly(dest);
  testing::ProcessOptions o;
  o.args = {"--insecure-policy", "copy", "--quiet", "--src-cert-dir", certs.string(), "--src-creds", "registry:" + grant,
            "docker://" + source, "dir:" + dest.string()};
  o.timeout = 10min;
  const double server_before = process_cpu_seconds(server);
  const double switches_before = process_context_switches(server);
  const double containerd_before = containerd > 0 ? process_cpu_seconds(containerd) : 0;
  const double skopeo_before = reaped_children_cpu_seconds();
  const CpuTimes machine_before = allowed_cpu_times();
  const auto start = Clock::now();
  const auto r = run_tracked("/usr/bin/skopeo", o);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTimes machine_after = allowed_cpu_times();
  if (r.exit_code != 0) fail("skopeo copy " + source + " failed: " + r.out + r.err);
  if (const std::string wrong = check_copy(dest, image); !wrong.empty()) fail("the pull of " + source + ": " + wrong);
  const double mib = static_cast<double>(image.bytes) / 1048576.0;
  Pull p;
  p.mbps = static_cast<double>(image.bytes) / 1e6 / seconds;
  p.server_cpu_s_per_mib = (process_cpu_seconds(server) - server_before) / mib;
  p.server_switches_per_mib = (process_context_switches(server) - switches_before) / mib;
  if (containerd > 0) p.containerd_cpu_s_per_mib = (process_cpu_seconds(containerd) - containerd_before) / mib;
  p.skopeo_cpu_s_per_mib = (reaped_children_cpu_seconds() - skopeo_before) / mib;
  if (machine_after.total > machine_before.total) {
    p.cpus_busy = (machine_after.busy - machine_before.busy) / (machine_after.total - machine_before.total);
  }
  quorvel::bench::remove_quietly(dest);
  return p;
}

// MB/s of one blob fetched by curl to /dev/null: the server's rate on one stream, without
// skopeo's hashing and writing.
double blob_rate(const std::string& url, const fs::path& certs, const std::string& basic, std::uint64_t size) {
  testing::ProcessOptions o;
  o.args = {"-s", "--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}", "--cacert",
            (certs / "ca.crt").string(), "--cert", (certs / "client.cert").string(), "--key", (certs / "client.key").string(),
            "-H", basic, url};
  o.timeout = 10min;
  const auto r = run_tracked("/usr/bin/curl", o);
  std::istringstream fields(r.out);
  int status = 0;
  std::uint64_t got = 0;
  double seconds = 0;
  if (!(fields >> status >> got >> seconds) || status != 200 || got != size || seconds <= 0) {
    fail("curl " + url + ": " + r.out + r.err);
  }
  return static_cast<double>(size) / 1e6 / seconds;
}

// containerd's own rate on one Content/Read stream of a blob, read by the worker's containerd
// client in this process (no HTTP, no TLS, the chunks dropped), and containerd's CPU time per
// MiB for it: where the mirror's one-stream rate and cost start from.
struct ContentRead {
  double mbps = 0;
  double containerd_ms_per_mib = 0;
};

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> read_whole_content(std::string socket, std::string digest) {
  std::vector<std::string> candidates{std::move(socket)};
  auto channel = co_await quorvel::registry::connect_containerd(std::move(candidates));
  if (!channel) co_return std::unexpected(channel.error());
  auto stream = co_await quorvel::registry::containerd_read_content(*channel, std::move(digest));
  if (!stream) co_return std::unexpected(stream.error());
  std::uint64_t got = 0;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return got;
    got += (*chunk)->size();
    stream->reuse(std::move(**chunk));
  }
}

ContentRead containerd_rate(const fs::path& socket, const Blob& blob, pid_t containerd) {
  quorvel::base::Runtime runtime(1);
  runtime.start();
  const double cpu_before = process_cpu_seconds(containerd);
  const auto start = Clock::now();
  auto got = boost::asio::co_spawn(runtime.executor(), read_whole_content(socket.string(), blob.digest),
                                   boost::asio::use_future)
                 .get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_after = process_cpu_seconds(containerd);
  runtime.stop();
  runtime.join();
  if (!got || *got != blob.size || seconds <= 0) {
    fail("reading " + blob.digest + " out of containerd: " + (got ? std::to_string(*got) + " bytes" : got.error()));
  }
  const double mib = static_cast<double>(blob.size) / 1048576.0;
  return {static_cast<double>(blob.size) / 1e6 / seconds, (cpu_after - cpu_before) * 1e3 / mib};
}

std::vector<double> field(const std::vector<Pull>& pulls, double Pull::*member, double scale = 1) {
  std::vector<double> out;
  for (const auto& p : pulls) out.push_back(p.*member * scale);
  return out;
}

// "median [low-high]"
std::string figure(const std::vector<double>& v, const char* format) {
  char m[32];
  std::snprintf(m, sizeof m, format, quorvel::bench::median(v));
  return std::string(m) + " [" + quorvel::bench::spread(v, format) + "]";
}

int run_bench() {
  if (::geteuid() != 0) fail("run as root (network and mount namespaces)");
  Leftovers::get().catch_signals("registry_bench");
  enter_own_network();
  const std::uint64_t mib = image_mib();
  const int runs = bench_runs();

  testing::TempDir dir;
  Leftovers::get().add_folder(dir.path());
  ShmDir shm("registry-bench");
  if (quorvel::bench::free_bytes(shm.path) < (4 * mib + 256) << 20) fail("not enough free space in /dev/shm");
  testing::TestCa ca;

  // The client side: the puller's worker certificate and the CA, as skopeo reads a cert dir.
  const fs::path certs = dir.path() / "certs";
  testing::LeafOptions client_options;
  client_options.worker_uri = true;
  const auto client = ca.client_leaf(kPullerId, client_options);
  quorvel::bench::write_file(certs / "ca.crt", ca.root_pem());
  quorvel::bench::write_file(certs / "client.cert", client.chain(testing::Chain::LeafIntermediate));
  quorvel::bench::write_file(certs / "client.key", client.key_pem);

  std::printf("registry_bench: writing an image of %llu MiB in %d layers\n", static_cast<unsigned long long>(mib), kLayers);
  const fs::path layout = shm.path / "layout";
  const Image image = write_layout(layout, mib);

  // containerd, its content store in tmpfs, holding the image in Docker's namespace.
  const fs::path containerd_dir = shm.path / "containerd";
  write_containerd_config(containerd_dir);
  testing::ProcessOptions containerd_options;
  containerd_options.args = {"--config", (containerd_dir / "config.toml").string()};
  Daemon containerd("/usr/bin/containerd", containerd_options);
  const fs::path containerd_socket = containerd_dir / "containerd.sock";
  {
    const auto deadline = Clock::now() + 60s;
    while (ctr(containerd_socket, {"version"}).exit_code != 0) {
      if (Clock::now() > deadline) fail("containerd did not come up\n" + containerd.log());
      std::this_thread::sleep_for(200ms);
    }
  }
  {
    testing::ProcessOptions o;
    // The layout as an archive on a pipe: no second copy of it in tmpfs.
    o.args = {"-c", "tar -C \"$0\" -cf - index.json oci-layout blobs | ctr --address \"$1\" -n moby images import --no-unpack -",
              layout.string(), containerd_socket.string()};
    o.timeout = 10min;
    const auto r = run_tracked("/bin/sh", o);
    if (r.exit_code != 0) fail("ctr images import failed: " + r.out + r.err);
  }

  // docker-registry, its storage in tmpfs, with the same image pushed unchanged.
  const fs::path registry_dir = shm.path / "registry";
  const std::uint16_t registry_port = testing::free_port();
  const auto server = ca.server_leaf();
  quorvel::bench::write_file(registry_dir / "server.crt", server.chain(testing::Chain::LeafIntermediate));
  quorvel::bench::write_file(registry_dir / "server.key", server.key_pem);
  quorvel::bench::write_file(registry_dir / "ca.crt", ca.root_pem());
  write_registry_config(registry_dir, registry_port);
  testing::ProcessOptions registry_options;
  registry_options.args = {"serve", (registry_dir / "config.yml").string()};
  Daemon registry("/usr/bin/docker-registry", registry_options);
  const std::string registry_base = "https://127.0.0.1:" + std::to_string(registry_port);
  if (!wait_for_status(certs, {}, registry_base + "/v2/", 200, 60s)) fail("docker-registry did not come up\n" + registry.log());
  const std::string registry_source = "127.0.0.1:" + std::to_string(registry_port) + "/" + kRegistryRepository + ":" + kTag;
  {
    testing::ProcessOptions o;
    o.args = {"--insecure-policy", "copy", "--quiet", "--preserve-digests", "--dest-cert-dir", certs.string(),
              "oci:" + layout.string() + ":" + kTag, "docker://" + registry_source};
    o.timeout = 10min;
    const auto r = run_tracked("/usr/bin/skopeo", o);
    if (r.exit_code != 0) fail("skopeo copy to docker-registry failed: " + r.out + r.err + "\n" + registry.log());
  }
  quorvel::bench::remove_quietly(layout);

  // The worker, told by its controller to serve its images; Docker's API reports the
  // containerd image store.
  testing::FakeEngineApi docker(dir.path() / "docker.sock");
  docker.on("GET", "/info", [](const testing::EngineApiRequest&) {
    return testing::EngineApiReply::json(
        200, {{"Driver", "overlayfs"},
              {"DriverStatus", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"driver-type", "io.containerd.snapshotter.v1"})})}});
  });
  docker.on("GET", "/containers/json", [](const testing::EngineApiRequest&) {
    return testing::EngineApiReply::json(200, nlohmann::ordered_json::array());
  });
  quorvel::gateway::testing_support::GatewayWorkerOptions options;
  options.dir = dir.path() / "worker";
  options.cache = shm.path / "cache";
  fs::create_directories(options.cache);
  options.worker_id = kWorkerId;
  options.files_port = testing::free_port();
  options.gateway_port = testing::free_port();
  options.data_token = kDataToken;
  options.env = {{"DOCKER_HOST", docker.docker_host()}, {"VREL_CONTAINERD_SOCKET", containerd_socket.string()}};
  quorvel::gateway::testing_support::GatewayWorker worker(options, ca);
  if (!worker.error().empty()) fail(worker.error());
  const TrackedPid worker_tracked(worker.pid());
  const auto enabled = worker.command("cmd:registry_config", {{"enabled", true}}, "bench-registry");
  if (!enabled || enabled->dump().find("\"ready\":true") == std::string::npos) {
    fail("the worker did not enable its registry: " + (enabled ? enabled->dump() : std::string("no answer")) + "\n" +
         worker.log());
  }
  if (!worker.command("cmd:update_inference_pressure", {{"active", false}}, "bench-pressure")) {
    fail("the worker did not answer cmd:update_inference_pressure");
  }
  worker.controller().set_recording(false);
  const std::string grant = registry_grant();
  const std::string worker_base = "https://127.0.0.1:" + std::to_string(options.gateway_port);
  const std::string basic = "Authorization: Basic " + quorvel::base::crypto::base64_encode("registry:" + grant);
  if (!wait_for_status(certs, {"-H", basic}, worker_base + "/v2/", 200, 60s)) {
    fail("the worker's mirror did not answer /v2/\n" + worker.log());
  }
  const std::string worker_source = "127.0.0.1:" + std::to_string(options.gateway_port) + "/" +
                                    quorvel::registry::lan_repository_name(kRepository) + ":" + kTag;

  std::printf("registry_bench: worker pid %d (default runtime threads: %d CPUs), containerd pid %d, docker-registry pid %d\n",
              worker.pid(), allowed_cpus(), containerd.pid(), registry.pid());
  const fs::path dest = shm.path / "pulled";
  // Warm-up: each side once, every object read once.
  (void)pull_once(worker_source, certs, grant, dest, image, worker.pid(), containerd.pid());
  (void)pull_once(registry_source, certs, grant, dest, image, registry.pid(), -1);
  std::vector<Pull> w, r;
  for (int run = 0; run < runs; ++run) {
    w.push_back(pull_once(worker_source, certs, grant, dest, image, worker.pid(), containerd.pid()));
    r.push_back(pull_once(registry_source, certs, grant, dest, image, registry.pid(), -1));
  }
  // One layer on one stream from each, to read the pulls against.
  const Blob& layer = image.layers.front();
  const std::string worker_blob = worker_base + "/v2/" + quorvel::registry::lan_repository_name(kRepository) + "/blobs/" + layer.digest;
  const std::string registry_blob = registry_base + "/v2/" + kRegistryRepository + "/blobs/" + layer.digest;
  std::vector<double> w_blob, r_blob;
  for (int run = 0; run < runs; ++run) {
    w_blob.push_back(blob_rate(worker_blob, certs, basic, layer.size));
    r_blob.push_back(blob_rate(registry_blob, certs, basic, layer.size));
  }
  std::vector<double> c_blob, c_cost;
  for (int run = 0; run < runs; ++run) {
    const ContentRead read = containerd_rate(containerd_socket, layer, containerd.pid());
    c_blob.push_back(read.mbps);
    c_cost.push_back(read.containerd_ms_per_mib);
  }
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) ratios.push_back(w[i].mbps / r[i].mbps);
  const double w_mbps = quorvel::bench::median(field(w, &Pull::mbps));
  const double r_mbps = quorvel::bench::median(field(r, &Pull::mbps));
  const bool met = w_mbps >= kTargetRatio * r_mbps;

  std::printf("\nskopeo copy of %.1f MB (%d layers) over mutual TLS to dir: in tmpfs, median of %d runs [low-high]\n",
              static_cast<double>(image.bytes) / 1e6, kLayers, runs);
  std::printf("  worker mirror    %s MB/s\n", figure(field(w, &Pull::mbps), "%.0f").c_str());
  std::printf("  docker-registry  %s MB/s\n", figure(field(r, &Pull::mbps), "%.0f").c_str());
  std::printf("  ratio %.2f (per run %s)\n", w_mbps / r_mbps, figure(ratios, "%.2f").c_str());
  std::printf("  CPU ms/MiB, worker runs: worker %s, containerd %s, skopeo %s; CPUs busy %s%%\n"
              "    worker context switches/MiB %s\n",
              figure(field(w, &Pull::server_cpu_s_per_mib, 1e3), "%.2f").c_str(),
              figure(field(w, &Pull::containerd_cpu_s_per_mib, 1e3), "%.2f").c_str(),
              figure(field(w, &Pull::skopeo_cpu_s_per_mib, 1e3), "%.2f").c_str(),
              figure(field(w, &Pull::cpus_busy, 100), "%.0f").c_str(),
              figure(field(w, &Pull::server_switches_per_mib), "%.1f").c_str());
  std::printf("  CPU ms/MiB, docker-registry runs: docker-registry %s, skopeo %s; CPUs busy %s%%\n"
              "    docker-registry context switches/MiB %s\n",
              figure(field(r, &Pull::server_cpu_s_per_mib, 1e3), "%.2f").c_str(),
              figure(field(r, &Pull::skopeo_cpu_s_per_mib, 1e3), "%.2f").c_str(),
              figure(field(r, &Pull::cpus_busy, 100), "%.0f").c_str(),
              figure(field(r, &Pull::server_switches_per_mib), "%.1f").c_str());
  std::printf("  one %.0f MiB layer by curl to /dev/null (one stream, no hashing): worker %s MB/s, docker-registry %s MB/s\n",
              static_cast<double>(layer.size) / 1048576.0, figure(w_blob, "%.0f").c_str(), figure(r_blob, "%.0f").c_str());
  std::printf("  the same layer out of containerd alone (one Content/Read stream read by the worker's client here, "
              "no HTTP or TLS): %s MB/s, containerd %s ms/MiB\n",
              figure(c_blob, "%.0f").c_str(), figure(c_cost, "%.2f").c_str());
  // A pull that failed or came out incomplete has ended the bench already (status 2).
  std::printf("  %-58s %s\n", "every pull complete, manifest and blobs as pushed", "met");
  std::printf("  %-58s %s\n", "worker >= 1.0x docker-registry", met ? "met" : "MISSED");
  if (!met) {
    const double busy = quorvel::bench::median(field(w, &Pull::cpus_busy));
    const double serve = quorvel::bench::median(field(w, &Pull::server_cpu_s_per_mib)) +
                         quorvel::bench::median(field(w, &Pull::containerd_cpu_s_per_mib));
    const double peer = quorvel::bench::median(field(r, &Pull::server_cpu_s_per_mib));
    std::printf("  what held the worker: the %d allowed CPUs were %.0f%% busy during its pulls (%s); serving cost %.2fx "
                "docker-registry's CPU per MiB (worker and containerd together)\n",
                allowed_cpus(), busy * 100, busy > 0.9 ? "CPU-bound" : "not CPU-bound: waiting, wake-ups or pacing",
                peer > 0 ? serve / peer : 0.0);
    // The whole path's CPU per MiB against the CPUs there are: the rate it could reach with
    // every allowed CPU busy all the time.
    const double path = serve + quorvel::bench::median(field(w, &Pull::skopeo_cpu_s_per_mib));
    if (path > 0) {
      std::printf("  at %.2f CPU ms/MiB for worker, containerd and skopeo together, the %d allowed CPUs fully busy would "
                  "carry at most %.0f MB/s (docker-registry reached %.0f)\n",
                  path * 1e3, allowed_cpus(), allowed_cpus() / path * 1048576.0 / 1e6, r_mbps);
    }
    const double containerd_cost = quorvel::bench::median(field(w, &Pull::containerd_cpu_s_per_mib));
    std::printf("  of that, containerd's Content/Read streams alone: %.2fx docker-registry's whole serving CPU per MiB\n",
                peer > 0 ? containerd_cost / peer : 0.0);
  }
  return met ? 0 : 1;
}

}  // namespace

int main() {
  // Line by line, also into a file: a run is followed as it goes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry_bench: %s\n", e.what());
    return 2;
  }
}
