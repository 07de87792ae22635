// The node manifest file: where it lives, the two locks a writer holds, reading (with the
// upgrade of version-1 documents), validation, and the atomic write readers rely on.
// Every operation blocks; async callers go through the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/fs.hpp"
#include "core/manifest.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

inline constexpr const char* kDefaultManifestPath = "/etc/gpu-quorvel/manifest.json";

// `VREL_MANIFEST_PATH` when set and not empty, else the default path.
std::filesystem::path manifest_path();

// The manifest's file name for names derived from it; "manifest.json" when the path has no
// file name or it is not valid UTF-8.
std::string manifest_file_name(const std::filesystem::path& manifest);

// The lock file beside the manifest: its file name followed by ".lock".
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest);

// Holds the process-wide manifest mutex and the exclusive file lock on the lock file.
// Releasing unlocks the mutex, then closes the lock file (which drops the file lock).
class ManifestLockGuard {
 public:
  ManifestLockGuard(ManifestLockGuard&&) noexcept = default;
  ManifestLockGuard& operator=(ManifestLockGuard&&) noexcept;
  ~ManifestLockGuard();

 private:
  friend std::expected<ManifestLockGuard, IoError> lock_manifest(const std::filesystem::path&);
  ManifestLockGuard(std::unique_lock<std::mutex> hold, base::fs::UniqueFd file)
      : hold_(std::move(hold)), file_(std::move(file)) {}
  void release();

  std::unique_lock<std::mutex> hold_;
  base::fs::UniqueFd file_;
};

// Takes both locks, waiting without limit.
std::expected<ManifestLockGuard, IoError> lock_manifest(const std::filesystem::path& manifest);

// Reads the file afresh (no lock). A missing file keeps its not-found code; a document that
// does not parse or fit the manifest rules is invalid data with the reader's message.
std::expected<Manifest, IoError> read_manifest(const std::filesystem::path& manifest);

// The version-1 upgrade that read_manifest applies: a controller manifest without a proxy
// gets one whose port comes from the old listen settings; the version becomes 2.
void upgrade_manifest(Manifest& manifest);

// The first rule a manifest breaks, as its message.
std::expected<void, std::string> validate_manifest(const Manifest& manifest);

// Pretty-printed as the file holds it (two-space indent, no final newline); fails only for
// text that is not valid UTF-8.
std::expected<std::string, std::string> manifest_file_text(const Manifest& manifest);

// The temporary sibling of a write: "." + file name + "." + pid + "." + counter + ".tmp".
std::filesystem::path manifest_temp_path(const std::filesystem::path& manifest, std::uint64_t counter);
// The counter value the next write takes (every write takes one, whatever its outcome).
std::uint64_t next_manifest_write_counter();

// Replaces the file atomically with mode 0600. Neither validates nor locks: writers that may
// race others hold a ManifestLockGuard.
std::expected<void, IoError> write_manifest(const std::filesystem::path& manifest, const Manifest& value);

// read_manifest for command handlers: "cannot read manifest: " and the cause. No validation.
std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& manifest);

bool is_not_found(const IoError& error);

}  // namespace quorvel::core
