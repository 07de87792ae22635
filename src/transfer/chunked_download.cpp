#include "transfer/chunked_download.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cache/paths.hpp"
#include "transfer/digest_task.hpp"
#include "transfer/download_file.hpp"
#include "transfer/task_outcomes.hpp"

namespace quorvel::transfer {

using Kind = RangeFetchError::Kind;

namespace {

// A download URL may be presigned: its query (and fragment) can carry a signature or a
// credential, so only the part before them is logged.
std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

constexpr std::string_view kChunkedDownloadLog = "gpu_quorvel_worker::transfer::chunked_download";
constexpr std::chrono::seconds kResumeTick{2};

// The digest can only read the completed prefix, so parts that all run at the same pace
// leave nearly the whole file to hash after the last byte. While the parts together bring
// bytes faster than the digest reads them (so the digest sets the pace anyway), a part this
// far beyond what is hashed waits a little before each grant, never long, so that its
// connection stays live, and is then let through for a small piece only; the bandwidth goes
// to the parts the digest waits for. Slower downloads (a source that caps each connection)
// run every part freely.
// The lead is what the digest may still have to read when the last part lands (its tail
// after the download), so it stays short: a few parts' worth, which on a fast source still
// keeps several connections busy.
constexpr std::uint64_t kDigestLead = std::uint64_t{256} << 20;
constexpr std::uint64_t kRateSampleBytes = 16 * 1024 * 1024;
// Until the digest has a rate of its own, it is taken to read this fast (bytes per ns): about
// what one core hashes from memory, so that the parts are held from the start on a fast source.
constexpr double kAssumedDigestRate = 1.0;
constexpr double kOutrunFactor = 0.8;
constexpr std::chrono::milliseconds kYieldTick{50};
constexpr std::chrono::milliseconds kYieldLimit{250};
constexpr std::uint64_t kHeldGrant = 64 * 1024;

using PartOutcome = std::expected<void, ChunkedDownloadError>;

// A part lets the transfer's thread write up to this much ahead of what it has paced, and
// paces the next bytes once less than the low water is left, so the thread rarely waits.
constexpr std::uint64_t kGrantWindow = 2 * 1024 * 1024;
constexpr std::uint64_t kGrantLowWater = 1024 * 1024;

ChunkedDownloadError message(std::string text) { return ChunkedDownloadError::message(std::move(text)); }

// What the parts of one download share; parts are tasks of their own and may outlive the
// call by a moment after it is dropped, so nothing here points into the caller.
struct PartsShared {
  std::optional<std::string> authorization;
  std::shared_ptr<HttpClient> client;
  std::string url;
  fs::path destination;
  cache::ByteLimiter limiter;
  std::shared_ptr<ObserverLink> observer;
  std::vector<PartRange> ranges;
  DoneCounters done;
  std::shared_ptr<const HashBehind::Shared> digest;
  std::chrono::steady_clock::time_point started;
  std::atomic<std::uint64_t> fetched{0};  // bytes the parts wrote in this call

  TaskOutcomes<PartOutcome> parts;
};

bool outruns_digest(const PartsShared& shared, std::chrono::steady_clock::time_point now) {
  const HashBehind::Shared& digest = *shared.digest;
  const std::uint64_t hashed = digest.hashed.load();
  const std::uint64_t busy_ns = digest.busy_ns.load();
  const std::uint64_t fetched = shared.fetched.load();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - shared.started).count();
  if (fetched < kRateSampleBytes || elapsed <= 0) return false;
  const double digest_rate = hashed >= kRateSampleBytes && busy_ns > 0
                                 ? static_cast<double>(hashed) / static_cast<double>(busy_ns)
                                 : kAssumedDigestRate;
  const double download_rate = static_cast<double>(fetched) / static_cast<double>(elapsed);
  return download_rate > kOutrunFactor * digest_rate;
}

// Whether the part is still held back when it goes on (it waited the whole limit).
asio::awaitable<bool> yield_to_digest(const PartsShared& shared, std::uint64_t offset) {
  const HashBehind::Shared& digest = *shared.digest;
  const auto until = std::chrono::steady_clock::now() + kYieldLimit;
  for (;;) {
    const std::uint64_t seen = digest.advanced.generation();
    const auto now = std::chrono::steady_clock::now();
    if (digest.ended.load() || offset <= digest.hashed.load() + kDigestLead) co_return false;
    if (!outruns_digest(shared, now)) co_return false;
    if (now >= until) co_return true;
    // Until the digest moves on, or a tick later: the download's pace may change meanwhile.
    (void)co_await base::with_deadline(std::min(until, now + kYieldTick), digest.advanced.wait_changed(seen));
  }
}

asio::awaitable<PartOutcome> fetch_part(const std::shared_ptr<PartsShared>& self, std::size_t index) {
  PartsShared& shared = *self;
  const PartRange range = shared.ranges[index];
  const std::uint64_t len = range.length();
  std::atomic<std::uint64_t>& d = (*shared.done)[index];
  RetryBudget budget;
  for (;;) {
    if (d.load() >= len) co_return PartOutcome{};
    const std::uint64_t from = range.start + d.load();
    const std::optional<std::uint64_t> last = range.end - 1;
    auto response = co_await send_range_request(shared.authorization, shared.client, shared.url, from, last);
    if (!response) {
      const RangeFetchError& error = response.error();
      switch (error.kind) {
        case Kind::transport:
          if (!allow_retry(budget, false)) co_return std::unexpected(message(fmt::format("request failed: {}", error.text)));
          co_await retry_backoff(budget);
          continue;
        case Kind::unauthorized:
          co_return std::unexpected(ChunkedDownloadError::grant_rejected());
        case Kind::throttled:
          if (!allow_retry(budget, false)) co_return std::unexpected(message("source remained throttled after retries"));
          co_await sleep_for(error.retry_after);
          continue;
        case Kind::range_ignored:
          co_return std::unexpected(ChunkedDownloadError::range_ignored());
        case Kind::status:
          co_return std::unexpected(message(fmt::format("source returned HTTP {}", error.code)));
      }
    }
    auto file = co_await DownloadFile::open(shared.destination, OpenMode::existing);
    if (!file) co_return std::unexpected(message(fmt::format("open destination part: {}", cache::os_error_text(file.error()))));
    bool progress = false;
    std::string body_error;
    auto write_failed = [](const std::error_code& ec) {
      return std::unexpected(message(fmt::format("write destination part: {}", cache::os_error_text(ec))));
    };
    // From here the transfer's own thread writes the body into the part's range as it
    // arrives, each byte once paced and granted here; what came before that is written here.
    const std::uint64_t sink_from = d.load();
    auto counted = [done = shared.done, index, whole = std::shared_ptr<PartsShared>(self)](std::uint64_t n) {
      (*done)[index].fetch_add(n);
      whole->fetched.fetch_add(n);
    };
    auto pending = response->write_body_to_file(file->fd(), range.start + sink_from, len - sink_from, counted);
    if (!pending) co_return write_failed(pending.error());
    for (const std::string& chunk : *pending) {
      const std::uint64_t have = d.load();
      if (have >= len) break;
      const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(len - have, chunk.size()));
      if (shared.limiter) co_await shared.limiter(kept);
      if (auto ok = co_await file->write_at(range.start + have, std::string_view(chunk).substr(0, kept)); !ok) {
        co_return write_failed(ok.error());
      }
      d.fetch_add(kept);
      shared.fetched.fetch_add(kept);
      shared.observer->add_transferred(kept);
      progress = true;
    }
    const std::uint64_t sink_limit = len - std::min(len, d.load());  // what the thread may write
    std::uint64_t granted = 0;
    std::uint64_t reported = 0;
    for (;;) {
      const std::uint64_t ungranted = sink_limit - std::min(sink_limit, granted);
      const std::uint64_t low_water = ungranted > 0 ? kGrantLowWater : 0;
      const FileBodyStatus status = co_await response->wait_file_body(low_water);
      if (status.written > reported) {
        shared.observer->add_transferred(status.written - reported);
        reported = status.written;
        progress = true;
      }
      if (status.write_error) co_return write_failed(*status.write_error);
      if (status.full) break;
      if (status.ended) {
        if (status.body_error) body_error = *status.body_error;
        break;
      }
      if (ungranted == 0 || status.credit > kGrantLowWater) continue;
      std::uint64_t want = std::min(ungranted, kGrantWindow - status.credit);
      if (shared.digest && co_await yield_to_digest(shared, range.start + d.load())) want = std::min(want, kHeldGrant);
      if (shared.limiter) co_await shared.limiter(want);
      response->grant(want);
      granted += want;
    }
    if (d.load() >= len) co_return PartOutcome{};
    if (!allow_retry(budget, progress)) {
      if (!body_error.empty()) co_return std::unexpected(message(fmt::format("response stream failed: {}", body_error)));
      co_return std::unexpected(message("source ended before the end of its byte range"));
    }
    if (!progress) co_await retry_backoff(budget);
  }
}

asio::awaitable<void> run_part(std::shared_ptr<PartsShared> shared, std::size_t index) {
  PartOutcome outcome = co_await fetch_part(shared, index);
  shared->parts.put(index, std::move(outcome));
}

// Aborts the parts still running when the download leaves, and silences the observer.
struct PartTasks {
  AbortOnLeave running;
  std::shared_ptr<ObserverLink> observer;
  ~PartTasks() {
    running.abort_all();
    observer->detach();
  }
};

// Disk blocks reserved up front keep the parts' writes from allocating (and fragmenting)
// as they go, and a full disk fails here rather than midway. On tmpfs reserving means
// clearing every page before the first byte arrives, so there the length alone is set.
bool preallocate(int fd, std::uint64_t size) {
  struct statfs info {};
  const bool tmpfs = ::fstatfs(fd, &info) == 0 && info.f_type == TMPFS_MAGIC;
  if (!tmpfs) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  }
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

struct FreshStart {
  std::expected<void, ChunkedDownloadError> operator()(const fs::path& destination, std::uint64_t size) const {
    if (auto reset = reset_partial_download_now(destination); !reset) return reset;
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      return std::unexpected(message(fmt::format("create destination file: {}",
                                                 cache::os_error_text(std::error_code(errno, std::system_category())))));
    }
    base::fs::UniqueFd owned(fd);
    if (!preallocate(fd, size)) {
      return std::unexpected(message(fmt::format("preallocate destination file: {}",
                                                 cache::os_error_text(std::error_code(errno, std::system_category())))));
    }
    return {};
  }
};

}  // namespace

std::uint64_t plan_parts(std::uint64_t size, std::uint64_t connections, const PartPlan& plan) {
  if (connections < 2 || size < plan.multi_part_threshold) return 1;
  const std::uint64_t by_target = std::max<std::uint64_t>(size / plan.target_part_size, 1);
  const std::uint64_t by_max = size / plan.max_part_size + (size % plan.max_part_size != 0 ? 1 : 0);
  std::uint64_t parts = std::max(by_max, std::min(connections, by_target));
  parts = std::min(parts, by_target);
  parts = std::max<std::uint64_t>(parts, 1);
  return std::min(parts, kMaxParts);
}

std::vector<PartRange> part_ranges(std::uint64_t size, std::uint64_t parts) {
  std::vector<PartRange> ranges;
  if (parts == 0) return ranges;
  const std::uint64_t base = size / parts;
  const std::uint64_t rem = size % parts;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t len = base + (i < rem ? 1 : 0);
    ranges.push_back({at, at + len});
    at += len;
  }
  return ranges;
}

namespace {

asio::awaitable<DownloadResult> multi_part(const DownloadArgs& args, std::uint64_t parts, PartPlan plan) {
  ChunkedDownloadObserver none;
  ChunkedDownloadObserver& observer = args.observer != nullptr ? *args.observer : none;
  const fs::path& destination = args.destination;
  const std::vector<PartRange> ranges = part_ranges(args.planned_size, parts);
  auto done = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(ranges.size());

  const std::uint64_t length = co_await partial_file_length(destination);
  auto exists_job = [&] {
    std::error_code ec;
    return fs::exists(destination, ec);
  };
  const bool exact = co_await base::run_blocking(std::move(exists_job)) && length == args.planned_size;
  std::optional<SidecarState> state = co_await load_sidecar(destination, args.planned_size);
  if (state && state->parts.size() == ranges.size() && exact) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::uint64_t d = state->parts[i].done;
      if (d < ranges[i].length()) d = d > plan.resume_rewind ? d - plan.resume_rewind : 0;
      d = std::min(d, ranges[i].length());
      (*done)[i].store(d);
      sum += d;
    }
    observer.set_transferred(sum);
  } else {
    auto fresh_job = [&] { return FreshStart{}(destination, args.planned_size); };
    if (auto fresh = co_await base::run_blocking(std::move(fresh_job)); !fresh) co_return std::unexpected(fresh.error());
    observer.set_transferred(0);
  }
  co_await write_sidecar(destination, args.planned_size, ranges, done);

  auto link = std::make_shared<ObserverLink>(args.observer);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  HashBehind digest(ex, destination, ranges, done, args.planned_size, link);

  auto shared = std::make_shared<PartsShared>();
  shared->authorization = args.authorization;
  shared->client = args.client;
  shared->url = args.url;
  shared->destination = destination;
  shared->limiter = args.limiter;
  shared->observer = link;
  shared->ranges = ranges;
  shared->done = done;
  shared->digest = digest.state();
  shared->started = std::chrono::steady_clock::now();
  shared->parts.outcomes.resize(ranges.size());
  PartTasks tasks{{}, link};
  for (std::size_t i = 0; i < ranges.size(); ++i) tasks.running.tasks.push_back(base::spawn(ex, run_part(shared, i)));

  std::vector<bool> seen(ranges.size(), false);
  std::optional<ChunkedDownloadError> first_error;
  auto next_tick = std::chrono::steady_clock::now() + kResumeTick;
  for (;;) {
    std::size_t ended = 0;
    bool range_ignored = false;
    {
      std::lock_guard guard(shared->parts.lock);
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!shared->parts.outcomes[i]) continue;
        ended += 1;
        if (seen[i]) continue;
        seen[i] = true;
        const PartOutcome& outcome = *shared->parts.outcomes[i];
        if (outcome) continue;
        if (outcome.error().kind() == ChunkedDownloadError::Kind::range_ignored) {
          range_ignored = true;
        } else if (!first_error) {
          first_error = outcome.error();
        }
      }
    }
    if (range_ignored) {
      digest.stop();
      co_await write_sidecar(destination, args.planned_size, ranges, done);
      tasks.running.abort_all();
      for (const auto& task : tasks.running.tasks) co_await task.join();
      base::log::warn(kChunkedDownloadLog, "source does not honour byte ranges — falling back to one stream",
                      {{"url", url_without_query(args.url)}});
      if (auto reset = co_await reset_partial_download(destination); !reset) co_return std::unexpected(reset.error());
      observer.set_transferred(0);
      co_return co_await download_part(args);
    }
    if (ended == ranges.size()) break;
    auto wait = shared->parts.ended.notified();
    const bool woke = co_await base::with_deadline(next_tick, std::move(wait));
    if (!woke) {
      co_await write_sidecar(destination, args.planned_size, ranges, done);
      next_tick = std::chrono::steady_clock::now() + kResumeTick;
    }
  }
  co_await write_sidecar(destination, args.planned_size, ranges, done);
  if (first_error) {
    digest.stop();
    co_return std::unexpected(*first_error);
  }
  std::uint64_t sum = 0;
  for (const auto& d : *done) sum += d.load();
  if (sum != args.planned_size) {
    digest.stop();
    co_return std::unexpected(message("parts ended before the planned file size"));
  }
  co_await remove_sidecar_files(destination);
  if (digest.hashed() < args.planned_size) observer.begin_verification();
  DigestOutcome outcome = co_await digest.finish();
  if (outcome.canceled) co_return std::unexpected(ChunkedDownloadError::canceled());
  co_return outcome.digest;
}

}  // namespace

asio::awaitable<ConnectionReservation> reserve_connections(const std::shared_ptr<staging::ConnectionBudget>& budget,
                                                           std::uint64_t size, const PartPlan& plan) {
  ConnectionReservation reservation;
  if (!budget) co_return reservation;
  auto acquire = staging::ConnectionBudget::acquire(budget);
  reservation.first.emplace(co_await std::move(acquire));
  const std::uint64_t parts = plan_parts(size, budget->free_slots() + 1, plan);
  if (parts < 2) co_return reservation;
  if (auto further = staging::ConnectionBudget::try_acquire(budget, parts - 1)) {
    reservation.more.emplace(std::move(*further));
    reservation.connections = parts;
  }
  co_return reservation;
}

asio::awaitable<DownloadResult> chunked_download(const DownloadArgs& args,
                                                 const std::shared_ptr<staging::ConnectionBudget>& budget, PartPlan plan) {
  // Held until the call returns or is dropped, also while one stream runs in place of parts.
  const ConnectionReservation reservation = co_await reserve_connections(budget, args.planned_size, plan);
  const std::uint64_t parts = plan_parts(args.planned_size, reservation.connections, plan);
  if (parts < 2) co_return co_await download_part(args);
  co_return co_await multi_part(args, parts, plan);
}

}  // namespace quorvel::transfer
