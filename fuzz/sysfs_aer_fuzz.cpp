// A PCI device's "aer_dev_correctable" / "aer_dev_nonfatal" / "aer_dev_fatal" counters.
#include <cstdint>

#include "fuzz_input.hpp"
#include "gpu/pcie.hpp"

// Writes the input to a memory file reused across runs, parses it as counters and prints their
// JSON. Both steps only have to finish.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel::fuzz::InputFile file;
  const auto counters = quorvel::gpu::parse_aer_counters(file.hold(quorvel::fuzz::as_text(data, size)));
  (void)quorvel::gpu::aer_counters_json(counters).dump();
  return 0;
}
