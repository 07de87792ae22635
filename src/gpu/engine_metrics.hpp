// Engine metrics: the engine builds whose Prometheus metrics the worker understands, the
// process-wide registry of engines to measure, the latest measurement of each engine, and
// one probe of an engine's "/metrics" endpoint over plain HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "gpu/engine_metrics_target.hpp"

namespace quorvel::gpu {

enum class KnownEngineBuild : std::uint8_t {
  vllm_v0_26_0 = 0,
  vllm_v0_8_5 = 1,
  sglang_v0_5_17_cu129 = 2,
  sglang_v0_4_5_cu124 = 3,
};

struct EngineBuildMetrics {
  std::string_view engine;
  std::string_view tag;
  std::string_view kv_cache;
  std::string_view running;
  std::string_view waiting;
};

const EngineBuildMetrics& engine_build_metrics(KnownEngineBuild build);

// The build of (engine name, image reference): the image's tag (a digest after '@' ignored)
// looked up with the lower-cased engine name. None for an unknown pair or an untagged image.
std::optional<KnownEngineBuild> classify_engine_build(std::string_view engine, std::string_view image);

// The text form targets carry (`EngineMetricsTarget::engine_build`): engine + ":" + tag.
std::string engine_build_key(KnownEngineBuild build);
std::optional<KnownEngineBuild> parse_engine_build_key(std::string_view key);
// classify_engine_build in the text form, for the session's target discovery.
std::optional<std::string> classify_engine_build_key(std::string_view engine, std::string_view image);

// One measurement of one engine.
struct EngineSample {
  std::optional<double> kv_cache_pct;
  std::optional<std::uint64_t> num_running;
  std::optional<std::uint64_t> num_waiting;
  std::string workload_id;
  std::vector<std::uint32_t> gpu_ids;
  std::int64_t ts = 0;

  bool operator==(const EngineSample&) const = default;
};

// "ts", "workloadId", "gpuIds", then "kvCachePct", "numRunning", "numWaiting" when present.
base::json::Json engine_sample_json(const EngineSample& sample);

// The engines to measure, by workload id (ascending).
class EngineMetricsTargets {
 public:
  static EngineMetricsTargets& process();

  // Targets whose build key is not a known build are left out.
  void replace(std::vector<EngineMetricsTarget> targets);
  void upsert(EngineMetricsTarget target);
  void remove(std::string_view workload_id);
  std::vector<EngineMetricsTarget> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EngineMetricsTarget, std::less<>> targets_;
};

// The latest sample of every workload whose last probe gave one, by workload id (ascending).
class LatestEngineSamples {
 public:
  static LatestEngineSamples& process();

  void replace(std::map<std::string, EngineSample, std::less<>> samples);
  void remove(std::string_view workload_id);
  // Drops every workload that has no target in `targets`.
  void retain_targets(const std::vector<EngineMetricsTarget>& targets);
  std::vector<EngineSample> values() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, EngineSample, std::less<>> samples_;
};

// Removes the workload's target, then its latest sample; an unknown workload is no error.
void remove_engine_metrics_target(std::string_view workload_id);

// What the session calls at its start: replaces every target of the process and drops the
// latest samples of workloads that have none.
void publish_engine_metrics_targets(std::vector<EngineMetricsTarget> targets);

// One line of the Prometheus text format: (metric name, value); none for comments, blank
// lines, unterminated label blocks and values that are not finite numbers.
std::optional<std::pair<std::string_view, double>> parse_metric_line(std::string_view line);
// The largest value of every series named `name`; none when no line carries it.
std::optional<double> lookup_metric(std::string_view body, std::string_view name);
// `value` as a count: whole, 0 or more and at most 2^53 - 1.
std::optional<std::uint64_t> metric_count(double value);

// The sample a metrics body gives for a target, none when the body has none of the three.
std::optional<EngineSample> engine_sample_from_body(std::string_view body, const EngineMetricsTarget& target,
                                                    KnownEngineBuild build, std::int64_t tick_ms);

inline constexpr std::size_t kMetricsBodyLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kMetricsProbeTimeout{1};
inline constexpr std::size_t kMetricsProbesInFlight = 8;

// GET "http://" + host + ":" + port + "/metrics"; the body, or the failure's text.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_engine_metrics(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration timeout = kMetricsProbeTimeout);

// One probe: a sample, nothing (no known metric, or a failure, which is logged as
// "engine metrics probe omitted"), or the failure's text.
using ProbeOutcome = std::expected<std::optional<EngineSample>, std::string>;
boost::asio::awaitable<ProbeOutcome> probe_engine_metrics(EngineMetricsTarget target, std::int64_t tick_ms,
                                                          std::chrono::steady_clock::duration timeout = kMetricsProbeTimeout);

// Probes every target, at most kMetricsProbesInFlight at once; the samples in the order the
// probes finished.
boost::asio::awaitable<std::vector<EngineSample>> probe_engine_round(std::vector<EngineMetricsTarget> targets,
                                                                     std::int64_t tick_ms,
                                                                     std::chrono::steady_clock::duration timeout = kMetricsProbeTimeout);

}  // namespace quorvel::gpu
