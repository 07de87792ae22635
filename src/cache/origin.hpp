// What the cache, staging and transfers need of the shared model origin: its display string,
// its probe, the listing of the models it holds, the status probe of an NFS export, the
// lookup, read-rate measure and deletion of one repository, the description of its current
// snapshot, the reads of the whole-repository and per-file fetches, and seeding. A plain-path
// origin is served here wherever that form needs nothing but the local file system. The NFS
// client's OriginServices (nfs/services.hpp) derives from this one and is what the
// composition root hands to the modules; with this base class alone an NFS origin reports
// itself unreachable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "cache/copy.hpp"
#include "cache/private_model.hpp"
#include "core/manifest.hpp"
#include "core/module.hpp"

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

// Whether the origin's hub holds a repository's folder, and the revision its refs name.
struct OriginRepoPresence {
  bool present = false;
  std::optional<std::string> revision;

  bool operator==(const OriginRepoPresence&) const = default;
};

// One file of a snapshot: its path relative to the revision folder ('/'-separated), its size.
struct OriginSnapshotFile {
  std::string rel_path;
  std::uint64_t size = 0;

  bool operator==(const OriginSnapshotFile&) const = default;
};

// What the origin holds of one repository: the main revision and the files of its snapshot.
struct OriginSnapshot {
  std::string revision;
  std::vector<OriginSnapshotFile> files;  // in listing order
  std::uint64_t total_bytes = 0;
};

// An NFSv3 file handle (opaque bytes, valid in every session on that server).
using OriginFileHandle = std::vector<std::uint8_t>;

// One file of an origin repository folder, as the whole-repository fetch copies it.
struct OriginRepoFile {
  std::string rel_path;  // relative to the repository folder, '/'-separated
  OriginFileHandle handle;
  std::uint64_t size = 0;
};

struct OriginRepoLink {
  std::string rel_path;
  std::string target;  // the link's text as the origin holds it; judging it is the caller's
};

// The complete tree of a repository folder of an NFS origin (a directory's path comes before
// anything inside it).
struct OriginRepoListing {
  std::string revision;
  std::vector<std::string> directories;
  std::vector<OriginRepoFile> files;
  std::vector<OriginRepoLink> links;
};

// A file of a revision's snapshot found on an NFS origin, links followed inside the repository.
struct OriginResolvedFile {
  OriginFileHandle handle;
  std::uint64_t size = 0;
  bool regular = true;  // false: the path leads to something other than a regular file
};

// One stretch of bytes just appended to a local file, at `offset`, still in the buffer they
// were written from; `keep` holds that buffer for as long as a receiver keeps the stretch.
struct OriginWrittenBytes {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> keep;
};

// Receives the count of bytes appended to a local file and, when it asks for them, the
// bytes themselves in the order they were appended (may be called from any runtime thread).
class OriginBytesSink {
 public:
  using Count = std::function<void(std::uint64_t bytes)>;
  using Written = std::function<void(OriginWrittenBytes)>;

  OriginBytesSink() = default;
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, OriginBytesSink> && std::constructible_from<Count, F>)
  OriginBytesSink(F count, Written written = {}) : count_(std::move(count)), written_(std::move(written)) {}

  explicit operator bool() const { return static_cast<bool>(count_) || static_cast<bool>(written_); }
  void operator()(std::uint64_t bytes) const {
    if (count_) count_(bytes);
  }
  // Whether the bytes are wanted: a copier then hands them over with `written` and must not
  // reuse their buffer until `keep` lets go of it.
  bool wants_bytes() const { return static_cast<bool>(written_); }
  void written(OriginWrittenBytes bytes) const {
    if (written_) written_(std::move(bytes));
  }

 private:
  Count count_;
  Written written_;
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

  // "cmd:probe_origin": whether the hub holds the repository's folder and which revision its
  // refs name, or the error text.
  virtual boost::asio::awaitable<std::expected<OriginRepoPresence, std::string>> lookup_origin_repo(
      const core::SharedOrigin& origin, std::string repo_id);
  // "cmd:probe_origin" with "measure": megabytes (10^6) per second reading up to 8 MiB of the
  // largest non-empty blob of the hub, rounded to two decimals; nothing when there is no such
  // file or anything fails.
  virtual boost::asio::awaitable<std::optional<double>> measure_read_mbps(const core::SharedOrigin& origin);
  // "cmd:delete_origin_model": removes the repository folder and then its ownership marker;
  // true when the folder existed. Errors: "delete shared repo: {}", "delete shared ownership
  // marker: {}" (path form) or the NFS error text.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> delete_origin_model(const core::SharedOrigin& origin,
                                                                                      std::string repo_id);
  // The repository's current snapshot in either form; nothing when the origin does not hold it
  // completely enough to describe.
  virtual boost::asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> fetch_origin_snapshot(
      const core::SharedOrigin& origin, std::string repo_id);

  // Whole-repository fetch from an NFS origin, one attempt's listing: opens and closes a
  // session of its own. Errors include "nfs origin: hub dir not found", "nfs origin: repo {}
  // not found", "nfs origin: repo {} has no valid revision" (the folder name).
  virtual boost::asio::awaitable<std::expected<OriginRepoListing, std::string>> list_origin_repo(
      const core::SharedOriginNfs& origin, std::string repo_id);
  // Per-file fetch from an NFS origin: the object "snapshots"/`revision`/`rel_path` leads to,
  // with links followed only while they stay inside the repository folder. Errors: "nfs
  // origin: hub dir vanished", "nfs origin: repo {} vanished", "nfs origin: file {} not
  // found" and the walk's texts.
  virtual boost::asio::awaitable<std::expected<OriginResolvedFile, std::string>> resolve_origin_file(
      const core::SharedOriginNfs& origin, std::string repo_id, std::string revision, std::string rel_path);
  // Copies bytes [start, end) of an origin file onto the local partial file `destination`
  // (created with mode 0666 before the umask, appended to when `start` > 0, truncated when
  // 0): with striped reads over several sessions when at least 8 MiB remain, otherwise over
  // one session. Every chunk passes `limiter` before it is written and is then reported to
  // `progress`. Errors: "open partial file: {}", "write partial file: {}", "flush partial
  // file: {}" and the NFS texts; the partial file keeps what was appended. With `beneath`
  // (a folder holding `destination`), the part of `destination` below it is opened without
  // following any link, so a copy cannot be steered out of that folder.
  virtual boost::asio::awaitable<std::expected<void, std::string>> copy_origin_file(
      const core::SharedOriginNfs& origin, OriginFileHandle handle, std::filesystem::path destination,
      std::uint64_t start, std::uint64_t end, ByteLimiter limiter, OriginBytesSink progress,
      std::filesystem::path beneath = {});

  // "cmd:seed_model_to_origin": decodes the payload and publishes the node's copy of the
  // repository into the shared origin; the reply or the command's error, returned unchanged.
  virtual boost::asio::awaitable<core::CommandResult> seed_model_to_origin(core::Json payload,
                                                                           const core::ModuleContext& ctx);
};

// The path of a path origin; "nfs://host/export[/subpath]" with the export and subpath
// trimmed of leading and trailing "/".
std::string fmt_origin_location(const core::SharedOrigin& origin);

// The plain-path parts of the defaults, blocking: the complete repositories of
// `root`/"hub" in name order, and the probe.
std::vector<OriginEntry> list_path_origin(const std::filesystem::path& root, std::size_t limit);
std::expected<void, std::string> probe_path_origin(const std::filesystem::path& root);
OriginRepoPresence lookup_path_origin_repo(const std::filesystem::path& root, std::string_view repo_id);
std::optional<double> measure_path_origin_mbps(const std::filesystem::path& root);
std::expected<bool, std::string> delete_path_origin_model(const std::filesystem::path& root, std::string_view repo_id);
std::expected<std::optional<OriginSnapshot>, std::string> path_origin_snapshot(const std::filesystem::path& root,
                                                                              std::string_view repo_id);

// Appends (path relative to `root`, size) for every non-directory below `folder`, links
// followed (an entry whose metadata cannot be read is skipped); the first listing error ends it.
// A folder reached a second time (a link cycle) or more than 64 levels down ends it with
// "too many levels of symbolic links".
std::expected<void, std::error_code> list_local_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                                      std::vector<OriginSnapshotFile>& out);

// Texts of the defaults for what only the NFS client or the seeding implementation serves.
inline constexpr std::string_view kNfsOriginUnavailable = "nfs origin support is not part of this build";
inline constexpr std::string_view kSeedingUnavailable = "seeding into the shared origin is not part of this build";

}  // namespace quorvel::cache
