// Cost of the strict parse + record decode against the library's own DOM parse of the same
// documents: a command envelope, a 2,000-file weights manifest and a node manifest.
// The *_Ratio benchmarks time both alternately and report strict/plain as the "ratio" counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {

using namespace quorvel::base::json;

// --- command envelope ------------------------------------------------------------------

struct PortBinding {
  std::uint16_t host = 0, container = 0;
  // The first port in envelope_text() leaves the protocol out and the second spells it out, so the
  // sample exercises both the absent and the present case of this defaulted field.
  std::string protocol = "tcp";
};
struct DockerStart {
  std::string container_name, image;
  std::vector<std::uint32_t> gpu_ids;
  std::map<std::string, std::string> env;
  std::vector<PortBinding> ports;
  std::vector<std::string> command;
  std::optional<std::string> restart_policy;
  // Needs 64 bits: the sample value 17179869184 is 2^34, beyond what a 32-bit field can hold.
  std::uint64_t shm_size_bytes = 0;
  bool privileged = false;
};
struct Envelope {
  std::string type, request_id;
  std::optional<std::string> correlation_id;
  DockerStart payload;
  std::uint64_t timestamp = 0;
};

// The records are function-local statics, built on the first call and shared by later ones. The
// benchmarks fetch them while evaluating arguments, before the timing loop starts, so the cost of
// building them is not measured.
const Record<Envelope>& envelope_record() {
  // Nested records come first: port is an argument of payload, and payload is an argument of the
  // envelope record. Being static, they stay alive as long as the outer record that was built from
  // them.
  static const Record<PortBinding> port = Record<PortBinding>("PortBinding")
                                              .required("host", &PortBinding::host)
                                              .required("container", &PortBinding::container)
                                              .defaulted("protocol", &PortBinding::protocol);
  static const Record<DockerStart> payload = Record<DockerStart>("DockerStartPayload")
                                                 .required("containerName", &DockerStart::container_name)
                                                 .required("image", &DockerStart::image)
                                                 .defaulted("gpuIds", &DockerStart::gpu_ids)
                                                 .defaulted("env", &DockerStart::env)
                                                 .defaulted("ports", &DockerStart::ports, vector_of(port))
                                                 .defaulted("command", &DockerStart::command)
                                                 .optional("restartPolicy", &DockerStart::restart_policy)
                                                 .defaulted("shmSizeBytes", &DockerStart::shm_size_bytes)
                                                 .defaulted("privileged", &DockerStart::privileged);
  // Of the three records here only this outermost one is marked ignore_unknown. A key added to the
  // sample's payload or ports therefore needs a matching field there, while the envelope level is
  // declared to tolerate extra keys.
  static const Record<Envelope> r = Record<Envelope>("WsMessage")
                                        .required("type", &Envelope::type)
                                        .required("requestId", &Envelope::request_id)
                                        .optional("correlationId", &Envelope::correlation_id)
                                        .required("payload", &Envelope::payload, payload)
                                        .required("timestamp", &Envelope::timestamp)
                                        .ignore_unknown();
  return r;
}

// Adjacent raw literals are joined at compile time into one JSON text without whitespace between
// tokens. Its keys must match the names registered in envelope_record(), or the strict benchmarks
// stop with an error.
std::string envelope_text() {
  return R"({"type":"cmd:docker_start","requestId":"3f0c2a8e-5b1d-4c7e-9a62-0d8f4e1b7c55",)"
         R"("correlationId":"c7d1e9b0-2f4a-4e8c-b3d6-91a5f0e27c48","payload":{"containerName":"engine-llama-70b",)"
         R"("image":"registry.local/engines/vllm:0.6.3","gpuIds":[0,1,2,3],"env":{"HF_HOME":"/models/hub",)"
         R"("CUDA_DEVICE_ORDER":"PCI_BUS_ID","VLLM_PORT":"8000","NCCL_P2P_DISABLE":"0","OMP_NUM_THREADS":"8"},)"
         R"("ports":[{"host":18000,"container":8000},{"host":18001,"container":8001,"protocol":"tcp"}],)"
         R"("command":["--model","/models/hub/meta/llama-70b","--tensor-parallel-size","4","--max-model-len","8192"],)"
         R"("restartPolicy":"no","shmSizeBytes":17179869184,"privileged":false},"timestamp":1718112233445})";
}

// --- weights manifest ------------------------------------------------------------------

struct WeightsFile {
  std::string path, sha256;
  std::uint64_t size = 0;
};
struct WeightsManifest {
  std::uint32_t version = 0;
  std::vector<WeightsFile> files;
  // The generated sizes sum to 2001006003000, so the total needs 64 bits even though the largest
  // single size, 2000006000, would fit in 32 unsigned bits.
  std::uint64_t total_size = 0;
  std::string root_sha256;
};

// Every field is required and neither record ignores unknown keys, so weights_text() has to
// produce exactly these names, including the snake_case total_size and root_sha256.
const Record<WeightsManifest>& weights_record() {
  static const Record<WeightsFile> file = Record<WeightsFile>("WeightsFile")
                                              .required("path", &WeightsFile::path)
                                              .required("sha256", &WeightsFile::sha256)
                                              .required("size", &WeightsFile::size);
  static const Record<WeightsManifest> r = Record<WeightsManifest>("WeightsManifest")
                                               .required("version", &WeightsManifest::version)
                                               .required("files", &WeightsManifest::files, vector_of(file))
                                               .required("total_size", &WeightsManifest::total_size)
                                               .required("root_sha256", &WeightsManifest::root_sha256);
  return r;
}

// The text is computed from the loop index alone, with no random input, so each run of the
// benchmark parses identical bytes and results stay comparable.
std::string weights_text() {
  std::string s = R"({"version":1,"files":[)";
  std::uint64_t total = 0;
  for (int i = 0; i < 2000; ++i) {
    // The comma goes before every entry except the first, which avoids a trailing comma that JSON
    // does not permit.
    if (i > 0) s += ',';
    // Sizes grow with the index, from 1000003 for i = 0 to 2000006000 for i = 1999. The factor is
    // widened first so that the product is computed in 64 bits.
    const std::uint64_t size = 1000003ULL * static_cast<std::uint64_t>(i + 1);
    total += size;
    char sha[65];
    // Masking with 15 keeps the index within the 16 hex digits: for i = 1 and k = 2, 7 + 26 = 33,
    // and 33 & 15 = 1 picks '1'. The result only has the shape of a digest; it repeats every 16
    // characters, and files 16 apart share the same one.
    for (int k = 0; k < 64; ++k) sha[k] = "0123456789abcdef"[(i * 7 + k * 13) & 15];
    // The buffer is appended below as a C string, so the 65th byte must be the terminator.
    sha[64] = 0;
    s += R"({"path":"shards/model-)" + std::to_string(i) + R"(-of-02000.safetensors","sha256":")" + sha +
         R"(","size":)" + std::to_string(size) + "}";
  }
  // The total can only be written after the loop has summed the sizes. The root digest is a fixed
  // text that is not derived from the entries.
  s += R"(],"total_size":)" + std::to_string(total) +
       R"(,"root_sha256":"9f2b8c1d4e6a7f0b3c5d8e1f2a4b6c9d0e3f5a7b9c1d2e4f6a8b0c3d5e7f9a1b"})";
  return s;
}

// --- node manifest ---------------------------------------------------------------------

struct CacheDisk {
  std::string host_path;
  std::optional<std::string> label, container_path;
  // The sample covers both cases: two disks give a fractional budget of 3500.5, and the third has
  // none.
  std::optional<double> budget_gb;
  bool read_only = false;
};
struct PeerServe {
  bool enabled = true;
  std::uint64_t aggregate_mibps = 0;
  std::uint32_t max_sessions = 4;
};
struct Eviction {
  bool allow_unmanaged = false;
  std::optional<double> free_space_floor_gb;
};
struct NodeManifest {
  std::uint32_t schema_version = 2;
  std::string image, container_name = "gpu-quorvel", mode = "worker", cluster = "default", network_mode = "host";
  // Kept as raw JSON because the value has more than one shape: the default is the string "all",
  // while the sample supplies an array of eight numbers.
  Json gpus = "all";
  std::string restart_policy = "unless-stopped", data_root;
  std::vector<CacheDisk> cache_disks;
  // Held as undecoded JSON, so no nested record describes its contents. The sample passes an
  // object here and null for proxy, which has the same type.
  std::optional<Json> shared_origin;
  bool shared_origin_inventory = true;
  // Keys stay strings because they are not always plain numbers: the sample has "8200" beside
  // "8201/tcp".
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env, secrets_ref;
  std::optional<std::string> led_binary;
  PeerServe peer_serve;
  Eviction eviction;
  bool external_rental = false;
  std::optional<Json> proxy;
};

// Unlike the envelope record, this one registers its std::optional members with defaulted. The
// sample holds null for containerPath and proxy, so decoding has to accept null there for the
// strict and ratio figures to describe a successful decode.
const Record<NodeManifest>& node_record() {
  static const Record<CacheDisk> disk = Record<CacheDisk>("CacheDisk")
                                            .required("hostPath", &CacheDisk::host_path)
                                            .defaulted("label", &CacheDisk::label)
                                            .defaulted("containerPath", &CacheDisk::container_path)
                                            .defaulted("budgetGb", &CacheDisk::budget_gb)
                                            .defaulted("readOnly", &CacheDisk::read_only)
                                            .ignore_unknown();
  static const Record<PeerServe> peer = Record<PeerServe>("PeerServe")
                                            .defaulted("enabled", &PeerServe::enabled)
                                            .defaulted("aggregateMiBps", &PeerServe::aggregate_mibps)
                                            .defaulted("maxSessions", &PeerServe::max_sessions)
                                            .ignore_unknown();
  static const Record<Eviction> eviction = Record<Eviction>("EvictionPolicy")
                                               .defaulted("allowUnmanaged", &Eviction::allow_unmanaged)
                                               .defaulted("freeSpaceFloorGb", &Eviction::free_space_floor_gb)
                                               .ignore_unknown();
  // Only image and dataRoot are required. The nested disk, peer and eviction records must be
  // defined above because they are passed in here, and all four levels ignore unknown keys.
  static const Record<NodeManifest> r =
      Record<NodeManifest>("Manifest")
          .defaulted("schemaVersion", &NodeManifest::schema_version)
          .required("image", &NodeManifest::image)
          .defaulted("containerName", &NodeManifest::container_name)
          .defaulted("mode", &NodeManifest::mode)
          .defaulted("cluster", &NodeManifest::cluster)
          .defaulted("networkMode", &NodeManifest::network_mode)
          .defaulted("gpus", &NodeManifest::gpus)
          .defaulted("restartPolicy", &NodeManifest::restart_policy)
          .required("dataRoot", &NodeManifest::data_root)
          .defaulted("cacheDisks", &NodeManifest::cache_disks, vector_of(disk))
          .defaulted("sharedOrigin", &NodeManifest::shared_origin)
          .defaulted("sharedOriginInventory", &NodeManifest::shared_origin_inventory)
          .defaulted("ports", &NodeManifest::ports)
          .defaulted("env", &NodeManifest::env)
          .defaulted("secretsRef", &NodeManifest::secrets_ref)
          .defaulted("ledBinary", &NodeManifest::led_binary)
          .defaulted("peerServe", &NodeManifest::peer_serve, peer)
          .defaulted("eviction", &NodeManifest::eviction, eviction)
          .defaulted("externalRental", &NodeManifest::external_rental)
          .defaulted("proxy", &NodeManifest::proxy)
          .ignore_unknown();
  return r;
}

std::string node_text() {
  return R"({"schemaVersion":2,"image":"registry.local/app/host:2024.06","containerName":"gpu-quorvel",)"
         R"("mode":"worker","cluster":"eu-west-gpu-3","networkMode":"host","gpus":[0,1,2,3,4,5,6,7],)"
         R"("restartPolicy":"unless-stopped","dataRoot":"/var/lib/quorvel/data","cacheDisks":[)"
         R"({"hostPath":"/mnt/nvme0/models","label":"nvme0","containerPath":"/models/nvme0","budgetGb":3500.5},)"
         R"({"hostPath":"/mnt/nvme1/models","label":"nvme1","containerPath":"/models/nvme1","budgetGb":3500.5},)"
         R"({"hostPath":"/mnt/hdd0/models","label":"archive","containerPath":null,"readOnly":true}],)"
         R"("sharedOrigin":{"kind":"nfs","server":"10.20.0.5","export":"/exports/models","mountOptions":["ro","vers=3"]},)"
         R"("sharedOriginInventory":true,"ports":{"8200":8200,"8201/tcp":8201,"9400":9400},)"
         R"("env":{"TZ":"UTC","LOG_LEVEL":"info","HF_HUB_OFFLINE":"1","NVIDIA_DRIVER_CAPABILITIES":"compute,utility"},)"
         R"("secretsRef":{"hubToken":"vault:kv/gpu/hub","registry":"vault:kv/gpu/registry"},)"
         R"("ledBinary":"/usr/local/bin/ledctl","peerServe":{"enabled":true,"aggregateMiBps":2048,"maxSessions":8},)"
         R"("eviction":{"allowUnmanaged":false,"freeSpaceFloorGb":250.0},"externalRental":false,"proxy":null})";
}

// --- benchmarks ------------------------------------------------------------------------

template <class T>
bool strict(const std::string& text, const Record<T>& record) {
  // A text that does not parse returns here, so the decode below runs only on a complete document.
  auto doc = parse(text);
  if (!doc) return false;
  auto r = record.decode(*doc);
  // Makes the compiler treat the decoded record as used; otherwise it could drop work whose only
  // visible outcome is the returned flag.
  benchmark::DoNotOptimize(r);
  return r.has_value();
}

// The baseline builds the library's key-order-preserving DOM and stops there. As in strict(), the
// document is destroyed before returning, so freeing it is part of the measured time on both
// sides.
bool plain(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text);
  benchmark::DoNotOptimize(doc);
  return !doc.is_null();
}

template <class T>
void run_strict(benchmark::State& state, const std::string& text, const Record<T>& record) {
  // One untimed trial first: a document rejected early would otherwise be reported as a very fast
  // decode. The same call also builds nothing that the loop reuses, since each iteration parses
  // from the text again.
  if (!strict(text, record)) {
    state.SkipWithError("document does not decode");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(strict(text, record));
  // The throughput counts input text, not decoded size: iterations times the document length. The
  // iteration count is final only after the loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_plain(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(plain(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Measures strict parsing without the decode, so the gap between a StrictParse result and the
// matching Strict result is roughly the cost of filling the record.
void run_parse_only(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void run_ratio(benchmark::State& state, const std::string& text, const Record<T>& record) {
  using Clock = std::chrono::steady_clock;
  // The braces matter: a default-initialized duration would hold an indeterminate value, and the
  // sums below start from these.
  Clock::duration strict_time{}, plain_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain(text));
    // This one reading ends the plain interval and starts the strict one, so no time falls between
    // the two.
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(strict(text, record));
    const auto t2 = Clock::now();
    plain_time += t1 - t0;
    strict_time += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(plain_time).count() / n;
  state.counters["strict_us"] = std::chrono::duration<double, std::micro>(strict_time).count() / n;
  // This divides the summed times, so long iterations weigh more than in a mean of per-iteration
  // ratios. With 200 ticks plain and 300 strict it gives 1.5; values above 1 mean the strict path
  // is slower. The tick unit cancels out.
  state.counters["ratio"] = static_cast<double>(strict_time.count()) / static_cast<double>(plain_time.count());
}

// Each text is generated once on first use and then shared by the four benchmarks of its document,
// so they all read the same string and generation stays outside the timed loops.
const std::string& envelope() {
  static const std::string s = envelope_text();
  return s;
}
const std::string& weights() {
  static const std::string s = weights_text();
  return s;
}
const std::string& node() {
  static const std::string s = node_text();
  return s;
}

// Each document gets four variants: DOM baseline, strict parse alone, strict parse with decode,
// and the interleaved ratio. A new document needs a text function, a record and this same set,
// plus the registrations below.
void BM_Envelope_Plain(benchmark::State& s) { run_plain(s, envelope()); }
void BM_Envelope_StrictParse(benchmark::State& s) { run_parse_only(s, envelope()); }
void BM_Envelope_Strict(benchmark::State& s) { run_strict(s, envelope(), envelope_record()); }
void BM_Envelope_Ratio(benchmark::State& s) { run_ratio(s, envelope(), envelope_record()); }
void BM_WeightsManifest_Plain(benchmark::State& s) { run_plain(s, weights()); }
void BM_WeightsManifest_StrictParse(benchmark::State& s) { run_parse_only(s, weights()); }
void BM_WeightsManifest_Strict(benchmark::State& s) { run_strict(s, weights(), weights_record()); }
void BM_WeightsManifest_Ratio(benchmark::State& s) { run_ratio(s, weights(), weights_record()); }
void BM_NodeManifest_Plain(benchmark::State& s) { run_plain(s, node()); }
void BM_NodeManifest_StrictParse(benchmark::State& s) { run_parse_only(s, node()); }
void BM_NodeManifest_Strict(benchmark::State& s) { run_strict(s, node(), node_record()); }
void BM_NodeManifest_Ratio(benchmark::State& s) { run_ratio(s, node(), node_record()); }

BENCHMARK(BM_Envelope_Plain);
BENCHMARK(BM_Envelope_StrictParse);
BENCHMARK(BM_Envelope_Strict);
BENCHMARK(BM_Envelope_Ratio);
// Only the displayed time unit changes for this much larger document. The plain_us and strict_us
// counters are in microseconds for every ratio benchmark regardless.
BENCHMARK(BM_WeightsManifest_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeightsManifest_StrictParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeightsManifest_Strict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WeightsManifest_Ratio)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeManifest_Plain);
BENCHMARK(BM_NodeManifest_StrictParse);
BENCHMARK(BM_NodeManifest_Strict);
BENCHMARK(BM_NodeManifest_Ratio);

}  // namespace

// Expands to the program's main(), so it has to stand outside the anonymous namespace. The
// registrations above have already run during static initialization by then.
BENCHMARK_MAIN();
