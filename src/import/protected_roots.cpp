// The roots an import may never take as its source, and the probe's rules on where a source
// may lie; the probe, the residual move and the clean-up all refuse by the same rules.
#include "import/protected_roots.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace quorvel::import {
namespace {

// Gathers the folders an import must keep away from and tests a source against them by path
// containment. check_source_location is the full test: first the primary cache and its hub, then
// the other cache disks, the shared origin and the data root. Roots are canonicalized where
// possible, so the source should be canonical too.
std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::vector<stdfs::path> referenced_cache_roots(const cache::CacheRoots& roots) {
  std::vector<stdfs::path> out;
  for (const auto& disk : roots.disks) {
    // The primary is left out, otherwise sources inside it would be classed as referenced instead
    // of managed.
    if (cache::same_path(disk.host_path, roots.primary.host_path)) continue;
    // A disk that does not resolve, for instance because its folder is missing, is skipped without
    // an error.
    if (auto c = canonical_or_none(disk.host_path)) out.push_back(*c);
  }
  if (roots.shared) {
    if (const auto* path = std::get_if<core::SharedOriginPath>(&*roots.shared)) {
      if (auto c = canonical_or_none(path->host_path)) out.push_back(*c);
    }
  }
  return out;
}

ProtectedRoots protected_roots(const std::optional<core::Manifest>& manifest, const cache::CacheRoots& roots) {
  ProtectedRoots out;
  out.cache_roots = referenced_cache_roots(roots);
  if (manifest) {
    const std::string data_root(base::trim_ascii_whitespace(manifest->data_root));
    if (!data_root.empty()) {
      auto c = canonical_or_none(data_root);
      // Unlike the cache roots, an unresolvable data root is kept as configured, so its rule still
      // applies.
      out.data_root = c ? *c : stdfs::path(data_root);
    }
  }
  return out;
}

CmdResult<void> check_protected_roots(const ProtectedRoots& roots, const stdfs::path& source) {
  for (const auto& root : roots.cache_roots) {
    // One direction only: with a root /d/cache, the sources /d and /d/cache are refused but
    // /d/cache/x passes.
    if (path_strictly_inside(root, source) || path_equal(root, source)) {
      return import_failed("source folder cannot be another cache disk or the shared origin, or contain one");
    }
  }
  if (roots.data_root && (path_at_or_under(source, *roots.data_root) || path_strictly_inside(*roots.data_root, source))) {
    return import_failed("source folder cannot be, contain or lie inside the host application data root");
  }
  return {};
}

CmdResult<void> check_source_location(const std::optional<core::Manifest>& manifest, const ProbeRoots& roots,
                                      const stdfs::path& source) {
  // The arguments are reversed on purpose: this asks whether the primary lies in the source. A
  // source inside the primary is refused only by the hub test below.
  if (path_at_or_under(roots.primary, source)) return import_failed("source folder cannot be the primary cache or contain it");
  if (path_at_or_under(source, cache::hub_dir(roots.primary))) {
    return import_failed("source folder is already inside the managed primary hub");
  }
  return check_protected_roots(protected_roots(manifest, roots.roots), source);
}

}  // namespace quorvel::import
