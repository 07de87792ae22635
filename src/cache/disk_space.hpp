// Free-space queries and disk reservations: on which file system a (possibly not yet
// existing) path lands, how much is free there for an unprivileged writer, and the
// process-wide registry through which concurrent writers claim their bytes up front so that
// together they never push free space below the fixed 100 MiB floor.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::cache {

// 100 MiB every file system keeps free whatever the writers reserve.
inline constexpr std::uint64_t kDiskFloorBytes = 104857600;

// The path itself when it exists (links followed), else its closest existing ancestor.
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

// Blocks available to unprivileged users times the fragment size (the block size when that
// is 0) of the nearest existing ancestor, saturating; none when that cannot be read.
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path);

struct FilesystemKey {
  std::filesystem::path anchor;  // nearest existing ancestor
  std::uint64_t device = 0;      // its st_dev, links followed
};
std::optional<FilesystemKey> filesystem_key(const std::filesystem::path& path);

// Bytes live reservations hold on `device` (0 without any).
std::uint64_t reserved_disk_bytes(std::uint64_t device);

class DiskReservationError {
 public:
  enum class Kind { filesystem_unresolvable, free_space_unreadable, registry_unavailable, reserve_exhausted, not_enough_space };
  DiskReservationError(Kind kind, std::filesystem::path path, std::uint64_t bytes = 0)
      : kind_(kind), path_(std::move(path)), bytes_(bytes) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::uint64_t bytes_;
};

// Bytes claimed on one device; what is still held goes back to the registry on destruction.
class DiskReservation {
 public:
  DiskReservation(DiskReservation&& other) noexcept;
  DiskReservation& operator=(DiskReservation&& other) noexcept;
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;
  ~DiskReservation();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t bytes() const { return bytes_.load(); }

  // Gives back bytes that have landed on disk (never more than still held); safe from a
  // copy thread while another thread may release.
  void consume(std::uint64_t written);
  // Returns everything still held.
  void release();

 private:
  friend std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const std::filesystem::path&,
                                                                                std::uint64_t);
  DiskReservation(std::filesystem::path path, std::uint64_t device, std::uint64_t bytes)
      : path_(std::move(path)), device_(device), bytes_(bytes) {}
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::atomic<std::uint64_t> bytes_{0};
};

// Succeeds when free space >= reserved on the device + 100 MiB + bytes; anchors at the
// nearest existing ancestor. A request of 0 bytes only tests the floor.
std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const std::filesystem::path& path,
                                                                        std::uint64_t bytes);

// The check a writer makes before each block: free space of the reservation's anchor still
// covers the device's reserved bytes plus 100 MiB ("disk reserve exhausted on …").
std::expected<void, DiskReservationError> check_disk_reserve(const DiskReservation& reservation);

}  // namespace quorvel::cache
