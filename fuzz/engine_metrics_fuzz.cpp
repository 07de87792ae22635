// An inference engine's "/metrics" body (Prometheus text), read for every known build.
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "gpu/engine_metrics.hpp"

namespace gpu = quorvel::gpu;
using quorvel::fuzz::require;

// Reads the same bytes as single metric lines, as a whole body once per listed build, and as a
// build key. Target and timestamp are fixed, so a sample varies only with the body and the build.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = quorvel::fuzz::as_text(data, size);
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (const auto metric = gpu::parse_metric_line(rest.substr(0, end))) {
      // The bound is 2^53 - 1; up to there a double holds every whole number exactly.
      if (const auto count = gpu::metric_count(metric->second)) require(*count <= 9007199254740991ULL, "count range");
    }
    // Without a newline `end` is npos, and npos + 1 wraps to 0, which would return the same `rest`
    // forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const gpu::EngineMetricsTarget target{"c0ffee", "127.0.0.1", {0, 1}, 8000, ""};
  for (const auto build : {gpu::KnownEngineBuild::vllm_v0_26_0, gpu::KnownEngineBuild::vllm_v0_8_5,
                           gpu::KnownEngineBuild::sglang_v0_5_17_cu129, gpu::KnownEngineBuild::sglang_v0_4_5_cu124}) {
    if (const auto sample = gpu::engine_sample_from_body(body, target, build, 1700000000000)) {
      if (sample->kv_cache_pct) require(*sample->kv_cache_pct >= 0 && *sample->kv_cache_pct <= 100, "kv cache share");
      (void)gpu::engine_sample_json(*sample).dump();
    }
  }
  // Image references and build keys come from container labels and the controller.
  (void)gpu::classify_engine_build_key("vllm", body);
  (void)gpu::parse_engine_build_key(body);
  return 0;
}
