// Engine metrics: build table, target and sample registries, Prometheus parsing and probes.
#include "gpu/engine_metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "base/ascii.hpp"
#include "base/async.hpp"
#include "base/http_get.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorvel::gpu {

namespace http = boost::beast::http;

namespace {

// Turns the Prometheus text served by known inference engines into load samples, and keeps two
// process-wide registries: the engines to measure and the latest sample of each. A round starts in
// probe_engine_round, where a few workers share one target list; each probe resolves the target's
// build key, fetches the body under a deadline, and looks up the three metric names of that build.
// Failures stay inside the probe, so a round returns only the samples it got. Each registry has
// its own mutex and hands out copies, so callers never hold references into the maps.
constexpr std::string_view kEngineMetricsLog = "gpu_quorvel_worker::gpu::engine_metrics";

// A KnownEngineBuild value is the index of its row here, so the rows must keep the order of the
// enum. The two vllm rows differ in the name of the cache metric, which is why the tag is matched
// and not just the engine.
constexpr std::array<EngineBuildMetrics, 4> kBuilds{{
    {"vllm", "v0.26.0", "vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"},
    {"vllm", "v0.8.5", "vllm:gpu_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"},
    {"sglang", "v0.5.17-cu129", "sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"},
    {"sglang", "v0.4.5-cu124", "sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"},
}};

// The colon has to count as a name character, because the names looked up here, such as
// "vllm:num_requests_running", contain one.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

namespace {

std::optional<double> parse_double(std::string_view word) {
  double value = 0;
  const char* first = word.data();
  const char* last = word.data() + word.size();
  if (first != last && *first == '+') ++first;  // "+Inf" and "+1" are valid in the exposition format
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole word must be consumed, so "12abc" gives none instead of 12. A value outside the
  // range of double also ends here through ec.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

}  // namespace

const EngineBuildMetrics& engine_build_metrics(KnownEngineBuild build) {
  // There is no bounds check, so the value must be one of the enumerators. The string-based
  // lookups below only cast indexes that lie inside the table.
  return kBuilds[static_cast<std::size_t>(build)];
}

std::optional<KnownEngineBuild> classify_engine_build(std::string_view engine, std::string_view image) {
  // The digest goes first because it has a colon of its own: in "repo/vllm:v0.8.5@sha256:ab" the
  // last colon would otherwise be the one after "sha256".
  if (const auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto slash = image.rfind('/');
  // A colon before the last slash belongs to a registry port, not a tag: "host:5000/vllm" is
  // untagged and gives none, while "host:5000/vllm:v0.8.5" yields the tag "v0.8.5".
  if (slash != std::string_view::npos && colon < slash) return std::nullopt;
  const std::string_view tag = image.substr(colon + 1);
  const std::string name = base::ascii_lowercase(engine);
  for (std::size_t i = 0; i < kBuilds.size(); ++i) {
    // The engine name is matched in lower case, but the tag must match exactly, including its
    // "-cu" suffix.
    if (kBuilds[i].engine == name && kBuilds[i].tag == tag) return static_cast<KnownEngineBuild>(i);
  }
  return std::nullopt;
}

std::string engine_build_key(KnownEngineBuild build) {
  const auto& row = engine_build_metrics(build);
  std::string key(row.engine);
  key += ':';
  key += row.tag;
  return key;
}

std::optional<KnownEngineBuild> parse_engine_build_key(std::string_view key) {
  for (std::size_t i = 0; i < kBuilds.size(); ++i) {
    const auto build = static_cast<KnownEngineBuild>(i);
    // Rebuilding each key and comparing it keeps this the exact inverse of engine_build_key, with
    // no second format to maintain. Unlike classify_engine_build, it does not fold case.
    if (engine_build_key(build) == key) return build;
  }
  return std::nullopt;
}

std::optional<std::string> classify_engine_build_key(std::string_view engine, std::string_view image) {
  const auto build = classify_engine_build(engine, image);
  if (!build) return std::nullopt;
  return engine_build_key(*build);
}

Json engine_sample_json(const EngineSample& sample) {
  Json out = Json::object();
  out["ts"] = sample.ts;
  out["workloadId"] = sample.workload_id;
  out["gpuIds"] = sample.gpu_ids;
  if (sample.kv_cache_pct) {
    if (std::isfinite(*sample.kv_cache_pct)) {
      out["kvCachePct"] = *sample.kv_cache_pct;
    } else {
      // JSON has no number for NaN or infinity, so such a value is written as null. A reader can
      // tell it from an absent key, which means the metric was not measured.
      out["kvCachePct"] = nullptr;
    }
  }
  if (sample.num_running) out["numRunning"] = *sample.num_running;
  if (sample.num_waiting) out["numWaiting"] = *sample.num_waiting;
  return out;
}

// ---- registries ----------------------------------------------------------------------

namespace {

// Both registries are maps keyed by workload id with the same removal and copy-out.
template <typename Map>
void erase_workload(Map& map, std::string_view workload_id) {
  // The maps use std::less<>, so find accepts the string_view without building a std::string. An
  // id that is not in the map leaves it unchanged.
  if (const auto found = map.find(workload_id); found != map.end()) map.erase(found);
}

template <typename Map>
std::vector<typename Map::mapped_type> values_of(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  // This copies in map order, which gives ascending workload ids. The caller must hold the
  // registry's mutex until the copy is complete.
  for (const auto& [id, value] : map) out.push_back(value);
  return out;
}

}  // namespace

EngineMetricsTargets& EngineMetricsTargets::process() {
  static EngineMetricsTargets targets;
  return targets;
}

void EngineMetricsTargets::replace(std::vector<EngineMetricsTarget> targets) {
  // The new map is built before the lock is taken, so readers wait only for the final move and
  // never see a half-filled registry. When two targets share a container id, the later one wins.
  std::map<std::string, EngineMetricsTarget, std::less<>> next;
  for (auto& target : targets) {
    if (!parse_engine_build_key(target.engine_build)) continue;
    // The id is copied out first because the next line moves the target that holds it.
    std::string id = target.container_id;
    next.insert_or_assign(std::move(id), std::move(target));
  }
  std::lock_guard lock(mutex_);
  targets_ = std::move(next);
}

void EngineMetricsTargets::upsert(EngineMetricsTarget target) {
  // An unknown build key makes this a no-op: an entry already stored under the same container id
  // stays as it was.
  if (!parse_engine_build_key(target.engine_build)) return;
  std::string id = target.container_id;
  std::lock_guard lock(mutex_);
  targets_.insert_or_assign(std::move(id), std::move(target));
}

void EngineMetricsTargets::remove(std::string_view workload_id) {
  std::lock_guard lock(mutex_);
  erase_workload(targets_, workload_id);
}

std::vector<EngineMetricsTarget> EngineMetricsTargets::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_of(targets_);
}

LatestEngineSamples& LatestEngineSamples::process() {
  static LatestEngineSamples samples;
  return samples;
}

void LatestEngineSamples::replace(std::map<std::string, EngineSample, std::less<>> samples) {
  std::lock_guard lock(mutex_);
  // The whole map is swapped in, so a workload missing from the new samples loses its old one.
  samples_ = std::move(samples);
}

void LatestEngineSamples::remove(std::string_view workload_id) {
  std::lock_guard lock(mutex_);
  erase_workload(samples_, workload_id);
}

void LatestEngineSamples::retain_targets(const std::vector<EngineMetricsTarget>& targets) {
  // The views point into the caller's targets, which outlive this call, so no ids are copied.
  std::set<std::string_view> keep;
  for (const auto& target : targets) keep.insert(target.container_id);
  std::lock_guard lock(mutex_);
  std::erase_if(samples_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

std::vector<EngineSample> LatestEngineSamples::values() const {
  std::lock_guard lock(mutex_);
  return values_of(samples_);
}

void remove_engine_metrics_target(std::string_view workload_id) {
  // The registries lock separately, so a reader running between these two calls can still see the
  // sample of a target that is already gone.
  EngineMetricsTargets::process().remove(workload_id);
  LatestEngineSamples::process().remove(workload_id);
}

void publish_engine_metrics_targets(std::vector<EngineMetricsTarget> targets) {
  // The list is passed by copy here because the next line still needs it.
  EngineMetricsTargets::process().replace(targets);
  LatestEngineSamples::process().retain_targets(targets);
}

// ---- parsing -------------------------------------------------------------------------

std::optional<std::pair<std::string_view, double>> parse_metric_line(std::string_view line) {
  line = base::trim_ascii_whitespace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t name_end = 0;
  while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
  // A name that fills the whole line has no value. Returning here also guarantees that rest is not
  // empty when its first character is read below.
  if (name_end == line.size()) return std::nullopt;
  const std::string_view name = line.substr(0, name_end);
  std::string_view rest = line.substr(name_end);
  // The closing brace is searched with quotes in mind, since a label value may contain one: in
  // `m{a="x}y"} 3 1700` the brace after x is skipped, the one after the quote ends the block, and
  // the value is 3.
  if (rest.front() == '{') {
    bool quoted = false;
    bool escaped = false;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (escaped) {
        escaped = false;
      } else if (quoted && c == '\\') {
        // Inside quotes a backslash shields the next character, so an escaped quote does not end
        // the label value.
        escaped = true;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == '}') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return std::nullopt;
    rest = rest.substr(close + 1);
  }
  rest = base::trim_ascii_whitespace(rest);
  // Only the first word after the labels is read, so a timestamp behind the value is ignored.
  std::size_t word_end = 0;
  while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
  if (word_end == 0) return std::nullopt;
  const auto value = parse_double(rest.substr(0, word_end));
  // The number parser accepts "NaN" and "+Inf", so finiteness needs its own check.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::pair{name, *value};
}

std::optional<double> lookup_metric(std::string_view body, std::string_view name) {
  std::optional<double> best;
  while (!body.empty()) {
    const auto end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    // A last line without a newline leaves body empty, which ends the loop after that line is
    // handled.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    // Cheap filter before the full parse: the name must lead the (trimmed) line.
    const std::string_view trimmed = base::trim_ascii_whitespace(line);
    if (!trimmed.starts_with(name)) continue;
    const auto parsed = parse_metric_line(trimmed);
    // The prefix test above also lets longer names through, such as "sglang:token_usage_x" for
    // "sglang:token_usage", so the parsed name is compared in full.
    if (!parsed || parsed->first != name) continue;
    // Series that differ only in their labels collapse to the largest value: 2, 7 and 4 give 7,
    // not their sum.
    best = best ? std::max(*best, parsed->second) : parsed->second;
  }
  return best;
}

std::optional<std::uint64_t> metric_count(double value) {
  constexpr double kMax = 9007199254740991.0;
  // Writing the test as !(value >= 0) also rejects NaN, which fails every comparison. 3.0 passes
  // and 3.5 does not.
  if (!(value >= 0) || value > kMax || std::trunc(value) != value) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<EngineSample> engine_sample_from_body(std::string_view body, const EngineMetricsTarget& target,
                                                    KnownEngineBuild build, std::int64_t tick_ms) {
  const auto& names = engine_build_metrics(build);
  EngineSample sample;
  // The engine reports a fraction and the sample holds a percentage, so 0.25 becomes 25. A value
  // outside 0 to 1 is left out rather than clamped.
  if (const auto kv = lookup_metric(body, names.kv_cache); kv && *kv >= 0 && *kv <= 1) sample.kv_cache_pct = *kv * 100;
  if (const auto running = lookup_metric(body, names.running)) sample.num_running = metric_count(*running);
  if (const auto waiting = lookup_metric(body, names.waiting)) sample.num_waiting = metric_count(*waiting);
  if (!sample.kv_cache_pct && !sample.num_running && !sample.num_waiting) return std::nullopt;
  sample.workload_id = target.container_id;
  sample.gpu_ids = target.gpu_indices;
  // The time is the caller's tick, not the moment of the reply, so all samples of one round carry
  // the same timestamp.
  sample.ts = tick_ms;
  return sample;
}

// ---- HTTP ----------------------------------------------------------------------------

namespace {

using FetchResult = std::expected<std::string, std::string>;

std::string status_text(unsigned code) {
  std::string text = "HTTP " + std::to_string(code);
  const auto reason = http::obsolete_reason(static_cast<http::status>(code));
  // Beast returns this placeholder for codes it does not know; those give only the number, while
  // 503 gives "HTTP 503 Service Unavailable".
  if (!reason.empty() && reason != "<unknown-status>") {
    text += ' ';
    text.append(reason.data(), reason.size());
  }
  return text;
}

asio::awaitable<FetchResult> fetch_once(std::string host, std::uint16_t port, std::chrono::steady_clock::duration deadline) {
  // Built in a statement of its own: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  base::HttpGetRequest request{.host = std::move(host),
                               .port = port,
                               .target = "/metrics",
                               .body_limit = kMetricsBodyLimit,
                               .wants_body = [](unsigned code) { return code >= 200 && code <= 299; }};
  auto reply = co_await base::http_get(std::move(request), deadline);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The status is checked before the body, so an error page is reported by its code and not as an
  // oversized or badly encoded response.
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(status_text(reply->status));
  // The text repeats the size of kMetricsBodyLimit by hand, so the two must change together.
  if (reply->body_over_limit) co_return std::unexpected(std::string("response exceeded 1 MiB"));
  if (!base::is_valid_utf8(reply->body)) co_return std::unexpected(std::string("response is not UTF-8"));
  co_return std::move(reply->body);
}

}  // namespace

asio::awaitable<FetchResult> fetch_engine_metrics(std::string host, std::uint16_t port,
                                                  std::chrono::steady_clock::duration timeout) {
  // The time limit is applied twice: as a duration inside the request and as this fixed point in
  // time around the whole operation. The fixed point also lets the check below recognise an error
  // that arrived once time was up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto op = fetch_once(std::move(host), port, timeout);
  auto result = co_await base::with_deadline(deadline, std::move(op));
  // A request cut off by the deadline may still finish with its cancellation's error.
  if (!result || (!*result && std::chrono::steady_clock::now() >= deadline))
    co_return std::unexpected(std::string("request timed out"));
  co_return std::move(*result);
}

asio::awaitable<ProbeOutcome> probe_engine_metrics(EngineMetricsTarget target, std::int64_t tick_ms,
                                                   std::chrono::steady_clock::duration timeout) {
  const auto build = parse_engine_build_key(target.engine_build);
  // An unknown build ends as an empty success, without a request or a log line.
  if (!build) co_return std::optional<EngineSample>();
  std::string host = target.address;
  auto body = co_await fetch_engine_metrics(std::move(host), target.port, timeout);
  if (!body) {
    log::warn(kEngineMetricsLog, "engine metrics probe omitted", {{"workload_id", target.container_id}, {"error", body.error()}});
    co_return std::unexpected(std::move(body.error()));
  }
  co_return engine_sample_from_body(*body, target, *build, tick_ms);
}

namespace {

// State shared by the workers of one round. The targets are not changed once the workers start, so
// they are read without a lock; the mutex guards only the samples.
struct RoundState {
  std::vector<EngineMetricsTarget> targets;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<EngineSample> samples;
};

asio::awaitable<void> probe_worker(std::shared_ptr<RoundState> state, std::int64_t tick_ms,
                                   std::chrono::steady_clock::duration timeout) {
  for (;;) {
    // The atomic counter gives each index to exactly one worker, so a slow engine holds up one
    // worker while the others go on through the list.
    const std::size_t i = state->next.fetch_add(1);
    if (i >= state->targets.size()) co_return;
    EngineMetricsTarget target = state->targets[i];
    auto outcome = co_await probe_engine_metrics(std::move(target), tick_ms, timeout);
    // The outcome has two layers: a failed probe, and a successful one that found no usable
    // metric. Only a real sample is stored, and the lock is taken after the await, so it is never
    // held across a suspension.
    if (outcome && *outcome) {
      std::lock_guard lock(state->mutex);
      state->samples.push_back(std::move(**outcome));
    }
  }
}

}  // namespace

asio::awaitable<std::vector<EngineSample>> probe_engine_round(std::vector<EngineMetricsTarget> targets,
                                                              std::int64_t tick_ms,
                                                              std::chrono::steady_clock::duration timeout) {
  if (targets.empty()) co_return std::vector<EngineSample>();
  // Each worker holds its own reference, so the state lives until the last of them is done with
  // it.
  auto state = std::make_shared<RoundState>();
  state->targets = std::move(targets);
  // With a limit of 8, 3 targets start 3 workers and 20 targets start 8. If all 20 time out, the
  // round lasts about three timeouts, not twenty.
  const std::size_t workers = std::min(kMetricsProbesInFlight, state->targets.size());
  const auto ex = co_await asio::this_coro::executor;
  std::vector<base::ScopedTask> tasks;
  tasks.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) tasks.emplace_back(base::spawn(ex, probe_worker(state, tick_ms, timeout)));
  // All workers must be joined before the samples are moved out, or a late one could still append
  // to them.
  for (auto& task : tasks) co_await task.handle().join();
  std::lock_guard lock(state->mutex);
  co_return std::move(state->samples);
}

}  // namespace quorvel::gpu
