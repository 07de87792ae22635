/*
 * Fetches one planned model file into the staging folder by trying its sources in order until one
 * delivers bytes that match the plan's size and digest. fetch_peer_file drives this: try_source
 * picks the origin, peer or upstream path, quick_verdict settles what it can without hashing, and
 * blocking_digest_check does the rest. A source that fails to deliver leaves its partial for the
 * next one to continue, while a file that fails verification is deleted first. The origin path
 * hashes through a DigestFollower during the copy, and the HTTP paths may return a digest of the
 * stream. Failures are collected and returned together only when no source succeeded.
 */
#include "transfer/peer_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "cache/layout.hpp"
#include "cache/origin.hpp"
#include "cache/paths.hpp"
#include "transfer/chunked_download.hpp"
#include "transfer/digest_follower.hpp"
#include "transfer/download_file.hpp"
#include "transfer/resume_file.hpp"

namespace quorvel::transfer {

using PeerKind = PeerFileError::Kind;
using gpu::ErrorReportKind;

namespace {

constexpr std::string_view kPeerFileLog = "gpu_quorvel_worker::transfer::peer_file";
constexpr std::size_t kOriginChunk = 1024 * 1024;
constexpr std::size_t kHashChunk = 1024 * 1024;
// Files of exactly this size or more make quick_verdict pass true to mark_file_verifying; smaller
// ones pass false.
constexpr std::uint64_t kForcedVerifyingSize = 16 * 1024 * 1024;

// Reads errno, so it must run straight after the failed call and on the same thread, before
// anything else can overwrite the value.
std::error_code last_error() { return {errno, std::system_category()}; }
std::string os_text(const std::error_code& ec) { return cache::os_error_text(ec); }

PeerFileError error_of(PeerKind kind, std::string text) { return PeerFileError::of(kind, std::move(text)); }
// Wraps the text twice so that an origin failure carries a StageError, from which report_kind
// later takes its category.
PeerFileError origin_copy_failure(std::string text) {
  return PeerFileError::copy(StageError::copy(cache::StageCopyError::message(std::move(text))));
}

}  // namespace

// These names go into error texts; progress uses the separate labels of progress_label, where the
// origin is called "shared".
std::string_view source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::origin:
      return "origin";
    case SourceKind::peer:
      return "peer";
    case SourceKind::upstream:
      return "upstream";
  }
  return "origin";
}

// The message is taken from the error before it is moved into copy_; the two steps can't be
// swapped. Setting copy_ here matters because report_kind dereferences it for this kind without a
// check.
PeerFileError PeerFileError::copy(StageError error) {
  PeerFileError out(PeerKind::copy, error.text());
  out.copy_ = std::move(error);
  return out;
}

// For this kind text_ holds the file name rather than a message, and text() builds the sentence
// around it.
PeerFileError PeerFileError::all_sources_failed(std::string file, std::vector<SourceFailure> failures) {
  PeerFileError out(PeerKind::all_sources_failed, std::move(file));
  out.failures_ = std::move(failures);
  return out;
}

// Nested failures are rendered by calling text() on each, joined with "; ". A missing origin
// followed by a bad peer copy of w.bin gives "all assigned sources failed for w.bin (origin:
// shared origin is unavailable; peer integrity check: sha256 mismatch)".
std::string PeerFileError::text() const {
  switch (kind_) {
    case PeerKind::all_sources_failed: {
      std::string list;
      for (const SourceFailure& failure : failures_) {
        if (!list.empty()) list += "; ";
        list += source_kind_name(failure.kind);
        if (failure.integrity) list += " integrity check";
        list += ": ";
        list += failure.error->text();
      }
      return fmt::format("all assigned sources failed for {} ({})", text_, list);
    }
    case PeerKind::client:
      return fmt::format("build peer transfer client: {}", text_);
    case PeerKind::origin_unavailable:
      return "shared origin is unavailable";
    case PeerKind::canceled:
      return std::string(kCanceledText);
    case PeerKind::hash_task:
      return fmt::format("hash task failed: {}", text_);
    default:
      return text_;
  }
}

// Maps a failure to the category it is reported under; an empty result means that this failure
// names no category of its own.
std::optional<ErrorReportKind> PeerFileError::report_kind() const {
  switch (kind_) {
    case PeerKind::source:
    case PeerKind::refused:
    case PeerKind::canceled:
      return std::nullopt;
    case PeerKind::io:
      return ErrorReportKind::storage_disk;
    case PeerKind::client:
    case PeerKind::transfer:
    case PeerKind::integrity:
      return ErrorReportKind::model_transfer;
    case PeerKind::copy:
      return copy_->kind();
    case PeerKind::origin_unavailable:
      return ErrorReportKind::storage_origin;
    case PeerKind::grant:
      return ErrorReportKind::worker_link;
    case PeerKind::hash_task:
      return ErrorReportKind::unhandled;
    case PeerKind::all_sources_failed: {
      std::optional<ErrorReportKind> agreed;
      bool disagree = false;
      // Failures without a category are skipped, so io plus refused yields storage_disk. Two
      // different categories, such as storage_origin and worker_link, set disagree for good, and
      // the result falls back to model_transfer even if later failures match each other. The same
      // fallback applies when no failure has a category.
      for (const SourceFailure& failure : failures_) {
        const auto kind = failure.error->report_kind();
        if (!kind) continue;
        if (agreed && *agreed != *kind) disagree = true;
        agreed = kind;
      }
      if (!agreed || disagree) return ErrorReportKind::model_transfer;
      return agreed;
    }
  }
  return std::nullopt;
}

std::string peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  for (const std::string_view segment : base::fs::split_path(rel_path)) {
    url += '/';
    for (const char c : segment) {
      const auto byte = static_cast<unsigned char>(c);
      // isalnum depends on the locale, so the 0x80 bound keeps bytes of multi-byte characters on
      // the escaping side. The cast to unsigned char is needed because isalnum is undefined for
      // negative values other than EOF.
      if (std::isalnum(byte) != 0 && byte < 0x80) {
        url += c;
      } else {
        url += fmt::format("%{:02X}", byte);
      }
    }
  }
  return url;
}

// Puts the extra sources, in their own order, before the first upstream entry so that they are
// tried ahead of it. A plan of origin, peer, upstream with one extra peer becomes origin, peer,
// extra, upstream; without an upstream the extras go last. Duplicates are not removed.
std::vector<PlanSource> merge_extra_sources(const std::vector<PlanSource>& plan, const std::vector<PlanSource>& extra) {
  if (extra.empty()) return plan;
  std::vector<PlanSource> merged;
  bool inserted = false;
  for (const PlanSource& source : plan) {
    if (!inserted && source.kind == SourceKind::upstream) {
      merged.insert(merged.end(), extra.begin(), extra.end());
      inserted = true;
    }
    merged.push_back(source);
  }
  if (!inserted) merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

namespace {

// The hooks a chunked download reports through, for one attempt of one file.
class PeerTransferObserver final : public ChunkedDownloadObserver {
 public:
  // Only a reference to the context is kept, so the context must outlive the observer; file and
  // label are owned copies.
  PeerTransferObserver(const PlanFetchContext& ctx, std::string file, std::string label)
      : ctx_(ctx), file_(std::move(file)), label_(std::move(label)) {}
  void add_transferred(std::uint64_t n) override {
    if (ctx_.progress) ctx_.progress->update_file_bytes(file_, label_, ByteUpdate::add, n);
  }
  // Reports an absolute count, unlike add_transferred; the download uses it to bring the display
  // back in line after a resume or reset.
  void set_transferred(std::uint64_t n) override {
    if (ctx_.progress) ctx_.progress->update_file_bytes(file_, label_, ByteUpdate::set_resumed, n);
  }
  void begin_verification() override {
    if (ctx_.progress) ctx_.progress->mark_file_verifying(file_, true);
  }
  void verification_progress() override {
    if (ctx_.progress) ctx_.progress->mark_file_verifying(file_, false);
  }
  // The operation and its callback are both optional; lacking either means the transfer can't be
  // canceled through here.
  bool is_canceled() override { return ctx_.operation && ctx_.operation->is_canceled && ctx_.operation->is_canceled(); }
  // Without a begin_transfer hook the work goes ahead under an empty guard. If the hook declines,
  // the caller sees cancellation and must not start the work.
  std::expected<BlockingWorkGuard, ChunkedDownloadError> enter_blocking_work() override {
    if (!ctx_.operation || !ctx_.operation->begin_transfer) return BlockingWorkGuard{};
    auto guard = ctx_.operation->begin_transfer();
    if (!guard) return std::unexpected(ChunkedDownloadError::canceled());
    return std::move(*guard);
  }

 private:
  const PlanFetchContext& ctx_;
  std::string file_;
  std::string label_;
};

using Delivery = std::expected<std::optional<std::string>, PeerFileError>;

// Empty both when there is no origin and when it is not a mounted path. origin_copy takes empty to
// mean NFS, which holds only because try_origin has already turned away a missing origin.
std::optional<fs::path> mounted_origin_root(const PlanFetchContext& ctx) {
  if (!ctx.origin) return std::nullopt;
  if (const auto* path = std::get_if<core::SharedOriginPath>(&*ctx.origin)) return fs::path(path->host_path);
  return std::nullopt;
}

// What stands at `destination` compared with the plan: true when nothing needs copying.
struct PartialCheck {
  // Length still usable as a prefix, after any reset; the copy starts at this offset.
  std::uint64_t partial = 0;
  bool complete = false;
};

// Does blocking file calls, so the copy functions run it through run_blocking. For a planned size
// of 100, a length of 40 resumes at 40, 100 is complete, and 130 is removed and restarts at 0.
// Only the length is compared; wrong content comes to light in the later digest check.
std::expected<PartialCheck, std::string> check_partial(const PlanFetchContext& ctx, const PlanFile& file,
                                                       const fs::path& destination) {
  PartialCheck check{partial_file_length_now(destination), false};
  if (check.partial > file.size) {
    std::error_code ec;
    fs::remove(destination, ec);
    if (ec) return std::unexpected(fmt::format("reset oversized partial: {}", os_text(ec)));
    if (ctx.progress) ctx.progress->update_file_bytes(file.rel_path, "shared", ByteUpdate::rewind, file.size);
    check.partial = 0;
  }
  check.complete = check.partial == file.size;
  // An empty file is complete once it exists; no copy would create it.
  if (check.complete && file.size == 0) {
    // O_CREAT without O_TRUNC or O_EXCL accepts a file that is already there, and O_NOFOLLOW
    // refuses a symlink as the last path component.
    const base::fs::UniqueFd created(::open(destination.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!created) return std::unexpected(fmt::format("open partial file: {}", os_text(last_error())));
  }
  return check;
}

// The source of a mounted-path origin, which must stay beneath its repository folder.
std::expected<fs::path, std::string> mounted_source(const fs::path& origin, const PlanFetchContext& ctx,
                                                    const PlanFile& file) {
  // The snapshot entry may be a symlink, so both paths are resolved with canonical before they are
  // compared; otherwise a link could lead out of the repository folder unnoticed.
  const fs::path repo = cache::hub_repo_dir(origin, ctx.hf_repo);
  const fs::path source = repo / "snapshots" / ctx.revision / file.rel_path;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(fmt::format("read origin file: {}", os_text(last_error())));
  std::error_code ec;
  const fs::path real_repo = fs::canonical(repo, ec);
  if (ec) return std::unexpected(fmt::format("read origin file: {}", os_text(ec)));
  const fs::path real_source = fs::canonical(source, ec);
  if (ec) return std::unexpected(fmt::format("read origin file: {}", os_text(ec)));
  // Compares whole path components, not characters: "/o/repo" is a prefix of "/o/repo/blobs/x" but
  // not of "/o/repo-2/x", which a string comparison would accept.
  const auto [end, _] = std::mismatch(real_repo.begin(), real_repo.end(), real_source.begin(), real_source.end());
  if (end != real_repo.end()) return std::unexpected(std::string("origin file lies outside its repository folder"));
  // stat followed links, so this judges the file the entry leads to. Checking the size before
  // copying spares a long transfer that would fail at the end.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
    return std::unexpected(std::string("origin file size differs from the plan"));
  }
  // The resolved path is returned, so the later open doesn't go through the snapshot link again.
  return real_source;
}

// Copies through one reused buffer, strictly in sequence: read, wait for the limiter, write,
// report, then wake the follower. The lambdas capture by reference, which works because each is
// awaited to its end before the frame moves on.
asio::awaitable<std::expected<void, std::string>> copy_mounted(const PlanFetchContext& ctx, const fs::path& origin,
                                                               const PlanFile& file, const fs::path& destination,
                                                               DigestFollower& follower) {
  auto source_job = [&] { return mounted_source(origin, ctx, file); };
  auto source = co_await base::run_blocking(std::move(source_job));
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto partial_job = [&] { return check_partial(ctx, file, destination); };
  auto check = co_await base::run_blocking(std::move(partial_job));
  if (!check) co_return std::unexpected(std::move(check.error()));
  // Nothing is left to copy, but the file still gets hashed: origin_copy tells the follower that
  // the copy succeeded.
  if (check->complete) co_return std::expected<void, std::string>{};
  // errno is read on the thread that opened; the coroutine resumes on another.
  auto open_job = [&]() -> std::expected<base::fs::UniqueFd, std::error_code> {
    base::fs::UniqueFd fd(::open(source->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
  };
  auto in = co_await base::run_blocking(std::move(open_job));
  if (!in) co_return std::unexpected(fmt::format("open origin file: {}", os_text(in.error())));
  // Truncate is used only when no prefix is kept; truncating a partial would leave a gap before
  // the offset where writing resumes.
  auto out = co_await DownloadFile::open(destination, check->partial > 0 ? OpenMode::append : OpenMode::truncate);
  if (!out) co_return std::unexpected(fmt::format("open partial file: {}", os_text(out.error())));
  std::string buffer(kOriginChunk, '\0');
  std::uint64_t offset = check->partial;
  for (;;) {
    const int fd = in->get();
    auto read_job = [&]() -> std::expected<std::size_t, std::error_code> {
      for (;;) {
        // pread takes an explicit offset, so the first read can begin at the resumed position
        // without a seek. A read cut short by a signal is repeated on the same thread, where errno
        // is valid.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
      }
    };
    auto n = co_await base::run_blocking(std::move(read_job));
    if (!n) co_return std::unexpected(fmt::format("read origin file: {}", os_text(n.error())));
    if (*n == 0) break;
    const std::size_t count = *n;
    if (ctx.limiter) co_await ctx.limiter(count);
    const std::string_view chunk(buffer.data(), *n);
    if (auto written = co_await out->write_at(offset, chunk); !written) {
      co_return std::unexpected(fmt::format("write partial file: {}", os_text(written.error())));
    }
    offset += *n;
    if (ctx.progress) ctx.progress->update_file_bytes(file.rel_path, "shared", ByteUpdate::add, *n);
    // Called only after the write has finished, so the follower isn't told of bytes that aren't in
    // the file yet.
    follower.wrote();
  }
  // End of input alone doesn't prove a full copy, as the origin may have shrunk since its size was
  // checked.
  const std::uint64_t copied_length = co_await partial_file_length(destination);
  if (copied_length != file.size) co_return std::unexpected(std::string("origin file ended before the planned size"));
  co_return std::expected<void, std::string>{};
}

// The NFS counterpart of copy_mounted: it makes the same size and partial checks, then leaves the
// reading and writing to the origin services, which report back through the sink.
asio::awaitable<std::expected<void, std::string>> copy_nfs(const PlanFetchContext& ctx, const core::SharedOriginNfs& nfs,
                                                           const PlanFile& file, const fs::path& destination,
                                                           DigestFollower& follower) {
  const std::shared_ptr<cache::OriginServices> services = ctx.origin_services;
  // Calls whose by-value arguments are built here run outside the co_await expression:
  // g++ 12 destroys such temporaries twice.
  auto resolve = services->resolve_origin_file(nfs, ctx.hf_repo, ctx.revision, file.rel_path);
  auto found = co_await std::move(resolve);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Checked before check_partial, so an origin that doesn't match the plan leaves the existing
  // partial untouched.
  if (!found->regular || found->size != file.size) {
    co_return std::unexpected(std::string("origin file size differs from the plan"));
  }
  auto partial_job = [&] { return check_partial(ctx, file, destination); };
  auto check = co_await base::run_blocking(std::move(partial_job));
  if (!check) co_return std::unexpected(std::move(check.error()));
  if (check->complete) co_return std::expected<void, std::string>{};
  SharedPlanProgress progress = ctx.progress;
  const std::string rel = file.rel_path;
  DigestFollower* const followed = &follower;
  // The follower takes the copied bytes as they were written rather than reading them back.
  auto count = [progress, rel](std::uint64_t n) {
    if (progress) progress->update_file_bytes(rel, "shared", ByteUpdate::add, n);
  };
  // The follower is held by pointer, not owned; it has to outlive the copy, which holds because
  // try_origin's caller owns it.
  auto hand_over = [followed](cache::OriginWrittenBytes bytes) { followed->accept(std::move(bytes)); };
  cache::OriginBytesSink sink(std::move(count), std::move(hand_over));
  // Built from the resume offset, so the follower's pacing wraps the transfer limiter for just the
  // bytes still to come.
  cache::ByteLimiter limiter = follower.paced(ctx.limiter, check->partial);
  cache::OriginFileHandle handle = found->handle;
  auto copy = services->copy_origin_file(nfs, std::move(handle), destination, check->partial, file.size,
                                         std::move(limiter), std::move(sink));
  co_return co_await std::move(copy);
}

// The origin copy, told to the follower as it ends (also when it throws).
asio::awaitable<std::expected<void, std::string>> origin_copy(const PlanFetchContext& ctx, const PlanFile& file,
                                                              const fs::path& destination, DigestFollower& follower) {
  try {
    std::expected<void, std::string> copied;
    if (auto root = mounted_origin_root(ctx)) {
      const fs::path& origin_root = *root;
      copied = co_await copy_mounted(ctx, origin_root, file, destination, follower);
    } else {
      const auto& nfs = std::get<core::SharedOriginNfs>(*ctx.origin);
      copied = co_await copy_nfs(ctx, nfs, file, destination, follower);
    }
    // The follower must hear of the end on every path, since copy_followed waits for both sides
    // and the follower can't tell by itself that no more bytes will come.
    follower.finish(copied.has_value());
    co_return copied;
  } catch (...) {
    follower.finish(false);
    throw;
  }
}

// The origin yields no stream digest: the digest is of what is on disk, read back by a
// follower that hashes the destination while the copy still writes it.
asio::awaitable<std::expected<void, std::string>> copy_followed(const PlanFetchContext& ctx, const PlanFile& file,
                                                                const fs::path& destination, DigestFollower& follower) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto copy = origin_copy(ctx, file, destination, follower);
  auto follow = follower.follow();
  // The && operator completes when both sides have, and yields only the copy's result because
  // follow gives no value. A failed copy is an ordinary return value here, so it doesn't cancel
  // the follower; a thrown exception does cancel the other side.
  co_return co_await (std::move(copy) && std::move(follow));
}

// Hands the follower out through the reference so that its digest survives for
// blocking_digest_check. The returned digest is empty on success, which keeps quick_verdict from
// settling the file on size alone.
asio::awaitable<Delivery> try_origin(const PlanFetchContext& ctx, const PlanFile& file, const fs::path& destination,
                                     std::unique_ptr<DigestFollower>& follower) {
  if (ctx.progress) ctx.progress->set_current_source(file.rel_path, "shared");
  if (!ctx.origin) co_return std::unexpected(error_of(PeerKind::origin_unavailable, {}));
  std::function<bool()> canceled;
  if (ctx.operation && ctx.operation->is_canceled) canceled = ctx.operation->is_canceled;
  follower = std::make_unique<DigestFollower>(destination, file.algorithm == IntegrityAlgorithm::git_blob_sha1, file.size,
                                              std::move(canceled));
  std::expected<void, std::string> copied = co_await copy_followed(ctx, file, destination, *follower);
  if (!copied) co_return std::unexpected(origin_copy_failure(std::move(copied.error())));
  co_return std::optional<std::string>();
}

DownloadArgs download_args(const PlanFetchContext& ctx, const std::string& url, const fs::path& destination,
                           const PlanFile& file, std::optional<std::string> authorization,
                           ChunkedDownloadObserver& observer) {
  DownloadArgs args;
  args.authorization = std::move(authorization);
  args.client = ctx.client;
  args.url = url;
  args.destination = destination;
  args.planned_size = file.size;
  args.limiter = ctx.limiter;
  // Keeps a pointer to the observer, so the caller's observer must live until the download has
  // finished.
  args.observer = &observer;
  return args;
}

// Cancellation is tested first because a canceled download can surface as an ordinary transfer
// error, which would then be reported as one.
PeerFileError download_failure(const ChunkedDownloadError& error, PeerTransferObserver& observer) {
  if (observer.is_canceled()) return error_of(PeerKind::canceled, {});
  return error_of(PeerKind::transfer, error.text());
}

// Sends the grant as a bearer token. When the context has state for the grant and a way to refresh
// it, one rejection is answered with a new grant and a second try; otherwise the plan's grant is
// used once and a rejection counts as a transfer failure.
asio::awaitable<Delivery> try_peer(const PlanFetchContext& ctx, const PlanFile& file, const PlanSource& source,
                                   const fs::path& destination) {
  const std::string url = peer_file_url(source.base_url, file.rel_path);
  const std::string label = source.source.value_or("LAN peer");
  if (ctx.progress) ctx.progress->set_current_source(file.rel_path, label);
  PeerTransferObserver observer(ctx, file.rel_path, label);
  const auto state = ctx.grants.find(source.grant);
  if (state == ctx.grants.end() || !ctx.refresh) {
    const DownloadArgs args = download_args(ctx, url, destination, file, "Bearer " + source.grant, observer);
    DownloadResult result = co_await chunked_download(args, ctx.budget);
    if (!result) co_return std::unexpected(download_failure(result.error(), observer));
    co_return std::move(*result);
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return std::unexpected(error_of(PeerKind::source, "peer model source URL is invalid"));
  if (parsed->scheme() != "http") co_return std::unexpected(error_of(PeerKind::source, "peer model source must use plain HTTP"));
  PeerGrantState& grant_state = *state->second;
  // The shared state may hold a newer grant than the plan, for instance after another file's
  // refresh, so the plan's text serves only as the lookup key.
  std::string grant = co_await current_grant(grant_state);
  for (int attempt = 0;; ++attempt) {
    const DownloadArgs args = download_args(ctx, url, destination, file, "Bearer " + grant, observer);
    DownloadResult result = co_await chunked_download(args, ctx.budget);
    if (result) co_return std::move(*result);
    if (observer.is_canceled()) co_return std::unexpected(error_of(PeerKind::canceled, {}));
    // Only a rejected grant is worth a refresh; other errors end this source and fetch_peer_file
    // moves on to the next.
    if (result.error().kind() != ChunkedDownloadError::Kind::grant_rejected) {
      co_return std::unexpected(error_of(PeerKind::transfer, result.error().text()));
    }
    // Attempt 0 may refresh and attempt 1 may not, so at most two downloads run here. The separate
    // grant kind makes report_kind blame the worker link rather than the transfer.
    if (attempt > 0) co_return std::unexpected(error_of(PeerKind::grant, "peer transfer grant rejected"));
    const core::ModuleContext& refresh = *ctx.refresh;
    // Passes the grant that was just rejected along with the shared state, which lets the refresh
    // tell which grant failed.
    auto refreshed = co_await refresh_transfer_grant(grant_state, grant, refresh);
    if (!refreshed) co_return std::unexpected(error_of(PeerKind::grant, std::move(refreshed.error())));
    grant = std::move(*refreshed);
  }
}

// Uses the plan's full URL as it stands, and sends a token only if the context has one.
asio::awaitable<Delivery> try_upstream(const PlanFetchContext& ctx, const PlanFile& file, const PlanSource& source,
                                       const fs::path& destination) {
  if (ctx.progress) ctx.progress->set_current_source(file.rel_path, "upstream");
  PeerTransferObserver observer(ctx, file.rel_path, "upstream");
  std::optional<std::string> authorization;
  if (ctx.upstream_token) authorization = "Bearer " + *ctx.upstream_token;
  const DownloadArgs args = download_args(ctx, source.url, destination, file, std::move(authorization), observer);
  DownloadResult result = co_await chunked_download(args, ctx.budget);
  if (!result) co_return std::unexpected(download_failure(result.error(), observer));
  co_return std::move(*result);
}

// Hex digits are compared without regard to case, so a plan written in capitals still matches the
// lower-case digest computed here.
std::expected<void, PeerFileError> digest_verdict(const PlanFile& file, const std::string& hex) {
  if (!base::equals_ascii_nocase(hex, file.digest)) {
    const bool blob = file.algorithm == IntegrityAlgorithm::git_blob_sha1;
    return std::unexpected(error_of(PeerKind::integrity, fmt::format("{} mismatch", blob ? "git blob sha1" : "sha256")));
  }
  return {};
}

// Holds references only, so the context, file and path must outlive the job; blocking_digest_check
// awaits it before returning.
struct HashJob {
  const PlanFetchContext& ctx;
  const PlanFile& file;
  const fs::path& destination;

  std::expected<void, PeerFileError> operator()() const {
    base::fs::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(error_of(PeerKind::io, fmt::format("open for hashing: {}", os_text(last_error()))));
    const bool blob = file.algorithm == IntegrityAlgorithm::git_blob_sha1;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), blob ? EVP_sha1() : EVP_sha256(), nullptr);
    if (blob) {
      // Git hashes a blob as "blob ", the size in decimal, a NUL and then the content. For 12
      // bytes the header is "blob 12" plus the NUL, 8 bytes in all. The planned size can stand in
      // for the real one because quick_verdict has already found them equal.
      const std::string header = fmt::format("blob {}", file.size);
      EVP_DigestUpdate(md.get(), header.data(), header.size() + 1);  // the NUL ends the header
    }
    std::vector<char> buffer(kHashChunk);
    for (;;) {
      // Tested before each read, so cancellation takes effect within one 1 MiB chunk instead of
      // after the whole file.
      if (ctx.operation && ctx.operation->is_canceled && ctx.operation->is_canceled()) {
        return std::unexpected(error_of(PeerKind::canceled, {}));
      }
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(error_of(PeerKind::io, fmt::format("hash read: {}", os_text(last_error()))));
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
      if (ctx.progress) ctx.progress->mark_file_verifying(file.rel_path, false);
    }
    // Sized for the largest digest OpenSSL produces; length then says how much was filled, 20
    // bytes for SHA-1 or 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    const std::string hex = base::crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
    return digest_verdict(file, hex);
  }
};

// A digest the follower took while the file was copied, checked as HashJob checks its own.
std::expected<void, PeerFileError> followed_verdict(const PlanFetchContext& ctx, const PlanFile& file,
                                                    const std::string& hex) {
  if (ctx.operation && ctx.operation->is_canceled && ctx.operation->is_canceled()) {
    return std::unexpected(error_of(PeerKind::canceled, {}));
  }
  if (ctx.progress) ctx.progress->mark_file_verifying(file.rel_path, false);
  return digest_verdict(file, hex);
}

// Settles the digest from the follower if it has one, and otherwise reads the file back on a
// blocking thread. The pointer is null for sources other than the origin.
asio::awaitable<std::expected<void, PeerFileError>> blocking_digest_check(const PlanFetchContext& ctx,
                                                                          const PlanFile& file,
                                                                          const fs::path& destination,
                                                                          const DigestFollower* followed) {
  // Declared outside the block so that the guard is held until the hash is done, not just until it
  // is taken.
  BlockingWorkGuard guard;
  if (ctx.progress && ctx.operation && ctx.operation->begin_transfer) {
    auto taken = ctx.operation->begin_transfer();
    if (!taken) co_return std::unexpected(error_of(PeerKind::refused, std::string(kCanceledText)));
    guard = std::move(*taken);
  }
  // Saves a second full read of the file; a follower without a digest falls through to HashJob.
  if (followed && followed->digest()) co_return followed_verdict(ctx, file, *followed->digest());
  HashJob job{ctx, file, destination};
  try {
    co_return co_await base::run_blocking(std::move(job));
  } catch (const boost::system::system_error&) {
    // Passed on unchanged, since asio signals its own conditions, such as an aborted operation,
    // with this type. The order of the handlers matters: system_error derives from std::exception
    // and would otherwise become a hash_task failure.
    throw;
  } catch (const std::exception& error) {
    co_return std::unexpected(error_of(PeerKind::hash_task, error.what()));
  }
}

// The checks that need no hashing: nothing when the file still needs the digest check.
std::optional<std::expected<void, PeerFileError>> quick_verdict(const PlanFetchContext& ctx, const PlanFile& file,
                                                                const fs::path& destination,
                                                                const std::optional<std::string>& stream_digest) {
  if (!stream_digest && ctx.progress) ctx.progress->mark_file_verifying(file.rel_path, file.size >= kForcedVerifyingSize);
  // Comes before any digest, as a wrong length rules the file out cheaply and the git header
  // relies on the planned size.
  if (partial_file_length_now(destination) != file.size) {
    return std::expected<void, PeerFileError>(std::unexpect, error_of(PeerKind::integrity, "file size differs from the plan"));
  }
  // The stream digest is a SHA-256, so it can settle only files planned with that algorithm; a git
  // blob file goes on to the full check even when one is present.
  if (file.algorithm == IntegrityAlgorithm::sha256 && stream_digest) {
    if (!base::equals_ascii_nocase(*stream_digest, file.digest)) {
      return std::expected<void, PeerFileError>(std::unexpect, error_of(PeerKind::integrity, "sha256 mismatch"));
    }
    return std::expected<void, PeerFileError>{};
  }
  return std::nullopt;
}

// Must give the same labels as the try functions, so that the final and reset updates land on the
// source under which the bytes were counted.
std::string progress_label(const PlanSource& source) {
  switch (source.kind) {
    case SourceKind::origin:
      return "shared";
    case SourceKind::peer:
      return source.source.value_or("LAN peer");
    case SourceKind::upstream:
      return "upstream";
  }
  return "shared";
}

asio::awaitable<Delivery> try_source(const PlanFetchContext& ctx, const PlanFile& file, const PlanSource& source,
                                     const fs::path& destination, std::unique_ptr<DigestFollower>& follower) {
  if (source.kind == SourceKind::origin) {
    Delivery delivered = co_await try_origin(ctx, file, destination, follower);
    co_return delivered;
  }
  if (source.kind == SourceKind::peer) {
    Delivery delivered = co_await try_peer(ctx, file, source, destination);
    co_return delivered;
  }
  Delivery delivered = co_await try_upstream(ctx, file, source, destination);
  co_return delivered;
}

}  // namespace

// Returns the kind of source that delivered the verified file. With an empty source list the loop
// doesn't run and the result is all_sources_failed with no entries.
asio::awaitable<std::expected<FetchedFile, PeerFileError>> fetch_peer_file(const PlanFetchContext& ctx,
                                                                           const PlanFile& file) {
  const fs::path destination = ctx.staging_dir / file.rel_path;
  if (destination.has_parent_path()) {
    // rel_path may contain folders, and the downloads open the destination directly, so its parent
    // must exist first. An existing folder is not an error for create_directories.
    auto mkdir_job = [&] {
      std::error_code ec;
      fs::create_directories(destination.parent_path(), ec);
      return ec;
    };
    if (const std::error_code ec = co_await base::run_blocking(std::move(mkdir_job)); ec) {
      co_return std::unexpected(error_of(PeerKind::io, fmt::format("create staging subdirectory: {}", os_text(ec))));
    }
  }
  std::vector<PlanSource> extra;
  // Asked once per file, before the first attempt; sources that turn up later are not seen by this
  // call.
  if (ctx.extra_sources) extra = ctx.extra_sources();
  const std::vector<PlanSource> sources = merge_extra_sources(file.sources, extra);
  std::vector<SourceFailure> failures;
  for (const PlanSource& source : sources) {
    // A new follower slot for each source, so a digest taken from an earlier attempt can't be used
    // to judge a later one.
    std::unique_ptr<DigestFollower> follower;
    Delivery delivered = co_await try_source(ctx, file, source, destination, follower);
    if (!delivered) {
      // The destination is left in place: if a peer stops at 60 of 100 bytes, the next source may
      // carry on from there. A mixed file is still covered, since the digest check spans the whole
      // content.
      failures.push_back({source.kind, std::make_shared<const PeerFileError>(std::move(delivered.error())), false});
      continue;
    }
    std::optional<std::expected<void, PeerFileError>> quick = quick_verdict(ctx, file, destination, *delivered);
    std::expected<void, PeerFileError> verified;
    if (quick) {
      verified = std::move(*quick);
    } else {
      verified = co_await blocking_digest_check(ctx, file, destination, follower.get());
    }
    if (verified) {
      if (ctx.progress) ctx.progress->mark_file_done(file.rel_path, progress_label(source));
      co_return FetchedFile{source.kind, file.size};
    }
    // A full-length file with wrong content would look complete to the next source and fail again,
    // so it is removed before moving on. An error in the removal is ignored.
    auto remove_job = [&] {
      std::error_code ec;
      fs::remove(destination, ec);
    };
    co_await base::run_blocking(std::move(remove_job));
    // Takes the discarded bytes off the display under the same label that counted them.
    if (ctx.progress) ctx.progress->update_file_bytes(file.rel_path, progress_label(source), ByteUpdate::reset, 0);
    failures.push_back({source.kind, std::make_shared<const PeerFileError>(std::move(verified.error())), true});
  }
  // Logged before the return because the failures are moved into the error there.
  base::log::warn(kPeerFileLog, "all controller-assigned sources failed for model file",
                  {{"file", file.rel_path}, {"failures", failures.size()}});
  co_return std::unexpected(PeerFileError::all_sources_failed(file.rel_path, std::move(failures)));
}

}  // namespace quorvel::transfer
