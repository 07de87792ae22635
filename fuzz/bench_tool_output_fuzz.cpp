// The benchmark tool's standard output: lines split within their cap, each parsed as an event,
// a result event turned into an outcome with AER snapshots around it.
#include <cstdint>

#include "benchmark/protocol.hpp"
#include "fuzz_input.hpp"

namespace benchmark = quorvel::benchmark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvel::fuzz::as_text(data, size);
  benchmark::LineSplitter lines(4096);
  benchmark::StderrTail tail;
  lines.feed(text);
  const benchmark::AerTotals before{1, 2, std::nullopt};
  const benchmark::AerTotals after{3, 1, 7};
  auto handle = [&](const std::string& line) {
    quorvel::fuzz::require(line.size() <= 4096, "a line stays within its cap");
    tail.add_line(line);
    const auto event = benchmark::parse_tool_line(line);
    if (event) {
      if (const auto* result = std::get_if<benchmark::ToolResult>(&*event)) {
        (void)benchmark::outcome_from_result(result->result, before, after);
      }
    }
  };
  while (auto line = lines.next()) handle(*line);
  if (auto last = lines.finish()) handle(*last);
  quorvel::fuzz::require(tail.text().size() <= benchmark::StderrTail::kHigh, "stderr tail stays bounded");
  return 0;
}
