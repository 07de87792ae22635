#include "transfer/staging_budget.hpp"

#include <mutex>
#include <vector>

namespace quorvel::transfer {

namespace asio = boost::asio;

namespace {

// Holds the operation's slots on behalf of the downloads that took them.
class StagingBudget final : public ConnectionBudget {
 public:
  explicit StagingBudget(std::shared_ptr<staging::ConnectionBudget> budget) : budget_(std::move(budget)) {}

  asio::awaitable<void> acquire_one() override {
    auto acquire = staging::ConnectionBudget::acquire(budget_);
    staging::ConnectionBudget::Slot slot = co_await std::move(acquire);
    std::lock_guard guard(lock_);
    slots_.push_back(std::make_unique<staging::ConnectionBudget::Slot>(std::move(slot)));
  }

  std::uint64_t free_slots() override {
    const std::uint64_t max = budget_->max();
    const std::uint64_t used = budget_->in_use();
    return used < max ? max - used : 0;
  }

  // The staging budget hands out one slot at a time: when all are free now they are taken
  // one after another, each completing without a wait unless another download raced in.
  asio::awaitable<bool> try_acquire(std::uint64_t count) override {
    if (free_slots() < count) co_return false;
    for (std::uint64_t i = 0; i < count; ++i) co_await acquire_one();
    co_return true;
  }

  void release(std::uint64_t count) override {
    std::vector<std::unique_ptr<staging::ConnectionBudget::Slot>> dropped;
    std::lock_guard guard(lock_);
    while (count > 0 && !slots_.empty()) {
      dropped.push_back(std::move(slots_.back()));
      slots_.pop_back();
      count -= 1;
    }
  }

 private:
  std::shared_ptr<staging::ConnectionBudget> budget_;
  std::mutex lock_;
  std::vector<std::unique_ptr<staging::ConnectionBudget::Slot>> slots_;
};

}  // namespace

std::shared_ptr<ConnectionBudget> staging_connection_budget(std::shared_ptr<staging::ConnectionBudget> budget) {
  return std::make_shared<StagingBudget>(std::move(budget));
}

}  // namespace quorvel::transfer
