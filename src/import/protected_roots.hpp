// The roots an import may never take as its source, and the probe's rules on where a source
// may lie. Read-only, blocking.
#pragma once

#include <optional>
#include <vector>

#include "cache/layout.hpp"
#include "core/manifest.hpp"
#include "import/probe.hpp"

namespace quorvel::import {

// The other cache disks and the shared origin (a plain path), canonicalised where they resolve:
// a source under one of them is referenced, never moved or deleted.
std::vector<stdfs::path> referenced_cache_roots(const cache::CacheRoots& roots);

// The roots an import may never take as its source: the other cache disks, the shared
// origin (a plain path) and the host application data root, canonicalised where they resolve.
struct ProtectedRoots {
  std::vector<stdfs::path> cache_roots;  // other disks and the shared origin
  std::optional<stdfs::path> data_root;
};
ProtectedRoots protected_roots(const std::optional<core::Manifest>& manifest, const cache::CacheRoots& roots);
// Refuses a source that is or contains a protected root, or lies inside the data root.
CmdResult<void> check_protected_roots(const ProtectedRoots& roots, const stdfs::path& source);

// The probe's rules on where a source may lie: not the primary cache, not containing it, not
// inside its hub, and clear of the protected roots.
CmdResult<void> check_source_location(const std::optional<core::Manifest>& manifest, const ProbeRoots& roots,
                                      const stdfs::path& source);

}  // namespace quorvel::import
