// "/proc/self/status" fields the hardware-control checks read (capabilities, user ids).
#include <cstdint>

#include "fuzz_input.hpp"
#include "gpu/hwctl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel::fuzz::InputFile file;
  const auto& path = file.hold(quorvel::fuzz::as_text(data, size));
  (void)quorvel::gpu::read_proc_status_field("CapEff:", path);
  (void)quorvel::gpu::read_proc_status_field("Uid:", path);
  return 0;
}
