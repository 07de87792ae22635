// Release signatures and release keys: the input as a signature file over a fixed artifact
// under a fixed key, and as a key text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/signed_release.hpp"

namespace {
constexpr std::string_view kKey = "RWT7xeNcoHw7EvSBJImk+0U13KdRKHHI59Wvwi+fOTs85ZOtobJHFfpn";
constexpr std::string_view kArtifact = "#!/bin/sh\necho new build\n";
constexpr std::string_view kRunning = "20240101000000-0123456789abcdef0123456789abcdef01234567";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = quorvel::update::decode_update_key(text); key && key->size() != 42) std::abort();
  auto verified = quorvel::update::verify_signed_artifact(kKey, kArtifact, text, "gpu-quorvel-worker", kRunning);
  // Only a signature made with the key's secret verifies, and then it names the artifact.
  if (verified && verified->artifact != "gpu-quorvel-worker") std::abort();
  (void)quorvel::update::build_timestamp(text);
  return 0;
}
