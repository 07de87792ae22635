// The hash-behind task of a multi-part download: SHA-256 of the contiguous prefix the parts
// have completed, read back from disk span by span, so that the digest is ready (or nearly)
// when the last part lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_oneshot.hpp"
#include "base/async_sync.hpp"
#include "base/async_task.hpp"
#include "base/crypto.hpp"
#include "transfer/download_request.hpp"
#include "transfer/resume_file.hpp"

namespace quorvel::transfer {

// The caller's observer as tasks that may outlive the call see it: detached when the call
// ends, after which every hook does nothing.
class ObserverLink {
 public:
  // A call without an observer gets hooks that do nothing; a detached link reads as
  // canceled.
  explicit ObserverLink(ChunkedDownloadObserver* observer);
  void detach();
  void add_transferred(std::uint64_t n);
  void set_transferred(std::uint64_t n);
  void begin_verification();
  void verification_progress();
  bool is_canceled();
  std::expected<BlockingWorkGuard, ChunkedDownloadError> enter_blocking_work();

 private:
  std::mutex lock_;
  ChunkedDownloadObserver* observer_;
};

inline constexpr std::size_t kHashBlockBytes = 8 * 1024 * 1024;
// Each block is read and hashed in pieces of this size: a piece copied out of the page cache
// is still in the core's cache when the hash reads it, where an 8 MiB block has gone to memory
// and back (the hash of a block ran about a tenth slower).
inline constexpr std::size_t kHashReadBytes = 256 * 1024;
// The longest span hashed in one blocking job, so that the hashed length moves on often.
inline constexpr std::uint64_t kHashSpanBytes = 64 * 1024 * 1024;

// The end of the completed prefix: parts in order, up to and including the first one that
// is not complete.
std::uint64_t completed_prefix(const std::vector<PartRange>& ranges, const std::vector<std::atomic<std::uint64_t>>& done);

// Feeds [start, start + length) of `path` to `state` in 8 MiB blocks (blocking), each read
// in kHashReadBytes pieces. False on a read failure, an early end, `stop`, or a canceled
// operation.
bool hash_file_span(const std::filesystem::path& path, std::uint64_t start, std::uint64_t length,
                    base::crypto::Sha256& state, const std::atomic<bool>& stop, ObserverLink& observer);

// One read piece for hash_file_span, left uninitialised and kept across spans: the digest
// follows the parts in many short spans, and a fresh zeroed buffer for each cost as much CPU
// as a copy of every hashed byte.
struct HashBuffer {
  std::unique_ptr<char[]> bytes{new char[kHashReadBytes]};
};
bool hash_file_span(const std::filesystem::path& path, std::uint64_t start, std::uint64_t length,
                    base::crypto::Sha256& state, const std::atomic<bool>& stop, ObserverLink& observer,
                    HashBuffer& buffer);

struct DigestOutcome {
  std::optional<std::string> digest;  // lower-case hex
  bool canceled = false;
};

class HashBehind {
 public:
  HashBehind(const boost::asio::any_io_executor& ex, std::filesystem::path destination, std::vector<PartRange> ranges,
             DoneCounters done, std::uint64_t planned_size, std::shared_ptr<ObserverLink> observer);
  ~HashBehind() { stop(); }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  std::uint64_t hashed() const { return shared_->hashed.load(); }
  // Sets finish and stop and aborts the task.
  void stop();
  // Sets finish and waits for the task's outcome (no digest when it ended abnormally).
  boost::asio::awaitable<DigestOutcome> finish();

  struct Shared {
    std::atomic<bool> finish{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> hashed{0};   // published at least every kHashSpanBytes
    std::atomic<std::uint64_t> busy_ns{0};  // time spent hashing
    std::atomic<bool> ended{false};         // the task will hash nothing more
    // Woken when `hashed` moves on and when the task ends: parts held behind the digest
    // wait on it rather than polling.
    mutable base::Broadcast advanced;
  };
  // What the parts read to see how far the digest has come.
  std::shared_ptr<const Shared> state() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<base::Oneshot<DigestOutcome>::Receiver> outcome_;
  base::TaskHandle task_;
};

}  // namespace quorvel::transfer
