/*
 * Copies a byte range of an NFS file to a local partial file, choosing by size between a plain
 * loop over one session and several reader tasks feeding a single writer. Readers claim chunk
 * numbers from a shared counter and send the bytes through a bounded queue; the writer puts them
 * back in order, appends them, and returns permits and buffers for reuse. It also times its own
 * output and uses that rate to decide whether another reader pays for itself. Disk writes run on
 * the blocking pool, and failures travel back as Result texts.
 */
#include "nfs/striped.hpp"
#include "base/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_queue.hpp"
#include "base/async_sync.hpp"
#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "nfs/origin_ops.hpp"

namespace quorvel::nfs {

namespace {

constexpr std::string_view kStripedLog = "gpu_quorvel_worker::modules::cache::origin::nfs::stripe";
// Shortest span over which the writer measures its rate; a window ends on the first pass of its
// loop after this time, so it can last longer.
constexpr std::chrono::milliseconds kWindow{400};
// Serves both directions: how long a reader waits to hand over a message, and how long the writer
// goes without one before it gives up.
constexpr std::chrono::seconds kStall{60};
constexpr std::chrono::milliseconds kPollSlice{250};
// A newcomer has to beat the best rate by more than 12%: with 100 MB/s before, 115 keeps it and
// 110 gets it retired.
constexpr double kGain = 1.12;
constexpr double kLimiterReached = 0.9;
// Chunks per write job. Their permits come back only once they are written: a batch of the
// whole read-ahead would leave every reader idle while it is written.
constexpr std::size_t kWriteBatch = 4;

using base::fs::errno_text;

// The local partial file, written and closed on the blocking pool.
class PartialFile {
 public:
  // Covers the paths that leave before finish(), such as a failed read or write; the result of
  // close() is ignored here.
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const std::filesystem::path& path, const std::filesystem::path& beneath, bool append,
                    std::string_view step) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    if (!beneath.empty()) {
      // open_beneath gets the path relative to the folder, so the folder part is stripped first:
      // /data/m/a.part beneath /data becomes m/a.part.
      auto opened = base::fs::open_beneath(beneath, path.lexically_relative(beneath).generic_string(), flags, 0666);
      if (!opened) return std::unexpected(fmt::format("{}: {}", step, errno_text(opened.error().value())));
      fd_ = opened->release();
      return {};
    }
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) return std::unexpected(fmt::format("{}: {}", step, errno_text(errno)));
    return {};
  }
  // write() may take fewer bytes than offered, so the span shrinks by what was accepted and the
  // loop goes on. An interrupted call is repeated; a return of 0 sets no errno, so it is reported
  // as EIO instead of being retried without end.
  Result<void> write_all(std::span<const std::uint8_t> data, std::string_view step) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fmt::format("{}: {}", step, errno_text(n < 0 ? errno : EIO)));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> finish(std::string_view step) {
    // The descriptor is forgotten before close() runs, so the destructor cannot close the same
    // number a second time, when it might already belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(fmt::format("{}: {}", step, errno_text(errno)));
    return {};
  }

 private:
  int fd_ = -1;
};

asio::awaitable<Result<void>> write_chunk(PartialFile& file, std::span<const std::uint8_t> data) {
  // The job refers to the caller's file and bytes without copying them; both must outlive the job,
  // which is why the result is awaited here.
  auto job = [&file, data] { return file.write_all(data, "write partial file"); };
  co_return co_await base::run_blocking(std::move(job));
}

// Carries either a chunk with its permit or an error. Because the permit travels with the bytes,
// the read-ahead limit also counts chunks waiting in the queue and in the writer's pending map.
struct ReaderMessage {
  std::uint64_t index = 0;
  ReadData bytes;
  std::optional<base::AsyncSemaphore::Permit> permit;
  std::optional<std::string> error;
  bool retired = false;  // the reader could not open its session
};

// Consecutive chunks in one job on the blocking pool: one hand-over per batch, not per MiB.
asio::awaitable<Result<void>> write_chunks(PartialFile& file, const std::vector<ReaderMessage>& batch) {
  auto job = [&file, &batch]() -> Result<void> {
    // Stops at the first failed chunk, so that later ones are not appended behind a gap.
    for (const ReaderMessage& chunk : batch) {
      auto wrote = file.write_all(chunk.bytes.bytes(), "write partial file");
      if (!wrote) return wrote;
    }
    return {};
  };
  co_return co_await base::run_blocking(std::move(job));
}

struct StripeShared {
  explicit StripeShared(std::uint64_t chunks_) : chunks(chunks_), read_ahead(kStripeReadAhead) {}
  // Can run past `chunks`: a reader learns that nothing is left by drawing a number that is too
  // high.
  std::atomic<std::uint64_t> next_chunk{0};
  // A reader goes on while its index is below this value, so lowering it by one stops the newest
  // reader.
  std::atomic<std::uint64_t> target_readers{1};
  // Counts sessions ever opened and is not lowered when a reader ends, so the writer can compare
  // it with the number of tasks it has started.
  std::atomic<std::uint64_t> sessions_open{0};
  // This and the next three fields are set before the first reader is spawned and stay unchanged,
  // so readers use them without a lock.
  std::uint64_t chunks;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  FileHandle file;
  base::AsyncSemaphore read_ahead;

  // Chunk buffers written out come back to the readers, so a read lands in pages already
  // mapped instead of faulting in a fresh MiB each time.
  std::mutex pool_lock;
  std::vector<std::vector<std::uint8_t>> pool;
  // Written chunks a digest still hashes in place come back later, up to a read-ahead's worth.
  void give_back(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(pool_lock);
    // The cap is 2 * 32 + 6 = 70 buffers; one that comes back to a full pool is freed.
    if (pool.size() < 2 * kStripeReadAhead + kMaxStripeReaders) pool.push_back(std::move(buffer));
  }
  std::optional<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(pool_lock);
    if (pool.empty()) return std::nullopt;
    auto buffer = std::move(pool.back());
    pool.pop_back();
    return buffer;
  }
};

// A written chunk handed on with its bytes: its buffer goes back to the pool once the
// receiver lets go of it.
struct HandedOnChunk {
  // Holds the shared state along with the bytes, so the pool still exists if the receiver lets go
  // after striped_read has returned. A copy would hand back a second buffer for the same chunk,
  // hence the deleted copy operations.
  HandedOnChunk(std::shared_ptr<StripeShared> shared_, ReadData data_) : shared(std::move(shared_)), data(std::move(data_)) {}
  ~HandedOnChunk() { shared->give_back(std::move(data.buffer)); }
  HandedOnChunk(const HandedOnChunk&) = delete;
  HandedOnChunk& operator=(const HandedOnChunk&) = delete;
  std::shared_ptr<StripeShared> shared;
  ReadData data;
};

// Reports a chunk just appended at `offset`, its bytes too when the sink wants them (a digest
// that hashes them where they are instead of reading the file back).
void report_written(const cache::OriginBytesSink& progress, const std::shared_ptr<StripeShared>& shared,
                    std::uint64_t offset, ReadData data) {
  // Taken first, because either branch below gives the buffer away while the size is still needed
  // for the plain progress call.
  const std::uint64_t size = data.size;
  if (progress.wants_bytes()) {
    auto held = std::make_shared<const HandedOnChunk>(shared, std::move(data));
    progress.written(cache::OriginWrittenBytes{offset, held->data.bytes(), held});
  } else {
    shared->give_back(std::move(data.buffer));
  }
  if (progress) progress(size);
}

// Reads chunks until its index reaches the target, the chunks run out, or a read or hand-over
// fails. A session that cannot be opened is reported as `retired`, which leaves other readers
// running, while a failed read ends the whole copy.
asio::awaitable<void> stripe_reader_task(std::shared_ptr<StripeShared> shared, Origin origin, std::uint64_t index,
                                         base::QueueSender<ReaderMessage> tx) {
  auto session = co_await open_session(origin);
  if (!session) {
    ReaderMessage retired;
    retired.error = std::move(session.error());
    retired.retired = true;
    co_await tx.send_for(std::move(retired), kStall);
    co_return;
  }
  shared->sessions_open.fetch_add(1);
  while (index < shared->target_readers.load()) {
    // The permit comes before the chunk number. Claimed the other way round, the chunk the writer
    // needs next could wait for a permit while later chunks, stuck in the pending map, hold all of
    // them.
    auto permit = co_await shared->read_ahead.acquire();
    const std::uint64_t chunk = shared->next_chunk.fetch_add(1);
    if (chunk >= shared->chunks) break;
    const std::uint64_t from = shared->start + chunk * kStripeChunk;
    // The last chunk may be short: with start 1048576 and end 10000000 there are 9 chunks, and
    // chunk 8 begins at 9437184 and is 562816 bytes long.
    const std::uint64_t length = std::min(kStripeChunk, shared->end - from);
    if (auto buffer = shared->take(); buffer && session->nfs) session->nfs->recycle(std::move(*buffer));
    auto bytes = co_await nfs_read_span(*session, shared->file, from, length);
    ReaderMessage message;
    message.index = chunk;
    if (!bytes) {
      message.error = std::move(bytes.error());
      co_await tx.send_for(std::move(message), kStall);
      break;
    }
    message.bytes = std::move(*bytes);
    message.permit.emplace(std::move(permit));
    const bool sent = co_await tx.send_for(std::move(message), kStall);
    if (!sent) break;
  }
  // All exits from the loop lead here, so a session that was opened is closed unless the task is
  // aborted first.
  co_await close_session(std::move(*session));
}

// Megabytes (10^6 bytes) per second, not megabits, rounded to two decimals for the log: 123456789
// becomes 123.46.
double mbps(double bytes_per_second) { return std::round(bytes_per_second / 1e6 * 100.0) / 100.0; }

}  // namespace

bool stripe_limiter_reached(double rate, std::uint64_t limiter_rate) {
  return limiter_rate != 0 && rate >= kLimiterReached * static_cast<double>(limiter_rate);
}

// Growing takes two windows: one that starts a newcomer and the next that judges it. A newcomer
// that passes yields `none`, so one more plain window is measured before another is started. One
// that fails freezes the ramp for the rest of the copy.
StripeRamp::Step StripeRamp::after_window(double rate, bool capped, std::uint64_t chunks_left) {
  // With 32 chunks or fewer left, the remaining work fits in the read-ahead and may already be
  // claimed, leaving a newcomer nothing to read.
  const bool can_grow = readers < kMaxStripeReaders && chunks_left > kStripeReadAhead;
  if (judging) {
    judging = false;
    if (rate > kGain * best_rate) {
      best_rate = rate;
      return Step::none;
    }
    frozen = true;
    --readers;
    return Step::retire;
  }
  // Keeps the strongest plain window as the bar, so that one slow window does not make the next
  // newcomer look good.
  best_rate = std::max(best_rate, rate);
  if (!capped && !frozen && can_grow) {
    judging = true;
    ++readers;
    return Step::grow;
  }
  return Step::none;
}

// Acts as the writer: collect messages, write what is next in order, then measure. Errors leave by
// co_return; destroying `readers` then stops the tasks, and the partial file keeps the in-order
// bytes written so far.
asio::awaitable<Result<void>> striped_read(Origin origin, FileHandle file, std::filesystem::path destination,
                                           std::uint64_t start, std::uint64_t end, cache::ByteLimiter limiter,
                                           cache::OriginBytesSink progress, std::filesystem::path beneath) {
  const auto ex = co_await asio::this_coro::executor;
  // Rounds up so that a short tail gets its own chunk. An empty or reversed range gives 0 instead
  // of wrapping round; the file is then still opened and closed, but nothing is written.
  const std::uint64_t chunks = end > start ? (end - start + kStripeChunk - 1) / kStripeChunk : 0;
  auto shared = std::make_shared<StripeShared>(chunks);
  shared->start = start;
  shared->end = end;
  shared->file = std::move(file);
  // 38 places: up to 32 chunks holding a permit, plus one message without a permit from each of 6
  // readers.
  auto [tx, rx] = base::bounded_queue<ReaderMessage>(ex, kStripeChannel);
  std::vector<base::ScopedTask> readers;
  auto spawn_reader = [&](std::uint64_t index) {
    readers.emplace_back(base::spawn(ex, stripe_reader_task(shared, origin, index, tx)));
  };
  spawn_reader(0);
  // The writer keeps a sender to start newcomers, so the end of every reader is seen through
  // their handles rather than through a closed channel.
  auto all_readers_ended = [&readers] {
    return std::all_of(readers.begin(), readers.end(), [](const base::ScopedTask& t) { return t.handle().is_finished(); });
  };

  PartialFile out;
  if (auto opened = out.open(destination, beneath, start > 0, "open partial file"); !opened) co_return opened;
  const std::string file_field = destination.string();

  StripeRamp ramp;
  std::uint64_t written = 0;
  // Chunks that arrived ahead of their turn, by chunk number; the permits they hold limit them to
  // 32.
  std::map<std::uint64_t, ReaderMessage> pending;
  auto window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  std::optional<std::string> open_error;

  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration write_busy{0};
  auto last_message = started;
  while (written < chunks) {
    std::optional<ReaderMessage> received = rx.try_recv();
    // Chunks left over from a capped batch are written before anything is waited for.
    const bool next_in_hand = pending.contains(written);
    if (!received && !next_in_hand) {
      if (all_readers_ended()) {
        // A reader may have queued its last message after the try_recv above and then ended, so
        // the queue is checked once more before giving up.
        received = rx.try_recv();
        if (!received) co_return std::unexpected(open_error.value_or("nfs origin: striped readers stopped early"));
      } else {
        auto recv_op = rx.recv();
        // Waits in short slices because the writer's own sender keeps the queue open: it has to
        // wake up to notice that the readers have ended or have been silent for too long.
        auto next = co_await base::with_deadline(kPollSlice, std::move(recv_op));
        if (!next || !*next) {
          if (std::chrono::steady_clock::now() - last_message >= kStall) {
            co_return std::unexpected(std::string("nfs origin: striped readers stalled"));
          }
          continue;
        }
        received = std::move(*next);
      }
    }
    if (received) last_message = std::chrono::steady_clock::now();
    // Take everything that is already there, so that one write serves several chunks.
    while (received) {
      ReaderMessage message = std::move(*received);
      received = rx.try_recv();
      if (message.retired) {
        // A reader without a session is retired; the others go on, and the fan-out stays.
        log::warn(kStripedLog, "nfs origin stripe: reader could not open its session \u2014 retired",
                  {{"file", file_field}, {"error", *message.error}});
        open_error = std::move(message.error);
        ramp.frozen = true;
        // The failed newcomer will not raise sessions_open, so a ramp left judging would restart
        // its window on every pass below and measure nothing more.
        if (ramp.judging) {
          ramp.judging = false;
          --ramp.readers;
        }
        continue;
      }
      if (message.error) co_return std::unexpected(std::move(*message.error));
      const std::uint64_t index = message.index;
      pending.emplace(index, std::move(message));
    }
    std::vector<ReaderMessage> batch;
    // Takes a run without gaps. With `written` at 5 and chunks 5, 6 and 8 pending, the batch is 5
    // and 6; the search for 7 fails and 8 stays for a later pass.
    for (auto it = pending.find(written); it != pending.end() && batch.size() < kWriteBatch;
         it = pending.find(written + batch.size())) {
      // The wait for the limiter falls inside the measuring window, so a limit in force shows up
      // as a lower rate there.
      if (limiter) co_await limiter(it->second.bytes.size);
      batch.push_back(std::move(it->second));
      pending.erase(it);
    }
    if (!batch.empty()) {
      const auto write_started = std::chrono::steady_clock::now();
      auto wrote = co_await write_chunks(out, batch);
      write_busy += std::chrono::steady_clock::now() - write_started;
      if (!wrote) co_return wrote;
      for (ReaderMessage& chunk : batch) {
        window_bytes += chunk.bytes.size;
        ++written;
        chunk.permit.reset();
        report_written(progress, shared, start + chunk.index * kStripeChunk, std::move(chunk.bytes));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (ramp.judging && shared->sessions_open.load() < readers.size()) {
      // The newcomer is judged on what it reads, not on its mount: its window opens once
      // its session is up.
      window_start = now;
      window_bytes = 0;
      continue;
    }
    const auto elapsed = now - window_start;
    if (elapsed >= kWindow && written < chunks) {
      const double secs = std::chrono::duration<double>(elapsed).count();
      // 52428800 bytes in 0.5 s give 104857600 bytes per second, logged as 104.86.
      const double rate = static_cast<double>(window_bytes) / secs;
      const bool capped = limiter && stripe_limiter_reached(rate, limiter.rate());
      const std::uint64_t left = chunks - written;
      const std::size_t before = ramp.readers;
      const bool can_grow = ramp.readers < kMaxStripeReaders && left > kStripeReadAhead;
      log::debug(kStripedLog, "nfs origin stripe: window measured",
                 {{"file", file_field}, {"readers", static_cast<std::uint64_t>(before)}, {"rate_mbps", mbps(rate)},
                  {"capped_by_limiter", capped}, {"can_grow", can_grow}});
      const double best_before = ramp.best_rate;
      switch (ramp.after_window(rate, capped, left)) {
        case StripeRamp::Step::retire:
          // Going from 3 to 2 stops the reader with index 2 at its next loop test. It still
          // delivers the chunk it has claimed, so no number is lost.
          shared->target_readers.fetch_sub(1);
          log::info(kStripedLog, "nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                    {{"file", file_field}, {"readers_before", static_cast<std::uint64_t>(before)},
                     {"readers_after", static_cast<std::uint64_t>(ramp.readers)},
                     {"rate_with_newcomer_mbps", mbps(rate)}, {"best_rate_before_mbps", mbps(best_before)}});
          break;
        case StripeRamp::Step::grow:
          log::info(kStripedLog, "nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
                    {{"file", file_field}, {"readers_before", static_cast<std::uint64_t>(before)},
                     {"readers_after", static_cast<std::uint64_t>(ramp.readers)}, {"rate_mbps", mbps(rate)}});
          // Growth stops for good once a reader is retired, so readers.size() is still the next
          // unused index here.
          spawn_reader(readers.size());
          shared->target_readers.fetch_add(1);
          break;
        case StripeRamp::Step::none:
          break;
      }
      window_start = now;
      window_bytes = 0;
    }
  }
  rx.close();
  readers.clear();  // aborts what still runs
  // Where the time went: a writer busy most of it means the local disk sets the pace.
  log::debug(kStripedLog, "nfs origin stripe: finished",
             {{"file", file_field},
              {"readers", static_cast<std::uint64_t>(ramp.readers)},
              {"seconds", std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 100) / 100},
              {"writing_seconds", std::round(std::chrono::duration<double>(write_busy).count() * 100) / 100}});
  // close() can report a write error that surfaced late, so its result decides whether the copy
  // succeeded.
  auto job = [&out] { return out.finish("flush partial file"); };
  co_return co_await base::run_blocking(std::move(job));
}

asio::awaitable<Result<void>> copy_origin_file(Origin origin, FileHandle file, std::filesystem::path destination,
                                               std::uint64_t start, std::uint64_t end, cache::ByteLimiter limiter,
                                               cache::OriginBytesSink progress, std::filesystem::path beneath) {
  // The order test guards the unsigned subtraction: a reversed range would wrap to a huge length
  // and be sent to the striped path.
  if (end >= start && end - start >= kStripedThreshold) {
    co_return co_await striped_read(std::move(origin), std::move(file), std::move(destination), start, end,
                                    std::move(limiter), std::move(progress), std::move(beneath));
  }
  auto session = co_await open_session(origin);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // From here on errors are kept in `result` instead of returned at once, so that close_session at
  // the end is reached after a failure too.
  Result<void> result;
  PartialFile out;
  if (auto opened = out.open(destination, beneath, start > 0, "open partial file"); !opened) {
    result = opened;
  } else {
    std::uint64_t offset = start;
    while (result && offset < end) {
      const std::uint64_t count = std::min<std::uint64_t>(end - offset, session->read_size);
      auto bytes = co_await nfs_read_span(*session, file, offset, count);
      if (!bytes) {
        result = std::unexpected(std::move(bytes.error()));
        break;
      }
      if (limiter) co_await limiter(bytes->size);
      result = co_await write_chunk(out, bytes->bytes());
      if (!result) break;
      const std::uint64_t size = bytes->size;
      if (progress.wants_bytes()) {
        // The sink may hold the bytes beyond this call, so they move into a shared owner and the
        // buffer is not recycled into the session.
        auto held = std::make_shared<const ReadData>(std::move(*bytes));
        progress.written(cache::OriginWrittenBytes{offset, held->bytes(), held});
      } else if (session->nfs) {
        session->nfs->recycle(std::move(bytes->buffer));
      }
      if (progress) progress(size);
      offset += count;
    }
    // After a failure finish() is skipped, which keeps the first error; the destructor closes the
    // file.
    if (result) {
      auto job = [&out] { return out.finish("flush partial file"); };
      result = co_await base::run_blocking(std::move(job));
    }
  }
  co_await close_session(std::move(*session));
  co_return result;
}

}  // namespace quorvel::nfs
