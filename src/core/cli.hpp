// The executable's front door: reads the command line, answers the informational flags,
// refuses the flags that would weaken the controller channel, runs one mode and maps its
// outcome to the process exit status. Also the small start-up helpers other code shares.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/config.hpp"
#include "base/utf8.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

// Exit statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitRolledBack = 70;   // crash-loop rollback, or a replacement lost the lock
inline constexpr int kExitAlreadyRunning = 75;

// What a mode ends with: an exit status it chose itself (0, or 70 directly), or an error
// for the exit mapping.
using ModeResult = std::expected<int, WorkerError>;

// The run sequence and the modes above the core (core/daemon.hpp).
struct ModeHandlers;

// Runs the whole command line `args` (program name excluded) with the modes of `handlers`
// and returns the exit status. Human-readable lines go to standard error with the prefix
// "[worker] ".
boost::asio::awaitable<int> async_main(std::vector<std::string> args, ModeHandlers handlers);

// The exit status for a mode's outcome; writes "[worker] " and the error's text to
// standard error for an error (75 for AlreadyRunning, 1 for any other kind).
int exit_status(const ModeResult& outcome);

// The value of `name` in `args`: the argument after the first exact match (none when it is
// the last), or the text after "=" of the first "name=..." argument, whichever comes first.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view name);

// Two lower-case hex digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Advances `it` past pieces that are blank after trimming Unicode white space and returns
// the first non-blank one trimmed, or none when the pieces run out. The pieces are
// contiguous character ranges, as std::views::split over a string_view yields.
template <std::input_iterator It, std::sentinel_for<It> End>
std::optional<std::string> next_non_empty_trimmed(It& it, End end) {
  while (it != end) {
    const auto piece = *it;
    ++it;
    const std::string_view text(std::ranges::data(piece), std::ranges::size(piece));
    const std::string_view trimmed = base::trim_unicode_whitespace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// SIGTERM and SIGINT, registered when constructed so that a caller can announce that it
// is ready only once the signals are watched. If registering fails, wait() never completes.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& executor);
  // Completes the first time either signal is delivered.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool registered_ = false;
};

// Waits for SIGTERM or SIGINT; each call registers its own signal streams. Does not log.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace quorvel::core
