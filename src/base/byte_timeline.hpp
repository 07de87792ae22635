// The timeline that paced byte transfers reserve their spans on: a span of `bytes` at a rate
// follows the spans already reserved and starts no earlier than now, so every transfer that
// shares one timeline keeps, together with the others, to the rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorvel::base {

struct ByteSpan {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

class ByteTimeline {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit ByteTimeline(time_point first_free = std::chrono::steady_clock::now()) : next_free_(first_free) {}
  ByteTimeline(const ByteTimeline&) = delete;
  ByteTimeline& operator=(const ByteTimeline&) = delete;

  // The span that `bytes` take at `bytes_per_second` (positive) after those already
  // reserved, starting at `now` at the earliest.
  ByteSpan reserve(std::uint64_t bytes, double bytes_per_second, time_point now);
  // Forgets the spans reserved: the next one starts at `at` at the earliest.
  void restart(time_point at);
  // Where the next span may start.
  time_point next_free() const;

 private:
  mutable std::mutex mu_;
  time_point next_free_;
};

}  // namespace quorvel::base
