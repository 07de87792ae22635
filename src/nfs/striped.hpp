// Copying the tail of an origin file onto a local partial file: striped over several NFS
// sessions (a reader per session claiming 1 MiB chunks, one writer appending them in order,
// the fan-out grown while each newcomer brings a clear gain), or over one session for short
// remainders.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "cache/copy.hpp"
#include "cache/origin.hpp"
#include "nfs/session.hpp"

namespace quorvel::nfs {

inline constexpr std::uint64_t kStripeChunk = 1048576;
inline constexpr std::size_t kMaxStripeReaders = 6;
inline constexpr std::size_t kStripeReadAhead = 32;
inline constexpr std::size_t kStripeChannel = 38;
inline constexpr std::uint64_t kStripedThreshold = 8388608;

// The writer's growth decision after one measuring window, kept apart so it can be judged alone.
struct StripeRamp {
  std::size_t readers = 1;
  double best_rate = 0;
  bool judging = false;
  bool frozen = false;

  enum class Step { none, grow, retire };
  // `capped`: the limiter held the window back; `chunks_left`: chunks still to be written.
  Step after_window(double rate, bool capped, std::uint64_t chunks_left);
};

// Whether a window's rate (bytes per second) reached the limiter: 0.9 times its rate or more;
// a rate of 0 (unlimited) is never reached.
bool stripe_limiter_reached(double rate, std::uint64_t limiter_rate);

// Copies [start, end) of `file` onto `destination` (appending when start > 0, truncating when
// 0). Errors: "open partial file: {}", "write partial file: {}", "flush partial file: {}",
// "nfs origin: striped readers stalled", "nfs origin: striped readers stopped early" and the
// readers' texts. With `beneath`, `destination` is opened below that folder without following
// any link (a link on the way fails the open).
boost::asio::awaitable<Result<void>> striped_read(Origin origin, FileHandle file, std::filesystem::path destination,
                                                  std::uint64_t start, std::uint64_t end, cache::ByteLimiter limiter,
                                                  cache::OriginBytesSink progress, std::filesystem::path beneath = {});

// Striped when at least 8 MiB remain, else READs of the session's read size over one session.
boost::asio::awaitable<Result<void>> copy_origin_file(Origin origin, FileHandle file, std::filesystem::path destination,
                                                      std::uint64_t start, std::uint64_t end, cache::ByteLimiter limiter,
                                                      cache::OriginBytesSink progress, std::filesystem::path beneath = {});

}  // namespace quorvel::nfs
