// Weights manifests (every file of one model revision with its SHA-256 and size, and one
// root digest over them), verification markers beside model folders that let a later check
// trust unchanged files without hashing, the verification of a folder against a manifest and
// the description of a snapshot folder as a manifest. Folder operations block; async callers
// use verify_model_weights_async or run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "base/json.hpp"
#include "core/error_report_kind.hpp"

namespace quorvel::cache {

// Limits every manifest, marker, walk and private manifest shares.
inline constexpr std::size_t kMaxModelFiles = 100000;
inline constexpr std::uint64_t kProtocolSizeLimit = 9007199254740992ull;  // 2^53
inline constexpr std::string_view kCanceledText = "Model transfer canceled by the operator";

struct ManifestFile {
  std::string path;    // canonical relative path
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;

  bool operator==(const ManifestFile&) const = default;
};

struct WeightsManifest {
  std::uint32_t version = 1;
  std::vector<ManifestFile> files;
  std::uint64_t total_size = 0;
  std::string root_sha256;

  bool operator==(const WeightsManifest&) const = default;
};

struct MarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const MarkerFile&) const = default;
};

struct VerificationMarker {
  std::uint32_t version = 2;
  WeightsManifest manifest;
  std::int64_t verified_at = 0;
  std::string node_id;
  std::vector<MarkerFile> files;

  bool operator==(const VerificationMarker&) const = default;
};

struct SnapshotFile {
  std::string rel_path;
  std::filesystem::path target;  // canonical, links followed
  std::uint64_t size = 0;
};

class WeightsError {
 public:
  enum class Kind { invalid, snapshot, mismatch, io, serialize_marker, message, canceled, task_panicked };

  static WeightsError invalid(std::string text) { return {Kind::invalid, std::move(text)}; }
  static WeightsError snapshot(std::string text) { return {Kind::snapshot, std::move(text)}; }
  static WeightsError mismatch(std::string text) { return {Kind::mismatch, std::move(text)}; }
  // "context: system error text".
  static WeightsError io(std::string_view context, const std::error_code& code);
  static WeightsError serialize_marker(std::string_view cause);
  static WeightsError message(std::string text) { return {Kind::message, std::move(text)}; }
  static WeightsError canceled() { return {Kind::canceled, std::string(kCanceledText)}; }
  static WeightsError task_panicked(std::string_view what);

  Kind kind() const { return kind_; }
  // The display text.
  const std::string& text() const { return text_; }

  bool operator==(const WeightsError&) const = default;

 private:
  WeightsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The report kind a failed verification carries: storage for a snapshot or I/O failure, a
// transfer failure for a mismatch, "unhandled" for a failed task, none otherwise.
std::optional<core::ErrorReportKind> weights_error_kind(const WeightsError& error);

template <typename T>
using WeightsResult = std::expected<T, WeightsError>;

// ---- manifest rules ----

// Refuses (Invalid "invalid <label>: expected a canonical relative path") an empty path, a
// leading "/", a backslash or NUL, and an empty, "." or ".." component.
WeightsResult<void> validate_relative_path(std::string_view path, std::string_view label);
WeightsResult<void> validate_manifest_paths(const WeightsManifest& manifest);
// SHA-256 over "path\nsha256\nsize\n" of the files ordered by path bytes.
std::string manifest_root_hash(const std::vector<ManifestFile>& files);
// Sizes add up (without overflow) to total_size and the root digest matches.
bool manifest_is_consistent(const WeightsManifest& manifest);

base::json::Json serialize_weights_manifest(const WeightsManifest& manifest);
base::json::Json serialize_verification_marker(const VerificationMarker& marker);
// Object (every key required, unknown keys ignored, repeats refused) or positional form.
base::json::Result<WeightsManifest> decode_weights_manifest(const base::json::Json& value);
base::json::Result<VerificationMarker> decode_verification_marker(const base::json::Json& value);

// ---- hashing ----

// Called with 0 before opening and before every read, and with the block size after every
// block; an error ends the hashing with it.
using HashProgress = std::function<WeightsResult<void>(std::uint64_t bytes)>;

// SHA-256 of a file (links followed) in 1 MiB blocks, as lower-case hex.
WeightsResult<std::string> sha256_file(const std::filesystem::path& path, const HashProgress& progress = {});

// ---- markers ----

// The sibling "<folder name>.vrel.manifest.ok".
std::filesystem::path verification_marker_path(const std::filesystem::path& folder);
// None for a missing, unreadable, non-UTF-8 or invalid marker (read without following links).
std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& folder);
bool marker_matches_manifest(const VerificationMarker& marker, const WeightsManifest& manifest,
                             const std::filesystem::path& root);
bool marker_is_current(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const WeightsManifest& manifest);
// Records size and mtime of every manifest file under `root` and publishes the marker
// through its ".tmp" sibling (exclusive, no links followed, fsynced).
WeightsResult<void> write_verification_marker(const std::filesystem::path& folder, const WeightsManifest& manifest,
                                              const std::filesystem::path& root, std::string_view node_id);
// write_verification_marker; a failure is only a warning.
void record_verification_marker(const std::filesystem::path& folder, const WeightsManifest& manifest,
                                const std::filesystem::path& root, std::string_view node_id);
void remove_verification_marker(const std::filesystem::path& folder);

// ---- folder operations ----

struct VerifyOptions {
  bool force = false;                    // hash even when the marker is current
  std::optional<base::CancelFlag> cancel;  // seen within one 1 MiB block
  // Adds verified bytes to the operation's progress ("verifying weights", out of `total`).
  std::function<void(std::uint64_t bytes, std::uint64_t total)> progress;
  std::uint64_t total = 0;
};

// Every manifest file is under `root` with its size and digest (other files are not looked
// at); a current marker beside `marker_folder` skips the hashing; success writes a marker.
WeightsResult<void> verify_model_weights(const std::filesystem::path& marker_folder, const std::filesystem::path& root,
                                         const WeightsManifest& manifest, std::string_view node_id,
                                         const VerifyOptions& options = {});

// verify_model_weights on the blocking pool; an escaping exception becomes TaskPanicked.
boost::asio::awaitable<WeightsResult<void>> verify_model_weights_async(std::filesystem::path marker_folder,
                                                                       std::filesystem::path root,
                                                                       WeightsManifest manifest, std::string node_id,
                                                                       VerifyOptions options = {});

// The regular files of a snapshot in name order (".vrel."-components skipped); links must
// resolve inside the repository.
WeightsResult<std::vector<SnapshotFile>> collect_snapshot_files(const std::filesystem::path& repo,
                                                                const std::filesystem::path& snapshot);

// The manifest of a snapshot folder; a marker that still matches the walk is reused.
WeightsResult<WeightsManifest> describe_model_snapshot(const std::filesystem::path& repo,
                                                       const std::filesystem::path& snapshot, std::string_view node_id);

}  // namespace quorvel::cache
