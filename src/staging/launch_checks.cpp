// The models-cache check and the managed-engine name rule.
#include "staging/launch_checks.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "cache/layout.hpp"
#include "cache/status.hpp"

namespace quorvel::staging {

namespace fs = std::filesystem;

std::expected<void, std::string> check_models_cache_dir(const fs::path& primary) {
  std::error_code ec;
  if (!fs::exists(primary, ec))
    return std::unexpected(
        fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.", primary.string()));
  fs::directory_iterator listing(primary, ec);
  if (ec) return std::unexpected(fmt::format("Models cache \"{}\" is not readable by the worker.", primary.string()));
  const auto usable = cache::usable_free_bytes(primary);
  if (!usable || *usable == 0)
    return std::unexpected(fmt::format(
        "Models cache \"{}\" has no usable space. GPU Quorvel keeps 100 MiB free for the OS.", primary.string()));
  return {};
}

std::expected<void, std::string> check_models_cache(const fs::path& manifest_path) {
  const cache::CacheRoots roots = cache::cache_roots_from_manifest(manifest_path);
  return check_models_cache_dir(roots.primary.host_path);
}

bool is_managed_container_name(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"recipe-", "bench-infer-", "engine-test-", "infer-"};
  for (std::string_view prefix : kPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace quorvel::staging
