// One ranged GET of a staged download and its classification, the retry budget and jittered
// back-off of a part or stream, and the two types downloads share with their caller: the
// observer hooks and the download error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "transfer/http_stream.hpp"

namespace quorvel::transfer {

inline constexpr std::string_view kCanceledText = "Model transfer canceled by the operator";

struct RangeFetchError {
  enum class Kind { transport, unauthorized, throttled, range_ignored, status };
  Kind kind = Kind::transport;
  std::string text;                       // transport
  std::chrono::milliseconds retry_after{};  // throttled
  std::uint16_t code = 0;                 // status

  static RangeFetchError transport(std::string text) { return {Kind::transport, std::move(text)}; }
  static RangeFetchError of_kind(Kind kind) { return {kind, {}}; }
};

// Retry-After of a 429: whole seconds capped at 5 s, else 100 ms.
std::chrono::milliseconds parse_retry_after(const std::optional<std::string>& header);

// The classification of a response head, for a request that did or did not carry Range.
std::optional<RangeFetchError> classify_response(long status, bool ranged, const std::optional<std::string>& retry_after);

// "bytes=S-E", "bytes=S-", or none for a whole-file request.
std::optional<std::string> range_header(std::uint64_t start, std::optional<std::uint64_t> end);

boost::asio::awaitable<std::expected<HttpResponse, RangeFetchError>> send_range_request(
    const std::optional<std::string>& authorization, const std::shared_ptr<HttpClient>& client, const std::string& url,
    std::uint64_t start, std::optional<std::uint64_t> end);

inline constexpr std::uint32_t kMaxRetriesWithoutProgress = 5;
inline constexpr std::chrono::seconds kRetryWindowWithoutProgress{300};

struct RetryBudget {
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::uint32_t failures = 0;
};

bool allow_retry(RetryBudget& budget, bool progress,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The delay retry_backoff sleeps, before jitter.
std::chrono::milliseconds backoff_delay(const RetryBudget& budget);
boost::asio::awaitable<void> retry_backoff(const RetryBudget& budget);
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds delay);
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

class ChunkedDownloadError {
 public:
  enum class Kind { grant_rejected, range_ignored, canceled, message };
  static ChunkedDownloadError grant_rejected() { return {Kind::grant_rejected, {}}; }
  static ChunkedDownloadError range_ignored() { return {Kind::range_ignored, {}}; }
  static ChunkedDownloadError canceled() { return {Kind::canceled, {}}; }
  static ChunkedDownloadError message(std::string text) { return {Kind::message, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  ChunkedDownloadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A guard held while one blocking job of a download runs (the stage operation's transfer
// guard); any object.
using BlockingWorkGuard = std::shared_ptr<void>;

class ChunkedDownloadObserver {
 public:
  virtual ~ChunkedDownloadObserver() = default;
  virtual void add_transferred(std::uint64_t) {}
  virtual void set_transferred(std::uint64_t) {}
  virtual void begin_verification() {}
  virtual void verification_progress() {}
  virtual bool is_canceled() { return false; }
  // Nothing (no operation), a guard, or canceled.
  virtual std::expected<BlockingWorkGuard, ChunkedDownloadError> enter_blocking_work() { return BlockingWorkGuard{}; }
};

// The SHA-256 of a downloaded file when the download could compute it.
using DownloadResult = std::expected<std::optional<std::string>, ChunkedDownloadError>;

}  // namespace quorvel::transfer
