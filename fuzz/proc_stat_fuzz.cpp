// /proc/<pid>/stat texts: the start-time field the node's handover and the process engines'
// records identify a process by. Both readers of the field must agree on every input.
#include <charconv>
#include <cstdint>

#include "base/proc.hpp"
#include "fuzz_input.hpp"
#include "workload/process_workloads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  const auto ticks = quorvel::base::proc::stat_start_ticks(text);
  const auto field = quorvel::workload::stat_start_time_field(text);
  if (ticks) quorvel::fuzz::require(field.has_value(), "a start time without its field");
  if (field) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
    const bool number = ec == std::errc{} && end == field->data() + field->size();
    quorvel::fuzz::require(number == ticks.has_value(), "the readers disagree on the field");
    if (number) quorvel::fuzz::require(value == *ticks, "the readers disagree on the value");
  }
  return 0;
}
