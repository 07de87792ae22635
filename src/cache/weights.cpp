// Weights manifests, verification markers, verification and snapshot description.
#include "cache/weights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

namespace {

// Turns a model folder into a manifest of file sizes and SHA-256 digests, and checks a folder
// against such a manifest. Hashing is the costly step, so both directions first consult a marker
// stored beside a folder, which holds the manifest plus each file's size and mtime. If the marker
// still agrees with the disk, no content is read; otherwise the files are hashed and a new marker
// is written. The JSON records at the top define the stored form, and the walk supplies the file
// list when there is no manifest yet. No mutable state is shared between calls; what persists is
// the marker file.
constexpr std::string_view kWeightsLog = "gpu_quorvel_worker::modules::weights";
// Size of one read while hashing, and so also the distance between two cancel checks.
constexpr std::size_t kBlock = 1048576;
// The snapshot folder itself is depth 0, so files may sit up to 64 folders below it; entering a
// 65th level is an error.
constexpr int kMaxSnapshotDepth = 64;
// 256 * 2^20 = 268435456 bytes; a larger marker file is treated as if there were none.
constexpr std::size_t kMaxMarkerBytes = 256u << 20;

using base::fs::last_error;

// Upper-case digits are refused because digests are compared as plain text with the lower-case
// output of the hasher.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Nanoseconds since 1970, clamped instead of overflowing: 1 s and 500000000 ns give 1500000000, a
// time before 1970 gives 0, and a time past the int64 range gives the maximum. Stored and fresh
// values both pass through here, so they stay comparable.
std::int64_t mtime_ns_of(const struct stat& st) {
  const std::int64_t secs = st.st_mtim.tv_sec;
  const std::int64_t nanos = st.st_mtim.tv_nsec;
  if (secs < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tested by division before multiplying, since signed overflow would be undefined. With nanos at
  // 0 the largest accepted value is 9223372036 seconds.
  if (secs > (kMax - nanos) / 1000000000) return kMax;
  return secs * 1000000000 + nanos;
}

// True when `inner` is `outer` or lies below it. Whole components are compared, so "/m/repo2" is
// not inside "/m/repo" as a plain string prefix test would claim. It only looks at the text, so
// callers pass canonical paths.
bool component_prefix(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto a = path_components(inner.native());
  const auto b = path_components(outer.native());
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Built once on first use and kept for the life of the process; the manifest record refers to it
// by reference.
const json::Record<ManifestFile>& manifest_file_record() {
  static const auto record = json::Record<ManifestFile>("ManifestFile")
                                 .required("path", &ManifestFile::path)
                                 .required("sha256", &ManifestFile::sha256)
                                 .required("size", &ManifestFile::size)
                                 .ignore_unknown();
  return record;
}

// Holds the file record through std::cref, which needs that record to outlive this one. It does:
// its static is finished while this one is still being built, so it is destroyed later.
const json::Record<WeightsManifest>& manifest_record() {
  static const auto record = json::Record<WeightsManifest>("WeightsManifest")
                                 .required("version", &WeightsManifest::version)
                                 .required("files", &WeightsManifest::files, json::vector_of(std::cref(manifest_file_record())))
                                 .required("total_size", &WeightsManifest::total_size)
                                 .required("root_sha256", &WeightsManifest::root_sha256)
                                 .ignore_unknown();
  return record;
}

const json::Record<MarkerFile>& marker_file_record() {
  static const auto record = json::Record<MarkerFile>("MarkerFile")
                                 .required("path", &MarkerFile::path)
                                 .required("size", &MarkerFile::size)
                                 .required("mtime_ns", &MarkerFile::mtime_ns)
                                 .ignore_unknown();
  return record;
}

// Nests the whole manifest next to the per-file mtimes, so a marker can be checked without any
// other source for the manifest.
const json::Record<VerificationMarker>& marker_record() {
  static const auto record =
      json::Record<VerificationMarker>("VerificationMarker")
          .required("version", &VerificationMarker::version)
          .required("manifest", &VerificationMarker::manifest, std::cref(manifest_record()))
          .required("verified_at", &VerificationMarker::verified_at)
          .required("node_id", &VerificationMarker::node_id)
          .required("files", &VerificationMarker::files, json::vector_of(std::cref(marker_file_record())))
          .ignore_unknown();
  return record;
}

// 999 ms prints as "999ms" and 1500 ms as "1.5s".
std::string format_elapsed(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

// Reads a file of the cache without following a link at its last component.
std::optional<std::string> read_nofollow(const std::filesystem::path& path, std::size_t limit) {
  // O_NOFOLLOW makes the open fail if the last component is a link; links in parent folders are
  // still followed.
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor rather than the path, so type and size belong to the very file that
  // is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size was checked before reading, but the file can grow meanwhile; this keeps the limit
    // for the bytes really read.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// Appends the files below `dir` to `out`, depth first. `prefix` is the path of `dir` relative to
// the snapshot and becomes the start of each `rel_path`; `repo` must already be canonical, because
// resolved targets are compared with it. On an error `out` may hold a partial list, which the
// caller drops.
WeightsResult<void> walk_snapshot(const std::filesystem::path& dir, const std::string& prefix, int depth,
                                  const std::filesystem::path& repo, std::vector<SnapshotFile>& out) {
  if (depth > kMaxSnapshotDepth) {
    return std::unexpected(WeightsError::snapshot(
        fmt::format("model snapshot exceeds the maximum depth of {}", kMaxSnapshotDepth)));
  }
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(WeightsError::io("read model snapshot", ec));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this check a read error would pass for a shorter folder.
  if (ec) return std::unexpected(WeightsError::io("read model snapshot", ec));
  // Directory order is arbitrary; sorting makes the walk repeatable. The order holds per folder,
  // not for full paths: folder "a" comes before "a.txt", so "a/b" is listed before "a.txt",
  // although as whole strings "a.txt" sorts first.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (!base::is_valid_utf8(rel)) return std::unexpected(WeightsError::snapshot("model snapshot path is not valid UTF-8"));
    if (auto valid = validate_relative_path(rel, "model snapshot file path"); !valid) return valid;
    bool own = false;
    // A component counts only if it begins with ".vrel."; a name with that text further in, such
    // as "x.vrel.manifest.ok", is not skipped.
    for (const auto& part : path_components(rel)) own = own || part.starts_with(".vrel.");
    if (own) continue;
    const std::filesystem::path entry = dir / name;
    struct stat lst {};
    // lstat does not follow links, so only real folders are descended into and a link cannot lead
    // the walk into a loop. A link to a folder falls through to the regular-file check and is
    // refused there.
    if (::lstat(entry.c_str(), &lst) != 0) return std::unexpected(WeightsError::io("inspect model snapshot entry", last_error()));
    if (S_ISDIR(lst.st_mode)) {
      if (auto walked = walk_snapshot(entry, rel, depth + 1, repo, out); !walked) return walked;
      continue;
    }
    // Resolves links to the file that holds the content. A dangling link fails here and ends the
    // walk with an I/O error.
    const std::filesystem::path target = std::filesystem::canonical(entry, ec);
    if (ec) return std::unexpected(WeightsError::io(fmt::format("resolve model snapshot file {}", rel), ec));
    if (!component_prefix(target, repo)) {
      return std::unexpected(
          WeightsError::snapshot(fmt::format("model snapshot file \"{}\" resolves outside its repository", rel)));
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      return std::unexpected(WeightsError::io(fmt::format("inspect model snapshot file {}", rel), last_error()));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          WeightsError::snapshot(fmt::format("unsupported non-file model snapshot entry \"{}\"", rel)));
    }
    // Checked before the append, so exactly kMaxModelFiles entries are accepted and the next one
    // is refused.
    if (out.size() >= kMaxModelFiles) {
      return std::unexpected(
          WeightsError::snapshot(fmt::format("model snapshot exceeds the limit of {} files", kMaxModelFiles)));
    }
    out.push_back(SnapshotFile{rel, target, static_cast<std::uint64_t>(st.st_size)});
  }
  return {};
}

}  // namespace

// ---- errors ----

WeightsError WeightsError::io(std::string_view context, const std::error_code& code) {
  return {Kind::io, fmt::format("{}: {}", context, os_error_text(code))};
}

WeightsError WeightsError::serialize_marker(std::string_view cause) {
  return {Kind::serialize_marker, fmt::format("serialize manifest verification marker: {}", cause)};
}

std::optional<core::ErrorReportKind> weights_error_kind(const WeightsError& error) {
  switch (error.kind()) {
    case WeightsError::Kind::snapshot:
    case WeightsError::Kind::io:
      return core::ErrorReportKind::storage_disk;
    case WeightsError::Kind::mismatch:
      return core::ErrorReportKind::model_transfer;
    case WeightsError::Kind::task_panicked:
      return core::ErrorReportKind::unhandled;
    // Covers invalid, serialize_marker, message and canceled, which carry no report kind.
    default:
      return std::nullopt;
  }
}

WeightsError WeightsError::task_panicked(std::string_view what) {
  return {Kind::task_panicked, fmt::format("verification task panicked: {}", what)};
}

// ---- manifest rules ----

WeightsResult<void> validate_relative_path(std::string_view path, std::string_view label) {
  auto refuse = [&] {
    return std::unexpected(WeightsError::invalid(fmt::format("invalid {}: expected a canonical relative path", label)));
  };
  // A leading "/" must go because joining an absolute path to a root with `root / path` discards
  // the root.
  if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  for (const std::string_view part : base::fs::split_path(path)) {
    // Refusing "a/./b" or "a/../b", even where the result would stay inside the folder, leaves one
    // spelling per file. Comparing path strings is then enough to find duplicates or match
    // entries.
    if (part.empty() || part == "." || part == "..") return refuse();
  }
  return {};
}

WeightsResult<void> validate_manifest_paths(const WeightsManifest& manifest) {
  for (const auto& file : manifest.files) {
    if (auto valid = validate_relative_path(file.path, "weights manifest file path"); !valid) return valid;
  }
  return {};
}

// Sorts pointers, so the caller's list keeps its order and the digest does not depend on it. A
// file "a" of 3 bytes adds "a", its digest and "3", each followed by a newline. The stable sort
// keeps entries with equal paths in their given order.
std::string manifest_root_hash(const std::vector<ManifestFile>& files) {
  std::vector<const ManifestFile*> ordered;
  ordered.reserve(files.size());
  for (const auto& file : files) ordered.push_back(&file);
  std::stable_sort(ordered.begin(), ordered.end(), [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  base::crypto::Sha256 hasher;
  for (const auto* file : ordered) {
    hasher.update(fmt::format("{}\n{}\n{}\n", file->path, file->sha256, file->size));
  }
  return hasher.finish_hex();
}

bool manifest_is_consistent(const WeightsManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& file : manifest.files) {
    // Compares with the room left before adding, since unsigned addition would wrap. With `total`
    // 9 below the maximum, a size of 10 is refused and 9 still fits.
    if (file.size > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += file.size;
  }
  return total == manifest.total_size && manifest_root_hash(manifest.files) == manifest.root_sha256;
}

Json serialize_weights_manifest(const WeightsManifest& manifest) { return manifest_record().encode(manifest); }

Json serialize_verification_marker(const VerificationMarker& marker) { return marker_record().encode(marker); }

json::Result<WeightsManifest> decode_weights_manifest(const Json& value) { return manifest_record().decode(value); }

json::Result<VerificationMarker> decode_verification_marker(const Json& value) { return marker_record().decode(value); }

// ---- hashing ----

WeightsResult<std::string> sha256_file(const std::filesystem::path& path, const HashProgress& progress) {
  // Without a callback each step succeeds, so the loop below needs no separate case.
  auto step = [&](std::uint64_t n) -> WeightsResult<void> { return progress ? progress(n) : WeightsResult<void>{}; };
  if (auto ok = step(0); !ok) return std::unexpected(std::move(ok.error()));
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(WeightsError::io(fmt::format("open {}", path_text(path)), last_error()));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(kBlock);
  base::crypto::Sha256 hasher;
  while (true) {
    // A zero-byte step lets the callback stop the hashing without counting progress. An
    // interrupted read comes back through here too, so a cancel is noticed before the retry.
    if (auto ok = step(0); !ok) return std::unexpected(std::move(ok.error()));
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WeightsError::io(fmt::format("read {}", path_text(path)), last_error()));
    }
    // An empty file ends here at once and yields the digest of zero bytes.
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    if (auto ok = step(static_cast<std::uint64_t>(n)); !ok) return std::unexpected(std::move(ok.error()));
  }
  return hasher.finish_hex();
}

// ---- markers ----

std::filesystem::path verification_marker_path(const std::filesystem::path& folder) {
  // Trailing slashes are dropped so that the marker lands beside the folder: "/m/repo/" and
  // "/m/repo" both give "/m/repo.vrel.manifest.ok". With the slash kept, the suffix would name a
  // file inside the folder.
  std::string text = folder.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return std::filesystem::path(text + ".vrel.manifest.ok");
}

std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& folder) {
  auto bytes = read_nofollow(verification_marker_path(folder), kMaxMarkerBytes);
  // Each failure ends in the same empty result, so a damaged marker costs a new hashing and not an
  // error.
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto marker = marker_record().decode_text(*bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// Decides whether the marker can stand in for hashing `manifest` under `root`. It compares the
// stored manifest with the given one, checks the manifest's own rules, then stats each file. No
// content is read: an unchanged size and mtime are taken as unchanged content. Any doubt,
// including a failed stat, returns false.
bool marker_matches_manifest(const VerificationMarker& marker, const WeightsManifest& manifest,
                             const std::filesystem::path& root) {
  if (marker.version != 2) return false;
  const WeightsManifest& held = marker.manifest;
  if (held.version != manifest.version || held.total_size != manifest.total_size ||
      held.files.size() != manifest.files.size() || held.root_sha256 != manifest.root_sha256) {
    return false;
  }
  // Compared position by position, so the same files in another order do not match even though
  // their root digest is equal.
  for (std::size_t i = 0; i < held.files.size(); ++i) {
    if (held.files[i] != manifest.files[i]) return false;
  }
  // These rules matter even after the equality tests: describe_model_snapshot passes the marker's
  // own manifest as `manifest`, so the comparison above proves nothing there and only these checks
  // judge what was read from disk.
  if (manifest.version != 1 || manifest.files.empty() || manifest.files.size() > kMaxModelFiles ||
      manifest.total_size >= kProtocolSizeLimit) {
    return false;
  }
  if (!validate_manifest_paths(manifest) || !manifest_is_consistent(manifest)) return false;
  std::set<std::string_view> paths;
  for (const auto& file : manifest.files) {
    // The set holds views into `manifest`, which outlives it. A failed insert means the path is
    // listed twice.
    if (file.size > kProtocolSizeLimit - 1 || !is_lower_hex64(file.sha256) || !paths.insert(file.path).second) return false;
  }
  // Equal counts together with unique manifest paths, each found in the marker below, mean the
  // marker lists exactly the manifest's files and no extra ones.
  if (marker.files.size() != manifest.files.size()) return false;
  for (const auto& file : manifest.files) {
    const auto entry = std::find_if(marker.files.begin(), marker.files.end(),
                                    [&](const MarkerFile& m) { return m.path == file.path; });
    if (entry == marker.files.end() || entry->size != file.size) return false;
    if (!validate_relative_path(file.path, "weights manifest file path")) return false;
    struct stat st {};
    // stat follows links, so for a linked snapshot file the size and mtime are those of its
    // target.
    if (::stat((root / file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry->size || mtime_ns_of(st) != entry->mtime_ns) return false;
  }
  return true;
}

bool marker_is_current(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const WeightsManifest& manifest) {
  auto marker = read_verification_marker(folder);
  return marker && marker_matches_manifest(*marker, manifest, root);
}

// Call only after the contents were verified or just hashed: this looks at sizes and times, not at
// digests, and the marker will vouch for the files later. The first file that is missing or has
// the wrong size ends it before anything is written.
WeightsResult<void> write_verification_marker(const std::filesystem::path& folder, const WeightsManifest& manifest,
                                              const std::filesystem::path& root, std::string_view node_id) {
  VerificationMarker marker;
  marker.manifest = manifest;
  marker.node_id = std::string(node_id);
  for (const auto& file : manifest.files) {
    if (auto valid = validate_relative_path(file.path, "weights manifest file path"); !valid) return valid;
    struct stat st {};
    if (::stat((root / file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(WeightsError::mismatch(fmt::format("cannot stat verified file \"{}\"", file.path)));
    }
    if (static_cast<std::uint64_t>(st.st_size) != file.size) {
      return std::unexpected(WeightsError::mismatch(
          fmt::format("verified file \"{}\" has {} bytes, expected {}", file.path, st.st_size, file.size)));
    }
    marker.files.push_back(MarkerFile{file.path, file.size, mtime_ns_of(st)});
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 is stored as 0.
  marker.verified_at = now.count() < 0 ? 0 : now.count();
  std::string text;
  // Turns an exception from the serialisation into an error value, like the other failures here.
  try {
    text = serialize_verification_marker(marker).dump();
  } catch (const std::exception& e) {
    return std::unexpected(WeightsError::serialize_marker(e.what()));
  }
  const std::filesystem::path path = verification_marker_path(folder);
  if (!path.has_filename() || !base::is_valid_utf8(path.filename().native())) {
    return std::unexpected(WeightsError::snapshot("verification marker path is not valid UTF-8"));
  }
  if (auto published = publish_file_nofollow(path, text, 0666); !published) {
    // The `rename` flag of the error picks the wording, so the message tells which step failed.
    return std::unexpected(WeightsError::io(
        published.error().rename ? "publish manifest verification marker" : "write manifest verification marker",
        published.error().code));
  }
  return {};
}

// The marker only saves work: without it the next check hashes again. A full disk or a read-only
// folder therefore must not turn a successful verification into a failure.
void record_verification_marker(const std::filesystem::path& folder, const WeightsManifest& manifest,
                                const std::filesystem::path& root, std::string_view node_id) {
  if (auto written = write_verification_marker(folder, manifest, root, node_id); !written) {
    log::warn(kWeightsLog, fmt::format("could not write the manifest verification marker: {}", written.error().text()));
  }
}

// The result of unlink is ignored, so a marker that does not exist is no error.
void remove_verification_marker(const std::filesystem::path& folder) {
  ::unlink(verification_marker_path(folder).c_str());
}

// ---- folder operations ----

WeightsResult<void> verify_model_weights(const std::filesystem::path& marker_folder, const std::filesystem::path& root,
                                         const WeightsManifest& manifest, std::string_view node_id,
                                         const VerifyOptions& options) {
  // Paths and consistency are checked before the marker is consulted and regardless of `force`, so
  // a malformed manifest is an error even if a marker exists.
  if (auto valid = validate_manifest_paths(manifest); !valid) return valid;
  if (!manifest_is_consistent(manifest)) {
    return std::unexpected(WeightsError::invalid(
        "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> Import"));
  }
  if (!options.force && marker_is_current(marker_folder, root, manifest)) return {};
  const auto started = std::chrono::steady_clock::now();
  // Hashing calls this with 0 just to ask about a cancel, so only real bytes reach the caller's
  // progress. `options.total` is passed on as given, not computed from this manifest.
  const HashProgress progress = [&options](std::uint64_t bytes) -> WeightsResult<void> {
    if (options.cancel && options.cancel->is_cancelled()) return std::unexpected(WeightsError::canceled());
    if (bytes > 0 && options.progress) options.progress(bytes, options.total);
    return {};
  };
  for (const auto& file : manifest.files) {
    if (auto valid = validate_relative_path(file.path, "weights manifest file path"); !valid) return valid;
    const std::filesystem::path path = root / file.path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(WeightsError::mismatch(fmt::format("missing file \"{}\"", file.path)));
    }
    // A wrong size is found from the stat alone, which spares reading a large file whose digest
    // could not match.
    if (static_cast<std::uint64_t>(st.st_size) != file.size) {
      return std::unexpected(WeightsError::mismatch(
          fmt::format("file \"{}\" has {} bytes, the manifest declares {}", file.path, st.st_size, file.size)));
    }
    auto digest = sha256_file(path, progress);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != file.sha256) {
      return std::unexpected(WeightsError::mismatch(fmt::format("file \"{}\" content does not match its sha256", file.path)));
    }
  }
  log::info(kWeightsLog, fmt::format("verified {} files ({} bytes) against manifest {} in {}", manifest.files.size(),
                                 manifest.total_size, std::string_view(manifest.root_sha256).substr(0, 12),
                                 format_elapsed(std::chrono::steady_clock::now() - started)));
  // Reached only when each file matched; an earlier return leaves no new marker. The write stats
  // the files again and refuses a size that has changed since.
  record_verification_marker(marker_folder, manifest, root, node_id);
  return {};
}

boost::asio::awaitable<WeightsResult<void>> verify_model_weights_async(std::filesystem::path marker_folder,
                                                                       std::filesystem::path root,
                                                                       WeightsManifest manifest, std::string node_id,
                                                                       VerifyOptions options) {
  // Captures by reference: the parameters live in the coroutine frame, which stays alive while the
  // job is awaited below. Running the job without awaiting it would leave these references
  // dangling.
  auto job = [&]() -> WeightsResult<void> {
    return verify_model_weights(marker_folder, root, manifest, node_id, options);
  };
  try {
    co_return co_await base::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(WeightsError::task_panicked(e.what()));
  }
}

WeightsResult<std::vector<SnapshotFile>> collect_snapshot_files(const std::filesystem::path& repo,
                                                                const std::filesystem::path& snapshot) {
  std::error_code ec;
  // Both paths are resolved first because the containment test compares text; a repository reached
  // through a link would otherwise not match the resolved targets of its files.
  const std::filesystem::path repo_c = std::filesystem::canonical(repo, ec);
  if (ec) return std::unexpected(WeightsError::io("resolve model repository", ec));
  const std::filesystem::path snap_c = std::filesystem::canonical(snapshot, ec);
  if (ec) return std::unexpected(WeightsError::io("resolve model snapshot", ec));
  if (!component_prefix(snap_c, repo_c)) {
    return std::unexpected(WeightsError::snapshot("model snapshot resolves outside its repository"));
  }
  std::vector<SnapshotFile> out;
  if (auto walked = walk_snapshot(snap_c, "", 0, repo_c, out); !walked) return std::unexpected(std::move(walked.error()));
  return out;
}

WeightsResult<WeightsManifest> describe_model_snapshot(const std::filesystem::path& repo,
                                                       const std::filesystem::path& snapshot, std::string_view node_id) {
  // Tries the stored marker first. It is matched against its own manifest, which checks its rules
  // and the listed files on disk, but cannot reveal files added since.
  if (auto marker = read_verification_marker(repo); marker && marker_matches_manifest(*marker, marker->manifest, snapshot)) {
    // The walk closes that gap: with 2 files in the marker and 3 in the folder the counts differ
    // and everything is hashed anew. A failed walk also falls through, and the second walk below
    // reports the error.
    if (auto walked = collect_snapshot_files(repo, snapshot); walked && walked->size() == marker->manifest.files.size()) {
      std::vector<const ManifestFile*> files;
      for (const auto& f : marker->manifest.files) files.push_back(&f);
      // Both lists are sorted by full path because the walk orders names per folder, so they could
      // differ in order while holding the same files.
      std::sort(files.begin(), files.end(), [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
      std::vector<const SnapshotFile*> seen;
      for (const auto& f : *walked) seen.push_back(&f);
      std::sort(seen.begin(), seen.end(), [](const SnapshotFile* a, const SnapshotFile* b) { return a->rel_path < b->rel_path; });
      bool same = true;
      for (std::size_t i = 0; i < files.size() && same; ++i) {
        same = files[i]->path == seen[i]->rel_path && files[i]->size == seen[i]->size;
      }
      if (same) return marker->manifest;
    }
  }
  auto walked = collect_snapshot_files(repo, snapshot);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (walked->empty()) return std::unexpected(WeightsError::snapshot("model snapshot contains no transferable files"));
  std::uint64_t total = 0;
  for (const auto& file : *walked) {
    // The first test prevents wrap-around, the second keeps the sum below the limit: 2^53 - 1
    // bytes pass, 2^53 are refused. Doing this before the loop below avoids hashing a snapshot
    // that would be rejected anyway.
    if (file.size > std::numeric_limits<std::uint64_t>::max() - total || total + file.size >= kProtocolSizeLimit) {
      return std::unexpected(WeightsError::snapshot("model snapshot size exceeds the protocol limit"));
    }
    total += file.size;
  }
  WeightsManifest manifest;
  for (const auto& file : *walked) {
    struct stat before {};
    if (::stat(file.target.c_str(), &before) != 0) {
      return std::unexpected(WeightsError::io(fmt::format("inspect model file {} before hashing", file.rel_path), last_error()));
    }
    // The size must still be the one from the walk, because `total` was summed from those values.
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != file.size) {
      return std::unexpected(WeightsError::snapshot(fmt::format("model file \"{}\" changed before hashing", file.rel_path)));
    }
    auto digest = sha256_file(file.target);
    if (!digest) return std::unexpected(std::move(digest.error()));
    struct stat after {};
    if (::stat(file.target.c_str(), &after) != 0) {
      return std::unexpected(WeightsError::io(fmt::format("inspect model file {} after hashing", file.rel_path), last_error()));
    }
    // Comparing the stats from before and after hashing catches a file rewritten meanwhile, whose
    // digest could mix old and new content.
    if (after.st_size != before.st_size || mtime_ns_of(after) != mtime_ns_of(before)) {
      return std::unexpected(WeightsError::snapshot(fmt::format("model file \"{}\" changed while it was hashed", file.rel_path)));
    }
    manifest.files.push_back(ManifestFile{file.rel_path, std::move(*digest), file.size});
  }
  manifest.total_size = total;
  // Needs the complete file list, so it comes after the loop.
  manifest.root_sha256 = manifest_root_hash(manifest.files);
  // The marker path depends on `repo` alone, so snapshots of one repository share it, while the
  // recorded files are those under `snapshot`. The lookup at the top of this function uses the
  // same pair.
  record_verification_marker(repo, manifest, snapshot, node_id);
  return manifest;
}

}  // namespace quorvel::cache
