// The models-cache check.
#include "staging/launch_checks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "cache/layout.hpp"
#include "cache/status.hpp"

namespace quorvel::staging {

// Tests that the primary models cache exists, can be listed and has usable space, in that order,
// so the message names the first obstacle; it also turns bind-mount refusals into command errors.
std::expected<void, std::string> check_models_cache_dir(const fs::path& primary) {
  std::error_code ec;
  if (!fs::exists(primary, ec))
    return std::unexpected(
        fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.", primary.string()));
  // Opened only for its error code; the entries are not read.
  fs::directory_iterator listing(primary, ec);
  if (ec) return std::unexpected(fmt::format("Models cache \"{}\" is not readable by the worker.", primary.string()));
  // An unreadable amount of free space is refused just like zero.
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

KindedError bind_mount_error_with_kind(const cache::BindMountRefusal& refusal) {
  KindedError out{cache::bind_mount_refusal_text(refusal), std::nullopt};
  if (const auto* unresolved = std::get_if<cache::BindMountUnresolvable>(&refusal)) {
    // The refusal carries its error as text, so absence is recognised by comparing with the
    // system's own wording for a missing path.
    const std::string not_found = std::make_error_code(std::errc::no_such_file_or_directory).message();
    if (unresolved->error != not_found) out.report_kind = "storage.disk";
  }
  return out;
}

}  // namespace quorvel::staging
