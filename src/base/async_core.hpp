// Machinery shared by the async primitives: a queue of suspended waiters that a primitive
// grants under its own lock and wakes on each waiter's own executor.
//
// Every wait is an Asio operation with per-operation cancellation, so the primitives work
// under `with_deadline`, `select`, `||` and task abort. A waiter that is cancelled after it
// was granted (when it asked, or later) but before it resumed hands the grant back (a permit,
// a lock, a slot) and fails with operation_aborted, so cancellation never loses a wake-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/namespaces.hpp"

namespace quorvel::base {

class BlockingPool;

namespace detail {

// What a coroutine of T delivers as a value; void becomes monostate.
template <typename T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `op` and hands its result back as an engaged optional (empty only when it threw).
template <typename T>
asio::awaitable<std::optional<Outcome<T>>> capture(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    std::optional<T> value;
    value.emplace(co_await std::move(op));
    co_return value;
  }
}

// Now plus `d`, saturating instead of overflowing.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  const auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + d;
}

// The handler of one suspended operation, kept where the io_context can find it at shutdown.
class PendingCompletion;

class WaitNode {
 public:
  enum class Phase : std::uint8_t { queued, granted, withdrawn, done };

  // All fields are guarded by the owning primitive's mutex.
  Phase phase = Phase::queued;
  std::uint8_t kind = 0;   // what the waiter asks for (reader or writer, ...)
  std::uint8_t grant = 0;  // how it was granted (notify_one or notify_waiters, ...)
  std::uint64_t arg = 0;   // a value the waiter brought (the generation it has seen, ...)
  std::shared_ptr<void> payload;  // what the waiter hands over or receives (a queued value, ...)
  std::list<std::shared_ptr<WaitNode>>::iterator pos;  // valid while queued
  std::shared_ptr<PendingCompletion> completion;
};

class WaitPrimitive : public std::enable_shared_from_this<WaitPrimitive> {
 public:
  WaitPrimitive() = default;
  WaitPrimitive(const WaitPrimitive&) = delete;
  WaitPrimitive& operator=(const WaitPrimitive&) = delete;
  virtual ~WaitPrimitive() = default;

  // Suspends until the primitive grants this waiter. Throws system_error(operation_aborted)
  // when cancelled or when the primitive is closed meanwhile.
  asio::awaitable<void> wait(std::uint8_t kind, std::uint64_t arg, std::shared_ptr<void> payload = nullptr);

  // Fails every queued waiter with operation_aborted; later waits fail the same way.
  void close_waiters();

  std::size_t waiter_count() const;

 protected:
  using Node = std::shared_ptr<WaitNode>;
  using Grants = std::vector<Node>;

  // Under mu_: may this waiter go on without queueing? Takes what it asks for when it may;
  // waiters its move lets in go to `grants`. A waiter let in here counts as granted (grant 0)
  // until it resumes: cancelled before that, it gives back what this took.
  virtual bool try_acquire_locked(WaitNode& node, Grants& grants) = 0;
  // Under mu_: a granted waiter was cancelled before it saw the grant, or can no longer be
  // resumed; give the grant back.
  virtual void on_grant_returned(WaitNode&, Grants&) {}
  // Under mu_: whether a grant stands even when its waiter was cancelled before seeing it
  // (something already happened that cannot be undone, like a value handed over). Such a
  // waiter completes successfully.
  virtual bool grant_survives_cancel(const WaitNode&) const { return false; }
  // Under mu_: a queued waiter left because it was cancelled.
  virtual void on_waiter_left(Grants&) {}

  // Under mu_: takes `node` out of the queue and marks it granted.
  void grant_locked(const Node& node, std::uint8_t how, Grants& grants);
  // Under mu_: grants every queued waiter.
  void grant_all_locked(std::uint8_t how, Grants& grants);
  // Without mu_: sends each granted waiter its wake-up on its own executor.
  void wake(Grants grants);

  mutable std::mutex mu_;
  std::list<Node> queue_;
  bool closed_ = false;

 private:
  friend struct WaitInitiation;
  void start_wait(std::shared_ptr<PendingCompletion> completion, asio::cancellation_slot slot,
                  std::uint8_t kind, std::uint64_t arg, std::shared_ptr<void> payload);
  void cancel(const Node& node);
  void woken(const Node& node);
};

// Runs `job` on the blocking pool and resumes the caller on its own executor once it is done.
// Not cancellable: the caller waits for the job whatever happens.
asio::awaitable<void> on_blocking_pool(std::move_only_function<void()> job);
// The same on a pool of the caller's choosing.
asio::awaitable<void> on_blocking_pool(BlockingPool& pool, std::move_only_function<void()> job);

// Waits up to `grace` for blocking jobs whose callers run on `ctx`; false when some remain.
bool drain_blocking_jobs(asio::execution_context& ctx, std::chrono::steady_clock::duration grace);

// Hands an exception that escaped a task or job to the panic hook.
void report_exception(const std::exception_ptr& error) noexcept;

}  // namespace detail
}  // namespace quorvel::base
