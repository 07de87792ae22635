// Cache status, readiness and their snapshot.
#include "cache/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hash64.hpp"
#include "base/runtime.hpp"
#include "cache/disk_space.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/origin.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

namespace {

// A disk without a budget gets null rather than 0, which would read as a real limit.
Json gb_or_null(const std::optional<double>& gb) { return gb ? Json(round_gb_value(*gb)) : Json(nullptr); }

// Outcome of the last NFS probe, an error kept as well as a success. The entry counts only while
// `display` is set and equals the location asked about, so resetting `display` alone drops it.
struct ProbeCache {
  std::mutex mutex;
  std::optional<std::string> display;
  std::chrono::steady_clock::time_point at;
  std::expected<void, std::string> result;
};

// Allocated once and never freed, so no static destructor can take the mutex away from a thread
// still running at process exit.
ProbeCache& probe_cache() {
  static auto* c = new ProbeCache();
  return *c;
}

// Records, readiness and fingerprint are replaced together under the mutex, so a reader never
// pairs a fingerprint with other records.
struct Snapshot {
  std::mutex mutex;
  std::optional<CacheStatusSnapshot> value;
};

Snapshot& snapshot_slot() {
  static auto* s = new Snapshot();
  return *s;
}

// Opens the directory instead of reading its mode bits, so the kernel's own access decision
// counts. A path that is not a directory fails too.
bool is_listable(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

// Starts a record with every key present and the probed ones at false or null. Later steps only
// overwrite, so a probe that stops early still leaves a record of the full shape.
Json base_record(std::size_t id, std::string path, const std::optional<std::string>& label, bool shared, bool read_only,
                 bool is_default, const std::optional<double>& budget) {
  Json r = Json::object();
  r["id"] = id;
  r["path"] = std::move(path);
  r["label"] = label ? Json(*label) : Json(nullptr);
  r["shared"] = shared;
  r["read_only"] = read_only;
  r["is_default_download"] = is_default;
  r["enabled"] = true;
  r["budget_gb"] = gb_or_null(budget);
  r["exists"] = false;
  r["readable"] = false;
  r["writable"] = false;
  r["total_gb"] = nullptr;
  r["free_gb"] = nullptr;
  r["available_gb"] = nullptr;
  r["used_by_models_gb"] = nullptr;
  r["critical"] = false;
  return r;
}

// Access and file-system figures of a folder; `models` adds the disk-only figures.
void probe_folder(Json& record, const std::filesystem::path& path, bool models) {
  const DirAccess access = probe_dir_access(path);
  // A missing folder keeps the defaults. Without this return, disk_space_gb would climb to an
  // existing ancestor and report that file system's figures for a folder that is not there.
  if (!access.exists) return;
  record["exists"] = true;
  record["readable"] = access.readable;
  record["writable"] = access.writable;
  if (auto space = disk_space_gb(path)) {
    record["total_gb"] = round_gb_value(space->first);
    record["free_gb"] = round_gb_value(space->second);
  }
  // The shared origin stops here, so its available and used figures stay null and its critical
  // flag stays false.
  if (!models) return;
  // Unlike free_gb, this leaves out the disk floor and the reserved bytes, so it can be 0 while
  // free_gb is not.
  if (auto usable = usable_free_bytes(path)) record["available_gb"] = round_gb(*usable);
  record["used_by_models_gb"] = round_gb(dir_size_depth_limited(hub_dir(path), 0));
  record["critical"] = is_disk_critical(path);
}

// Probes the shared origin, reusing a recent result only for NFS; other kinds are probed on every
// call. The mutex is taken once for the lookup and again for the store, never across the co_await,
// where it would block other threads and might be released on the wrong one. Two callers that both
// miss may therefore both probe, and the later one to finish sets the entry.
asio::awaitable<std::expected<void, std::string>> probe_shared(const core::SharedOrigin& origin, OriginServices& services) {
  if (!std::holds_alternative<core::SharedOriginNfs>(origin)) co_return co_await services.probe(origin);
  const std::string display = fmt_origin_location(origin);
  {
    auto& c = probe_cache();
    std::lock_guard lock(c.mutex);
    if (c.display && *c.display == display && std::chrono::steady_clock::now() - c.at <= kSharedProbeMaxAge) {
      co_return c.result;
    }
  }
  auto result = co_await services.probe(origin);
  auto& c = probe_cache();
  std::lock_guard lock(c.mutex);
  c.display = display;
  // Stamped after the probe returns, so one that took 8 seconds still gives a result usable for 10
  // more.
  c.at = std::chrono::steady_clock::now();
  c.result = result;
  co_return result;
}

}  // namespace

// Follows links, and any stat error gives all false. A plain file counts as existing, but both
// access probes then fail on it. It blocks and writes to the disk, so the coroutines here run it
// through run_blocking.
DirAccess probe_dir_access(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return DirAccess{true, is_listable(path), probe_writable(path)};
}

// Tries a real create, because permission bits alone would miss a read-only mount. The random name
// with O_EXCL keeps parallel probes apart and means that an existing file is never opened or
// removed.
bool probe_writable(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / (".vrel-write-probe." + base::crypto::hex_lower(base::crypto::random_bytes(8)));
  base::fs::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;
  // Closed before the unlink, since on NFS removing a file that is still open leaves a renamed
  // leftover until the close.
  fd.reset();
  ::unlink(probe.c_str());
  return true;
}

std::optional<std::pair<double, double>> disk_space_gb(const std::filesystem::path& path) {
  auto anchor = nearest_existing_ancestor(path);
  if (!anchor) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(anchor->c_str(), &vfs) != 0) return std::nullopt;
  // statvfs counts blocks in f_frsize units; f_bsize stands in when that is 0. For example, 262144
  // blocks of 4096 bytes make exactly 1 GiB.
  const double unit = static_cast<double>(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize);
  constexpr double kGiB = 1073741824.0;
  // f_bavail leaves out the blocks kept for privileged users, so the free figure is what an
  // ordinary process can fill.
  return std::pair{static_cast<double>(vfs.f_blocks) * unit / kGiB, static_cast<double>(vfs.f_bavail) * unit / kGiB};
}

std::optional<std::uint64_t> usable_free_bytes(const std::filesystem::path& path) {
  auto key = filesystem_key(path);
  if (!key) return std::nullopt;
  auto free = free_space_bytes(key->anchor);
  if (!free) return std::nullopt;
  // Both subtractions are guarded because unsigned values would wrap to a huge number. With 500
  // MiB free and 150 MiB reserved, 400 MiB lie above the floor and 250 MiB are usable; with 60 MiB
  // free the result is 0.
  const std::uint64_t above_floor = *free > kDiskFloorBytes ? *free - kDiskFloorBytes : 0;
  const std::uint64_t reserved = reserved_disk_bytes(key->device);
  return above_floor > reserved ? above_floor - reserved : 0;
}

// Unknown free space is not critical, nor is exactly the floor. Reservations are ignored here, so
// a disk may have no usable bytes left and still not be critical.
bool is_disk_critical(const std::filesystem::path& path) {
  auto free = free_space_bytes(path);
  return free && *free < kDiskFloorBytes;
}

asio::awaitable<std::vector<Json>> cache_status_report(const CacheRoots& roots, OriginServices& services) {
  auto disks_job = [&roots] {
    std::vector<Json> out;
    for (const auto& disk : roots.disks) {
      // The id is the record's position in the list. With two disks they get 0 and 1, and the
      // shared origin below gets 2.
      Json record = base_record(out.size(), disk.host_path, disk.label, false, disk.read_only, disk.is_default_download,
                                disk.budget_gb);
      probe_folder(record, disk.host_path, true);
      out.push_back(std::move(record));
    }
    return out;
  };
  std::vector<Json> out = co_await base::run_blocking(std::move(disks_job));
  if (!roots.shared) co_return out;
  const core::SharedOrigin& origin = *roots.shared;
  const bool nfs = std::holds_alternative<core::SharedOriginNfs>(origin);
  Json record = base_record(out.size(), fmt_origin_location(origin), std::string("models-shared"), true, nfs, false,
                            std::nullopt);
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) {
    std::filesystem::path root = path->host_path;
    // Capturing `record` by reference works because this coroutine stays suspended until the job
    // ends, and its frame keeps the record alive.
    auto probe_job = [&record, root] { probe_folder(record, root, false); };
    co_await base::run_blocking(std::move(probe_job));
  } else {
    const NfsStatusProbe probe = co_await services.probe_nfs_status(std::get<core::SharedOriginNfs>(origin));
    record["exists"] = probe.opened;
    record["readable"] = probe.opened && probe.readable;
    record["writable"] = probe.opened && probe.writable;
    // Both figures must be known, so total and free are set together or both stay null.
    if (probe.opened && probe.total_bytes && probe.free_bytes) {
      record["total_gb"] = round_gb(*probe.total_bytes);
      record["free_gb"] = round_gb(*probe.free_bytes);
    }
  }
  out.push_back(std::move(record));
  co_return out;
}

asio::awaitable<Json> cache_readiness(const CacheRoots& roots, OriginServices& services) {
  const std::string primary = roots.primary.host_path;
  auto access_job = [primary] { return probe_dir_access(primary); };
  const DirAccess access = co_await base::run_blocking(std::move(access_job));
  Json ready = Json::object();
  // The checks run in order and the first match gives the reason, so a folder that is neither
  // writable nor readable is reported as not writable.
  if (!access.exists) {
    ready["local_ok"] = false;
    ready["local_reason"] = fmt::format("local cache dir missing: {}", primary);
  } else if (!access.writable) {
    ready["local_ok"] = false;
    ready["local_reason"] = fmt::format("local cache dir not writable: {}", primary);
  } else if (!access.readable) {
    // A writable folder that cannot be listed still passes, so local_reason may hold text while
    // local_ok is true.
    ready["local_ok"] = true;
    ready["local_reason"] = fmt::format("local cache dir not readable: {}", primary);
  } else {
    ready["local_ok"] = true;
    ready["local_reason"] = nullptr;
  }
  if (!roots.shared) {
    ready["shared_required"] = false;
    ready["shared_ok"] = true;
    ready["shared_reason"] = nullptr;
    co_return ready;
  }
  const auto probed = co_await probe_shared(*roots.shared, services);
  ready["shared_required"] = true;
  ready["shared_ok"] = probed.has_value();
  ready["shared_reason"] = probed ? Json(nullptr) : Json(probed.error());
  co_return ready;
}

// The probe mutex is released before the inventory cache is cleared. A probe already under way can
// still store its result afterwards.
void invalidate_inventory_caches() {
  {
    auto& c = probe_cache();
    std::lock_guard lock(c.mutex);
    c.display.reset();
  }
  clear_inventory_cache();
}

void store_cache_status(std::vector<Json> status, Json ready) {
  Json both = Json::object();
  both["status"] = status;
  both["ready"] = ready;
  // One dump covers both parts, so a change in either alters the fingerprint. Paths may hold bytes
  // that are not UTF-8; `replace` substitutes them where the strict handler would throw.
  std::string fingerprint = base::hash64_hex(both.dump(-1, ' ', false, Json::error_handler_t::replace));
  auto& s = snapshot_slot();
  std::lock_guard lock(s.mutex);
  s.value = CacheStatusSnapshot{std::move(status), std::move(ready), std::move(fingerprint)};
}

std::optional<CacheStatusSnapshot> cache_status_snapshot() {
  auto& s = snapshot_slot();
  std::lock_guard lock(s.mutex);
  return s.value;
}

std::string cache_status_fingerprint() {
  auto& s = snapshot_slot();
  std::lock_guard lock(s.mutex);
  return s.value ? s.value->fingerprint : std::string();
}

// Both parts are finished before the store, so readers keep the former snapshot in the meantime.
asio::awaitable<std::vector<Json>> refresh_cache_status_snapshot(const CacheRoots& roots, OriginServices& services) {
  std::vector<Json> status = co_await cache_status_report(roots, services);
  Json ready = co_await cache_readiness(roots, services);
  store_cache_status(status, std::move(ready));
  co_return status;
}

asio::awaitable<void> cache_status_refresh_task(core::SharedModuleContext ctx, std::shared_ptr<OriginServices> services,
                                                std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::filesystem::path manifest = ctx->manifest_path;
  while (true) {
    // Roots are read again each round, so a changed manifest takes effect at the next refresh.
    const CacheRoots roots = co_await cache_roots_on_blocking_pool(manifest);
    co_await refresh_cache_status_snapshot(roots, *services);
    // The period runs from the end of a refresh, so slow rounds stretch the cycle and never
    // overlap.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<core::CommandResult> refresh_cache_status(const core::ModuleContext& ctx, OriginServices& services) {
  // Must come first, or the readiness check could answer from an NFS probe up to 10 seconds old.
  invalidate_inventory_caches();
  const CacheRoots roots = co_await cache_roots_on_blocking_pool(ctx.manifest_path);
  std::vector<Json> status = co_await refresh_cache_status_snapshot(roots, services);
  co_await refresh_model_inventory(roots, services);
  Json reply = Json::array();
  for (auto& record : status) reply.push_back(std::move(record));
  co_return reply;
}

// Unlike cache_readiness, this does not test writing, so it creates no file.
std::string primary_cache_status_detail(const CacheRoots& roots) {
  const std::string& path = roots.primary.host_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("primary cache dir missing: {}", path);
  if (!is_listable(path)) return fmt::format("primary cache dir not readable: {}", path);
  return fmt::format("cache ready: {}", path);
}

}  // namespace quorvel::cache
