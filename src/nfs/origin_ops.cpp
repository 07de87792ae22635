/*
 * Answers questions about the model repositories on an NFS origin by looking names up from the
 * session's base directory: hub, the repository folder, snapshots, then a revision. A function
 * that takes an Origin opens a session, does its work with helpers that only borrow that session,
 * and closes it before returning the result. Failed calls travel as the error of a Result, while a
 * missing folder is mostly an empty optional or false, so the two must stay apart. The rate
 * measure and the status probe have no error channel and turn failures into empty or default
 * values. Span reads underlie the file reads used here for metadata and timing.
 */
#include "nfs/origin_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/saturating.hpp"
#include "cache/layout.hpp"
#include "cache/paths.hpp"

namespace quorvel::nfs {

namespace {

// Upper bound of the timed read, 8388608 bytes; a smaller largest file is read whole.
constexpr std::uint64_t kMeasureBytes = 8ull * 1024 * 1024;
constexpr std::string_view kWriteProbeName = ".vrel-write-probe";

// Where the lookups down to a repository's folder below hub/ ended: no hub, no repo folder
// (`repo` none), or the folder's handle.
struct RepoFolder {
  bool hub_found = false;
  std::optional<FileHandle> repo;
};

// Shared first two lookups of the snapshot, presence, listing and resolve helpers. A failed call
// is an error, but an absent hub gives hub_found false, and an absent repository gives hub_found
// true with no handle, which lets callers word the two cases differently.
asio::awaitable<Result<RepoFolder>> repo_folder_in(Session& s, const std::string& repo_id) {
  auto hub = co_await nfs_lookup_optional(s, s.base, "hub");
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  if (!*hub) co_return RepoFolder{};
  auto repo = co_await nfs_lookup_optional(s, **hub, cache::hf_repo_dir_name(repo_id));
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  co_return RepoFolder{true, std::move(*repo)};
}

// Answers nothing when the repository, its main ref, the snapshots folder or the revision's folder
// is absent, or when the walk finds no files. A returned snapshot therefore has at least one file;
// failed calls are errors instead.
asio::awaitable<Result<std::optional<cache::OriginSnapshot>>> snapshot_in(Session& s, const std::string& repo_id) {
  auto folder = co_await repo_folder_in(s, repo_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const auto& repo = folder->repo;
  if (!repo) co_return std::nullopt;
  auto revision = co_await nfs_read_main_ref(s, *repo);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  if (!*revision) co_return std::nullopt;
  auto snapshots = co_await nfs_lookup_optional(s, *repo, "snapshots");
  if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
  if (!*snapshots) co_return std::nullopt;
  auto rev_dir = co_await nfs_lookup_optional(s, **snapshots, **revision);
  if (!rev_dir) co_return std::unexpected(std::move(rev_dir.error()));
  if (!*rev_dir) co_return std::nullopt;
  // The handles run from the repository folder down to the revision's folder, outermost first,
  // matching the place where the walk begins.
  HandleStack stack{*repo, **snapshots, **rev_dir};
  std::string prefix;
  auto files = co_await nfs_walk_snapshot_tree(s, std::move(stack), std::move(prefix), 0);
  if (!files) co_return std::unexpected(std::move(files.error()));
  if (files->empty()) co_return std::nullopt;
  cache::OriginSnapshot out{**revision, {}, 0};
  for (auto& file : *files) {
    // The sum sticks at the maximum instead of wrapping, so absurd sizes reported by a server
    // cannot turn into a small total.
    out.total_bytes = base::saturating_add(out.total_bytes, file.size);
    out.files.push_back({std::move(file.rel_path), file.size});
  }
  co_return out;
}

// The private checks of one repository: metadata when it passes, nothing when refused.
asio::awaitable<Result<std::optional<cache::PrivateModelMetadata>>> private_checks(Session& s, const FileHandle& repo,
                                                                                   const std::string& hf_repo,
                                                                                   const std::string& revision) {
  // The entry found below points into this listing, which must stay alive and unchanged until the
  // metadata has been read.
  auto listing = co_await nfs_read_dir(s, repo);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  const NfsDirEntry* entry = find_private_metadata_entry(*listing);
  // The size is checked before the read because it becomes the read length: this bounds the memory
  // taken to 64 MiB. An entry listed without a handle is refused too, since there is nothing to
  // read from.
  if (!entry || entry->kind != NF3REG || entry->size > kMaxPrivateMetadataBytes || !entry->handle) co_return std::nullopt;
  // Asks for exactly the listed size, so a file that shrank after the listing ends in an error,
  // not in a refusal.
  auto bytes = co_await nfs_read_file(s, *entry->handle, 0, entry->size);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto metadata =
      cache::deserialize_private_metadata(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // Metadata that does not parse refuses this repository only; returning an error here would end
  // the caller's whole inventory.
  if (!metadata) co_return std::nullopt;
  auto snapshots = co_await nfs_lookup_optional(s, repo, "snapshots");
  if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
  if (!*snapshots) co_return std::nullopt;
  auto rev_dir = co_await nfs_lookup_optional(s, **snapshots, revision);
  if (!rev_dir) co_return std::unexpected(std::move(rev_dir.error()));
  if (!*rev_dir) co_return std::nullopt;
  HandleStack stack{repo, **snapshots, **rev_dir};
  std::string prefix;
  auto files = co_await nfs_walk_snapshot_tree(s, std::move(stack), std::move(prefix), 0);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // This comparison comes last because it needs the walked files: their paths and sizes are held
  // against the manifest, and no file content is read.
  if (!private_listing_matches_manifest(*metadata, hf_repo, revision, *files)) co_return std::nullopt;
  co_return std::move(*metadata);
}

// Lists at most `limit` models, and the limit counts accepted entries, not folders looked at.
// Folders that do not qualify are skipped, whereas one failed call discards what was gathered and
// fails the whole inventory.
asio::awaitable<Result<std::vector<cache::OriginEntry>>> inventory_in(Session& s, std::size_t limit) {
  std::vector<cache::OriginEntry> out;
  auto hub = co_await nfs_lookup_optional(s, s.base, "hub");
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  if (!*hub) co_return out;
  auto entries = co_await nfs_read_dir(s, **hub);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // Sorting by name makes the cut at the limit independent of the order in which the server lists
  // folders: with a limit of 2 and qualifying folders c, a and b, the answer holds a and b.
  std::sort(entries->begin(), entries->end(), [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.name < b.name; });
  for (const NfsDirEntry& entry : *entries) {
    if (out.size() >= limit) break;
    if (entry.kind != NF3DIR || !entry.name.starts_with("models--") || !entry.handle) continue;
    // Staging and import folders of publications in progress are never models.
    if (cache::is_staging_folder_name(entry.name)) continue;
    // A folder name that cannot be turned back into a repository id is passed over.
    const auto hf_repo = cache::repo_id_from_dir_name(entry.name);
    if (!hf_repo) continue;
    const FileHandle& folder = *entry.handle;
    auto revision = co_await nfs_read_main_ref(s, folder);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    if (!*revision) continue;
    auto snapshots = co_await nfs_lookup_optional(s, folder, "snapshots");
    if (!snapshots) co_return std::unexpected(std::move(snapshots.error()));
    if (!*snapshots) continue;
    auto listed = co_await nfs_read_dir(s, **snapshots);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // An existing but empty snapshots folder does not count as a model.
    if (listed->empty()) continue;
    std::optional<cache::PrivateModelMetadata> metadata;
    // Only ids under this prefix must pass the private checks. Other entries keep `metadata`
    // empty, so its presence marks a model that passed.
    if (hf_repo->starts_with("vrel/")) {
      auto checked = co_await private_checks(s, folder, *hf_repo, **revision);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      if (!*checked) continue;
      metadata = std::move(*checked);
    }
    // Measures the tree from the repository folder, not just the revision, so the figure can
    // differ from the total in snapshot_in. It comes after the filters, which spares skipped
    // folders the walk.
    auto size = co_await nfs_tree_size(s, folder, 0);
    if (!size) co_return std::unexpected(std::move(size.error()));
    out.push_back(cache::OriginEntry{*hf_repo, **revision, *size, std::move(metadata)});
  }
  co_return out;
}

// Keeps a missing repository (the default value) apart from one that exists without a usable main
// ref (true with an empty revision).
asio::awaitable<Result<cache::OriginRepoPresence>> presence_in(Session& s, const std::string& repo_id) {
  auto folder = co_await repo_folder_in(s, repo_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  if (!folder->repo) co_return cache::OriginRepoPresence{};
  auto revision = co_await nfs_read_main_ref(s, *folder->repo);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  co_return cache::OriginRepoPresence{true, std::move(*revision)};
}

// Times one read from the largest regular file found directly in the blobs folders. A failed call
// at any step gives no figure, while a repository without a blobs folder is just skipped.
asio::awaitable<std::optional<double>> measure_in(Session& s) {
  auto hub = co_await nfs_lookup_optional(s, s.base, "hub");
  if (!hub || !*hub) co_return std::nullopt;
  auto repos = co_await nfs_read_dir(s, **hub);
  if (!repos) co_return std::nullopt;
  std::optional<FileHandle> largest;
  std::uint64_t largest_size = 0;
  for (const NfsDirEntry& repo : *repos) {
    if (repo.kind != NF3DIR || !repo.handle || !repo.name.starts_with("models--")) continue;
    auto blobs = co_await nfs_lookup_optional(s, *repo.handle, "blobs");
    if (!blobs) co_return std::nullopt;
    if (!*blobs) continue;
    auto files = co_await nfs_read_dir(s, **blobs);
    if (!files) co_return std::nullopt;
    for (const NfsDirEntry& file : *files) {
      // The strict comparison against an initial 0 leaves out empty files, which could not be
      // timed, and keeps the first of several files of equal size.
      if (file.kind == NF3REG && file.handle && file.size > largest_size) {
        largest_size = file.size;
        largest = file.handle;
      }
    }
  }
  if (!largest) co_return std::nullopt;
  // The clock starts after the search, so lookups and listings do not count towards the rate.
  const auto started = std::chrono::steady_clock::now();
  auto bytes = co_await nfs_read_file(s, *largest, 0, std::min(largest_size, kMeasureBytes));
  if (!bytes || bytes->empty()) co_return std::nullopt;
  // The floor of one microsecond prevents a division by zero when the clock shows no progress.
  const double secs = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1e-6);
  // Decimal megabytes per second, rounded to two places: 8388608 bytes in 0.1 s give 83.88608,
  // which becomes 8389 hundredths and so 83.89.
  co_return std::round(static_cast<double>(bytes->size()) / 1e6 / secs * 100.0) / 100.0;
}

// Answers false when the hub or the repository is not there, and true only after both the folder
// and its marker have been removed.
asio::awaitable<Result<bool>> delete_in(Session& s, const std::string& repo_id) {
  auto hub = co_await nfs_lookup_optional(s, s.base, "hub");
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  if (!*hub) co_return false;
  std::string folder = cache::hf_repo_dir_name(repo_id);
  auto repo = co_await nfs_lookup(s, **hub, folder);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  if (!*repo) co_return false;
  // The marker sits beside the folder in hub, not inside it, so removing the tree does not take it
  // along. Its name is built here because the next statement moves `folder` away.
  const std::string marker = folder + ".vrel.lock";
  auto removed = co_await remove_remote_tree(s, **hub, std::move(folder));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  auto unmarked = co_await nfs_remove(s, **hub, marker);
  if (!unmarked) co_return std::unexpected(std::move(unmarked.error()));
  co_return true;
}

// Here absence is an error with its own message, unlike in snapshot_in: the caller asked for the
// contents of a repository expected to exist. The walk covers the whole repository folder and
// keeps directories, files and links apart.
asio::awaitable<Result<cache::OriginRepoListing>> listing_in(Session& s, const std::string& repo_id) {
  auto found = co_await repo_folder_in(s, repo_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->hub_found) co_return std::unexpected(std::string("nfs origin: hub dir not found"));
  const std::string folder = cache::hf_repo_dir_name(repo_id);
  const auto& repo = found->repo;
  if (!repo) co_return std::unexpected(fmt::format("nfs origin: repo {} not found", folder));
  auto revision = co_await nfs_read_main_ref(s, *repo);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  // The revision is checked before the walk, so a repository without one costs no tree traversal.
  if (!*revision) co_return std::unexpected(fmt::format("nfs origin: repo {} has no valid revision", folder));
  RepoTree tree;
  std::string prefix;
  auto walked = co_await walk_nfs_repo(s, *repo, std::move(prefix), tree, 0);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  cache::OriginRepoListing out;
  out.revision = **revision;
  out.directories = std::move(tree.directories);
  for (auto& file : tree.files) out.files.push_back({std::move(file.rel_path), std::move(file.handle), file.size});
  for (auto& link : tree.links) out.links.push_back({std::move(link.rel_path), std::move(link.target)});
  co_return out;
}

// Uses the revision the caller names and does not consult the main ref, so a ref that has moved on
// since does not change which file is resolved.
asio::awaitable<Result<cache::OriginResolvedFile>> resolve_in(Session& s, const std::string& repo_id,
                                                              const std::string& revision, const std::string& rel_path) {
  auto folder = co_await repo_folder_in(s, repo_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  if (!folder->hub_found) co_return std::unexpected(std::string("nfs origin: hub dir vanished"));
  const auto& repo = folder->repo;
  if (!repo) co_return std::unexpected(fmt::format("nfs origin: repo {} vanished", cache::hf_repo_dir_name(repo_id)));
  // The path is resolved from the repository folder: revision abc and rel_path sub/x.bin give the
  // components snapshots, abc, sub, x.bin.
  std::vector<std::string> components{"snapshots", revision};
  for (const std::string_view part : base::fs::split_path(rel_path)) components.emplace_back(part);
  // The stack and the starting handle must both denote the repository folder, since the components
  // are relative to it.
  HandleStack stack{*repo};
  FileHandle start = *repo;
  auto found = co_await nfs_resolve_path(s, std::move(stack), std::move(start), std::move(components), 0);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(fmt::format("nfs origin: file {} not found", rel_path));
  // An object that is not a regular file is still answered, with the last field false; the
  // decision is left to the caller.
  co_return cache::OriginResolvedFile{std::move((*found)->handle), (*found)->attrs.size, (*found)->attrs.type == NF3REG};
}

// Runs `op` on a session of its own, closed whatever op answered; a session that does not
// open answers its error.
template <typename Op>
std::invoke_result_t<Op&, Session&> in_own_session(const Origin& origin, Op op) {
  // `op` must answer an awaitable of a Result, because a failed open is returned through the same
  // type. The callers' lambdas capture by reference, which holds because the calling coroutine
  // stays suspended, with its parameters alive, until this one finishes.
  auto session = co_await open_session(origin);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The result is held in a local so that the session can be closed before it is returned; `op`
  // must therefore not hand back anything that refers to the session.
  auto result = co_await op(*session);
  co_await close_session(std::move(*session));
  co_return result;
}

}  // namespace

// Repeats READs until the span is complete, since a server may return less than was asked. With a
// read size of 1 MiB, a span of 2.5 MiB takes at least three READs, of 1, 1 and 0.5 MiB. A length
// of 0 sends nothing and gives an empty result.
asio::awaitable<Result<ReadData>> nfs_read_span(Session& s, const FileHandle& file, std::uint64_t start,
                                                std::uint64_t length) {
  ReadData out;
  std::uint64_t position = start;
  const std::uint64_t end = start + length;
  while (position < end) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.read_size, end - position));
    auto reply = co_await nfs_read_data(s, file, position, count);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // An empty reply must end the loop: `position` would not advance and the same READ would
    // repeat for ever.
    if (reply->size == 0) co_return std::unexpected(std::string("origin file ended before the planned size"));
    const std::size_t got = reply->size;
    const bool eof = reply->eof;
    if (out.size == 0) {
      out = std::move(*reply);  // the usual single READ of a span
    } else {
      // Cuts off whatever follows the data in the first buffer, such as XDR padding; otherwise
      // those bytes would end up between the two pieces.
      out.buffer.resize(out.offset + out.size);
      const auto more = reply->bytes();
      out.buffer.insert(out.buffer.end(), more.begin(), more.end());
      out.size += got;
    }
    position += got;
    // End of file is fine when it coincides with the end of the span; before that the file is
    // shorter than planned.
    if (eof && position < end) co_return std::unexpected(std::string("origin file ended before the planned size"));
  }
  co_return out;
}

// Turns the span into a plain vector by dropping the bytes before and after the data. A buffer of
// 132 bytes with offset 28 and size 101 shrinks to 104, then to 101.
asio::awaitable<Result<std::vector<std::uint8_t>>> nfs_read_file(Session& s, const FileHandle& file, std::uint64_t start,
                                                                 std::uint64_t length) {
  auto span = co_await nfs_read_span(s, file, start, length);
  if (!span) co_return std::unexpected(std::move(span.error()));
  std::vector<std::uint8_t> out = std::move(span->buffer);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(span->offset));
  out.resize(span->size);
  co_return out;
}

// Each manifest file must be present with the same path and size. Extra files in the listing do
// not refuse the match, but an empty listing does, even for a manifest without files.
bool private_listing_matches_manifest(const cache::PrivateModelMetadata& metadata, std::string_view repo,
                                      std::string_view revision, const std::vector<SnapshotFile>& files) {
  if (!cache::validate_private_metadata(metadata, repo, revision) || files.empty()) return false;
  for (const auto& wanted : metadata.manifest.files) {
    const bool present = std::any_of(files.begin(), files.end(), [&](const SnapshotFile& file) {
      return file.rel_path == wanted.path && file.size == wanted.size;
    });
    if (!present) return false;
  }
  return true;
}

// The pointer refers into `entries` and is valid only as long as that vector is left alone; null
// means no such entry.
const NfsDirEntry* find_private_metadata_entry(const std::vector<NfsDirEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.name == kPrivateMetadataFile) return &entry;
  }
  return nullptr;
}

asio::awaitable<Result<std::optional<cache::OriginSnapshot>>> fetch_repo_from_nfs_origin(const Origin& origin,
                                                                                         std::string repo_id) {
  co_return co_await in_own_session(origin, [&](Session& s) { return snapshot_in(s, repo_id); });
}

asio::awaitable<Result<std::vector<cache::OriginEntry>>> nfs_origin_inventory(const Origin& origin, std::size_t limit) {
  co_return co_await in_own_session(origin, [&](Session& s) { return inventory_in(s, limit); });
}

asio::awaitable<Result<void>> probe_nfs_origin(const Origin& origin) {
  auto session = co_await open_session(origin);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Cookie 0 with a zero verifier asks for the start of the directory.
  const CookieVerifier zero{};
  auto page = co_await nfs_readdirplus(*session, session->base, 0, zero);
  // The session is closed whatever the page gave: a failing probe must not leave a mount.
  co_await close_session(std::move(*session));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return Result<void>{};
}

// Failures are recorded, not returned: a step that fails leaves its fields at their defaults and
// the later steps still run, so an unreadable base directory can still be reported as writable.
asio::awaitable<cache::NfsStatusProbe> nfs_status_probe(const Origin& origin) {
  cache::NfsStatusProbe out;
  auto session = co_await open_session(origin);
  if (!session) co_return out;
  out.opened = true;
  Session& s = *session;
  const CookieVerifier zero{};
  auto page = co_await nfs_readdirplus(s, s.base, 0, zero);
  out.readable = page.has_value();
  static constexpr std::uint8_t kProbe[] = {'p', 'r', 'o', 'b', 'e'};
  auto written = co_await nfs_write_file(s, s.base, kWriteProbeName, kProbe);
  if (written) {
    auto removed = co_await nfs_remove(s, s.base, kWriteProbeName);
    // Writable needs the removal to succeed as well, not only the write.
    out.writable = removed.has_value();
  }
  auto stat = co_await nfs_fsstat(s, s.base);
  // Two checks, because a call can be answered properly and still carry an NFS error status, in
  // which case the figures were not decoded.
  if (stat && stat->status == kNfsOk) {
    out.total_bytes = stat->tbytes;
    // abytes is the space available to this caller, which can be less than the free space in
    // fbytes when the server holds some back.
    out.free_bytes = stat->abytes;
  }
  co_await close_session(std::move(*session));
  co_return out;
}

asio::awaitable<Result<cache::OriginRepoPresence>> lookup_nfs_origin_repo(const Origin& origin, std::string repo_id) {
  co_return co_await in_own_session(origin, [&](Session& s) { return presence_in(s, repo_id); });
}

// Opens and closes the session itself because in_own_session reports a failed open as an
// unexpected value, which an optional cannot hold.
asio::awaitable<std::optional<double>> measure_nfs_read_mbps(const Origin& origin) {
  auto session = co_await open_session(origin);
  if (!session) co_return std::nullopt;
  auto result = co_await measure_in(*session);
  co_await close_session(std::move(*session));
  co_return result;
}

asio::awaitable<Result<bool>> delete_nfs_origin_model(const Origin& origin, std::string repo_id) {
  co_return co_await in_own_session(origin, [&](Session& s) { return delete_in(s, repo_id); });
}

asio::awaitable<Result<cache::OriginRepoListing>> list_nfs_origin_repo(const Origin& origin, std::string repo_id) {
  co_return co_await in_own_session(origin, [&](Session& s) { return listing_in(s, repo_id); });
}

asio::awaitable<Result<cache::OriginResolvedFile>> resolve_nfs_origin_file(const Origin& origin, std::string repo_id,
                                                                           std::string revision, std::string rel_path) {
  co_return co_await in_own_session(origin, [&](Session& s) { return resolve_in(s, repo_id, revision, rel_path); });
}

}  // namespace quorvel::nfs
