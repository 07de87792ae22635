// Hashing a file while one writer is still appending to it in order, so that the digest of
// what is on disk is ready soon after the copy ends instead of a second full read.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "base/fs.hpp"
#include "cache/copy.hpp"
#include "cache/origin.hpp"

namespace quorvel::transfer {

// Reads the file from offset 0 as far as the writer has got, hashing as it goes, and waits
// (without holding a blocking-pool thread) when it catches up. The writer reports each append
// and its end; a follower that meets anything odd gives up, and its caller then hashes the
// file the ordinary way.
class DigestFollower {
 public:
  // `planned_size` is the size the file must end with (and, for a git blob, goes into the
  // header); `is_canceled` is polled per block.
  DigestFollower(std::filesystem::path path, bool git_blob, std::uint64_t planned_size,
                 std::function<bool()> is_canceled);
  ~DigestFollower();
  DigestFollower(const DigestFollower&) = delete;
  DigestFollower& operator=(const DigestFollower&) = delete;

  // The writer appended bytes (any thread). The file is opened only after the first one, so
  // that whatever the writer truncated or replaced before writing is never read.
  void wrote();
  // The writer appended these bytes and hands them over (any thread); it wakes the follower
  // as `wrote` does. A writer that hands over its first stretch hands over every later one,
  // in order: the follower then reads from the file only what was there before that first
  // stretch, and hashes the rest where the writer wrote it from instead of reading it back.
  // A stretch that does not continue where the digest stands makes the follower give up.
  void accept(cache::OriginWrittenBytes bytes);
  // The writer ended (any thread); `ok` false discards everything hashed.
  void finish(bool ok);
  // Follows until the writer has finished and the file is hashed to its end. Never throws.
  boost::asio::awaitable<void> follow();
  // The writer's limiter, made to hold each chunk back while the writer is far ahead of the
  // digest (`start`: the length the file had when the writer began). Left behind, the
  // follower reads bytes that have dropped out of the CPU caches, and its hash ends in a
  // tail after the copy with nothing else left to run. The writer must have written what it
  // acquired up to 8 MiB before the bytes it acquires next (the striped writer holds at most
  // a batch of four 1 MiB chunks).
  cache::ByteLimiter paced(cache::ByteLimiter inner, std::uint64_t start);
  // The lowercase hex digest of the whole file, when the writer succeeded and the follower
  // hashed exactly `planned_size` bytes of the file that is still at the path.
  const std::optional<std::string>& digest() const noexcept { return digest_; }
  // Bytes of the file hashed so far (any thread).
  std::uint64_t hashed_bytes() const noexcept { return hashed_so_far_.load(); }

 private:
  // Hashes from where it stands to the current end of the file (or of the stretches handed
  // over); false gives up.
  bool hash_available(bool last);
  // The next handed-over stretch, when the digest has reached the bytes that come that way.
  std::optional<cache::OriginWrittenBytes> next_handed();
  // Drops what is handed over, now and from now on (the follower stopped).
  void stop_taking();
  // Waits while `bytes` more would put the writer too far ahead of the digest.
  boost::asio::awaitable<void> keep_up(std::uint64_t bytes);

  std::filesystem::path path_;
  bool git_blob_;
  std::uint64_t planned_size_;
  std::function<bool()> is_canceled_;
  base::Broadcast changed_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> ok_{false};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
  base::fs::UniqueFd fd_;
  std::vector<char> buffer_;
  std::uint64_t hashed_ = 0;
  std::optional<std::string> digest_;
  // Between the follower and a writer paced by it.
  base::Broadcast progressed_;
  std::atomic<std::uint64_t> hashed_so_far_{0};
  std::atomic<std::uint64_t> writer_waits_for_{0};  // 0: the writer is not held
  std::atomic<bool> following_{false};
  std::uint64_t handed_out_ = 0;  // the paced writer's own count
  // Stretches the writer handed over, not hashed yet.
  std::mutex handed_lock_;
  std::deque<cache::OriginWrittenBytes> handed_;
  std::optional<std::uint64_t> handed_from_;  // where the first one began: the file is read up to there
  bool taking_ = true;
};

}  // namespace quorvel::transfer
