// Engine launch settings read from the environment at each launch.
#include "workload/engine_env.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvel::workload {

// Reads the launch settings afresh on each call: a bind address that falls back to loopback when
// unset or empty, and a required image digest compared with the requested image.
std::string engine_bind_ip() {
  const char* v = std::getenv("VREL_ENGINE_BIND_IP");
  if (v == nullptr || *v == '\0') return "127.0.0.1";
  return v;
}

std::expected<void, std::string> check_baked_engine_digest(std::string_view image) {
  const char* v = std::getenv("VREL_ENGINE_IMAGE_DIGEST");
  const std::string_view baked = v == nullptr ? std::string_view() : std::string_view(v);
  // Trimming serves only this blank test; the comparison below is exact and uses the untrimmed
  // value.
  if (base::trim_ascii_whitespace(baked).empty())
    return std::unexpected(std::string("VREL_ENGINE_IMAGE_DIGEST is required for process runtime"));
  if (baked != image) return std::unexpected(fmt::format("engine mismatch: baked={}, requested={}", baked, image));
  return {};
}

}  // namespace quorvel::workload
