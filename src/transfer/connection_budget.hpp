// The connection budget a stage operation shares among its downloads, as the downloads see
// it, and the slots one download holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"

namespace quorvel::transfer {

class ConnectionBudget {
 public:
  virtual ~ConnectionBudget() = default;
  // Waits until fewer than the maximum are in use, then takes one.
  virtual boost::asio::awaitable<void> acquire_one() = 0;
  // The maximum minus those in use (0 when none is free).
  virtual std::uint64_t free_slots() = 0;
  // Takes `count` more at once when they fit under the maximum; else takes nothing.
  virtual boost::asio::awaitable<bool> try_acquire(std::uint64_t count) = 0;
  // Gives `count` back (never below 0) and wakes every waiter.
  virtual void release(std::uint64_t count) = 0;
};

// A budget of its own (tests, and callers without a stage operation).
class LocalConnectionBudget final : public ConnectionBudget {
 public:
  explicit LocalConnectionBudget(std::uint64_t max) : max_(max) {}
  boost::asio::awaitable<void> acquire_one() override;
  std::uint64_t free_slots() override;
  boost::asio::awaitable<bool> try_acquire(std::uint64_t count) override;
  void release(std::uint64_t count) override;
  void set_max(std::uint64_t max);
  std::uint64_t in_use();

 private:
  std::mutex lock_;
  std::uint64_t max_ = 0;
  std::uint64_t in_use_ = 0;
  base::Broadcast changed_;
};

// Slots of one download, returned when dropped.
class ConnectionSlots {
 public:
  ConnectionSlots() = default;
  ConnectionSlots(std::shared_ptr<ConnectionBudget> budget, std::uint64_t count)
      : budget_(std::move(budget)), count_(count) {}
  ConnectionSlots(ConnectionSlots&& other) noexcept : budget_(std::move(other.budget_)), count_(other.count_) {
    other.count_ = 0;
  }
  ConnectionSlots& operator=(ConnectionSlots&&) = delete;
  ~ConnectionSlots() {
    if (budget_ && count_ > 0) budget_->release(count_);
  }

 private:
  std::shared_ptr<ConnectionBudget> budget_;
  std::uint64_t count_ = 0;
};

}  // namespace quorvel::transfer
