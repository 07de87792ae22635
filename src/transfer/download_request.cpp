/*
 * Sends one GET, turns its response head into a usable response or a typed error, and paces
 * repeats. send_range_request builds the Range header, awaits the head and lets classify_response
 * judge it. allow_retry updates the caller's budget, whose failure count retry_backoff then reads
 * to size a randomised sleep. Calls share only the atomic jitter counter.
 */
#include "transfer/download_request.hpp"

#include <atomic>
#include <bit>
#include <charconv>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/namespaces.hpp"
#include "base/saturating.hpp"

namespace quorvel::transfer {

std::chrono::milliseconds parse_retry_after(const std::optional<std::string>& header) {
  constexpr std::chrono::milliseconds fallback{100};
  if (!header || header->empty()) return fallback;
  // from_chars reports overflow even when other characters follow the digits; this check sends
  // such values to the fallback instead of the 5 s cap.
  for (const char c : *header) {
    if (c < '0' || c > '9') return fallback;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), seconds);
  // Too many digits for 64 bits still means a long wait, so it gets the same cap as "60"; "3"
  // gives 3 s and "0" no wait.
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds(5);
  if (ec != std::errc() || end != header->data() + header->size()) return fallback;
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, 5));
}

std::optional<RangeFetchError> classify_response(long status, bool ranged, const std::optional<std::string>& retry_after) {
  using Kind = RangeFetchError::Kind;
  if (status == 401) return RangeFetchError::of_kind(Kind::unauthorized);
  if (status == 416) return RangeFetchError::of_kind(Kind::range_ignored);
  if (status == 429) {
    RangeFetchError error = RangeFetchError::of_kind(Kind::throttled);
    error.retry_after = parse_retry_after(retry_after);
    return error;
  }
  if (status < 200 || status > 299) {
    RangeFetchError error = RangeFetchError::of_kind(Kind::status);
    error.code = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
    return error;
  }
  if (status == 206) return std::nullopt;
  // A plain 200 carries the file from byte 0, so using its body as the requested range would
  // misplace the bytes.
  if (ranged) return RangeFetchError::of_kind(Kind::range_ignored);
  return std::nullopt;
}

// `end` is inclusive: 0 and 1023 ask for 1024 bytes. From 0 without an end no header is sent, so
// classify_response accepts a plain 200.
std::optional<std::string> range_header(std::uint64_t start, std::optional<std::uint64_t> end) {
  if (end) return fmt::format("bytes={}-{}", start, *end);
  if (start > 0) return fmt::format("bytes={}-", start);
  return std::nullopt;
}

asio::awaitable<std::expected<HttpResponse, RangeFetchError>> send_range_request(
    const std::optional<std::string>& authorization, const std::shared_ptr<HttpClient>& client, const std::string& url,
    std::uint64_t start, std::optional<std::uint64_t> end) {
  const HttpGet request{url, authorization, range_header(start, end)};
  const bool ranged = request.range.has_value();
  auto response = co_await http_get(client, request);
  if (!response) co_return std::unexpected(RangeFetchError::transport(std::move(response.error())));
  const std::optional<std::string> retry_after = response->header("retry-after");
  // Returning the error destroys the response, which makes curl give up; on success the caller
  // takes ownership.
  if (auto error = classify_response(response->status(), ranged, retry_after)) co_return std::unexpected(*error);
  co_return std::move(*response);
}

// Without progress, five calls in a row allow a retry and the sixth refuses, or an earlier one
// once 300 s have passed since the last progress. Progress restores the whole budget.
bool allow_retry(RetryBudget& budget, bool progress, std::chrono::steady_clock::time_point now) {
  if (progress) {
    budget.failures = 0;
    budget.last_progress = now;
    return true;
  }
  budget.failures += 1;
  if (budget.failures > kMaxRetriesWithoutProgress) return false;
  return now - budget.last_progress < kRetryWindowWithoutProgress;
}

// 0 failures give 100 ms, 1 gives 200, 2 give 400, 3 or more give 800.
std::chrono::milliseconds backoff_delay(const RetryBudget& budget) {
  return std::chrono::milliseconds(100) * (1u << std::min<std::uint32_t>(budget.failures, 3));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> retry_backoff(const RetryBudget& budget) {
  co_await sleep_for(jittered_delay(backoff_delay(budget)));
}

namespace {
// Advances by an odd step, so concurrent calls draw distinct seeds even at the same clock reading.
std::atomic<std::uint64_t> jitter_counter{0x9e3779b97f4a7c15ULL};

std::uint64_t splitmix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}
}  // namespace

// For 100 ms, base is 75 and spread 51, so extra is 0 to 50 and the result 75 to 125 ms. A
// negative delay counts as 0.
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds delay) {
  const std::uint64_t m = delay.count() < 0 ? 0 : static_cast<std::uint64_t>(delay.count());
  const std::uint64_t base = m - m / 4;
  // The set low bit keeps the modulus below nonzero for delays of 0 and 1 ms.
  const std::uint64_t spread = (m / 2) | 1;
  const std::uint64_t seed = jitter_counter.fetch_add(0x9e3779b97f4a7c15ULL);
  std::uint64_t t = 0;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    t = std::rotl(static_cast<std::uint64_t>(secs.count()), 32) ^ static_cast<std::uint64_t>(nanos.count());
  }
  const std::uint64_t r = splitmix64(seed ^ t);
  const std::uint64_t extra = r % spread;
  const std::uint64_t total = quorvel::base::saturating_add(base, extra);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int64_t>::max())));
}

// The fixed kinds are built with an empty text_, so their wording comes from here; only `message`
// returns its own.
std::string ChunkedDownloadError::text() const {
  switch (kind_) {
    case Kind::grant_rejected:
      return "peer transfer grant rejected";
    case Kind::range_ignored:
      return "source ignored the requested byte range";
    case Kind::canceled:
      return std::string(kCanceledText);
    case Kind::message:
      break;
  }
  return text_;
}

}  // namespace quorvel::transfer
