#include "transfer/digest_follower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/runtime.hpp"

namespace quorvel::transfer {

namespace {

constexpr std::size_t kFollowBlock = 1024 * 1024;
// How far a paced writer may run ahead of the digest (as much as the striped read holds
// ahead of its writer), and how close the digest must come before a held writer goes on:
// one wake-up per stretch, not one per block.
constexpr std::uint64_t kWriterLead = 32ull * 1024 * 1024;
constexpr std::uint64_t kWriterResumeLead = 8ull * 1024 * 1024;

// Handed-over bytes have usually dropped out of the CPU caches by the time the digest gets
// to them (the read-ahead and the page-cache writes pass through the caches in between):
// fetching the next piece while this one is hashed keeps SHA-256 from waiting on memory
// (about 1.2 against 1.4 GB/s on this kind of machine).
constexpr std::size_t kPrefetchPiece = 64 * 1024;

void digest_streamed(EVP_MD_CTX* md, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kLine = 64;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  for (std::size_t line = 0; line < std::min(size, kPrefetchPiece); line += kLine) __builtin_prefetch(data + line, 0, 3);
  for (std::size_t at = 0; at < size; at += kPrefetchPiece) {
    const std::size_t next = at + kPrefetchPiece;
    for (std::size_t line = next; line < std::min(size, next + kPrefetchPiece); line += kLine) {
      __builtin_prefetch(data + line, 0, 3);
    }
    EVP_DigestUpdate(md, data + at, std::min(kPrefetchPiece, size - at));
  }
}

}  // namespace

DigestFollower::DigestFollower(std::filesystem::path path, bool git_blob, std::uint64_t planned_size,
                               std::function<bool()> is_canceled)
    : path_(std::move(path)),
      git_blob_(git_blob),
      planned_size_(planned_size),
      is_canceled_(std::move(is_canceled)),
      md_(nullptr, EVP_MD_CTX_free) {}

DigestFollower::~DigestFollower() = default;

void DigestFollower::wrote() {
  started_.store(true, std::memory_order_release);
  changed_.notify_all();
}

void DigestFollower::accept(cache::OriginWrittenBytes bytes) {
  {
    std::lock_guard lock(handed_lock_);
    if (!handed_from_) handed_from_ = bytes.offset;
    if (taking_) handed_.push_back(std::move(bytes));
  }
  wrote();
}

std::optional<cache::OriginWrittenBytes> DigestFollower::next_handed() {
  std::lock_guard lock(handed_lock_);
  if (handed_.empty()) return std::nullopt;
  cache::OriginWrittenBytes next = std::move(handed_.front());
  handed_.pop_front();
  return next;
}

void DigestFollower::stop_taking() {
  std::deque<cache::OriginWrittenBytes> dropped;
  std::lock_guard lock(handed_lock_);
  taking_ = false;
  dropped.swap(handed_);
}

void DigestFollower::finish(bool ok) {
  ok_.store(ok, std::memory_order_release);
  ended_.store(true, std::memory_order_release);
  changed_.notify_all();
}

bool DigestFollower::hash_available(bool last) {
  if (!fd_) {
    fd_ = base::fs::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return false;
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), git_blob_ ? EVP_sha1() : EVP_sha256(), nullptr) != 1) return false;
    if (git_blob_) {
      const std::string header = fmt::format("blob {}", planned_size_);
      EVP_DigestUpdate(md_.get(), header.data(), header.size() + 1);  // the NUL ends the header
    }
    buffer_.resize(kFollowBlock);
  }
  for (;;) {
    if (is_canceled_ && is_canceled_()) return false;
    // A failed copy's bytes are never used: stop reading them.
    if (ended_.load(std::memory_order_acquire) && !ok_.load(std::memory_order_acquire)) return false;
    std::uint64_t read_end = std::numeric_limits<std::uint64_t>::max();
    {
      std::lock_guard lock(handed_lock_);
      if (handed_from_) read_end = *handed_from_;
    }
    if (hashed_ >= read_end) {
      // From here on the bytes come from the writer, as written.
      auto next = next_handed();
      if (!next) break;
      if (next->offset != hashed_) return false;
      hashed_ += next->bytes.size();
      if (hashed_ > planned_size_) return false;
      digest_streamed(md_.get(), next->bytes);
      hashed_so_far_.store(hashed_);
      if (const std::uint64_t wanted = writer_waits_for_.load(); wanted != 0 && hashed_ >= wanted) progressed_.notify_all();
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), read_end - hashed_));
    const ssize_t n = ::pread(fd_.get(), buffer_.data(), want, static_cast<off_t>(hashed_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hashed_ += static_cast<std::uint64_t>(n);
    if (hashed_ > planned_size_) return false;
    EVP_DigestUpdate(md_.get(), buffer_.data(), static_cast<std::size_t>(n));
    hashed_so_far_.store(hashed_);
    if (const std::uint64_t wanted = writer_waits_for_.load(); wanted != 0 && hashed_ >= wanted) progressed_.notify_all();
  }
  struct stat held {};
  if (::fstat(fd_.get(), &held) != 0 || static_cast<std::uint64_t>(held.st_size) < hashed_) return false;  // it shrank
  if (!last) return true;
  // The end: the file at the path must be the one read, and read to its planned end.
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
         static_cast<std::uint64_t>(held.st_size) == planned_size_ && hashed_ == planned_size_;
}

asio::awaitable<void> DigestFollower::follow() {
  bool complete = false;
  following_.store(true);
  // A paced writer never waits for a follower that stopped, also when this frame is
  // destroyed while it waits.
  struct Stopped {
    DigestFollower& self;
    ~Stopped() {
      self.following_.store(false);
      self.progressed_.notify_all();
    }
  } stopped{*this};
  try {
    for (;;) {
      // The generation is read before looking, so an append made while hashing wakes the wait.
      const std::uint64_t seen = changed_.generation();
      const bool ended = ended_.load(std::memory_order_acquire);
      if (ended && !ok_.load(std::memory_order_acquire)) break;
      if (ended || started_.load(std::memory_order_acquire)) {
        auto job = [this, ended] { return hash_available(ended); };
        if (!co_await base::run_blocking(std::move(job))) break;
        if (ended) {
          complete = true;
          break;
        }
      }
      co_await changed_.wait_changed(seen);
    }
  } catch (...) {
    // Following is only a shortcut: whatever stopped it, the ordinary read-back still runs.
    complete = false;
  }
  stop_taking();
  if (!complete || !ok_.load(std::memory_order_acquire) || hashed_ != planned_size_) co_return;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md_.get(), digest, &length) != 1) co_return;
  digest_ = base::crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

asio::awaitable<void> DigestFollower::keep_up(std::uint64_t bytes) {
  handed_out_ += bytes;
  // Before the follower starts and after it stops, nothing holds the writer.
  if (!following_.load() || handed_out_ <= hashed_so_far_.load() + kWriterLead) co_return;
  const std::uint64_t wanted = handed_out_ - kWriterResumeLead;
  // Published before the digest's progress is looked at: either this side sees the bytes
  // hashed, or the follower sees what is waited for and wakes it.
  writer_waits_for_.store(wanted);
  for (;;) {
    const std::uint64_t seen = progressed_.generation();
    if (!following_.load() || hashed_so_far_.load() >= wanted) break;
    co_await progressed_.wait_changed(seen);
  }
  writer_waits_for_.store(0);
}

cache::ByteLimiter DigestFollower::paced(cache::ByteLimiter inner, std::uint64_t start) {
  // The bytes already in the file count as handed out: the follower hashes them first.
  handed_out_ = start;
  auto acquire = [this, inner](std::uint64_t bytes) -> asio::awaitable<void> {
    co_await keep_up(bytes);
    if (inner) co_await inner(bytes);
  };
  auto rate = [inner] { return inner.rate(); };
  return cache::ByteLimiter(std::move(acquire), std::move(rate));
}

}  // namespace quorvel::transfer
