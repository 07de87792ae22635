// "/proc/cpuinfo" as the registration's host facts read it.
#include <cstdint>

#include "fuzz_input.hpp"
#include "link/host_facts.hpp"

using quorvel::fuzz::require;

// Puts the input into the memory file and lets the host facts reader parse it by path. Whatever
// the text holds, at least one physical core must be reported.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel::fuzz::InputFile file;
  const auto info = quorvel::link::read_host_cpu_info(8, file.hold(quorvel::fuzz::as_text(data, size)));
  require(info.physical_cores > 0, "at least one core");
  if (info.model) (void)quorvel::link::truncate_utf16(*info.model, 512);
  return 0;
}
