// Cache status and readiness: one status record per cache disk and for the shared origin
// (presence, access, file-system figures, space used by models, critical fullness), two lines
// on whether the primary cache and the shared origin are fit for use, the process-wide
// snapshot of the last result whose fingerprint the heartbeat carries, the periodic refresh
// and "cmd:refresh_cache_status".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "core/module.hpp"

namespace quorvel::cache {

inline constexpr std::string_view kRefreshCacheStatusCommand = "cmd:refresh_cache_status";
inline constexpr std::chrono::seconds kCacheStatusPeriod{1800};
inline constexpr std::chrono::seconds kSharedProbeMaxAge{10};

struct DirAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;
};

DirAccess probe_dir_access(const std::filesystem::path& path);
// Creates a uniquely named ".vrel-write-probe…" exclusively (no links followed) and removes it.
bool probe_writable(const std::filesystem::path& dir);
// (total GiB, free GiB) of statvfs on the nearest existing ancestor.
std::optional<std::pair<double, double>> disk_space_gb(const std::filesystem::path& path);
// Free bytes minus 100 MiB minus the bytes reserved on the device, floored at 0.
std::optional<std::uint64_t> usable_free_bytes(const std::filesystem::path& path);
// Known free space below 100 MiB.
bool is_disk_critical(const std::filesystem::path& path);

// The 16-key CacheDiskStatus objects: every disk in order, then the shared origin.
boost::asio::awaitable<std::vector<base::json::Json>> cache_status_report(const CacheRoots& roots,
                                                                          OriginServices& services);
// {"local_ok","local_reason","shared_required","shared_ok","shared_reason"}.
boost::asio::awaitable<base::json::Json> cache_readiness(const CacheRoots& roots, OriginServices& services);

// Empties the shared-origin probe cache and the origin listing cache.
void invalidate_inventory_caches();

struct CacheStatusSnapshot {
  std::vector<base::json::Json> status;
  base::json::Json ready;
  std::string fingerprint;  // hash64 of {"status": …, "ready": …}
};

// Replaces the snapshot with the records and their fingerprint.
void store_cache_status(std::vector<base::json::Json> status, base::json::Json ready);
// Status and readiness of `roots` worked out afresh and stored; the status records.
boost::asio::awaitable<std::vector<base::json::Json>> refresh_cache_status_snapshot(const CacheRoots& roots,
                                                                                    OriginServices& services);
// The last stored snapshot, none before the first store.
std::optional<CacheStatusSnapshot> cache_status_snapshot();
// The heartbeat's "cache" digest: the snapshot's fingerprint, "" before the first store.
std::string cache_status_fingerprint();

// The session's cache-status task: rebuilds and stores the status at once and every period.
boost::asio::awaitable<void> cache_status_refresh_task(core::SharedModuleContext ctx,
                                                       std::shared_ptr<OriginServices> services,
                                                       std::chrono::steady_clock::duration period = kCacheStatusPeriod);

// "cmd:refresh_cache_status": fresh status and readiness stored, inventory rebuilt without
// an event; replies with the status list. Never fails.
boost::asio::awaitable<core::CommandResult> refresh_cache_status(const core::ModuleContext& ctx,
                                                                  OriginServices& services);

// The staging module's status detail for the primary cache: "primary cache dir missing: P",
// "primary cache dir not readable: P" or "cache ready: P".
std::string primary_cache_status_detail(const CacheRoots& roots);

}  // namespace quorvel::cache
