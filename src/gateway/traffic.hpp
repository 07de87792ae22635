// The two points where the gateway meets the staging traffic gate: the count of engine
// requests in flight that transfers yield to, and the clearance peer serving waits for.
// The staging side installs the clearance hook; without one, transfers run freely.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"

namespace quorvel::gateway {

// The process-wide count of relayed engine requests with an idle notifier.
class InferenceActivity {
 public:
  static InferenceActivity& process();

  void begin() { count_.fetch_add(1, std::memory_order_acq_rel); }
  // Decrements unless already 0; wakes the idle waiters when the value before was 0 or 1.
  void release();
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }
  base::Broadcast& idle() { return idle_; }

 private:
  std::atomic<std::uint32_t> count_{0};
  base::Broadcast idle_;
};

// Releases one counted request when destroyed.
class InferenceTicket {
 public:
  InferenceTicket() { InferenceActivity::process().begin(); }
  InferenceTicket(InferenceTicket&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  InferenceTicket& operator=(InferenceTicket&&) = delete;
  ~InferenceTicket() {
    if (live_) InferenceActivity::process().release();
  }

 private:
  bool live_ = true;
};

// Waits while transfers must pause; nothing when they may run freely, else the floor rate
// in bytes per second they are capped at.
using TransferClearance = std::function<boost::asio::awaitable<std::optional<std::uint64_t>>()>;
void install_transfer_clearance(TransferClearance hook);
boost::asio::awaitable<std::optional<std::uint64_t>> await_transfer_clearance();

}  // namespace quorvel::gateway
