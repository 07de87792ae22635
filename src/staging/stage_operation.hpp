// Stage operations: one running "cmd:stage_resources" under the controller's operation id,
// with what its transfers share (the bandwidth limiter, the connection budget, the extra
// sources the controller adds), its cancellation, the count of transfers still touching the
// target (work guards), and the process-wide registry by operation id.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "base/json.hpp"
#include "cache/target_lock.hpp"
#include "staging/payloads.hpp"
#include "staging/traffic_gate.hpp"

namespace quorvel::staging {

inline constexpr std::uint64_t kDefaultConnectionBudget = 8;

// The repository an operation writes and where.
struct StageTarget {
  std::string repo_id;
  TargetStorage storage = TargetStorage::primary;

  bool operator==(const StageTarget&) const = default;
};

// The most parallel connections the operation's transfers may open; changed live by
// "cmd:update_stage_limits". A transfer holds a slot per open connection.
class ConnectionBudget {
 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept : budget_(std::move(other.budget_)), count_(other.count_) { other.count_ = 0; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    std::uint64_t count() const { return count_; }

   private:
    friend class ConnectionBudget;
    Slot(std::shared_ptr<ConnectionBudget> budget, std::uint64_t count) : budget_(std::move(budget)), count_(count) {}
    std::shared_ptr<ConnectionBudget> budget_;
    std::uint64_t count_ = 0;
  };

  explicit ConnectionBudget(std::uint64_t max) : max_(max == 0 ? 1 : max) {}

  std::uint64_t max() const;
  std::uint64_t in_use() const;
  // The maximum minus those in use (0 when none is free).
  std::uint64_t free_slots() const;
  // Never below 1; wakes the waiters.
  void set_max(std::uint64_t max);
  // Waits until fewer than `max` slots are held, then holds one.
  static asio::awaitable<Slot> acquire(std::shared_ptr<ConnectionBudget> budget);
  // Holds `count` more at once when they fit under `max` together with those in use, else
  // nothing: a multi-part download gets all its further connections or none.
  static std::optional<Slot> try_acquire(std::shared_ptr<ConnectionBudget> budget, std::uint64_t count);
  // Woken when the budget grows or a slot is given back.
  base::Broadcast& changed() { return changed_; }

 private:
  mutable std::mutex lock_;
  std::uint64_t max_;
  std::uint64_t in_use_ = 0;
  base::Broadcast changed_;
};

// Sources the controller added to a running operation; transfers read them live.
class ExtraSources {
 public:
  // Appends each source the list does not hold yet (same_source); returns how many.
  std::size_t extend(std::span<const ModelSourceRef> sources);
  std::vector<ModelSourceRef> snapshot() const;

 private:
  mutable std::mutex lock_;
  std::vector<ModelSourceRef> sources_;
};

class StageOperation;

// Keeps the operation alive and counted as busy while a transfer touches its target.
class WorkGuard {
 public:
  WorkGuard(WorkGuard&& other) noexcept : operation_(std::move(other.operation_)) {}
  WorkGuard& operator=(WorkGuard&&) = delete;
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;
  ~WorkGuard();

 private:
  friend class StageOperation;
  explicit WorkGuard(std::shared_ptr<StageOperation> operation) : operation_(std::move(operation)) {}
  std::shared_ptr<StageOperation> operation_;
};

class StageOperation : public std::enable_shared_from_this<StageOperation> {
 public:
  enum class State : std::uint8_t { running = 0, finished = 1, abandoned = 2 };

  // Rate none or 0: unlimited; connections none or 0: 8.
  static std::shared_ptr<StageOperation> create(StageTarget target, std::optional<std::uint64_t> max_bytes_per_second,
                                                std::optional<std::uint64_t> max_connections);

  const StageTarget& target() const { return target_; }
  const SharedBandwidthLimiter& limiter() const { return limiter_; }
  const std::shared_ptr<ConnectionBudget>& connection_budget() const { return budget_; }
  const std::shared_ptr<ExtraSources>& extra_sources() const { return extra_sources_; }

  // Refuses new work and wakes the waiters of `wait_cancelled`. Idempotent.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Completes once the operation is cancelled.
  asio::awaitable<void> wait_cancelled();

  // A work guard, or "Model transfer canceled by the operator" once cancelled.
  std::expected<WorkGuard, std::string> begin_work();
  std::uint64_t work_count() const;
  // Completes when no work guard is alive.
  asio::awaitable<void> wait_idle();

  // Puts the held target lock into the lease slot.
  void hold_lease(cache::ModelTargetGuard guard);
  bool holds_lease() const;

  State state() const { return state_.load(std::memory_order_acquire); }
  // Completes once the state is no longer running.
  asio::awaitable<State> wait_done();
  // Unregisters `id` (only when it maps to this operation), drops the lease, finished.
  void finish(std::string_view id);
  // Stays registered with its lease; waiters of `wait_done` wake.
  void abandon();

  // {"operationId", "maxBytesPerSecond", "maxConnections", "state"}.
  base::json::Json list_entry(std::string_view id) const;

  StageOperation(StageTarget target, SharedBandwidthLimiter limiter, std::uint64_t connections);

 private:
  friend class WorkGuard;
  void end_work();

  StageTarget target_;
  SharedBandwidthLimiter limiter_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::shared_ptr<ExtraSources> extra_sources_;

  mutable std::mutex lease_lock_;
  std::optional<cache::ModelTargetGuard> lease_;

  base::Broadcast cancel_notifier_;
  mutable std::mutex work_lock_;
  std::uint64_t work_count_ = 0;
  bool accepting_ = true;
  base::Broadcast idle_notifier_;
  base::Broadcast done_notifier_;
  std::atomic<bool> cancelled_{false};
  std::atomic<State> state_{State::running};
};

using SharedStageOperation = std::shared_ptr<StageOperation>;

// The process-wide operations by id (compared byte for byte).
class StageOperationRegistry {
 public:
  static StageOperationRegistry& process();

  // False when the id is registered already (running or abandoned).
  bool insert(const std::string& id, SharedStageOperation operation);
  SharedStageOperation find(std::string_view id) const;
  // Removes the entry only when it maps to `operation`.
  void remove_if_same(std::string_view id, const StageOperation* operation);
  // Whether any registered operation writes `target`.
  bool any_with_target(const StageTarget& target) const;
  // list_entry of every operation, by id in ascending byte order.
  std::vector<base::json::Json> list() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, SharedStageOperation, std::less<>> operations_;
};

// Held by a running "cmd:stage_resources". Dropped while armed (the command was abandoned),
// it cancels the operation and hands it to a clean-up task on `executor` that waits until
// idle and then finishes it; without a running executor the operation is abandoned and
// keeps its target locked.
class StageCommandGuard {
 public:
  StageCommandGuard(std::string id, SharedStageOperation operation, asio::any_io_executor executor);
  StageCommandGuard(const StageCommandGuard&) = delete;
  StageCommandGuard& operator=(const StageCommandGuard&) = delete;
  ~StageCommandGuard();

  // finish(id) on the operation; disarms.
  void finish();

 private:
  std::string id_;
  SharedStageOperation operation_;
  asio::any_io_executor executor_;
  bool armed_ = true;
};

}  // namespace quorvel::staging
