// The relayed-request count and the transfer wake-up signal.
#include "core/inference_activity.hpp"

namespace quorvel::core {

InferenceActivity& InferenceActivity::process() {
  // Never destroyed: runtime threads still wake the waiters while the exit handlers run.
  static auto* activity = new InferenceActivity();
  return *activity;
}

void InferenceActivity::release() noexcept {
  std::uint32_t seen = count_.load(std::memory_order_acquire);
  while (seen != 0 && !count_.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) {
  }
  // A release that finds 0 is a stray one; the waiters decide again all the same.
  if (seen <= 1) wakeups_.notify_all();
}

void wake_transfer_waiters() noexcept { InferenceActivity::process().wakeups().notify_all(); }

}  // namespace quorvel::core
