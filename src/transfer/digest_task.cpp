/*
 * Computes the SHA-256 of a file while several parts are still filling it, by reading back the
 * contiguous prefix that the parts' counters report as complete. HashBehind spawns a coroutine
 * that compares this prefix with what it has hashed, sends one span at a time to the blocking
 * pool, and sleeps briefly when there is nothing new. The hashed length and the end of the task
 * are published through Shared with a wake-up, while the digest travels through a oneshot channel
 * that finish() reads. The caller's observer is reached through ObserverLink, whose mutex lets the
 * call detach while the task still runs.
 */
#include "transfer/digest_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fs.hpp"
#include "base/runtime.hpp"

namespace quorvel::transfer {

ObserverLink::ObserverLink(ChunkedDownloadObserver* observer) {
  static ChunkedDownloadObserver none;
  observer_ = observer != nullptr ? observer : &none;
}

// Each hook runs with the lock held, so this waits for a hook in progress, and none reaches the
// observer once it returns. A hook must not call back into the link, because the mutex is not
// recursive.
void ObserverLink::detach() {
  std::lock_guard guard(lock_);
  observer_ = nullptr;
}
void ObserverLink::add_transferred(std::uint64_t n) {
  std::lock_guard guard(lock_);
  if (observer_ != nullptr) observer_->add_transferred(n);
}
void ObserverLink::set_transferred(std::uint64_t n) {
  std::lock_guard guard(lock_);
  if (observer_ != nullptr) observer_->set_transferred(n);
}
void ObserverLink::begin_verification() {
  std::lock_guard guard(lock_);
  if (observer_ != nullptr) observer_->begin_verification();
}
void ObserverLink::verification_progress() {
  std::lock_guard guard(lock_);
  if (observer_ != nullptr) observer_->verification_progress();
}
bool ObserverLink::is_canceled() {
  std::lock_guard guard(lock_);
  return observer_ != nullptr && observer_->is_canceled();
}
std::expected<BlockingWorkGuard, ChunkedDownloadError> ObserverLink::enter_blocking_work() {
  std::lock_guard guard(lock_);
  if (observer_ == nullptr) return std::unexpected(ChunkedDownloadError::canceled());
  return observer_->enter_blocking_work();
}

// With parts of 100 bytes at 0, 100 and 200 and counters of 100, 40 and 100, the result is 140:
// the second part ends the walk, and the third part's bytes lie behind a gap. A counter above its
// part's length counts as the full length.
std::uint64_t completed_prefix(const std::vector<PartRange>& ranges, const std::vector<std::atomic<std::uint64_t>>& done) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < ranges.size() && i < done.size(); ++i) {
    const std::uint64_t d = done[i].load();
    prefix = ranges[i].start + std::min(d, ranges[i].length());
    if (d < ranges[i].length()) break;
  }
  return prefix;
}

bool hash_file_span(const fs::path& path, std::uint64_t start, std::uint64_t length, base::crypto::Sha256& state,
                    const std::atomic<bool>& stop, ObserverLink& observer) {
  HashBuffer buffer;
  return hash_file_span(path, start, length, state, stop, observer, buffer);
}

// After false, the state may already hold some of the span, so the caller must not finish or reuse
// it.
bool hash_file_span(const fs::path& path, std::uint64_t start, std::uint64_t length, base::crypto::Sha256& state,
                    const std::atomic<bool>& stop, ObserverLink& observer, HashBuffer& buffer) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::uint64_t offset = start;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    if (stop.load() || observer.is_canceled()) return false;
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kHashBlockBytes));
    for (std::size_t hashed = 0; hashed < block;) {
      const std::size_t want = std::min(block - hashed, kHashReadBytes);
      std::size_t got = 0;
      // pread may return less than asked, so the piece is filled before it is hashed. A return of
      // 0 means the file ends inside the span, which is a failure.
      while (got < want) {
        const ssize_t n =
            ::pread(fd.get(), buffer.bytes.get() + got, want - got, static_cast<off_t>(offset + hashed + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      state.update(buffer.bytes.get(), want);
      hashed += want;
    }
    offset += block;
    remaining -= block;
    observer.verification_progress();
  }
  return true;
}

namespace {

constexpr std::chrono::milliseconds kIdleRound{150};

asio::awaitable<DigestOutcome> hash_rounds(const fs::path& destination, const std::vector<PartRange>& ranges,
                                           const DoneCounters& done, std::uint64_t planned_size,
                                           const std::shared_ptr<ObserverLink>& observer,
                                           const std::shared_ptr<HashBehind::Shared>& shared) {
  base::crypto::Sha256 state;
  HashBuffer buffer;
  std::uint64_t hashed = 0;
  for (;;) {
    const std::uint64_t prefix = completed_prefix(ranges, *done);
    if (prefix > hashed) {
      auto guard = observer->enter_blocking_work();
      if (!guard) co_return DigestOutcome{std::nullopt, true};
      // A backlog of 150 MiB is hashed in rounds of 64, 64 and 22 MiB if the counters stand still;
      // they are read again before each round.
      const std::uint64_t length = std::min(prefix - hashed, kHashSpanBytes);
      // Timed inside the job: the wait for a pool thread and for the resume is not the
      // digest's speed, and with short spans it would make the digest look slow.
      auto job = [&] {
        const auto began = std::chrono::steady_clock::now();
        const bool ok = hash_file_span(destination, hashed, length, state, shared->stop, *observer, buffer);
        const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
        shared->busy_ns.fetch_add(static_cast<std::uint64_t>(spent.count()));
        return ok;
      };
      const bool ok = co_await base::run_blocking(std::move(job));
      if (!ok) co_return DigestOutcome{std::nullopt, observer->is_canceled()};
      hashed += length;
      shared->hashed.store(hashed);
      shared->advanced.notify_all();
      continue;
    }
    // A prefix that moved back means bytes already hashed may be written again, and the running
    // hash cannot take them out, so the task ends without a digest.
    if (prefix < hashed) co_return DigestOutcome{};
    if (hashed == planned_size) co_return DigestOutcome{state.finish_hex(), false};
    if (shared->finish.load()) co_return DigestOutcome{};
    co_await sleep_for(kIdleRound);
  }
}

// The arguments are taken by value because this frame outlives the constructor that starts it, and
// hash_rounds borrows them by reference.
asio::awaitable<void> run_hash_behind(fs::path destination, std::vector<PartRange> ranges, DoneCounters done,
                                      std::uint64_t planned_size, std::shared_ptr<ObserverLink> observer,
                                      std::shared_ptr<HashBehind::Shared> shared,
                                      base::Oneshot<DigestOutcome>::Sender sender) {
  DigestOutcome outcome = co_await hash_rounds(destination, ranges, done, planned_size, observer, shared);
  shared->ended.store(true);
  shared->advanced.notify_all();
  sender.send(std::move(outcome));
}

}  // namespace

HashBehind::HashBehind(const asio::any_io_executor& ex, fs::path destination, std::vector<PartRange> ranges,
                       DoneCounters done, std::uint64_t planned_size, std::shared_ptr<ObserverLink> observer)
    : shared_(std::make_shared<Shared>()) {
  auto [sender, receiver] = base::Oneshot<DigestOutcome>::channel();
  outcome_.emplace(std::move(receiver));
  task_ = base::spawn(ex, run_hash_behind(std::move(destination), std::move(ranges), std::move(done), planned_size,
                                          std::move(observer), shared_, std::move(sender)));
}

void HashBehind::stop() {
  shared_->finish.store(true);
  shared_->stop.store(true);
  // Set here as well because an aborted task may not reach its own store, and parts waiting on the
  // digest would then stay held.
  shared_->ended.store(true);
  shared_->advanced.notify_all();
  task_.abort();
}

asio::awaitable<DigestOutcome> HashBehind::finish() {
  shared_->finish.store(true);
  std::optional<DigestOutcome> outcome = co_await outcome_->recv();
  co_return outcome ? std::move(*outcome) : DigestOutcome{};
}

}  // namespace quorvel::transfer
