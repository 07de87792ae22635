/*
 * Publishes one complete local model repository into the shared cache origin, over NFS or through
 * a mounted path, then checks that the published copy equals the local one. seed_model_to_origin
 * validates the request, probes the origin, and stops early when the model is already there;
 * publish_and_check then picks the transport and compares the snapshots. The NFS route fills a
 * staging folder named after the revision and renames it into place, so an interrupted attempt can
 * be resumed by the next one. Failures travel as PublishError values until they become command
 * errors, and a shared limiter paces the bytes sent.
 */
#include "nfs/seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/byte_timeline.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/disk_space.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/origin.hpp"
#include "cache/ownership.hpp"
#include "cache/paths.hpp"
#include "cache/status.hpp"
#include "cache/write_guard.hpp"
#include "core/events.hpp"
#include "core/manifest_file.hpp"
#include "nfs/origin_ops.hpp"
#include "nfs/walk.hpp"

namespace quorvel::nfs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSeedLog = "gpu_quorvel_worker::modules::cache::origin::nfs::seed";
// Three attempts with a pause before the second and the third, so pausing adds at most one second
// to a publication that keeps failing.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kAttemptPause{500};
// Lives at the root of a staging folder and holds the revision being copied. Its content decides
// whether a later attempt resumes that folder or deletes it, and it is removed just before the
// rename so that it is not published.
constexpr std::string_view kIdentityFile = ".vrel-staging-revision";
// The two report kinds: kOrigin for failures on the shared origin's side, kDisk for failures
// reading the local copy. publish_and_check turns the tag into the command error's kind.
constexpr std::string_view kOrigin = "storage.origin";
constexpr std::string_view kDisk = "storage.disk";
constexpr std::uint64_t kMiB = 1048576;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Both byte counts stay at zero because the default announcement marks a phase and does not follow
// progress.
void default_announce(const core::ModuleContext& ctx, std::string_view repo) {
  Json activity = Json::object();
  activity["kind"] = "model";
  activity["name"] = repo;
  activity["detail"] = "publishing to shared cache";
  activity["totalBytes"] = 0;
  activity["transferredBytes"] = 0;
  activity["updatedAt"] = now_ms();
  Json payload = Json::object();
  payload["nodeId"] = ctx.node_id;
  payload["activity"] = std::move(activity);
  core::send_activity_event(ctx.outbound, std::move(payload));
}

// A null activity, rather than an absent key, is what tells the receiver that the node's activity
// has ended.
void default_clear(const core::ModuleContext& ctx) {
  Json payload = Json::object();
  payload["nodeId"] = ctx.node_id;
  payload["activity"] = nullptr;
  core::send_activity_event(ctx.outbound, std::move(payload));
}

// Fills each unset hook on its own, so a caller may override just one. Afterwards the three
// members can be called without a check, which matters because calling an empty std::function
// throws.
SeedHooks seed_hooks_with_defaults(SeedHooks h) {
  if (!h.make_limiter) h.make_limiter = make_rate_limiter;
  if (!h.announce) h.announce = default_announce;
  if (!h.clear) h.clear = default_clear;
  return h;
}

using base::fs::errno_text;

PublishError nfs_failure(std::string text) { return {std::move(text), std::string(kOrigin)}; }
// Takes errno as an argument so that callers capture it right at the failing call, before
// formatting or allocation could overwrite it.
PublishError local_failure(std::string_view step, int err) {
  return {fmt::format("{}: {}", step, errno_text(err)), std::string(kDisk)};
}

// The name is the UTF-8 form used on the remote side, while the path keeps the native bytes needed
// to open the local entry.
struct LocalEntry {
  std::string name;
  stdfs::path path;
  enum class Type { dir, link, file } type;
};

// Reads a single directory level; publish_tree does the recursion. One unreadable entry fails the
// whole listing, because a partial list would make publish_tree delete the remote counterparts of
// the entries it did not see.
std::expected<std::vector<LocalEntry>, PublishError> list_local(const stdfs::path& dir) {
  std::vector<LocalEntry> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(local_failure("read local dir", ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(local_failure("read local dir", ec.value()));
    struct stat st {};
    // lstat rather than stat, so that a symlink is reported as a link and gets recreated as one
    // instead of being copied as its target's content.
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(local_failure("stat local entry", errno));
    const LocalEntry::Type type = S_ISDIR(st.st_mode)   ? LocalEntry::Type::dir
                                  : S_ISLNK(st.st_mode) ? LocalEntry::Type::link
                                                        : LocalEntry::Type::file;
    out.push_back({base::utf8_lossy(it->path().filename().native()), it->path(), type});
  }
  // An iterator that fails to advance becomes the end iterator, which ends the loop before its own
  // check runs. Without this test a failed read would pass for a complete listing.
  if (ec) return std::unexpected(local_failure("read local dir", ec.value()));
  return out;
}

// A non-zero err is the errno of a failed read. With err at 0, fewer bytes than requested means
// that the end of the file was reached.
struct ReadChunk {
  std::vector<std::uint8_t> bytes;
  int err = 0;
};

// Reads up to `count` bytes at an explicit offset, so no file position is shared between calls.
// For a 10-byte file, offset 8 and count 4 give 2 bytes and err 0; offset 10 gives an empty chunk,
// which send_file takes as its end signal.
asio::awaitable<ReadChunk> pread_chunk(int fd, std::uint64_t offset, std::size_t count) {
  auto job = [fd, offset, count] {
    ReadChunk out;
    out.bytes.resize(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::pread(fd, out.bytes.data() + got, count - got, static_cast<off_t>(offset + got));
      // A read interrupted by a signal has transferred nothing, so it is simply repeated at the
      // same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.err = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Drops the unfilled tail. Otherwise the zero padding would be compared or sent as if it were
    // file content.
    out.bytes.resize(got);
    return out;
  };
  co_return co_await base::run_blocking(std::move(job));
}

// The remote file's first `length` bytes equal the local file's.
asio::awaitable<std::expected<bool, PublishError>> same_prefix(Session& s, const FileHandle& remote, int fd,
                                                                std::uint64_t length) {
  // Compares in steps of the session's read size, so memory use does not grow with the file. A
  // length of 0 returns true without reading, and a chunk that comes back shorter on one side
  // differs in size and counts as a mismatch.
  std::uint64_t offset = 0;
  while (offset < length) {
    const std::uint64_t count = std::min<std::uint64_t>(s.read_size, length - offset);
    auto theirs = co_await nfs_read_file(s, remote, offset, count);
    if (!theirs) co_return std::unexpected(nfs_failure(std::move(theirs.error())));
    auto ours = co_await pread_chunk(fd, offset, static_cast<std::size_t>(count));
    if (ours.err != 0) co_return std::unexpected(local_failure("read local file", ours.err));
    if (ours.bytes != *theirs) co_return false;
    offset += count;
  }
  co_return true;
}

// Sends from `offset` to the end of the local file. With a write size of 1 MiB, a 2.5 MiB file
// resumed at 1 MiB is sent as 1 MiB and 0.5 MiB, and the next read at 2.5 MiB is empty and ends
// the loop.
asio::awaitable<std::expected<void, PublishError>> send_file(Session& s, const FileHandle& remote, int fd,
                                                             std::uint64_t offset, const cache::ByteLimiter& limiter) {
  while (true) {
    auto chunk = co_await pread_chunk(fd, offset, s.write_size);
    if (chunk.err != 0) co_return std::unexpected(local_failure("read local file", chunk.err));
    if (chunk.bytes.empty()) co_return std::expected<void, PublishError>{};
    // Waits before the write and for the bytes really read, so a short last chunk is charged at
    // its own size. An empty limiter means no pacing.
    if (limiter) co_await limiter(chunk.bytes.size());
    auto sent = co_await write_span(s, remote, offset, chunk.bytes);
    if (!sent) co_return std::unexpected(nfs_failure(std::move(sent.error())));
    offset += chunk.bytes.size();
  }
}

// Brings one remote file to the local content by skipping, resuming or replacing it. For a local
// file of 100 bytes, a matching remote of 100 is left alone, a matching remote of 40 is continued
// at offset 40, and a remote of 120 or one with different bytes is removed and sent from 0.
asio::awaitable<std::expected<void, PublishError>> publish_file(Session& s, const LocalEntry& entry, const FileHandle& dir,
                                                                const cache::ByteLimiter& limiter) {
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) co_return std::unexpected(local_failure("stat local file", errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  base::fs::UniqueFd fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) co_return std::unexpected(local_failure("open local file", errno));
  auto hit = co_await nfs_lookup(s, dir, entry.name);
  if (!hit) co_return std::unexpected(nfs_failure(std::move(hit.error())));
  std::optional<FileHandle> remote;
  std::uint64_t from = 0;
  if (*hit) {
    // When the server returns no attributes the size counts as 0. The prefix check then passes
    // trivially and sending starts at the beginning.
    const std::uint64_t remote_size = (*hit)->attrs ? (*hit)->attrs->size : 0;
    bool keep = false;
    // A remote file longer than the local one cannot be a prefix of it, and appending would never
    // shorten it, so it goes straight to removal. The same holds for anything reported as not
    // being a regular file.
    if (remote_size <= size && (!(*hit)->attrs || (*hit)->attrs->type == NF3REG)) {
      // What an interrupted attempt left is kept only when its bytes are the local ones.
      auto same = co_await same_prefix(s, (*hit)->handle, fd.get(), remote_size);
      if (!same) co_return std::unexpected(std::move(same.error()));
      keep = *same;
    }
    if (keep) {
      if (remote_size == size) co_return std::expected<void, PublishError>{};
      remote = (*hit)->handle;
      from = remote_size;
    } else {
      auto removed = co_await remove_remote_tree(s, dir, entry.name);
      if (!removed) co_return std::unexpected(nfs_failure(std::move(removed.error())));
    }
  }
  // Empty when nothing was found or when the old entry was just removed. In both cases `from` is
  // still 0, so the new file is sent whole.
  if (!remote) {
    auto created = co_await nfs_create(s, dir, entry.name);
    if (!created) co_return std::unexpected(nfs_failure(std::move(created.error())));
    remote = std::move(*created);
  }
  co_return co_await send_file(s, *remote, fd.get(), from, limiter);
}

// Makes a remote directory mirror a local one: it adds or completes each local entry, then deletes
// the remote entries that have no local counterpart. Running it again over a half-filled tree is
// how resuming works, since finished files are recognised and skipped. The path and the handle are
// taken by value so that each recursive coroutine owns its own across suspensions.
asio::awaitable<std::expected<void, PublishError>> publish_tree(Session& s, stdfs::path local, FileHandle remote,
                                                                const cache::ByteLimiter& limiter, int depth) {
  // The depth is 0 at the repository root and grows by one per directory, which bounds the
  // recursion and the number of live coroutine frames.
  if (depth > kMaxWalkDepth) co_return std::unexpected(PublishError{"nfs origin: local tree too deep", std::string(kDisk)});
  auto entries = list_local(local);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::set<std::string> names;
  for (const LocalEntry& entry : *entries) {
    names.insert(entry.name);
    if (entry.type == LocalEntry::Type::dir) {
      // An existing directory is reused with its content, so files sent by an earlier attempt are
      // kept.
      auto sub = co_await nfs_lookup_optional(s, remote, entry.name);
      if (!sub) co_return std::unexpected(nfs_failure(std::move(sub.error())));
      FileHandle child;
      if (*sub) {
        child = std::move(**sub);
      } else {
        auto made = co_await nfs_mkdir(s, remote, entry.name);
        if (!made) co_return std::unexpected(nfs_failure(std::move(made.error())));
        child = std::move(*made);
      }
      stdfs::path below = entry.path;
      auto copied = co_await publish_tree(s, std::move(below), std::move(child), limiter, depth + 1);
      if (!copied) co_return copied;
    } else if (entry.type == LocalEntry::Type::link) {
      std::error_code ec;
      const stdfs::path target = stdfs::read_symlink(entry.path, ec);
      if (ec) co_return std::unexpected(local_failure("read local symlink", ec.value()));
      const std::string text = base::utf8_lossy(target.native());
      // Links are not compared but dropped and recreated on every pass. They carry only a target
      // text, so redoing them costs little.
      auto cleared = co_await remove_remote_tree(s, remote, entry.name);
      if (!cleared) co_return std::unexpected(nfs_failure(std::move(cleared.error())));
      auto linked = co_await nfs_symlink(s, remote, entry.name, text);
      if (!linked) co_return std::unexpected(nfs_failure(std::move(linked.error())));
    } else {
      auto sent = co_await publish_file(s, entry, remote, limiter);
      if (!sent) co_return sent;
    }
  }
  // Whatever the local copy lacks must not be published with it.
  auto remote_entries = co_await nfs_read_dir(s, remote);
  if (!remote_entries) co_return std::unexpected(nfs_failure(std::move(remote_entries.error())));
  for (NfsDirEntry& entry : *remote_entries) {
    // The identity file has no local counterpart, yet it must survive this cleanup: if the
    // connection broke before the rename, the next attempt would otherwise discard the whole
    // staging folder. It sits at the root, so the exception holds only at depth 0.
    if (names.contains(entry.name) || (depth == 0 && entry.name == kIdentityFile)) continue;
    auto removed = co_await remove_remote_tree(s, remote, std::move(entry.name));
    if (!removed) co_return std::unexpected(nfs_failure(std::move(removed.error())));
  }
  co_return std::expected<void, PublishError>{};
}

// Three outcomes: an error when the origin could not be asked, an empty optional when the
// repository folder does not exist, otherwise what its main ref yields. publish_attempt uses it
// before the copy and again after a failed rename.
asio::awaitable<Result<std::optional<std::string>>> remote_repo_revision(Session& s, const FileHandle& hub,
                                                                         const std::string& folder) {
  auto repo = co_await nfs_lookup_optional(s, hub, folder);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  if (!*repo) co_return std::nullopt;
  co_return co_await nfs_read_main_ref(s, **repo);
}

// One complete pass over an open session: find or create the hub, compare revisions, prepare the
// staging folder, mirror the tree into it, rename it, write the marker. Readers of the final
// folder name do not see a partial copy, because the content gets that name only through the
// rename.
asio::awaitable<std::expected<void, PublishError>> publish_attempt(Session& s, const stdfs::path& local,
                                                                   const std::string& folder, const std::string& marker,
                                                                   const cache::ByteLimiter& limiter) {
  auto hub_found = co_await nfs_lookup_optional(s, s.base, "hub");
  if (!hub_found) co_return std::unexpected(nfs_failure(std::move(hub_found.error())));
  FileHandle hub;
  if (*hub_found) {
    hub = std::move(**hub_found);
  } else {
    auto made = co_await nfs_mkdir(s, s.base, "hub");
    if (!made) co_return std::unexpected(nfs_failure(std::move(made.error())));
    hub = std::move(*made);
  }
  const auto revision = cache::read_main_ref(local);
  if (!revision) co_return std::unexpected(PublishError{"nfs origin: local repo has no valid revision", std::string(kDisk)});
  auto existing = co_await remote_repo_revision(s, hub, folder);
  if (!existing) co_return std::unexpected(nfs_failure(std::move(existing.error())));
  // The origin already holds this revision, so there is nothing to copy. This also ends a retry
  // whose predecessor completed the rename but failed later.
  if (*existing == *revision) co_return std::expected<void, PublishError>{};
  // A different revision is never overwritten. The error carries no kind, because neither the
  // origin's storage nor the local disk failed.
  if (*existing) {
    co_return std::unexpected(
        PublishError{fmt::format("nfs origin: publish conflict \u2014 {} already holds revision {}", folder, **existing), std::nullopt});
  }
  // The revision is part of the name, so copies of different revisions do not mix. Folder "m" at
  // revision "abc" is staged as "m.staging-tmp-abc".
  const std::string staging = fmt::format("{}.staging-tmp-{}", folder, *revision);
  auto staged = co_await nfs_lookup_optional(s, hub, staging);
  if (!staged) co_return std::unexpected(nfs_failure(std::move(staged.error())));
  std::optional<FileHandle> folder_handle;
  if (*staged) {
    auto identity = co_await nfs_lookup(s, **staged, kIdentityFile);
    if (!identity) co_return std::unexpected(nfs_failure(std::move(identity.error())));
    // Stays false when the identity file is absent, unreadable or names another revision. Each of
    // these leads to removing the folder and starting afresh rather than to an error.
    bool resume = false;
    if (*identity) {
      auto bytes = co_await nfs_read_small_file(s, (*identity)->handle, 128);
      if (bytes) {
        const std::string text = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        // Surrounding whitespace is trimmed before the comparison, so a trailing newline does not
        // prevent resuming.
        resume = base::trim_ascii_whitespace(text) == *revision;
      }
    }
    if (resume) {
      folder_handle = std::move(**staged);
    } else {
      auto removed = co_await remove_remote_tree(s, hub, staging);
      if (!removed) co_return std::unexpected(nfs_failure(std::move(removed.error())));
    }
  }
  if (!folder_handle) {
    auto made = co_await nfs_mkdir(s, hub, staging);
    if (!made) co_return std::unexpected(nfs_failure(std::move(made.error())));
    const std::span<const std::uint8_t> id_bytes(reinterpret_cast<const std::uint8_t*>(revision->data()), revision->size());
    // Written before any content. A folder that has data but no identity could not be attributed
    // to a revision and would be deleted by the next attempt.
    auto written = co_await nfs_write_file(s, *made, kIdentityFile, id_bytes);
    if (!written) co_return std::unexpected(nfs_failure(std::move(written.error())));
    folder_handle = std::move(*made);
  }
  stdfs::path from = local;
  FileHandle into = *folder_handle;
  auto copied = co_await publish_tree(s, std::move(from), std::move(into), limiter, 0);
  if (!copied) co_return copied;
  // Must come after the full copy and before the rename: removed earlier, an interruption would
  // lose the ability to resume; left in place, it would appear inside the published repository.
  auto unmarked = co_await nfs_remove(s, *folder_handle, kIdentityFile);
  if (!unmarked) co_return std::unexpected(nfs_failure(std::move(unmarked.error())));
  auto renamed = co_await nfs_rename(s, hub, staging, hub, folder);
  if (!renamed) {
    // A failed rename may mean that another node got there first, so the final folder decides. No
    // revision there means the rename error stands, another revision is a conflict, and the same
    // revision counts as success.
    auto now = co_await remote_repo_revision(s, hub, folder);
    if (!now) co_return std::unexpected(nfs_failure(std::move(now.error())));
    if (!*now) co_return std::unexpected(nfs_failure(std::move(renamed.error())));
    if (**now != *revision) {
      co_return std::unexpected(
          PublishError{fmt::format("nfs origin: publish conflict \u2014 {} now holds revision {}", folder, **now), std::nullopt});
    }
    // Someone published the same revision first.
    auto dropped = co_await remove_remote_tree(s, hub, staging);
    (void)dropped;
  }
  // The marker lies beside the repository folder in the hub, so folder "m" gets "m.vrel.lock". It
  // is written after the content is in place, and any earlier one is removed first so that the new
  // text does not mix with old bytes.
  const std::string marker_name = folder + ".vrel.lock";
  auto old_marker = co_await nfs_remove(s, hub, marker_name);
  if (!old_marker) co_return std::unexpected(nfs_failure(std::move(old_marker.error())));
  const std::span<const std::uint8_t> marker_bytes(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size());
  auto marked = co_await nfs_write_file(s, hub, marker_name, marker_bytes);
  if (!marked) co_return std::unexpected(nfs_failure(std::move(marked.error())));
  co_return std::expected<void, PublishError>{};
}

// Suspends only this coroutine, leaving its executor free for other work during the wait.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// True when the revision is equal and both file lists hold the same entries. The lists are sorted
// by relative path first, because two directory listings need not come in the same order. The
// local list is taken by value so that it can be sorted in place.
bool snapshot_matches(const cache::OriginSnapshot& published, const std::string& revision,
                      std::vector<cache::OriginSnapshotFile> local) {
  if (published.revision != revision) return false;
  auto theirs = published.files;
  auto by_path = [](const cache::OriginSnapshotFile& a, const cache::OriginSnapshotFile& b) { return a.rel_path < b.rel_path; };
  std::sort(theirs.begin(), theirs.end(), by_path);
  std::sort(local.begin(), local.end(), by_path);
  return theirs == local;
}

core::CommandError fail(std::string text) { return core::CommandError::failed(std::move(text)); }

}  // namespace

namespace {

// Waits until the reserved slot starts, not until it ends, so the cost of one chunk is paid by the
// chunk after it. A rate of 0 turns pacing off, which also keeps a zero rate out of the
// reservation.
asio::awaitable<void> pace(std::shared_ptr<base::ByteTimeline> timeline, std::uint64_t bytes_per_second, std::uint64_t bytes) {
  if (bytes_per_second == 0 || bytes == 0) co_return;
  const auto start =
      timeline->reserve(bytes, static_cast<double>(bytes_per_second), std::chrono::steady_clock::now()).start;
  asio::steady_timer timer(co_await asio::this_coro::executor, start);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

cache::ByteLimiter make_rate_limiter(std::uint64_t bytes_per_second) {
  // The timeline is held by shared pointer because a ByteLimiter is copied as it is passed along.
  // All copies then draw on one budget instead of each getting the full rate.
  auto timeline = std::make_shared<base::ByteTimeline>();
  return [timeline, bytes_per_second](std::uint64_t bytes) { return pace(timeline, bytes_per_second, bytes); };
}

json::Result<SeedModelPayload> decode_seed_payload(const Json& value) {
  // Built once, on the first call, and reused. Only hfRepo must be present; the revision and the
  // manifest stay empty when absent, and unknown keys are skipped.
  static const auto record =
      json::Record<SeedModelPayload>("SeedModelPayload")
          .required("hfRepo", &SeedModelPayload::hf_repo)
          .defaulted("revision", &SeedModelPayload::revision, json::optional_of(&json::Decoder<std::string>::decode))
          .defaulted("manifest", &SeedModelPayload::manifest,
                     json::optional_of([](const Json& v) { return cache::decode_weights_manifest(v); }))
          .ignore_unknown();
  return record.decode(value);
}

// Directories themselves are not counted, and linked directories are not entered. An entry that
// cannot be examined is skipped, and an iteration error ends the walk with the sum so far, so the
// result is an estimate for the space check rather than an exact figure.
std::uint64_t tree_bytes_nofollow(const stdfs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Saturates instead of wrapping, since a wrapped total would look small and pass the
    // free-space check.
    total = base::saturating_add(total, static_cast<std::uint64_t>(st.st_size));
  }
  return total;
}

// Repeats publish_attempt until it succeeds or the attempts run out. Whatever the failure was, the
// next attempt works out from the remote state what is left to do, so nothing is carried over in
// memory except the last error for the log and the final message. The arguments are owned copies
// because they must outlive every suspension.
asio::awaitable<std::expected<void, PublishError>> publish_to_nfs_origin(Origin origin, stdfs::path local,
                                                                         std::string folder_name, std::string marker,
                                                                         cache::ByteLimiter limiter) {
  std::optional<PublishError> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      const std::string previous = last ? last->text : std::string("unknown seed failure");
      log::warn(kSeedLog, "nfs origin: seed interrupted; resuming from the remote staging dir",
                {{"attempt", static_cast<std::uint64_t>(attempt)}, {"error", previous}});
      co_await pause(kAttemptPause);
    }
    // Each attempt opens its own session, because the previous one may have ended with a broken
    // connection. Failing to open one uses up an attempt.
    auto session = co_await open_session(origin);
    if (!session) {
      last = nfs_failure(std::move(session.error()));
      continue;
    }
    auto outcome = co_await publish_attempt(*session, local, folder_name, marker, limiter);
    // Closed before the outcome is looked at, so success and failure both release the session.
    co_await close_session(std::move(*session));
    if (outcome) co_return outcome;
    last = std::move(outcome.error());
  }
  if (!last) co_return std::unexpected(PublishError{"nfs origin: seed made no attempt", std::string(kOrigin)});
  co_return std::unexpected(
      PublishError{fmt::format("nfs origin: seed failed after {} attempts: {}", kAttempts, last->text), last->kind});
}

namespace {

// Tests write access by really writing a small file in the origin's base directory and removing
// it. A session that cannot be opened counts as not writable.
asio::awaitable<bool> nfs_origin_writable(const Origin& origin) {
  auto session = co_await open_session(origin);
  if (!session) co_return false;
  static constexpr std::uint8_t kProbe[] = {'p', 'r', 'o', 'b', 'e'};
  // Every seeder probes with the same name: another node removing its probe between our
  // CREATE and WRITE is a race, not a refusal, so a failed probe is tried again.
  bool writable = false;
  for (int attempt = 0; attempt < 3 && !writable; ++attempt) {
    auto written = co_await nfs_write_file(*session, session->base, ".vrel-write-probe", kProbe);
    if (written) {
      // The write has already answered the question, so a failed removal does not change the
      // result.
      auto removed = co_await nfs_remove(*session, session->base, ".vrel-write-probe");
      (void)removed;
    }
    writable = written.has_value();
  }
  co_await close_session(std::move(*session));
  co_return writable;
}

// An empty result means the free space is unknown, not that it is zero. publish_and_check then
// skips its space check and lets the copy itself succeed or fail.
asio::awaitable<std::optional<std::uint64_t>> nfs_available_bytes(const Origin& origin) {
  auto session = co_await open_session(origin);
  if (!session) co_return std::nullopt;
  auto stat = co_await nfs_fsstat(*session, session->base);
  co_await close_session(std::move(*session));
  if (!stat || stat->status != kNfsOk) co_return std::nullopt;
  co_return stat->abytes;
}

// The counterpart of publish_to_nfs_origin for a mounted origin. It makes a single pass and
// reports every failure as one of the origin's storage.
asio::awaitable<std::expected<void, PublishError>> publish_to_path_origin(stdfs::path root, stdfs::path local,
                                                                          std::string folder, std::string marker,
                                                                          std::uint64_t needed,
                                                                          cache::ByteLimiter limiter) {
  const stdfs::path hub = cache::hub_dir(root);
  std::error_code ec;
  stdfs::create_directories(hub, ec);
  if (ec) co_return std::unexpected(PublishError{fmt::format("create shared origin hub: {}", cache::os_error_text(ec)), std::string(kOrigin)});
  // Taken after the hub exists, since it refers to that directory. The object lives until the
  // coroutine returns, so it spans both the copy and the marker.
  auto reservation = cache::reserve_disk_space(hub, needed);
  if (!reservation) co_return std::unexpected(PublishError{reservation.error().message(), std::string(kOrigin)});
  const stdfs::path destination = hub / folder;
  auto copied = co_await cache::staged_copy_repo(local, destination, limiter);
  if (!copied) co_return std::unexpected(PublishError{copied.error().text(), std::string(kOrigin)});
  auto marked = cache::write_lock_marker(destination, marker);
  if (!marked) co_return std::unexpected(PublishError{fmt::format("write ownership marker: {}", cache::os_error_text(marked.error())), std::string(kOrigin)});
  co_return std::expected<void, PublishError>{};
}

// Runs the transfer, then reads the origin again and compares it with the local snapshot, so a
// seeded reply rests on what the origin now shows and not merely on calls that reported success.
// The reference parameters must stay alive until it finishes, which holds because
// seed_model_to_origin awaits it directly.
asio::awaitable<core::CommandResult> publish_and_check(const core::ModuleContext& ctx, cache::OriginServices& services,
                                                       const SeedHooks& hooks,
                                                       const core::SharedOrigin& origin, const std::string& display,
                                                       const std::string& repo, const stdfs::path& local,
                                                       const std::optional<std::string>& local_revision,
                                                       const std::optional<core::Manifest>& manifest) {
  // The rate comes from the manifest's peer-serving limit and is at least 1, because a rate of 0
  // would mean no pacing at all. A limit of 40 gives 41943040 bytes per second; a limit of 0 or a
  // missing manifest gives 1048576.
  const std::uint64_t mibps = manifest ? std::max<std::uint32_t>(manifest->peer_serve.aggregate_mibps, 1) : 1;
  cache::ByteLimiter limiter = hooks.make_limiter(mibps * kMiB);
  auto measure = [local] { return tree_bytes_nofollow(local); };
  const std::uint64_t needed = co_await base::run_blocking(std::move(measure));
  const std::string folder = cache::hf_repo_dir_name(repo);
  const std::string marker = cache::lock_marker_json(repo, local_revision, ctx.node_id, "seed");

  std::expected<void, PublishError> published;
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) {
    const auto available = co_await nfs_available_bytes(*nfs);
    // Compares against the whole local size, even when part of it is already staged from an
    // earlier run. Equal values pass.
    if (available && *available < needed) {
      co_return std::unexpected(fail(fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", display,
                                                 *available, repo, needed)));
    }
    published = co_await publish_to_nfs_origin(*nfs, local, folder, marker, limiter);
  } else {
    const stdfs::path root = std::get<core::SharedOriginPath>(origin).host_path;
    published = co_await publish_to_path_origin(root, local, folder, marker, needed, limiter);
  }
  if (!published) {
    // Maps the text tag to the command's report kind. A publication conflict has no tag and so
    // yields an error without a kind.
    const auto kind = published.error().kind.and_then(core::error_report_kind_of_tag);
    co_return std::unexpected(core::CommandError::with_kind(std::move(published.error().text), kind));
  }

  auto check = co_await services.fetch_origin_snapshot(origin, repo);
  if (!check) co_return std::unexpected(fail(std::move(check.error())));
  const std::string incomplete = fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", repo);
  // The local revision is needed to build the snapshot path below. Without it, or without a
  // snapshot on the origin, there is nothing to compare and the publication is reported as
  // incomplete.
  if (!*check || !local_revision) co_return std::unexpected(fail(incomplete));
  // The published snapshot must be the local one, file for file.
  const stdfs::path snapshot = local / "snapshots" / *local_revision;
  auto list = [snapshot] {
    std::vector<cache::OriginSnapshotFile> files;
    auto listed = cache::list_local_files(snapshot, snapshot, files);
    // A listing failure becomes an empty optional and is treated like a mismatch, because a copy
    // that could not be compared must not be reported as seeded.
    return listed ? std::optional(std::move(files)) : std::nullopt;
  };
  auto local_files = co_await base::run_blocking(std::move(list));
  if (!local_files || !snapshot_matches(**check, *local_revision, std::move(*local_files))) {
    co_return std::unexpected(fail(incomplete));
  }
  Json reply = Json::object();
  reply["seeded"] = true;
  reply["hfRepo"] = repo;
  reply["revision"] = local_revision ? Json(*local_revision) : Json(nullptr);
  reply["originPath"] = display;
  co_return reply;
}

}  // namespace

// The command handler. Its checks run before any repository data is sent: payload, shared origin,
// write access, presence on the origin, then the state of the local copy. The order decides the
// answer; a node without a complete copy still gets a normal reply when the origin already has the
// model.
asio::awaitable<core::CommandResult> seed_model_to_origin(cache::OriginServices& services, SeedHooks given_hooks,
                                                         Json payload, const core::ModuleContext& ctx) {
  auto decoded = decode_seed_payload(payload);
  if (!decoded) co_return std::unexpected(core::CommandError::bad_payload(decoded.error()));
  const std::string repo(base::trim_ascii_whitespace(decoded->hf_repo));
  if (repo.empty()) co_return std::unexpected(core::CommandError::bad_payload("hfRepo is required"));
  if (auto valid = cache::validate_repo_id(repo); !valid) co_return std::unexpected(core::CommandError::bad_payload(valid.error()));
  // Taken once the repository id is known to be valid and held in the coroutine frame until the
  // command returns, so it covers verification, publication and the inventory refresh.
  const cache::RepoWriteGuard guard = cache::begin_repo_write(repo);

  const stdfs::path manifest_path = ctx.manifest_path;
  // An unreadable manifest does not fail the command by itself. It becomes an empty optional that
  // is passed to the root lookup, and the missing shared origin is what gets reported if none
  // results.
  auto load = [manifest_path]() -> std::optional<core::Manifest> {
    auto m = core::read_manifest(manifest_path);
    return m ? std::optional(std::move(*m)) : std::nullopt;
  };
  const std::optional<core::Manifest> manifest = co_await base::run_blocking(std::move(load));
  auto resolve = [manifest] { return cache::cache_roots(manifest); };
  const cache::CacheRoots roots = co_await base::run_blocking(std::move(resolve));
  if (!roots.shared) {
    co_return std::unexpected(fail(fmt::format(
        "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere to be published. "
        "Configure a shared model cache (Settings \u2192 Cache folders) first.",
        repo)));
  }
  const core::SharedOrigin origin = *roots.shared;
  const std::string display = cache::fmt_origin_location(origin);

  bool writable = false;
  if (const auto* nfs = std::get_if<core::SharedOriginNfs>(&origin)) {
    writable = co_await nfs_origin_writable(*nfs);
  } else {
    const stdfs::path root = std::get<core::SharedOriginPath>(origin).host_path;
    auto probe = [root] { return cache::probe_writable(root); };
    writable = co_await base::run_blocking(std::move(probe));
  }
  if (!writable) co_return std::unexpected(fail(fmt::format("The shared cache origin \"{}\" is not writable by this node.", display)));

  const stdfs::path local = cache::hub_dir(roots.primary.host_path) / cache::hf_repo_dir_name(repo);
  // Reads completeness and revision in one blocking job. The revision found here is used for the
  // checks, the marker and the final comparison.
  auto read_local = [local] { return std::pair(cache::repo_has_main_snapshot(local), cache::read_main_ref(local)); };
  const auto [complete, local_revision] = co_await base::run_blocking(std::move(read_local));

  auto present = co_await services.fetch_origin_snapshot(origin, repo);
  if (!present) co_return std::unexpected(fail(std::move(present.error())));
  // A complete snapshot at any revision is the model the origin offers: publishing over it
  // could only end in a conflict, so neither the revision nor the manifest is looked at.
  if (*present) {
    Json reply = Json::object();
    reply["seeded"] = false;
    reply["reason"] = "already present in the shared origin";
    reply["hfRepo"] = repo;
    co_return reply;
  }

  if (!complete) co_return std::unexpected(fail(fmt::format("This node does not hold a complete copy of \"{}\".", repo)));
  if (!decoded->manifest) {
    // Both sides are optionals, so a node without a revision also fails a request that names one,
    // and the message then shows "none". A request with neither revision nor manifest accepts
    // whatever complete revision the node holds.
    if (decoded->revision && local_revision != decoded->revision) {
      co_return std::unexpected(fail(fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.",
                                                 repo, local_revision.value_or("none"), *decoded->revision)));
    }
  } else {
    // With a manifest, the weights are verified against it and the requested revision is not
    // compared. The local revision is still required, because it names the snapshot folder to
    // verify.
    if (!local_revision) co_return std::unexpected(fail(fmt::format("This node does not hold a complete copy of \"{}\".", repo)));
    const stdfs::path snapshot = local / "snapshots" / *local_revision;
    cache::WeightsManifest wanted_manifest = *decoded->manifest;
    stdfs::path marker_folder = local;
    stdfs::path verify_root = snapshot;
    std::string node_id = ctx.node_id;
    auto verified = co_await cache::verify_model_weights_async(std::move(marker_folder), std::move(verify_root),
                                                               std::move(wanted_manifest), std::move(node_id));
    if (!verified) {
      co_return std::unexpected(core::CommandError::with_kind(
          fmt::format("Refusing to publish \"{}\": the local copy failed manifest verification ({}).", repo,
                      verified.error().text()),
          cache::weights_error_kind(verified.error())));
    }
  }

  const SeedHooks hooks = seed_hooks_with_defaults(std::move(given_hooks));
  hooks.announce(ctx, repo);
  auto result = co_await publish_and_check(ctx, services, hooks, origin, display, repo, local, local_revision, manifest);
  // Runs after success and after a returned failure alike, since publish_and_check hands errors
  // back as values. Otherwise the activity would keep showing a publication that has ended.
  hooks.clear(ctx);
  if (result) {
    // Cached inventory results predate the publication, so they are dropped before the rebuild. A
    // failed publication skips both steps.
    cache::invalidate_inventory_caches();
    co_await cache::refresh_model_inventory(roots, services);
  }
  co_return result;
}

}  // namespace quorvel::nfs
