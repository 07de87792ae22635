// Stage operation records, their work accounting and the registry.
#include "staging/stage_operation.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "cache/weights.hpp"

namespace quorvel::staging {

namespace {

constexpr std::string_view kStageOperationLog = "gpu_quorvel_worker::modules::staging::operation";

std::string_view storage_log_name(TargetStorage storage) {
  return storage == TargetStorage::shared ? "Shared" : "Primary";
}

// Takes the id and the operation by value because it runs detached, after the guard that started
// it is gone. The operation is finished, and its lock released, only once the counted work has
// ended.
asio::awaitable<void> clean_up_dropped(std::string id, SharedStageOperation operation) {
  co_await operation->wait_idle();
  operation->finish(id);
}

// Tells whether a coroutine spawned on the executor can still be expected to run, and sets why
// when it cannot. Only a plain io_context executor and a strand over one can be examined; an
// executor of another type counts as running.
bool runtime_running(const asio::any_io_executor& executor, std::string& why) {
  if (!executor) {
    why = "no executor";
    return false;
  }
  const asio::io_context* io = nullptr;
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) io = &plain->context();
  else if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    io = &strand->get_inner_executor().context();
  // A stopped io_context accepts posted work but does not run it, so a clean-up spawned there
  // would wait unnoticed.
  if (io != nullptr && io->stopped()) {
    why = "the runtime is shutting down";
    return false;
  }
  return true;
}

}  // namespace

// ---- connection budget ----

ConnectionBudget::Slot::~Slot() {
  // A slot without a budget, or one that counts nothing, has nothing to give back.
  if (!budget_ || count_ == 0) return;
  {
    std::lock_guard guard(budget_->lock_);
    // Clamped at zero, because an unsigned subtraction below it would wrap to a huge count and
    // block every later acquire.
    budget_->in_use_ = count_ > budget_->in_use_ ? 0 : budget_->in_use_ - count_;
  }
  // Notifies after the lock is released, so a woken waiter does not run straight into it.
  budget_->changed_.notify_all();
}

std::uint64_t ConnectionBudget::max() const {
  std::lock_guard guard(lock_);
  return max_;
}

std::uint64_t ConnectionBudget::in_use() const {
  std::lock_guard guard(lock_);
  return in_use_;
}

std::uint64_t ConnectionBudget::free_slots() const {
  std::lock_guard guard(lock_);
  // set_max can lower the limit below what is in use. With 6 slots taken and a new limit of 4 the
  // answer is 0, where a plain subtraction would wrap.
  return in_use_ < max_ ? max_ - in_use_ : 0;
}

void ConnectionBudget::set_max(std::uint64_t max) {
  {
    std::lock_guard guard(lock_);
    // At least 1, since a limit of 0 would leave acquire waiting until the limit is raised. Slots
    // already given out are not recalled; after a lowering, new ones wait until enough are
    // returned.
    max_ = std::max<std::uint64_t>(max, 1);
  }
  changed_.notify_all();
}

// Waits for one slot. The budget is passed as a shared pointer so that it outlives both the wait
// and the returned slot.
asio::awaitable<ConnectionBudget::Slot> ConnectionBudget::acquire(std::shared_ptr<ConnectionBudget> budget) {
  for (;;) {
    // Read before the check: a slot returned between the check and the wait changes the
    // generation, and the wait then ends at once instead of missing it.
    const std::uint64_t seen = budget->changed_.generation();
    {
      std::lock_guard guard(budget->lock_);
      if (budget->in_use_ < budget->max_) {
        ++budget->in_use_;
        break;
      }
    }
    co_await budget->changed_.wait_changed(seen);
  }
  co_return Slot(budget, 1);
}

// Takes all count slots or none, without waiting.
std::optional<ConnectionBudget::Slot> ConnectionBudget::try_acquire(std::shared_ptr<ConnectionBudget> budget,
                                                                    std::uint64_t count) {
  {
    std::lock_guard guard(budget->lock_);
    // The first test keeps max_ - count from wrapping. With a limit of 8 and a count of 3, up to 5
    // slots may be in use; with 6 in use the request is refused. Adding instead of subtracting
    // could overflow for a large count.
    if (count > budget->max_ || budget->in_use_ > budget->max_ - count) return std::nullopt;
    budget->in_use_ += count;
  }
  return Slot(std::move(budget), count);
}

// ---- extra sources ----

std::size_t ExtraSources::extend(std::span<const ModelSourceRef> sources) {
  std::lock_guard guard(lock_);
  std::size_t added = 0;
  for (const ModelSourceRef& source : sources) {
    // Compares with the list as it grows, so a source repeated within one call is also added once.
    const bool known = std::any_of(sources_.begin(), sources_.end(),
                                   [&](const ModelSourceRef& held) { return same_source(held, source); });
    if (known) continue;
    sources_.push_back(source);
    ++added;
  }
  return added;
}

// Returns a copy, so the caller can iterate without the lock while extend adds more; sources added
// later need a new snapshot.
std::vector<ModelSourceRef> ExtraSources::snapshot() const {
  std::lock_guard guard(lock_);
  return sources_;
}

// ---- work guards ----

WorkGuard::~WorkGuard() {
  // An empty guard, such as one that was moved from, must not lower the count a second time.
  if (operation_) operation_->end_work();
}

// ---- the operation ----

StageOperation::StageOperation(StageTarget target, SharedBandwidthLimiter limiter, std::uint64_t connections)
    : target_(std::move(target)),
      limiter_(std::move(limiter)),
      budget_(std::make_shared<ConnectionBudget>(connections)),
      extra_sources_(std::make_shared<ExtraSources>()) {}

// A missing or zero connection count falls back to the default budget, and a missing rate becomes
// 0. Operations must be created as shared pointers, because begin_work calls shared_from_this.
std::shared_ptr<StageOperation> StageOperation::create(StageTarget target,
                                                       std::optional<std::uint64_t> max_bytes_per_second,
                                                       std::optional<std::uint64_t> max_connections) {
  const std::uint64_t connections =
      max_connections && *max_connections != 0 ? *max_connections : kDefaultConnectionBudget;
  return std::make_shared<StageOperation>(std::move(target), new_bandwidth_limiter(max_bytes_per_second.value_or(0)),
                                          connections);
}

void StageOperation::cancel() {
  {
    std::lock_guard guard(work_lock_);
    // Closed under the work lock before the flag becomes visible. Whoever sees the operation
    // cancelled can therefore rely on no new work starting, so the count that wait_idle watches
    // can only fall.
    accepting_ = false;
  }
  cancelled_.store(true, std::memory_order_release);
  cancel_notifier_.notify_all();
}

// Each wait reads the notifier's generation before it checks, so a wake-up in between is
// not lost.
asio::awaitable<void> StageOperation::wait_cancelled() {
  for (;;) {
    const std::uint64_t seen = cancel_notifier_.generation();
    if (is_cancelled()) co_return;
    co_await cancel_notifier_.wait_changed(seen);
  }
}

// Counts one piece of work for as long as the returned guard lives. The check and the increment
// share one lock with cancel(), so work is either counted before the cancellation or refused with
// the cancel text.
std::expected<WorkGuard, std::string> StageOperation::begin_work() {
  std::lock_guard guard(work_lock_);
  if (!accepting_) return std::unexpected(std::string(cache::kCanceledText));
  ++work_count_;
  return WorkGuard(shared_from_this());
}

void StageOperation::end_work() {
  {
    std::lock_guard guard(work_lock_);
    if (work_count_ > 0) --work_count_;
  }
  // Sent on each end of work, not only the last; wait_idle checks the count again after every
  // wake-up.
  idle_notifier_.notify_all();
}

std::uint64_t StageOperation::work_count() const {
  std::lock_guard guard(work_lock_);
  return work_count_;
}

// Returns as soon as the count is zero, which on an operation not yet cancelled does not stop new
// work from starting afterwards.
asio::awaitable<void> StageOperation::wait_idle() {
  for (;;) {
    const std::uint64_t seen = idle_notifier_.generation();
    if (work_count() == 0) co_return;
    co_await idle_notifier_.wait_changed(seen);
  }
}

void StageOperation::hold_lease(cache::ModelTargetGuard guard) {
  std::lock_guard lock(lease_lock_);
  // Called once the target lock is obtained; the operation then keeps it until finish(). abandon()
  // does not release it.
  lease_.emplace(std::move(guard));
}

bool StageOperation::holds_lease() const {
  std::lock_guard lock(lease_lock_);
  return lease_.has_value();
}

// Ends with finished or abandoned. Only finished means that the target lock has been released.
asio::awaitable<StageOperation::State> StageOperation::wait_done() {
  for (;;) {
    const std::uint64_t seen = done_notifier_.generation();
    if (const State now = state(); now != State::running) co_return now;
    co_await done_notifier_.wait_changed(seen);
  }
}

// The order is the contract: leave the registry, release the target lock, then publish the state.
// A caller back from wait_done can reuse the id and try the lock at once, without meeting this
// operation again.
void StageOperation::finish(std::string_view id) {
  StageOperationRegistry::process().remove_if_same(id, this);
  std::optional<cache::ModelTargetGuard> lease;
  {
    std::lock_guard lock(lease_lock_);
    // Swapped out under the lease lock and released outside it, so the target lock's release does
    // not run while lease_lock_ is held.
    lease.swap(lease_);
  }
  lease.reset();  // releases the target lock before anyone learns the operation finished
  state_.store(State::finished, std::memory_order_release);
  done_notifier_.notify_all();
}

// Ends the waits but leaves the registry entry and the target lock in place, because nothing
// confirmed that the work has stopped. The target stays closed to other stages and purges.
void StageOperation::abandon() {
  state_.store(State::abandoned, std::memory_order_release);
  done_notifier_.notify_all();
}

base::json::Json StageOperation::list_entry(std::string_view id) const {
  base::json::Json entry = base::json::Json::object();
  entry["operationId"] = id;
  const std::uint64_t rate = limiter_->rate();
  entry["maxBytesPerSecond"] = rate == 0 ? base::json::Json(nullptr) : base::json::Json(rate);
  entry["maxConnections"] = budget_->max();
  // Only two states are told apart: a finished operation leaves the registry before its state
  // changes, so one still listed is running or abandoned.
  entry["state"] = state() == State::abandoned ? "abandoned" : "running";
  return entry;
}

// ---- registry ----

StageOperationRegistry& StageOperationRegistry::process() {
  static StageOperationRegistry* registry = new StageOperationRegistry();  // lives for the process
  return *registry;
}

bool StageOperationRegistry::insert(const std::string& id, SharedStageOperation operation) {
  std::lock_guard guard(lock_);
  // try_emplace leaves an existing entry untouched, so false means the id is taken and its
  // operation is unaffected.
  return operations_.try_emplace(id, std::move(operation)).second;
}

SharedStageOperation StageOperationRegistry::find(std::string_view id) const {
  std::lock_guard guard(lock_);
  const auto found = operations_.find(id);
  // The shared pointer keeps the operation alive for the caller even if it finishes and leaves the
  // registry meanwhile.
  return found == operations_.end() ? nullptr : found->second;
}

void StageOperationRegistry::remove_if_same(std::string_view id, const StageOperation* operation) {
  SharedStageOperation removed;  // dropped after the lock is released
  std::lock_guard guard(lock_);
  const auto found = operations_.find(id);
  // Compares the operation as well as the id, so a late finish cannot remove a newer operation
  // registered under the same id.
  if (found == operations_.end() || found->second.get() != operation) return;
  removed = std::move(found->second);
  operations_.erase(found);
}

bool StageOperationRegistry::any_with_target(const StageTarget& target) const {
  std::lock_guard guard(lock_);
  return std::any_of(operations_.begin(), operations_.end(),
                     [&](const auto& entry) { return entry.second->target() == target; });
}

std::vector<base::json::Json> StageOperationRegistry::list() const {
  std::lock_guard guard(lock_);
  std::vector<base::json::Json> out;
  out.reserve(operations_.size());
  // Takes the limiter's and the budget's values while the registry lock is held; code reached from
  // list_entry must not call back into the registry.
  for (const auto& [id, operation] : operations_) out.push_back(operation->list_entry(id));
  return out;
}

std::size_t StageOperationRegistry::size() const {
  std::lock_guard guard(lock_);
  return operations_.size();
}

// ---- the stage command's guard ----

StageCommandGuard::StageCommandGuard(std::string id, SharedStageOperation operation, asio::any_io_executor executor)
    : id_(std::move(id)), operation_(std::move(operation)), executor_(std::move(executor)) {}

// The normal end of a stage command. Disarming first makes a second call, and the destructor after
// it, do nothing.
void StageCommandGuard::finish() {
  if (!armed_) return;
  armed_ = false;
  operation_->finish(id_);
}

// Reached armed only when the command's coroutine ends without finish(), through an exception or
// because its frame is destroyed. A destructor cannot await the remaining work, so it cancels and
// hands the wait to a detached coroutine.
StageCommandGuard::~StageCommandGuard() {
  if (!armed_) return;
  operation_->cancel();
  std::string why;
  if (runtime_running(executor_, why)) {
    try {
      asio::co_spawn(executor_, clean_up_dropped(id_, operation_), asio::detached);
      // The spawned coroutine owns the rest; falling through would mark as abandoned an operation
      // that is still being cleaned up.
      return;
    } catch (const std::exception& e) {
      // A failed spawn is treated like a stopped runtime: the exception stays inside the
      // destructor and its text goes into the log.
      why = e.what();
    }
  }
  // Without a clean-up nobody will call finish(), so this wakes a cancel command that would
  // otherwise wait for an end that does not come.
  operation_->abandon();
  log::error(kStageOperationLog, "stage command dropped without a cleanup runtime; target retained",
             {{"operation_id", id_},
              {"repo_id", operation_->target().repo_id},
              {"target_storage", storage_log_name(operation_->target().storage)},
              {"error", why}});
}

}  // namespace quorvel::staging
