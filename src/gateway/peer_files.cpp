// Peer file serving: the request handler, snapshot lookup beneath the repository folder,
// peer sessions, the shared pacer and the streamed file body.
#include "gateway/peer_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/byte_timeline.hpp"
#include "base/runtime.hpp"
#include "cache/layout.hpp"
#include "core/manifest_file.hpp"
#include "gateway/grant.hpp"
#include "gateway/traffic.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway {
namespace {

// Serves ranges of snapshot files to other workers over HTTP, once a transfer grant and the
// manifest allow it. peer_files_router makes the checks in order, opens the file through
// open_snapshot_file, takes a place in the session registry and hands descriptor and guard to a
// PeerFileStream. The stream reads at most kChunk bytes at a time and waits in pace_served_bytes
// before it gives them out. Requests share the registry and the pacer through PeerFilesState, so
// the session limit and the bandwidth timeline span all of them. Destroying the stream gives its
// place back.
constexpr std::uint64_t kChunk = 1048576;

class DefaultPeerFileSource final : public PeerFileSource {
 public:
  std::filesystem::path hub_dir(const core::Manifest& manifest) const override {
    return cache::hub_dir(cache::cache_roots(manifest).primary.host_path);
  }
};

HttpResponse files_error(GatewayError::Kind kind) { return gateway_error_response(GatewayError::of(kind)); }

// Builds a path relative to the repository folder, such as "snapshots/ab12/sub/x.bin". Nothing is
// checked here: the segments must already have passed safe_path_segments. The result has no
// leading "/", since RESOLVE_BENEATH refuses absolute paths.
std::string join_relative(std::string_view revision, const std::vector<std::string>& relative) {
  std::string path = "snapshots/";
  path += revision;
  for (const auto& segment : relative) {
    path += '/';
    path += segment;
  }
  return path;
}

// The fallback without openat2: open following links, then ask the kernel where the
// descriptor really is, so no check-then-open race remains.
std::expected<base::fs::UniqueFd, int> open_checked_by_proc(const std::filesystem::path& canonical_repo,
                                                            const std::string& relative) {
  const std::filesystem::path full = canonical_repo / relative;
  base::fs::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  char buffer[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", fd.get());
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink does not report truncation, so a result that fills the buffer may be cut off and is
  // refused. EXDEV makes the caller answer as it does for a path that leaves the repository.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::unexpected(EXDEV);
  const std::string where(buffer, static_cast<std::size_t>(n));
  const std::string root = canonical_repo.string();
  // The "/" after the root matters: with root "/hub/m", the path "/hub/m2/x" also starts with the
  // root, but its character at index 6 is "2", so it is refused.
  if (!(where.size() > root.size() && where.starts_with(root) && where[root.size()] == '/')) {
    return std::unexpected(EXDEV);
  }
  return fd;
}

// Body of one response. It owns the descriptor and the session guard, so both last until the body
// is destroyed, whether it was sent in full or dropped midway. The rate cap is the one from the
// manifest read for this request; a later manifest change does not reach a running stream.
class PeerFileStream final : public BodyStream {
 public:
  PeerFileStream(base::fs::UniqueFd fd, std::uint64_t offset, std::uint64_t remaining, PeerSessionRegistry::Guard guard,
                 std::shared_ptr<base::ByteTimeline> pacer, std::uint32_t aggregate_mibps, TransferClearance clearance)
      : fd_(std::make_shared<base::fs::UniqueFd>(std::move(fd))),
        offset_(offset),
        remaining_(remaining),
        guard_(std::move(guard)),
        pacer_(std::move(pacer)),
        aggregate_mibps_(aggregate_mibps),
        clearance_(std::move(clearance)) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    // An empty optional is the normal end of the body, an unexpected value a failure. An empty
    // file gets here on the first call.
    if (remaining_ == 0) co_return std::optional<std::string>{};
    // The last chunk is shorter: with 1572864 bytes remaining, the calls ask for 1048576 and then
    // 524288.
    const std::uint64_t want = std::min(remaining_, kChunk);
    auto fd = fd_;
    const std::uint64_t offset = offset_;
    auto read_chunk = [&fd, offset, want]() -> std::expected<std::string, int> {
      std::string buffer(static_cast<std::size_t>(want), '\0');
      std::size_t got = 0;
      while (got < buffer.size()) {
        // pread takes an explicit offset and leaves the descriptor's own position alone. It may
        // return less than asked, so the loop goes on from offset + got until the chunk is full or
        // the file ends.
        const ssize_t n = ::pread(fd->get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      buffer.resize(got);
      return buffer;
    };
    // Disk reads can block, so they run away from the coroutine's executor, which other
    // connections may need.
    auto read = co_await base::run_blocking(std::move(read_chunk));
    if (!read) co_return std::unexpected(std::error_code(read.error(), std::system_category()).message());
    // A file that became shorter must not end a fixed-length body early.
    if (read->empty()) co_return std::unexpected(std::string("file became shorter while it was served"));
    // The wait comes after the read, so only bytes really read are charged to the timeline, and
    // before the return, so they are not handed on early.
    co_await pace_served_bytes(*pacer_, read->size(), aggregate_mibps_, clearance_);
    offset_ += read->size();
    remaining_ -= read->size();
    co_return std::optional<std::string>(std::move(*read));
  }

  // Describes the unsent part for a sender that works straight from the descriptor. The descriptor
  // stays owned by the stream and must not be closed by the caller.
  std::optional<FileSpan> file_span() const override { return FileSpan{fd_->get(), offset_, remaining_}; }
  // Only paces. Unlike next(), it leaves offset_ and remaining_ as they are, so a later
  // file_span() still reports the same span.
  asio::awaitable<void> before_file_send(std::uint64_t n) override {
    co_await pace_served_bytes(*pacer_, n, aggregate_mibps_, clearance_);
  }

 private:
  std::shared_ptr<base::fs::UniqueFd> fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  // Held only for its destructor, which releases the session.
  PeerSessionRegistry::Guard guard_;
  std::shared_ptr<base::ByteTimeline> pacer_;
  std::uint32_t aggregate_mibps_;
  TransferClearance clearance_;
};

}  // namespace

std::shared_ptr<const PeerFileSource> default_peer_file_source() {
  static const auto source = std::make_shared<const DefaultPeerFileSource>();
  return source;
}

namespace {
// Counts all tries, the first included.
constexpr int kOpenAttempts = 8;
}  // namespace

std::expected<OpenedPeerFile, PeerFileRefusal> open_snapshot_file(const std::filesystem::path& repo_dir,
                                                                  std::string_view revision,
                                                                  const std::vector<std::string>& relative) {
  std::error_code ec;
  // Links in the repository path itself are resolved first. The fallback compares against the path
  // the kernel reports, which is already resolved, so an unresolved root would never match.
  const std::filesystem::path canonical_repo = std::filesystem::canonical(repo_dir, ec);
  if (ec) return std::unexpected(PeerFileRefusal::not_found);
  // O_PATH is enough for a descriptor that only anchors the lookup.
  base::fs::UniqueFd root(::open(canonical_repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(PeerFileRefusal::not_found);
  const std::string path = join_relative(revision, relative);
  // Zeroed because openat2 rejects a nonzero mode when no file is to be created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel gives up on a ".." (the links into "blobs") when any rename on the machine races
  // the resolution, and asks for a retry; under steady renames the check after opening decides.
  base::fs::UniqueFd fd;
  int failure = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const long opened = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
    // errno is saved at once, before another call can change it.
    failure = opened < 0 ? errno : 0;
    fd.reset(static_cast<int>(opened));
    if (failure != EAGAIN) break;
  }
  if (!fd) {
    // ENOSYS means the kernel lacks openat2, and EPERM is what some sandbox filters return for a
    // system call they block. Other errors are real answers about the path and get no second try.
    if (failure == ENOSYS || failure == EPERM || failure == EAGAIN) {
      auto fallback = open_checked_by_proc(canonical_repo, path);
      if (!fallback) {
        failure = fallback.error();
      } else {
        fd = std::move(*fallback);
        failure = 0;
      }
    }
    // EXDEV reports a path that leaves the repository, ELOOP a forbidden magic link or too many
    // links. What is left, such as ENOENT, becomes not_found.
    if (failure == EXDEV || failure == ELOOP || failure == EACCES) return std::unexpected(PeerFileRefusal::forbidden);
    if (failure != 0) return std::unexpected(PeerFileRefusal::not_found);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PeerFileRefusal::not_found);
  // A directory also opens with O_RDONLY, so the type has to be checked on the open descriptor.
  // Checking the descriptor, not the path, leaves no gap for a swap.
  if (!S_ISREG(st.st_mode)) return std::unexpected(PeerFileRefusal::forbidden);
  return OpenedPeerFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Sessions are counted by key, not by request: with a limit of 2, ten parallel requests under one
// key use one place, and a third key is refused. A known key is admitted even if the limit has
// since dropped below the number of open sessions. The registry must be owned by a shared_ptr, or
// shared_from_this throws.
std::optional<PeerSessionRegistry::Guard> PeerSessionRegistry::admit(const PeerSessionKey& key, std::uint32_t limit) {
  std::lock_guard lock(mu_);
  for (auto& entry : entries_) {
    if (entry.key == key) {
      ++entry.count;
      // The temporary Guard is moved into the optional while mu_ is held. The move empties its
      // registry_, so its destructor does not call release, which would lock mu_ again.
      return Guard(shared_from_this(), key);
    }
  }
  if (entries_.size() >= std::max<std::uint32_t>(limit, 1)) return std::nullopt;
  entries_.push_back({key, 1});
  return Guard(shared_from_this(), key);
}

void PeerSessionRegistry::release(const PeerSessionKey& key) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!(entries_[i].key == key)) continue;
    const std::uint64_t count = entries_[i].count;
    if (count > 0) entries_[i].count = count - 1;
    if (count <= 1) {
      // The order of entries carries no meaning, so the last one fills the gap and nothing else
      // has to shift.
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    }
    return;
  }
}

std::size_t PeerSessionRegistry::session_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

asio::awaitable<void> pace_served_bytes(base::ByteTimeline& pacer, std::uint64_t n, std::uint32_t aggregate_mibps,
                                        const TransferClearance& clearance) {
  std::optional<std::uint64_t> floor;
  // Awaited before the cap is looked at, because the clearance may pause the transfer even when no
  // cap is set.
  if (clearance) floor = co_await clearance();
  double rate = 0;
  if (aggregate_mibps > 0) {
    const double cap = static_cast<double>(aggregate_mibps) * 1048576.0;
    // The lower of the two wins: a cap of 100 gives 104857600 bytes per second, and a floor of
    // 50000000 replaces it.
    rate = floor && static_cast<double>(*floor) < cap ? static_cast<double>(*floor) : cap;
  } else if (floor) {
    rate = static_cast<double>(*floor);
  } else {
    co_return;
  }
  // Taken after the clearance wait, so the time spent paused is not counted as sending time.
  const auto now = std::chrono::steady_clock::now();
  const base::ByteSpan span = pacer.reserve(n, rate, now);
  if (span.end <= now) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, span.end);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<HttpResponse> peer_files_router(HttpRequest request, std::shared_ptr<PeerFilesState> state) {
  const std::string_view path = request.path();
  // The probe is answered before the token check, so it needs no grant and shows only that the
  // listener responds.
  if (request.method == "GET" && path == kModelTransferProbePath) {
    HttpResponse response;
    response.status = 204;
    co_return response;
  }
  if (request.method != "GET") co_return files_error(GatewayError::Kind::not_found);
  const auto token = bearer_token(request.headers);
  if (!token) co_return files_error(GatewayError::Kind::unauthorized);

  std::optional<TransferGrant> grant;
  {
    // Both locks are held while the strings are read and dropped before the disk work below, so a
    // slow disk does not hold up a writer.
    auto token_guard = co_await state->token_lock->read();
    auto id_guard = co_await state->worker_id_lock->read();
    grant = verify_transfer_grant(*token, *state->token, *state->worker_id, unix_time_ms());
  }
  if (!grant) co_return files_error(GatewayError::Kind::unauthorized);

  const auto manifest_path = state->manifest_path;
  // Read anew for each request, so turning peer serving off takes effect with the next one.
  auto manifest = co_await base::run_blocking([&manifest_path] { return core::read_manifest(manifest_path); });
  if (!manifest || !manifest->peer_serve.enabled || manifest->external_rental) {
    co_return files_error(GatewayError::Kind::forbidden);
  }
  const std::filesystem::path hub = state->source->hub_dir(*manifest);
  if (grant->kind != "models") co_return files_error(GatewayError::Kind::forbidden);

  constexpr std::string_view kFilesPrefix = "/files/models/";
  if (!path.starts_with(kFilesPrefix) || path.size() == kFilesPrefix.size()) {
    co_return files_error(GatewayError::Kind::not_found);
  }
  auto segments = safe_path_segments(path.substr(kFilesPrefix.size()));
  if (!segments) co_return files_error(GatewayError::Kind::forbidden);
  // The first segment is the repository folder, and at least one more must name a file in it.
  if (segments->size() < 2) co_return files_error(GatewayError::Kind::not_found);
  if (!grant->hf_repo || !grant->revision) co_return files_error(GatewayError::Kind::forbidden);
  // Ties the path to the grant: a grant for one repository opens no other.
  if ((*segments)[0] != cache::hf_repo_dir_name(*grant->hf_repo)) co_return files_error(GatewayError::Kind::forbidden);

  // The revision becomes a path segment: only a commit hash may name a snapshot.
  const std::string& revision = *grant->revision;
  if (!cache::is_hex_revision(revision)) co_return files_error(GatewayError::Kind::forbidden);

  const std::filesystem::path repo_dir = hub / (*segments)[0];
  std::vector<std::string> relative(segments->begin() + 1, segments->end());
  auto opened = co_await base::run_blocking(
      [&repo_dir, &revision, &relative] { return open_snapshot_file(repo_dir, revision, relative); });
  if (!opened) {
    co_return files_error(opened.error() == PeerFileRefusal::forbidden ? GatewayError::Kind::forbidden
                                                                 : GatewayError::Kind::not_found);
  }
  const std::uint64_t size = opened->size;
  std::optional<std::string_view> range_header;
  if (const HttpHeader* header = request.header("range")) range_header = header->value;
  // Checked before admission, so an unsatisfiable range takes no session place.
  const auto range = parse_byte_range(range_header, size);
  if (!range) co_return gateway_error_response(GatewayError::range_not_satisfiable(size));

  auto guard = state->sessions->admit({grant->dest_node_id, grant->kind, grant->hf_repo, grant->revision},
                                      manifest->peer_serve.max_sessions);
  if (!guard) co_return files_error(GatewayError::Kind::too_many_requests);

  HttpResponse response;
  response.status = range->partial ? 206 : 200;
  response.headers.push_back({"Accept-Ranges", "bytes"});
  if (range->partial) {
    response.headers.push_back(
        {"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->first + range->length - 1, size)});
  }
  response.stream_length = range->length;
  // From here the stream owns descriptor and guard; on the earlier returns they are released with
  // the local variables.
  response.stream = std::make_unique<PeerFileStream>(std::move(opened->fd), range->first, range->length,
                                                     std::move(*guard), state->pacer,
                                                     manifest->peer_serve.aggregate_mibps, state->transfer_clearance);
  co_return response;
}

}  // namespace quorvel::gateway
