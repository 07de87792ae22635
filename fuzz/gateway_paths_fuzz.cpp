// Request paths: peer-file repository paths (segment decoding) and relay targets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/wire.hpp"

// Runs the input through the segment splitter and the relay target parser. Either may refuse it,
// and the checks apply only to accepted results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto segments = quorvel::gateway::safe_path_segments(text)) {
    for (const auto& segment : *segments) {
      // The checks see decoded segments, so "%2e%2e" must not come out as ".." nor "%2F" as a
      // slash inside a segment.
      if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
          segment.find('\0') != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  if (const auto target = quorvel::gateway::parse_relay_target(text)) {
    if (target->port == 0 || target->tail.empty() || target->tail[0] != '/') __builtin_trap();
  }
  return 0;
}
