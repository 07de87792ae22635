// A process-wide setting of the LED layer that tests replace while threads read it: a copy
// in, a copy out, each under the value's own lock.
#pragma once

#include <mutex>
#include <utility>

namespace quorvel::led {

template <typename T>
class LockedValue {
 public:
  T get() const {
    std::lock_guard hold(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard hold(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

}  // namespace quorvel::led
