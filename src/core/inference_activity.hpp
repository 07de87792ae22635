// The process-wide count of engine requests the data gateway is relaying right now, and the
// wake-all signal on which paused bulk transfers wait. The signal lives here, below every
// subsystem that changes what the transfers wait for (relayed requests, engine routes,
// controller pressure), so each of them can wake the waiters.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/async_sync.hpp"

namespace quorvel::core {

class InferenceActivity {
 public:
  InferenceActivity() = default;
  InferenceActivity(const InferenceActivity&) = delete;
  InferenceActivity& operator=(const InferenceActivity&) = delete;

  // The one count of the process, created at 0 on first use.
  static InferenceActivity& process();

  // Once when a relayed engine request starts.
  void begin() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }
  // Once when that request ends: the count drops by one, never below 0; when it leaves 0
  // behind, the transfer waiters are woken.
  void release() noexcept;
  std::uint32_t count() const noexcept { return count_.load(std::memory_order_acquire); }

  // Woken whenever a paused transfer should decide again.
  base::Broadcast& wakeups() noexcept { return wakeups_; }

 private:
  std::atomic<std::uint32_t> count_{0};
  base::Broadcast wakeups_;
};

// InferenceActivity::process().begin() / release().
inline void begin_inference_activity() noexcept { InferenceActivity::process().begin(); }
inline void release_inference_activity() noexcept { InferenceActivity::process().release(); }

// Wakes every paused transfer of the process (InferenceActivity::process().wakeups()).
void wake_transfer_waiters() noexcept;

// Holds one count for the life of one relayed request.
class InferenceActivityGuard {
 public:
  explicit InferenceActivityGuard(InferenceActivity& activity = InferenceActivity::process()) noexcept
      : activity_(&activity) {
    activity_->begin();
  }
  InferenceActivityGuard(InferenceActivityGuard&& other) noexcept : activity_(other.activity_) {
    other.activity_ = nullptr;
  }
  InferenceActivityGuard& operator=(InferenceActivityGuard&&) = delete;
  InferenceActivityGuard(const InferenceActivityGuard&) = delete;
  InferenceActivityGuard& operator=(const InferenceActivityGuard&) = delete;
  ~InferenceActivityGuard() {
    if (activity_ != nullptr) activity_->release();
  }

 private:
  InferenceActivity* activity_;
};

}  // namespace quorvel::core
