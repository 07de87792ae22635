// The two channels between the worker and the benchmark tool: the job file passed with
// "--job", and the tool's standard output, one JSON event per line; plus how the kept
// result event becomes the run's outcome and how standard error is kept to a bounded tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <deque>
#include <expected>
#include <string_view>
#include <variant>

#include "benchmark/host_facts.hpp"
#include "benchmark/outcome.hpp"
#include "benchmark/payloads.hpp"

namespace quorvel::benchmark {

// "http://host:port", an IPv6 host in brackets.
std::string engine_base_url(std::string_view host, std::uint16_t port);

Json job_file_json(const RunBenchmarkPayload& payload, const BenchRun& run,
                   const std::optional<std::filesystem::path>& corpus_dir, const BenchHostFacts& facts,
                   std::string_view engine_host, std::uint16_t engine_port);

// Writes the job file "bench-job-<resultId>-<ms>.json" into `runtime_dir`; its path, or the
// error after "cannot write job file: ".
std::expected<std::filesystem::path, std::string> write_job_file(const std::filesystem::path& runtime_dir,
                                                                 std::int64_t result_id, const Json& job);

// One recognised line of the tool's standard output.
struct ToolPhase {
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  bool operator==(const ToolPhase&) const = default;
};
struct ToolResult {
  Json result;
  bool operator==(const ToolResult&) const = default;
};
using ToolEvent = std::variant<ToolPhase, ToolResult>;

// Nothing for a line that is empty, not JSON, not an object, without a string "event", or of
// an event the worker does not read.
std::optional<ToolEvent> parse_tool_line(std::string_view line);

// The outcome of a tool that exited 0 with `result` as its last result event.
BenchOutcome outcome_from_result(const Json& result, const std::optional<AerTotals>& before,
                                 const std::optional<AerTotals>& after);

// Lines of a byte stream, each at most `max_line` bytes. A longer line is dropped whole
// (counted in `dropped`), or, with `split_long`, handed on in pieces of `max_line` bytes.
// "\n" and "\r\n" end a line; the remainder at the end counts as one.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line, bool split_long = false) : max_line_(max_line), split_long_(split_long) {}

  // Appends bytes; complete lines are then taken with next().
  void feed(std::string_view bytes);
  std::optional<std::string> next();
  // The unterminated remainder as a last line (none when empty or dropped).
  std::optional<std::string> finish();
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_line_;
  bool split_long_;
  std::string pending_;
  std::deque<std::string> ready_;
  bool skipping_ = false;
  std::size_t dropped_ = 0;
};

// Standard error kept as its tail: above 16 KiB only the last 8 KiB stay.
class StderrTail {
 public:
  static constexpr std::size_t kHigh = 16384;
  static constexpr std::size_t kKeep = 8192;
  void add_line(std::string_view line);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace quorvel::benchmark
