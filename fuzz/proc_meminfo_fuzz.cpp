// "/proc/meminfo" as the telemetry and the registration read it.
#include <cmath>
#include <cstdint>

#include "fuzz_input.hpp"
#include "gpu/host_memory.hpp"

using quorvel::fuzz::require;

// Has the memory reader parse the input by path and checks that the three sizes it returns are
// finite and not negative.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel::fuzz::InputFile file;
  const auto memory = quorvel::gpu::read_host_memory(file.hold(quorvel::fuzz::as_text(data, size)));
  // The isfinite test is needed as well, since infinity would pass the >= 0 comparison.
  require(std::isfinite(memory.total_gb) && memory.total_gb >= 0, "total is a size");
  require(std::isfinite(memory.used_gb) && memory.used_gb >= 0, "used is a size");
  require(std::isfinite(memory.available_gb) && memory.available_gb >= 0, "available is a size");
  return 0;
}
