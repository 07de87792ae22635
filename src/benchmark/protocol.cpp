// Job file, tool output lines, result outcomes and the bounded line and stderr buffers.
#include "benchmark/protocol.hpp"

#include <fcntl.h>

#include <chrono>
#include <limits>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace quorvel::benchmark {

namespace {

std::int64_t now_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The flag `compared` is set and not cleared here, so one flag passed to several calls tells
// whether at least one counter had both readings. A counter that went from 5 to 8 gives 3; one
// that fell, as after a reset, gives 0 instead of wrapping around.
std::uint64_t new_errors(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after, bool& compared) {
  if (!before || !after) return 0;
  compared = true;
  return *after > *before ? *after - *before : 0;
}

}  // namespace

std::string engine_base_url(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out = "http://";
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

Json job_file_json(const RunBenchmarkPayload& payload, const BenchRun& run,
                   const std::optional<std::filesystem::path>& corpus_dir, const BenchHostFacts& facts,
                   std::string_view engine_host, std::uint16_t engine_port) {
  Json job = Json::object();
  job["baseUrl"] = engine_base_url(engine_host, engine_port);
  job["model"] = payload.model.hf_repo;
  job["profile"] = run.load_profile;
  // The objective and the pruning are written as null when unset, while the optional host facts
  // and the corpus folder below are left out of the object altogether.
  job["objective"] = payload.objective ? Json(*payload.objective) : Json(nullptr);
  job["pruning"] = run.pruning.value_or(Json(nullptr));
  job["maxParallel"] = payload.max_parallel_requests;
  job["gpuIds"] = gpu_ids_json(run_list_gpus(payload));
  if (facts.locked_clock_mhz) job["lockedClockMhz"] = *facts.locked_clock_mhz;
  job["cpuPhysicalCores"] = facts.cpu_physical_cores;
  if (facts.pcie_min_gen) job["pcieMinGen"] = *facts.pcie_min_gen;
  if (facts.pcie_min_width) job["pcieMinWidth"] = *facts.pcie_min_width;
  if (facts.pcie_bandwidth_gbps) job["pcieBandwidthGbps"] = *facts.pcie_bandwidth_gbps;
  if (corpus_dir) job["corpusDir"] = corpus_dir->string();
  return job;
}

std::expected<std::filesystem::path, std::string> write_job_file(const std::filesystem::path& runtime_dir,
                                                                 std::int64_t result_id, const Json& job) {
  const std::filesystem::path path =
      runtime_dir / ("bench-job-" + std::to_string(result_id) + "-" + std::to_string(now_unix_millis()) + ".json");
  // With the replace handler, bytes that are not UTF-8 become replacement characters; the default
  // handler would throw out of a function that reports its errors by value.
  const std::string text = job.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A job file of a run that started in the same millisecond is replaced, never followed.
  if (auto written = base::fs::replace_file_atomically(path, text, 0600); !written) {
    return std::unexpected("cannot write job file: " + written.error().message());
  }
  return path;
}

std::optional<ToolEvent> parse_tool_line(std::string_view line) {
  line = base::trim_ascii_whitespace(line);
  if (line.empty()) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, so ordinary printed
  // text among the events is passed over.
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto event = value.find("event");
  if (event == value.end() || !event->is_string()) return std::nullopt;
  const std::string& kind = event->get_ref<const std::string&>();
  if (kind == "phase" || kind == "point") {
    const auto phase = value.find("phase");
    if (phase == value.end() || !phase->is_string()) return std::nullopt;
    ToolPhase out{phase->get<std::string>(), std::nullopt};
    if (kind == "point") {
      // A concurrency that is missing, negative or fractional leaves the field empty but still
      // yields the phase; 4 is taken, -1 and 4.5 are not.
      const auto c = value.find("concurrency");
      if (c != value.end() && c->is_number_unsigned()) out.concurrency = c->get<std::uint64_t>();
    }
    return out;
  }
  if (kind == "result") return ToolResult{std::move(value)};
  return std::nullopt;
}

BenchOutcome outcome_from_result(const Json& result, const std::optional<AerTotals>& before,
                                 const std::optional<AerTotals>& after) {
  // An absent key reads as null, so a result without columns or metrics still gives an outcome,
  // with null in their place.
  auto member = [&result](std::string_view key) {
    const auto it = result.find(key);
    return it == result.end() ? Json(nullptr) : *it;
  };
  Json columns = member("columns");
  Json metrics = member("metrics");
  const Json status = member("status");
  const std::string status_text = status.is_string() ? status.get<std::string>() : std::string();

  // Both early returns hand columns and metrics on as the tool sent them; the error counters are
  // merged into a success alone. Any other status, a missing one included, goes on to the success
  // path.
  if (status_text == "disqualified") {
    std::optional<std::string> reason;
    if (metrics.is_object()) {
      const auto it = metrics.find("disqualified_reason");
      if (it != metrics.end() && it->is_string()) reason = it->get<std::string>();
    }
    return BenchDisqualified{std::move(columns), std::move(metrics), std::move(reason)};
  }
  if (status_text == "dominated") return BenchDominated{std::move(columns), std::move(metrics)};

  std::vector<std::string> warnings;
  if (metrics.is_object()) {
    const auto it = metrics.find("env_warnings");
    if (it != metrics.end() && it->is_array()) {
      for (const Json& w : *it) {
        if (w.is_string()) warnings.push_back(w.get<std::string>());
      }
    }
  }
  // Correctable errors going from 10 to 14, nonfatal ones unread and fatal ones staying at 0 give
  // a sum of 4 with `compared` true. The sum has 64 bits because three 32-bit differences can
  // exceed 32 bits; it is capped when narrowed.
  bool compared = false;
  std::uint64_t sum = 0;
  if (before && after) {
    sum += new_errors(before->correctable, after->correctable, compared);
    sum += new_errors(before->nonfatal, after->nonfatal, compared);
    sum += new_errors(before->fatal, after->fatal, compared);
  }
  const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  // The tool may have listed this warning itself, so it is added just once.
  if (total > 0 && std::find(warnings.begin(), warnings.end(), "pcie_errors") == warnings.end()) {
    warnings.emplace_back("pcie_errors");
  }
  if (metrics.is_object()) {
    // The list is written back even when empty, and it replaces the tool's own, so entries that
    // were not strings disappear from the metrics.
    metrics["env_warnings"] = warnings;
    if (after) {
      if (!metrics.contains("env_quality")) metrics["env_quality"] = Json::object();
      Json& quality = metrics["env_quality"];
      // An "env_quality" that the tool sent as something other than an object is left untouched.
      if (quality.is_object()) {
        Json errors = Json::object();
        if (after->correctable) errors["correctable"] = *after->correctable;
        if (after->nonfatal) errors["nonfatal"] = *after->nonfatal;
        if (after->fatal) errors["fatal"] = *after->fatal;
        if (!errors.empty()) quality["pcie_errors"] = std::move(errors);
        // A stored 0 means that counters were compared and none rose; without a comparison the key
        // is absent.
        if (compared) quality["pcie_new_errors"] = total;
      }
    }
  }
  return BenchSuccess{std::move(columns), std::move(metrics), std::move(warnings)};
}

// Bytes collect in `pending_` across calls until a newline moves them to `ready_`. With a limit of
// 4 and splitting on, "abcdefghij\n" comes out as "abcd", "efgh" and "ij"; with splitting off it
// is counted once in `dropped_`, and `skipping_` discards the rest up to the newline.
void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      pending_.append(piece);
      while (pending_.size() > max_line_) {
        if (!split_long_) {
          pending_.clear();
          skipping_ = true;
          ++dropped_;
          break;
        }
        ready_.push_back(pending_.substr(0, max_line_));
        pending_.erase(0, max_line_);
      }
    }
    // Without a newline the piece stays pending, or the skipping stays on, for the next call.
    if (nl == std::string_view::npos) return;
    if (!skipping_) {
      if (pending_.ends_with('\r')) pending_.pop_back();
      ready_.push_back(std::move(pending_));
    }
    // The string was moved from or belongs to a dropped line; clearing it gives the next line a
    // known empty start.
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<std::string> LineSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  std::string line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

std::optional<std::string> LineSplitter::finish() {
  // Lines still waiting in `ready_` are not returned here, so callers drain next() first to keep
  // the order.
  if (skipping_ || pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

void StderrTail::add_line(std::string_view line) {
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() <= kHigh) return;
  // Cutting to half the limit means the erase runs once per several KiB rather than on each line.
  // At 16400 bytes the cut starts at 8208 and then moves past UTF-8 continuation bytes, so the
  // tail begins on a whole character and may be a few bytes under 8192.
  std::size_t start = text_.size() - kKeep;
  while (start < text_.size() && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) ++start;
  text_.erase(0, start);
}

}  // namespace quorvel::benchmark
