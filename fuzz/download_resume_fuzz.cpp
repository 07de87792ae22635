// The resume file of a multi-part download, read back from disk at the next attempt.
#include <cstdint>

#include "fuzz_input.hpp"
#include "transfer/resume_file.hpp"

namespace transfer = quorvel::transfer;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (const auto state = transfer::decode_sidecar(text)) {
    const auto again = transfer::decode_sidecar(transfer::encode_sidecar(*state));
    require(again.has_value() && *again == *state, "a written resume file reads back equal");
    (void)transfer::sidecar_valid(*state, state->size);
  }
  return 0;
}
