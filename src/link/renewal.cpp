// Certificate renewal watchdog and its HTTPS POST.
#include "link/renewal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "identity/enroll_token.hpp"
#include "identity/identity.hpp"
#include "link/controller_url.hpp"
#include "link/csr.hpp"
#include "link/tls.hpp"

namespace quorvel::link {

using core::IoError;
using core::WorkerError;

namespace {

// Keeps the client certificate renewed in an endless loop: load the identity, sleep for part of
// its remaining life, post a request for the same key, store the reply and begin again. The
// identity directory is the only state carried from one round to the next, so each round works
// from what is on disk. Transient failures are retried with growing pauses; the others go through
// the exit hook. Time, sleeping and exiting are hooks, and the pure helpers for dates and delays
// take their inputs as arguments.
constexpr std::string_view kRenewalLog = "gpu_quorvel_worker::connection";

// Does no bounds check: `from + count` must lie within the text, which parse_expiry ensures by
// testing the length first. Signs and spaces are refused, unlike with the C number parsers.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Expects text that `digits` has accepted. The longest field is four digits, so an int cannot
// overflow.
int number(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // comes last in its year.
  y -= m <= 2;
  // Rounds down for negative years as well: January of year 0 becomes year -1, which gives era -1
  // and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, year 369 of it
  // and day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Built once, on first use; the language makes that initialization thread-safe, and later calls
// share the reader.
const json::Record<RenewResponse>& renew_reader() {
  static const auto reader = json::Record<RenewResponse>("RenewResponse")
                                 .required("certificate", &RenewResponse::certificate)
                                 .required("not_after", &RenewResponse::not_after)
                                 .ignore_unknown();
  return reader;
}

}  // namespace

asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration) {
  // A steady timer is not moved by wall-clock changes, so a corrected system time neither shortens
  // nor stretches a wait already begun.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::int64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::optional<std::int64_t> parse_expiry(std::string_view t) {
  // Only two lengths are possible, 20 without and 24 with milliseconds. This must stay ahead of
  // the checks below, which index the text without testing its size.
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  if (!digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) || t[10] != 'T' ||
      !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) {
    return std::nullopt;
  }
  if (t.size() == 20 && t[19] != 'Z') return std::nullopt;
  // Milliseconds are checked for form but not used, so the result is rounded down to the whole
  // second.
  if (t.size() == 24 && (t[19] != '.' || !digits(t, 20, 3) || t[23] != 'Z')) return std::nullopt;
  const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  const int hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
  // Seconds stop at 59, so a leap second written as 60 is refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Centuries are leap years only when divisible by 400: 29 February is accepted in 2000 and
  // refused in 2100.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// The share is taken of what remains now, not of the whole lifetime: with 90 days left it waits
// 60, and a restart with 30 days left waits 20. An expired certificate gives 1 second, and this
// minimum keeps the watchdog from spinning without a pause.
std::chrono::seconds renewal_sleep(std::int64_t now_secs, std::int64_t expiry_secs) {
  const std::int64_t remaining = std::max<std::int64_t>(expiry_secs - now_secs, 0);
  return std::chrono::seconds(std::max<std::int64_t>(remaining * 2 / 3, 1));
}

std::uint64_t renewal_backoff(std::uint32_t attempt) {
  // Attempts 0 and 1 both wait 30 seconds, then come 60, 120, 240 and 480; the sixth would be 960
  // and is cut to 600. Capping the exponent at 10 keeps the shift far below the width of the type
  // for large attempt numbers.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 10);
  return std::min<std::uint64_t>(30ULL << exponent, 600);
}

bool renewal_failure_is_transient(const WorkerError& error) {
  switch (error.kind()) {
    case WorkerError::Kind::Io:
    case WorkerError::Kind::Tls:
    case WorkerError::Kind::WebSocket:
      return true;
    case WorkerError::Kind::EnrollHttp: {
      const auto status = error.http_status();
      // Of the 4xx answers only 408 and 429 pass with time; a 403 is final. Statuses below 400
      // arrive here too, because anything other than 200 is reported as an HTTP error, and these
      // are retried like the 5xx ones.
      return status == 408 || status == 429 || status < 400 || status > 499;
    }
    default:
      return false;
  }
}

std::expected<RenewResponse, std::string> decode_renew_response(std::string_view body) {
  return renew_reader().decode_text(body);
}

// Reads the identity from disk on each attempt and writes nothing back; storing the reply is left
// to the watchdog. The first step that fails returns its error, so nothing is sent unless the
// address, TLS setup and request could all be built.
asio::awaitable<std::expected<RenewResponse, WorkerError>> renew_certificate_once(
    std::filesystem::path identity_dir, std::chrono::milliseconds timeout) {
  auto identity = identity::load_identity(identity_dir);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto address = parse_controller_address(identity->meta.controller_url);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto tls = controller_tls_config(*identity);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  // The request is made from the existing private key, so the new certificate fits the key already
  // on disk and only the certificate needs replacing.
  auto csr = csr_from_key_pem(identity->key_pem);
  if (!csr) co_return std::unexpected(std::move(csr.error()));
  json::Json request = json::Json::object();
  request["csr"] = *csr;
  std::string body = request.dump();
  std::string host = address->host;
  std::string path = "/renew";
  auto client = identity::build_enrollment_client(*tls, timeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::string content_type = "application/json";
  auto reply = co_await client->post(std::move(host), address->port, std::move(path), std::move(content_type),
                                     std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) co_return std::unexpected(WorkerError::enroll_http(reply->status, std::move(reply->body)));
  auto decoded = decode_renew_response(reply->body);
  if (!decoded) co_return std::unexpected(WorkerError::identity_store("renew response: " + decoded.error()));
  co_return std::move(*decoded);
}

asio::awaitable<void> cert_renewal_watchdog(std::filesystem::path identity_dir, RenewalHooks hooks) {
  if (!hooks.sleep) hooks.sleep = [](std::chrono::steady_clock::duration d) { return steady_sleep(d); };
  if (!hooks.now_unix_ms) hooks.now_unix_ms = [] { return unix_time_ms(); };
  // _Exit runs neither destructors nor atexit handlers and need not flush streams, hence the
  // explicit fflush before it.
  if (!hooks.exit_process) {
    hooks.exit_process = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  for (;;) {
    auto identity = identity::load_identity(identity_dir);
    if (!identity) {
      log::error(kRenewalLog, "renewal watchdog: cannot load identity", {{"error", identity.error().message()}});
      hooks.exit_process(1);
      // A hook may return, as one in a test would, so the coroutine has to end by itself after
      // asking for the exit.
      co_return;
    }
    const std::int64_t now = hooks.now_unix_ms() / 1000;
    // Starting from `now` means an expiry that cannot be parsed leaves no remaining life, and
    // renewal_sleep turns that into a 1 second wait.
    std::int64_t expiry = now;
    if (auto parsed = parse_expiry(identity->meta.not_after)) {
      expiry = *parsed;
    } else {
      log::warn(kRenewalLog, "invalid certificate expiry from controller; renewing immediately",
                {{"not_after", identity->meta.not_after}, {"expected", kExpiryFormat}});
    }
    co_await hooks.sleep(renewal_sleep(now, expiry));

    std::uint32_t attempt = 0;
    std::optional<RenewResponse> renewed;
    while (!renewed) {
      auto result = co_await renew_certificate_once(identity_dir, hooks.request_timeout);
      if (result) {
        renewed = std::move(*result);
        break;
      }
      if (!renewal_failure_is_transient(result.error())) {
        log::error(kRenewalLog, "cert renewal refused — exiting, re-enroll required", {{"error", result.error().message()}});
        hooks.exit_process(1);
        co_return;
      }
      // Stops at the maximum instead of wrapping to 0, which would bring the delay back down to 30
      // seconds.
      if (attempt != UINT32_MAX) ++attempt;
      const std::uint64_t delay = renewal_backoff(attempt);
      log::warn(kRenewalLog, "cert renewal failed transiently — retrying",
                {{"error", result.error().message()}, {"attempt", attempt}, {"retry_in_secs", delay}});
      co_await hooks.sleep(std::chrono::seconds(delay));
    }

    // The certificate goes first and its expiry second. If the process stops in between,
    // identity.json still holds the old date, and the next start plans its renewal from that one.
    auto stored = core::write_secret_file(identity_dir / "cert.pem", renewed->certificate);
    if (stored) {
      // The identity is read again because the copy from the top of the loop may be weeks old by
      // now. Only `not_after` changes; the other metadata goes back as it is on disk at this
      // moment.
      auto reloaded = identity::load_identity(identity_dir);
      if (!reloaded) {
        stored = std::unexpected(std::move(reloaded.error()));
      } else {
        reloaded->meta.not_after = renewed->not_after;
        auto meta = identity::write_identity_meta(reloaded->meta);
        stored = meta ? core::write_secret_file(identity_dir / "identity.json", *meta)
                      : std::expected<void, WorkerError>(std::unexpected(std::move(meta.error())));
      }
    }
    // Failures of either write, of the reload and of the metadata encoding all end up here.
    if (!stored) {
      log::error(kRenewalLog, "failed to persist renewed cert", {{"error", stored.error().message()}});
      hooks.exit_process(1);
      co_return;
    }
    log::info(kRenewalLog, "client cert renewed", {{"not_after", renewed->not_after}});
  }
}

}  // namespace quorvel::link
