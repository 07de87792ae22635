// The shared origin's defaults: a plain-path origin in full, an NFS origin unreachable unless
// the NFS client's services (which derive from these) are the ones handed in.
#include "cache/origin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/ownership.hpp"
#include "cache/paths.hpp"
#include "base/utf8.hpp"

namespace quorvel::cache {

namespace {

// Answers questions about a shared model origin that is mounted as a plain folder. The
// OriginServices coroutines pick the origin's kind and pass the blocking work to the path
// functions below, which run on the blocking pool and rely on the hub layout for folder names.
// Operations meant for NFS return a fixed refusal, to be overridden by a derived service. Errors
// travel as text in std::expected, while an empty optional means there is nothing to report.
constexpr std::string_view kNfsUnavailable = kNfsOriginUnavailable;
// Upper bound for one speed measurement: with the 1 MiB buffer used there, at most eight full
// reads.
constexpr std::uint64_t kMeasureBytes = 8ull * 1024 * 1024;

// Returns a view into the argument, which must outlive it. "/exports/models/" gives
// "exports/models", and text made of slashes alone gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// A plain-path origin runs `fn` against its root on the blocking pool and answers what it
// gives as an R; an NFS origin is unavailable here (the NFS client's services answer it).
template <typename R, typename F>
asio::awaitable<std::expected<R, std::string>> on_path_origin(const core::SharedOrigin& origin, F fn) {
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) {
    // The root is copied and `fn` moved into the job, so the pool thread does not depend on the
    // caller's origin object.
    std::filesystem::path root = path->host_path;
    auto job = [root, fn = std::move(fn)] { return fn(root); };
    co_return co_await base::run_blocking(std::move(job));
  }
  co_return std::unexpected(std::string(kNfsUnavailable));
}

}  // namespace

asio::awaitable<std::expected<std::vector<OriginEntry>, std::string>> OriginServices::list_inventory(
    const core::SharedOrigin& origin, std::size_t limit) {
  // Captured by value, because the job runs on another thread. The same holds for the repository
  // ids in the methods below.
  auto job = [limit](const std::filesystem::path& root) { return list_path_origin(root, limit); };
  co_return co_await on_path_origin<std::vector<OriginEntry>>(origin, std::move(job));
}

asio::awaitable<std::expected<void, std::string>> OriginServices::probe(const core::SharedOrigin& origin) {
  auto job = [](const std::filesystem::path& root) { return probe_path_origin(root); };
  co_return co_await on_path_origin<void>(origin, std::move(job));
}

asio::awaitable<NfsStatusProbe> OriginServices::probe_nfs_status(const core::SharedOriginNfs&) {
  co_return NfsStatusProbe{};
}

asio::awaitable<std::expected<OriginRepoPresence, std::string>> OriginServices::lookup_origin_repo(
    const core::SharedOrigin& origin, std::string repo_id) {
  auto job = [repo_id](const std::filesystem::path& root) { return lookup_path_origin_repo(root, repo_id); };
  co_return co_await on_path_origin<OriginRepoPresence>(origin, std::move(job));
}

// Does not use on_path_origin, because its result has no room for an error: an NFS origin and a
// failed measurement both give none.
asio::awaitable<std::optional<double>> OriginServices::measure_read_mbps(const core::SharedOrigin& origin) {
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) {
    std::filesystem::path root = path->host_path;
    auto job = [root] { return measure_path_origin_mbps(root); };
    co_return co_await base::run_blocking(std::move(job));
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<bool, std::string>> OriginServices::delete_origin_model(const core::SharedOrigin& origin,
                                                                                     std::string repo_id) {
  auto job = [repo_id](const std::filesystem::path& root) { return delete_path_origin_model(root, repo_id); };
  co_return co_await on_path_origin<bool>(origin, std::move(job));
}

// Three outcomes: an error when listing fails, none when there is no usable main snapshot,
// otherwise the snapshot.
asio::awaitable<std::expected<std::optional<OriginSnapshot>, std::string>> OriginServices::fetch_origin_snapshot(
    const core::SharedOrigin& origin, std::string repo_id) {
  auto job = [repo_id](const std::filesystem::path& root) { return path_origin_snapshot(root, repo_id); };
  co_return co_await on_path_origin<std::optional<OriginSnapshot>>(origin, std::move(job));
}

asio::awaitable<std::expected<OriginRepoListing, std::string>> OriginServices::list_origin_repo(
    const core::SharedOriginNfs&, std::string) {
  co_return std::unexpected(std::string(kNfsUnavailable));
}

asio::awaitable<std::expected<OriginResolvedFile, std::string>> OriginServices::resolve_origin_file(
    const core::SharedOriginNfs&, std::string, std::string, std::string) {
  co_return std::unexpected(std::string(kNfsUnavailable));
}

asio::awaitable<std::expected<void, std::string>> OriginServices::copy_origin_file(
    const core::SharedOriginNfs&, OriginFileHandle, std::filesystem::path, std::uint64_t, std::uint64_t, ByteLimiter,
    OriginBytesSink, std::filesystem::path) {
  co_return std::unexpected(std::string(kNfsUnavailable));
}

asio::awaitable<core::CommandResult> OriginServices::seed_model_to_origin(core::Json, const core::ModuleContext&) {
  co_return std::unexpected(core::CommandError::failed(std::string(kSeedingUnavailable)));
}

std::string fmt_origin_location(const core::SharedOrigin& origin) {
  if (const auto* path = std::get_if<core::SharedOriginPath>(&origin)) return path->host_path;
  const auto& nfs = std::get<core::SharedOriginNfs>(origin);
  const std::string_view exported = trim_slashes(nfs.export_path);
  // A present subpath selects the three-part form even when it is empty.
  if (nfs.subpath) return fmt::format("nfs://{}/{}/{}", nfs.host, exported, trim_slashes(*nfs.subpath));
  return fmt::format("nfs://{}/{}", nfs.host, exported);
}

std::vector<OriginEntry> list_path_origin(const std::filesystem::path& root, std::size_t limit) {
  const std::filesystem::path hub = hub_dir(root);
  auto names = list_repo_folders(hub);
  // Sorted so that a limit cuts at the same place every time, whatever order the folders were
  // listed in.
  std::sort(names.begin(), names.end());
  std::vector<OriginEntry> out;
  for (const auto& name : names) {
    // Counts accepted entries, so skipped folders do not use up the limit.
    if (out.size() >= limit) break;
    const auto repo = repo_id_from_dir_name(name);
    const std::filesystem::path folder = hub / name;
    if (!repo || !repo_has_main_snapshot(folder)) continue;
    OriginEntry entry{*repo, read_main_ref(folder), std::uint64_t{0}, std::nullopt};
    if (repo->starts_with("vrel/")) {
      // A private model is offered only with metadata that holds for it.
      if (entry.revision) entry.private_metadata = load_private_model_metadata(folder, *repo, *entry.revision);
      if (!entry.private_metadata) continue;
    }
    // Measured last, because it walks the folder and would be wasted on entries rejected above.
    entry.size_bytes = dir_size_depth_limited(folder, 0);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<void, std::string> probe_path_origin(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(fmt::format("shared origin not mounted at {}", root.string()));
  std::error_code ec;
  // stat can succeed on a folder that may not be listed, so opening it is the real test of read
  // access. A root that is a regular file fails here as well.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("shared origin not readable: {} ({})", root.string(), ec.message()));
  return {};
}

}  // namespace quorvel::cache

namespace quorvel::cache {

OriginRepoPresence lookup_path_origin_repo(const std::filesystem::path& root, std::string_view repo_id) {
  const std::filesystem::path folder = hub_repo_dir(root, repo_id);
  std::error_code ec;
  // A folder that cannot be examined counts as absent. For one that is present, the revision may
  // still be empty.
  if (!std::filesystem::is_directory(folder, ec)) return {};
  return {true, read_main_ref(folder)};
}

// Times a read of the largest file in the repositories' "blobs" folders, since a small file would
// mostly measure the cost of opening it. The result is in megabytes, not megabits, per second.
std::optional<double> measure_path_origin_mbps(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::optional<fs::path> largest;
  std::uint64_t largest_size = 0;
  const fs::path hub = hub_dir(root);
  for (const auto& name : list_repo_folders(hub)) {
    std::error_code ec;
    fs::directory_iterator it(hub / name / "blobs", ec);
    // A repository without a readable "blobs" folder sets `ec` in the constructor and is passed
    // over.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // A separate error code, so that one unreadable file does not end the loop, which watches
      // `ec`.
      std::error_code sec;
      if (!it->is_regular_file(sec)) continue;
      const std::uint64_t size = it->file_size(sec);
      // file_size returns the largest possible value on failure, so without the `sec` test a
      // broken entry would win. Empty files never pass the comparison, which leaves `largest`
      // unset if there is nothing to read.
      if (!sec && size > largest_size) {
        largest_size = size;
        largest = it->path();
      }
    }
  }
  if (!largest) return std::nullopt;
  std::FILE* file = std::fopen(largest->c_str(), "rb");
  if (!file) return std::nullopt;
  std::vector<char> buffer(1024 * 1024);
  std::uint64_t total = 0;
  const auto started = std::chrono::steady_clock::now();
  while (total < kMeasureBytes) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    // Ends the loop at the end of a file shorter than the limit and also on a read error; ferror
    // below tells the two apart and must be asked before fclose.
    if (got == 0) break;
    total += got;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || total == 0) return std::nullopt;
  // The lower bound of one microsecond keeps the division below from dividing by zero.
  const double secs = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1e-6);
  // Rounded to two decimals: 8388608 bytes in 0.05 seconds are 8.388608 / 0.05 = 167.77216,
  // returned as 167.77.
  return std::round(static_cast<double>(total) / 1e6 / secs * 100.0) / 100.0;
}

std::expected<bool, std::string> delete_path_origin_model(const std::filesystem::path& root, std::string_view repo_id) {
  const std::filesystem::path folder = hub_repo_dir(root, repo_id);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link also counts as existing.
  // remove_all then removes the link and leaves its target alone.
  const bool existed = std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found && !ec;
  if (existed) {
    std::filesystem::remove_all(folder, ec);
    if (ec) return std::unexpected(fmt::format("delete shared repo: {}", os_error_text(ec)));
  }
  // The marker goes after the folder, so a failed folder removal leaves it in place. It is looked
  // for even when the folder is already gone, which lets a repeated call finish after a failed
  // marker removal.
  const std::filesystem::path marker = lock_marker_path(folder);
  if (std::filesystem::symlink_status(marker, ec).type() != std::filesystem::file_type::not_found && !ec) {
    std::filesystem::remove(marker, ec);
    if (ec) return std::unexpected(fmt::format("delete shared ownership marker: {}", os_error_text(ec)));
  }
  // Tells whether the folder was there; removing a leftover marker alone still gives false.
  return existed;
}

namespace {

// Deep enough for any real snapshot; the visited set stops link cycles before it.
constexpr int kLocalListDepth = 64;

// Unlike the size walk in the cache layout, which skips a folder it has already seen, this one
// fails, because leaving files out would make the listing incomplete. On failure `out` may already
// hold some files.
std::expected<void, std::error_code> list_local_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                                                       int depth, std::set<std::pair<dev_t, ino_t>>& visited,
                                                       std::vector<OriginSnapshotFile>& out) {
  namespace fs = std::filesystem;
  const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (depth > kLocalListDepth) return std::unexpected(loop);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder met again is a link back into the tree: listing it would never end.
      if (!visited.emplace(st.st_dev, st.st_ino).second) return std::unexpected(loop);
      auto sub = list_local_folder(root, it->path(), depth + 1, visited, out);
      if (!sub) return sub;
      continue;
    }
    // Anything that is neither a folder nor a regular file is listed with size 0.
    const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Relative to the top folder, not the current one, so nested files keep their subfolder. The
    // step is purely lexical: a link keeps its own name while stat above supplies its target's
    // size.
    std::string rel = base::utf8_lossy(it->path().lexically_relative(root).string());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back({std::move(rel), size});
  }
  // A failed increment can leave the iterator equal to the end, which stops the loop before the
  // check inside it; without this line a cut-off listing would pass as complete.
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

// Appends to `out` without clearing it. The starting folder is entered in `visited` first, so a
// link back to it is caught the first time it is met.
std::expected<void, std::error_code> list_local_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                                      std::vector<OriginSnapshotFile>& out) {
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) visited.emplace(st.st_dev, st.st_ino);
  return list_local_folder(root, folder, 0, visited, out);
}

std::expected<std::optional<OriginSnapshot>, std::string> path_origin_snapshot(const std::filesystem::path& root,
                                                                              std::string_view repo_id) {
  const std::filesystem::path folder = hub_repo_dir(root, repo_id);
  if (!repo_has_main_snapshot(folder)) return std::nullopt;
  const auto revision = read_main_ref(folder);
  if (!revision) return std::nullopt;
  // The revision read from the main ref names the folder, so the files listed and the revision
  // reported belong together.
  const std::filesystem::path snapshot = folder / "snapshots" / *revision;
  OriginSnapshot out{*revision, {}, 0};
  if (auto listed = list_local_files(snapshot, snapshot, out.files); !listed) {
    // Drops the partly filled snapshot, so callers never see a listing that stopped midway.
    return std::unexpected(fmt::format("list origin snapshot: {}", os_error_text(listed.error())));
  }
  for (const auto& file : out.files) out.total_bytes = base::saturating_add(out.total_bytes, file.size);
  return out;
}

}  // namespace quorvel::cache
