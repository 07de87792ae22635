// Free-space queries and the disk reservation registry.
#include "cache/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

namespace {

// Measures free space on the file system a path lands on and keeps a process-wide total of claimed
// bytes per device, so that parallel writers share one budget. A path is first reduced to an
// ancestor that exists, which gives the device number used as the map key. reserve_disk_space adds
// a claim to the total, consume and release subtract it through give_back, and check_disk_reserve
// compares fresh free space with the total. The mutex guards the map.
struct ReservationRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> reserved;
};

ReservationRegistry& reservation_registry() {
  static ReservationRegistry* r = new ReservationRegistry();  // outlives every reservation, also at exit
  return *r;
}

void give_back(std::uint64_t device, std::uint64_t bytes) {
  if (bytes == 0) return;
  auto& r = reservation_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.reserved.find(device);
  if (it == r.reserved.end()) return;
  it->second = it->second > bytes ? it->second - bytes : 0;
  if (it->second == 0) r.reserved.erase(it);
}

}  // namespace

// Walks up one parent at a time until stat succeeds: with only /data present, /data/a/b fails,
// /data/a fails, and /data is returned. Reaching an empty path or a failing root gives none.
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (true) {
    struct stat st {};
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) return p;
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path) {
  auto anchor = nearest_existing_ancestor(path);
  // c_str() ends at the first zero byte, so a path holding one would be measured as a different,
  // shorter path.
  if (!anchor || anchor->native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(anchor->c_str(), &vfs) != 0) return std::nullopt;
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t blocks = vfs.f_bavail;
  // Dividing first detects overflow before multiplying: with 4096-byte units, 2^52 blocks exceed
  // the quotient 2^52 - 1 and report the maximum.
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit) return std::numeric_limits<std::uint64_t>::max();
  return blocks * unit;
}

std::optional<FilesystemKey> filesystem_key(const std::filesystem::path& path) {
  auto anchor = nearest_existing_ancestor(path);
  if (!anchor) return std::nullopt;
  struct stat st {};
  if (::stat(anchor->c_str(), &st) != 0) return std::nullopt;
  return FilesystemKey{std::move(*anchor), static_cast<std::uint64_t>(st.st_dev)};
}

std::uint64_t reserved_disk_bytes(std::uint64_t device) {
  auto& r = reservation_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.reserved.find(device);
  return it == r.reserved.end() ? 0 : it->second;
}

std::string DiskReservationError::message() const {
  const std::string shown = path_text(path_);
  switch (kind_) {
    case Kind::filesystem_unresolvable:
      return fmt::format("cannot resolve filesystem for {}", shown);
    case Kind::free_space_unreadable:
      return fmt::format("cannot read free space for {}", shown);
    case Kind::registry_unavailable:
      return "disk reservation registry is unavailable";
    case Kind::reserve_exhausted:
      return fmt::format("disk reserve exhausted on {}: GPU Quorvel must leave 100 MiB free", shown);
    case Kind::not_enough_space:
      break;
  }
  return fmt::format(
      "not enough usable disk space on {}: the transfer needs {} bytes and GPU Quorvel must leave 100 MiB free", shown,
      bytes_);
}

// Taking the bytes with exchange(0) leaves the source empty, so its destructor returns nothing and
// the claim is given back once.
DiskReservation::DiskReservation(DiskReservation&& other) noexcept
    : path_(std::move(other.path_)), device_(other.device_), bytes_(other.bytes_.exchange(0)) {}

DiskReservation& DiskReservation::operator=(DiskReservation&& other) noexcept {
  if (this != &other) {
    // Must run before device_ is overwritten, since the old claim belongs to the old device.
    release();
    path_ = std::move(other.path_);
    device_ = other.device_;
    bytes_.store(other.bytes_.exchange(0));
  }
  return *this;
}

DiskReservation::~DiskReservation() { release(); }

void DiskReservation::consume(std::uint64_t written) {
  std::uint64_t held = bytes_.load();
  std::uint64_t taken = 0;
  // A failed exchange reloads held, so the clamp is worked out again; with 100 held and 150
  // written, 100 are taken and 0 remain.
  do {
    taken = written < held ? written : held;
  } while (!bytes_.compare_exchange_weak(held, held - taken));
  give_back(device_, taken);
}

void DiskReservation::release() { give_back(device_, bytes_.exchange(0)); }

std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const std::filesystem::path& path,
                                                                        std::uint64_t bytes) {
  using Kind = DiskReservationError::Kind;
  auto key = filesystem_key(path);
  if (!key) return std::unexpected(DiskReservationError(Kind::filesystem_unresolvable, path));
  auto free = free_space_bytes(key->anchor);
  if (!free) return std::unexpected(DiskReservationError(Kind::free_space_unreadable, key->anchor));
  auto& r = reservation_registry();
  // Lookup, test and update share one lock, so two callers cannot both pass against the same
  // total.
  std::lock_guard lock(r.mutex);
  const auto it = r.reserved.find(key->device);
  const std::uint64_t reserved = it == r.reserved.end() ? 0 : it->second;
  // With 1000 MiB free and 500 reserved, a request for 400 passes and 401 fails; saturation keeps
  // a huge request from wrapping to a small sum.
  if (*free < base::saturating_add(base::saturating_add(reserved, kDiskFloorBytes), bytes)) {
    return std::unexpected(DiskReservationError(Kind::not_enough_space, key->anchor, bytes));
  }
  r.reserved[key->device] = base::saturating_add(reserved, bytes);
  return DiskReservation(std::move(key->anchor), key->device, bytes);
}

// The total still includes this reservation's own unwritten bytes, so a writer must call consume
// as data lands; otherwise those bytes count twice, as lost free space and as a claim.
std::expected<void, DiskReservationError> check_disk_reserve(const DiskReservation& reservation) {
  using Kind = DiskReservationError::Kind;
  auto free = free_space_bytes(reservation.path());
  if (!free) return std::unexpected(DiskReservationError(Kind::free_space_unreadable, reservation.path()));
  if (*free < base::saturating_add(reserved_disk_bytes(reservation.device()), kDiskFloorBytes)) {
    return std::unexpected(DiskReservationError(Kind::reserve_exhausted, reservation.path()));
  }
  return {};
}

}  // namespace quorvel::cache
