// Keeps the client certificate fresh: sleeps until two thirds of its remaining life have
// passed, asks the controller (POST "/renew") to sign a new certificate for the same key,
// stores it and starts over. A refusal, an unreadable identity or a certificate that cannot
// be stored ends the process with status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/worker_error.hpp"
#include "identity/tls_config.hpp"

namespace quorvel::link {

// Waits the given duration on the monotonic clock. Loops take one so tests can shrink or
// record their waits.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;
boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration);

// Milliseconds since 1970-01-01 UTC; 0 before that.
std::int64_t unix_time_ms();

inline constexpr std::string_view kExpiryFormat = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.SSS]Z"; none for any other form.
std::optional<std::int64_t> parse_expiry(std::string_view text);

// Two thirds of the remaining life, at least one second.
std::chrono::seconds renewal_sleep(std::int64_t now_secs, std::int64_t expiry_secs);

// Seconds before retry `attempt`: 30 doubled per attempt after the first, at most 600.
std::uint64_t renewal_backoff(std::uint32_t attempt);

// Whether a failed renewal attempt is worth retrying (anything else ends the process).
bool renewal_failure_is_transient(const core::WorkerError& error);

struct RenewResponse {
  std::string certificate;
  std::string not_after;
  bool operator==(const RenewResponse&) const = default;
};
// The reply body: an object with both members (unknown ones ignored) or a two-text array.
std::expected<RenewResponse, std::string> decode_renew_response(std::string_view body);

// One renewal attempt against the identity's controller.
boost::asio::awaitable<std::expected<RenewResponse, core::WorkerError>> renew_certificate_once(
    std::filesystem::path identity_dir, std::chrono::milliseconds timeout);

struct RenewalHooks {
  Sleeper sleep;                                // empty: steady_sleep
  std::function<std::int64_t()> now_unix_ms;   // empty: unix_time_ms
  std::function<void(int)> exit_process;       // empty: flush and _Exit; the watchdog returns after it
  std::chrono::milliseconds request_timeout{30000};
};

// Runs until it ends the process (or, with a hook that returns, until it would have).
boost::asio::awaitable<void> cert_renewal_watchdog(std::filesystem::path identity_dir, RenewalHooks hooks = {});

}  // namespace quorvel::link
