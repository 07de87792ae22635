// What the cache needs of the shared model origin: its display string, its probe, the
// listing of the models it holds and the status probe of an NFS export. A plain-path origin
// is served here in full; the NFS client installs its own OriginServices, and until then an
// NFS origin reports itself unreachable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/private_model.hpp"
#include "core/manifest.hpp"

namespace quorvel::cache {

// One model of the origin's hub.
struct OriginEntry {
  std::string repo_id;
  std::optional<std::string> revision;
  std::uint64_t size_bytes = 0;
  std::optional<PrivateModelMetadata> private_metadata;
};

// The status probe of an NFS origin, each step tried whatever the earlier ones gave.
struct NfsStatusProbe {
  bool opened = false;    // the session opened
  bool readable = false;  // one READDIRPLUS page of the root succeeded
  bool writable = false;  // the write probe file was written (and removed)
  std::optional<std::uint64_t> total_bytes;  // FSSTAT
  std::optional<std::uint64_t> free_bytes;   // FSSTAT, available to the user
};

class OriginServices {
 public:
  virtual ~OriginServices() = default;
  // At most `limit` models of the origin, or the error text the inventory logs.
  virtual boost::asio::awaitable<std::expected<std::vector<OriginEntry>, std::string>> list_inventory(
      const core::SharedOrigin& origin, std::size_t limit);
  // Success, or why the origin is unfit ("shared origin not mounted at …").
  virtual boost::asio::awaitable<std::expected<void, std::string>> probe(const core::SharedOrigin& origin);
  // The cache status figures of an NFS origin.
  virtual boost::asio::awaitable<NfsStatusProbe> probe_nfs_status(const core::SharedOriginNfs& origin);
};

// The process-wide services (the defaults until something is installed).
std::shared_ptr<OriginServices> origin_services();
// Installs `services`; null restores the defaults.
void install_origin_services(std::shared_ptr<OriginServices> services);

// The path of a path origin; "nfs://host/export[/subpath]" with the export and subpath
// trimmed of leading and trailing "/".
std::string fmt_origin_location(const core::SharedOrigin& origin);

// The plain-path parts of the defaults, blocking: the complete repositories of
// `root`/"hub" in name order, and the probe.
std::vector<OriginEntry> list_path_origin(const std::filesystem::path& root, std::size_t limit);
std::expected<void, std::string> probe_path_origin(const std::filesystem::path& root);

}  // namespace quorvel::cache
