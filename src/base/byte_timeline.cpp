// The shared timeline of paced byte transfers.
#include "base/byte_timeline.hpp"

#include <algorithm>

namespace quorvel::base {

// Spans queue back to back, and idle time is not saved up: 500 bytes at 1000 per second, with the
// line busy until now+2s, get now+2s to now+2.5s. The rate must be above zero.
ByteSpan ByteTimeline::reserve(std::uint64_t bytes, double bytes_per_second, time_point now) {
  const std::chrono::duration<double> length(static_cast<double>(bytes) / bytes_per_second);
  std::lock_guard lock(mu_);
  const time_point start = std::max(next_free_, now);
  next_free_ = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(length);
  return ByteSpan{start, next_free_};
}

// Spans already handed out keep their times, so an earlier `at` lets new ones overlap them.
void ByteTimeline::restart(time_point at) {
  std::lock_guard lock(mu_);
  next_free_ = at;
}

ByteTimeline::time_point ByteTimeline::next_free() const {
  std::lock_guard lock(mu_);
  return next_free_;
}

}  // namespace quorvel::base
