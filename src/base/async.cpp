// Waiter bookkeeping, the primitives built on it, tasks and the panic hook.
//
// A suspended waiter's handler lives in a PendingCompletion registered with a service of its
// io_context. When that context shuts down with waiters still suspended (a process-wide
// notifier outliving the runtime, say), the service destroys their handlers there and then,
// as Asio does for its own pending operations, instead of leaving them to a later destructor
// that would touch a dead context.
#include "base/async.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "base/lanes.hpp"

namespace quorvel::base {
namespace detail {
namespace {

using boost::system::error_code;
using WaitHandler = asio::any_completion_handler<void(error_code)>;

}  // namespace

// Everything suspended on one execution context.
struct Registry {
  // Guards the fields below and also the handler, executor and flags of each PendingCompletion
  // registered here.
  std::mutex mu;
  // Plain pointers without ownership: a completion removes itself when it completes or is
  // destroyed, and shutdown clears the set.
  std::unordered_set<PendingCompletion*> live;
  bool shut = false;
  // Jobs started for waiters of this context that have not yet returned; reaching zero signals
  // `idle`.
  std::size_t blocking_jobs = 0;
  std::condition_variable idle;

  // Posts `fn` to `ex` unless the context has shut down; the lock keeps shutdown from
  // overtaking the post.
  template <typename F>
  bool post(const asio::any_io_executor& ex, F&& fn) {
    // asio::post never runs the function inline, so holding the lock across it cannot re-enter
    // this registry.
    std::lock_guard lock(mu);
    if (shut) return false;
    asio::post(ex, std::forward<F>(fn));
    return true;
  }

  void shutdown();
};

// Ties a Registry to the lifetime of one execution context: use_service creates it on first use,
// and the context calls shutdown() when it goes down.
class WaiterService final : public asio::execution_context::service {
 public:
  using key_type = WaiterService;
  static asio::execution_context::id id;

  explicit WaiterService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }

  // Shared because completions and task states may outlive the context; they then find `shut` set
  // instead of a dead object.
  std::shared_ptr<Registry> registry_;
};

asio::execution_context::id WaiterService::id;

namespace {

std::shared_ptr<Registry> registry_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<WaiterService>(ctx).registry();
}

}  // namespace

// Owns one suspended waiter's handler and sees that it runs at most once. Whoever sets `done_`
// under the registry lock, complete() or shutdown, takes the handler; later attempts do nothing.
class PendingCompletion : public std::enable_shared_from_this<PendingCompletion> {
 public:
  PendingCompletion(WaitHandler handler, asio::any_io_executor executor, std::shared_ptr<Registry> registry)
      : registry_(std::move(registry)), handler_(std::move(handler)), executor_(std::move(executor)) {}

  // Covers a waiter dropped without completing: the registry must not keep a pointer to it, nor
  // wait for its job.
  ~PendingCompletion() {
    std::lock_guard lock(registry_->mu);
    if (!done_) registry_->live.erase(this);
    finish_job_locked();
  }

  // `blocking`: a blocking-pool job runs for this waiter until job_done().
  static std::shared_ptr<PendingCompletion> create(WaitHandler handler, const asio::any_io_executor& ex, bool blocking) {
    auto registry = registry_of(ex);
    // A tracked executor counts as outstanding work, so the context's run() does not return while
    // the waiter is suspended with nothing queued.
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto completion = std::make_shared<PendingCompletion>(std::move(handler), std::move(tracked), registry);
    std::lock_guard lock(registry->mu);
    // On a context already shut down the completion is born finished: posts to it are refused and
    // the handler is destroyed along with it.
    if (registry->shut) {
      completion->done_ = true;
    } else {
      registry->live.insert(completion.get());
    }
    if (blocking) {
      completion->job_running_ = true;
      ++registry->blocking_jobs;
    }
    return completion;
  }

  // Runs `fn` on the waiter's executor; false once the waiter completed or its context is gone.
  // Deferred, not posted: a wake-up given on a runtime thread runs on that thread once its
  // current handler returns, instead of waking an idle thread for every hand-over (from any
  // other thread it is an ordinary post).
  template <typename F>
  bool post(F&& fn) {
    std::lock_guard lock(registry_->mu);
    if (done_ || registry_->shut) return false;
    asio::defer(executor_, std::forward<F>(fn));
    return true;
  }

  // The lambda shares ownership, so the completion lives until it runs. A refused post is ignored,
  // since the handler is then already used or destroyed.
  void post_complete(error_code ec) {
    post([self = shared_from_this(), ec] { self->complete(ec); });
  }

  // On the waiter's executor: resumes the waiter with `ec`.
  void complete(error_code ec) {
    // Move-construct only: any_completion_handler's move assignment wraps instead of moving.
    std::optional<WaitHandler> handler;
    // Holds the tracked executor until the handler has returned, so the context still counts work
    // while the waiter resumes.
    asio::any_io_executor work;
    {
      std::lock_guard lock(registry_->mu);
      if (done_) return;
      done_ = true;
      registry_->live.erase(this);
      // Moved out under the lock but called after it is released, because the resumed coroutine
      // may wait again and need the same registry.
      handler.emplace(std::move(handler_));
      work = std::move(executor_);
    }
    (*std::move(handler))(ec);
  }

  void job_done() {
    std::lock_guard lock(registry_->mu);
    finish_job_locked();
  }

 private:
  friend struct Registry;

  // Needs the registry lock. The flag makes it harmless to call twice, as happens when the
  // destructor follows job_done().
  void finish_job_locked() {
    if (!job_running_) return;
    job_running_ = false;
    if (--registry_->blocking_jobs == 0) registry_->idle.notify_all();
  }

  std::shared_ptr<Registry> registry_;
  // Guarded by registry_->mu.
  WaitHandler handler_;
  asio::any_io_executor executor_;  // tracks outstanding work until completion
  bool done_ = false;
  bool job_running_ = false;
};

void Registry::shutdown() {
  std::vector<std::pair<WaitHandler, asio::any_io_executor>> doomed;
  {
    std::lock_guard lock(mu);
    shut = true;
    for (PendingCompletion* c : live) {
      // Makes later post() and complete() calls no-ops and tells the destructor that this entry
      // has already left the set.
      c->done_ = true;
      if (c->job_running_) {
        // The job still refers to its caller's frame: keep the frame (and so the handler)
        // alive for good rather than free memory under a running job.
        new WaitHandler(std::move(c->handler_));
        new asio::any_io_executor(std::move(c->executor_));
        continue;
      }
      doomed.emplace_back(std::move(c->handler_), std::move(c->executor_));
    }
    live.clear();
  }
  // Destroying frames may run destructors that touch primitives; the lock is released.
  doomed.clear();
}

// ---------------------------------------------------------------------------------------------
// WaitPrimitive

struct WaitInitiation {
  // Keeps the primitive's state alive until the wait has been registered.
  std::shared_ptr<WaitPrimitive> self;
  std::uint8_t kind;
  std::uint64_t arg;
  std::shared_ptr<void> payload;

  template <typename Handler>
  void operator()(Handler&& handler) {
    // The slot and the executor are read from the handler before the next step moves it into the
    // completion.
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    const asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto completion = PendingCompletion::create(WaitHandler(std::forward<Handler>(handler)), ex, false);
    self->start_wait(std::move(completion), slot, kind, arg, std::move(payload));
  }
};

// Suspends the calling coroutine until a grant arrives. A cancelled or refused wait resumes with
// operation_aborted, which use_awaitable turns into a thrown system_error. `kind` and `arg` mean
// whatever the derived state makes of them.
asio::awaitable<void> WaitPrimitive::wait(std::uint8_t kind, std::uint64_t arg, std::shared_ptr<void> payload) {
  // g++ 12 destroys a braced temporary inside a co_await expression twice: build it first.
  WaitInitiation initiation{shared_from_this(), kind, arg, std::move(payload)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                  asio::use_awaitable);
}

// Ends in one of three ways, decided under the lock: refused because the primitive is closed,
// granted at once, or queued at the back. In each case the coroutine resumes through a posted
// completion, never inline.
void WaitPrimitive::start_wait(std::shared_ptr<PendingCompletion> completion, asio::cancellation_slot slot,
                               std::uint8_t kind, std::uint64_t arg, std::shared_ptr<void> payload) {
  auto node = std::make_shared<WaitNode>();
  node->kind = kind;
  node->arg = arg;
  node->payload = std::move(payload);
  node->completion = completion;
  if (slot.is_connected()) {
    // The weak reference keeps a cancellation slot from extending the primitive's life; once the
    // state is gone there is nothing left to cancel.
    slot.assign([weak = weak_from_this(), node](asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel(node);
    });
  }
  bool refused = false;
  Grants admitted;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = true;
      node->phase = WaitNode::Phase::done;
    } else if (try_acquire_locked(*node, admitted)) {
      // Granted at once, but delivered like any grant: a cancellation that comes before the
      // waiter resumes still hands it back.
      node->phase = WaitNode::Phase::granted;
      admitted.push_back(node);
    } else {
      // The list position is kept so that a grant or a cancellation can unlink the node without a
      // search; list iterators stay valid while other nodes come and go.
      node->pos = queue_.insert(queue_.end(), node);
    }
  }
  // Called without the lock, since wake() takes it again when a grant cannot be delivered.
  wake(std::move(admitted));
  if (refused) completion->post_complete(asio::error::operation_aborted);
}

// Needs `mu_` held and the node still queued. `node` must not refer to the list element itself,
// which the erase destroys; callers pass a copy of the front pointer.
void WaitPrimitive::grant_locked(const Node& node, std::uint8_t how, Grants& grants) {
  queue_.erase(node->pos);
  node->phase = WaitNode::Phase::granted;
  node->grant = how;
  grants.push_back(node);
}

void WaitPrimitive::grant_all_locked(std::uint8_t how, Grants& grants) {
  while (!queue_.empty()) {
    const Node node = queue_.front();
    grant_locked(node, how, grants);
  }
}

// Delivers grants, to be called without `mu_`. A returned grant may admit another waiter whose
// context is gone too, so this loops until nothing comes back.
void WaitPrimitive::wake(Grants grants) {
  while (!grants.empty()) {
    Grants returned;
    for (const Node& node : grants) {
      if (node->completion->post([self = shared_from_this(), node] { self->woken(node); })) continue;
      // The waiter's context is gone: the grant goes to someone else.
      std::lock_guard lock(mu_);
      // Just a grant not yet settled is handed back; marking the node done keeps it from being
      // returned twice.
      if (node->phase == WaitNode::Phase::granted || node->phase == WaitNode::Phase::withdrawn) {
        node->phase = WaitNode::Phase::done;
        if (!grant_survives_cancel(*node)) on_grant_returned(*node, returned);
      }
    }
    grants = std::move(returned);
  }
}

// Runs on the waiter's executor and settles the grant. A cancellation that arrived since the grant
// has set the phase to withdrawn: the grant then passes on and the waiter gets operation_aborted,
// unless this grant survives cancellation.
void WaitPrimitive::woken(const Node& node) {
  Grants returned;
  bool withdrawn = false;
  {
    std::lock_guard lock(mu_);
    withdrawn = node->phase == WaitNode::Phase::withdrawn && !grant_survives_cancel(*node);
    if (withdrawn) on_grant_returned(*node, returned);
    node->phase = WaitNode::Phase::done;
  }
  wake(std::move(returned));
  node->completion->complete(withdrawn ? error_code(asio::error::operation_aborted) : error_code());
}

// What happens depends on how far the node has come. A queued one leaves and fails at once, a
// granted one is marked for woken() to settle, and a finished one is left alone.
void WaitPrimitive::cancel(const Node& node) {
  Grants returned;
  bool fail = false;
  {
    std::lock_guard lock(mu_);
    if (node->phase == WaitNode::Phase::queued) {
      queue_.erase(node->pos);
      node->phase = WaitNode::Phase::done;
      // Lets the derived state admit waiters that this one was holding back.
      on_waiter_left(returned);
      fail = true;
    } else if (node->phase == WaitNode::Phase::granted) {
      // Its wake-up is already on the way; woken() hands the grant back.
      node->phase = WaitNode::Phase::withdrawn;
    }
  }
  wake(std::move(returned));
  if (fail) node->completion->post_complete(asio::error::operation_aborted);
}

// Fails the queued waiters and, through `closed_`, refuses later ones. Grants already on their way
// are not recalled.
void WaitPrimitive::close_waiters() {
  std::list<Node> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapping the queue out lets the completions be posted after the lock is released.
    taken.swap(queue_);
    for (const Node& node : taken) node->phase = WaitNode::Phase::done;
  }
  for (const Node& node : taken) node->completion->post_complete(asio::error::operation_aborted);
}

// Counts queued waiters; one that has been granted but has not resumed is no longer included.
std::size_t WaitPrimitive::waiter_count() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---------------------------------------------------------------------------------------------
// Helpers

bool is_strand(const asio::any_io_executor& ex) {
  // target() matches the exact type, so a strand over some other executor type is not recognised.
  // The first form is the one spawn() creates.
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr || is_lane(ex);
}

namespace {

// Unlike WaitInitiation it ignores the cancellation slot: the job may refer to the waiting
// coroutine's frame, so the wait lasts until the job has returned.
struct BlockingInitiation {
  BlockingPool* pool;

  template <typename Handler>
  void operator()(Handler&& handler, std::move_only_function<void()> job) const {
    const asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto completion = PendingCompletion::create(WaitHandler(std::forward<Handler>(handler)), ex, true);
    asio::post(*pool, [completion, job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        // The exception stops here and the waiter resumes without an error, so a job whose failure
        // matters must carry it out itself.
        report_exception(std::current_exception());
      }
      // Posted before the job is counted off, so once drain_blocking_jobs() sees zero the wake-ups
      // of the finished jobs are already queued.
      completion->post_complete(error_code());
      completion->job_done();
    });
  }
};

}  // namespace

asio::awaitable<void> on_blocking_pool(std::move_only_function<void()> job) {
  return on_blocking_pool(blocking_pool(), std::move(job));
}

asio::awaitable<void> on_blocking_pool(BlockingPool& pool, std::move_only_function<void()> job) {
  const BlockingInitiation initiation{&pool};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable,
                                                                                  std::move(job));
}

// Returns false when jobs still run after `grace`. Jobs can finish during the wait because it
// releases the registry lock. If the context shuts down with a job still running, the waiter's
// frame is kept for good.
bool drain_blocking_jobs(asio::execution_context& ctx, std::chrono::steady_clock::duration grace) {
  const std::shared_ptr<Registry> registry = asio::use_service<WaiterService>(ctx).registry();
  std::unique_lock lock(registry->mu);
  return registry->idle.wait_for(lock, grace, [&] { return registry->blocking_jobs == 0; });
}

void report_exception(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    report_task_panic(e.what());
  } catch (...) {
    report_task_panic("panic");
  }
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// One generator per thread, seeded on its first use there, so drawing needs no lock.
std::minstd_rand& select_rng() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

// ---------------------------------------------------------------------------------------------
// Primitive states

class NotifyState final : public WaitPrimitive {
 public:
  // How a grant was made decides what happens when its waiter withdraws: one from notify_one()
  // passes to the next waiter or becomes the permit, one from notify_waiters() lapses.
  static constexpr std::uint8_t kByOne = 0;
  static constexpr std::uint8_t kByAll = 1;

  void notify_one() {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      pass_permit_locked(grants);
    }
    wake(std::move(grants));
  }

  // Leaves no permit behind, so with nobody queued it has no effect on later waiters.
  void notify_waiters() {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      grant_all_locked(kByAll, grants);
    }
    wake(std::move(grants));
  }

  bool try_take() {
    std::lock_guard lock(mu_);
    return std::exchange(permit_, false);
  }

 private:
  bool try_acquire_locked(WaitNode&, Grants&) override { return std::exchange(permit_, false); }

  void on_grant_returned(WaitNode& node, Grants& grants) override {
    if (node.grant == kByOne) pass_permit_locked(grants);
  }

  void pass_permit_locked(Grants& grants) {
    if (queue_.empty()) {
      // Setting a flag, not counting: two notifications with nobody waiting let one later waiter
      // through.
      permit_ = true;
      return;
    }
    const Node first = queue_.front();
    grant_locked(first, kByOne, grants);
  }

  bool permit_ = false;
};

// Waiters name the generation they have seen. If 4 was seen and a notification has made it 5, the
// wait is granted at once, so a notification between reading the number and queueing is not lost.
class BroadcastState final : public WaitPrimitive {
 public:
  void notify_all() {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      // Raised under the same lock that empties the queue, so a waiter is either queued in time
      // for this notification or sees the new number.
      ++generation_;
      grant_all_locked(0, grants);
    }
    wake(std::move(grants));
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

 private:
  bool try_acquire_locked(WaitNode& node, Grants&) override { return node.arg != generation_; }

  std::uint64_t generation_ = 0;
};

class SemaphoreState final : public WaitPrimitive {
 public:
  explicit SemaphoreState(std::size_t permits) : permits_(permits) {}

  bool try_take() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  void release() {
    Grants grants;
    {
      // The permit is added and handed on in one locked step, so a newcomer cannot take it ahead
      // of those queued.
      std::lock_guard lock(mu_);
      ++permits_;
      hand_out_locked(grants);
    }
    wake(std::move(grants));
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  bool try_acquire_locked(WaitNode&, Grants&) override { return take_locked(); }

  void on_grant_returned(WaitNode&, Grants& grants) override {
    ++permits_;
    hand_out_locked(grants);
  }

  // Only when nobody queued before us: FIFO.
  bool take_locked() {
    if (permits_ == 0 || !queue_.empty()) return false;
    --permits_;
    return true;
  }

  // Each grant takes its permit here, before the waiter resumes. With 2 permits and 3 waiters, two
  // are granted and the third stays queued with the count at 0.
  void hand_out_locked(Grants& grants) {
    while (permits_ > 0 && !queue_.empty()) {
      --permits_;
      const Node first = queue_.front();
      grant_locked(first, 0, grants);
    }
  }

  // Free permits; those granted to waiters that have not resumed yet are already deducted.
  std::size_t permits_;
};

// Either one writer or any number of readers hold the lock, and waiters are served in order. Holds
// are counted when granted, not when the waiter resumes.
class RwLockState final : public WaitPrimitive {
 public:
  static constexpr std::uint8_t kRead = 0;
  static constexpr std::uint8_t kWrite = 1;

  bool try_take(std::uint8_t kind) {
    // A throwaway node lets the immediate attempt share the rules of a queued wait; it never
    // enters the queue.
    WaitNode probe;
    probe.kind = kind;
    Grants none;
    std::lock_guard lock(mu_);
    return try_acquire_locked(probe, none);
  }

  void release(std::uint8_t kind) {
    Grants grants;
    {
      std::lock_guard lock(mu_);
      give_back_locked(kind);
      hand_out_locked(grants);
    }
    wake(std::move(grants));
  }

 private:
  bool try_acquire_locked(WaitNode& node, Grants&) override {
    // Readers also stand behind a non-empty queue, so a steady stream of them cannot starve a
    // waiting writer.
    if (writer_ || !queue_.empty()) return false;
    if (node.kind == kRead) {
      ++readers_;
      return true;
    }
    if (readers_ != 0) return false;
    writer_ = true;
    return true;
  }

  void on_grant_returned(WaitNode& node, Grants& grants) override {
    give_back_locked(node.kind);
    hand_out_locked(grants);
  }

  // A writer that gave up at the head of the queue may let the readers behind it in.
  void on_waiter_left(Grants& grants) override { hand_out_locked(grants); }

  void give_back_locked(std::uint8_t kind) {
    if (kind == kRead) {
      --readers_;
    } else {
      writer_ = false;
    }
  }

  // Grants from the front while the rules allow. With a free lock and the queue read, read, write,
  // read, the first two readers enter and the writer stops the loop; it gets its turn when both
  // have released, and the last reader follows it.
  void hand_out_locked(Grants& grants) {
    while (!queue_.empty() && !writer_) {
      const Node first = queue_.front();
      if (first->kind == kWrite) {
        if (readers_ != 0) break;
        writer_ = true;
        grant_locked(first, 0, grants);
        break;
      }
      ++readers_;
      grant_locked(first, 0, grants);
    }
  }

  std::size_t readers_ = 0;
  bool writer_ = false;
};

// Joiners wait on this state, and finish() wakes them all. The cancellation signal is confined to
// the task's strand, while the result is guarded by `mu_`.
class TaskState final : public WaitPrimitive {
 public:
  TaskState(asio::any_io_executor strand, std::shared_ptr<Registry> registry)
      : strand(std::move(strand)), registry_(std::move(registry)) {}

  void abort() {
    // Stored before anything else, so an exception that ends the task from here on is classed as
    // an abort.
    abort_requested_.store(true, std::memory_order_release);
    if (finished()) return;
    auto self = std::static_pointer_cast<TaskState>(shared_from_this());
    // The signal belongs to the strand: emitting it anywhere else would race the task.
    registry_->post(strand, [self] {
      // The coroutine may have ended while this was queued, and then there is nothing left to
      // cancel.
      if (!self->ended_on_strand_) self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // On the strand, when the coroutine has ended.
  void finish(const std::exception_ptr& error) {
    ended_on_strand_ = true;
    TaskExit exit = TaskExit::completed;
    if (error) {
      // Once an abort was requested, any exception counts as its effect and is not reported. A
      // task that returns normally is `completed` even after an abort request.
      if (abort_requested_.load(std::memory_order_acquire)) {
        exit = TaskExit::aborted;
      } else {
        report_exception(error);
        exit = TaskExit::panicked;
      }
    }
    Grants grants;
    {
      // Result, flag and grants change under one lock, so a joiner is either queued and woken here
      // or finds the task finished.
      std::lock_guard lock(mu_);
      finished_ = true;
      exit_ = exit;
      grant_all_locked(0, grants);
    }
    wake(std::move(grants));
  }

  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // Meaningful once finished() is true; before that it reads `completed`, the initial value.
  TaskExit exit() const {
    std::lock_guard lock(mu_);
    return exit_;
  }

  const asio::any_io_executor strand;
  asio::cancellation_signal signal;  // used on the strand only

 private:
  bool try_acquire_locked(WaitNode&, Grants&) override { return finished_; }

  std::shared_ptr<Registry> registry_;
  std::atomic<bool> abort_requested_{false};
  bool ended_on_strand_ = false;  // strand only
  bool finished_ = false;         // guarded by mu_
  TaskExit exit_ = TaskExit::completed;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Panic hook

namespace {

using PanicHook = std::function<void(std::string_view)>;

// The mutex and the slot below are never deleted, so a report made while static objects are being
// destroyed still finds them.
std::mutex& hook_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const PanicHook>& hook_slot() {
  static auto* slot = new std::shared_ptr<const PanicHook>;
  return *slot;
}

void default_panic_hook(std::string_view what) {
  std::string line = "unhandled exception in task: ";
  line.append(what);
  line.push_back('\n');
  // The line goes out in one call, so that lines from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void set_task_panic_hook(std::function<void(std::string_view what)> hook) {
  // An empty function is stored as null, which brings the default hook back.
  auto installed = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(installed);
}

void report_task_panic(std::string_view what) noexcept {
  try {
    std::shared_ptr<const PanicHook> hook;
    {
      // The hook is copied under the lock and called outside it. It may therefore install another
      // hook itself, and one replaced meanwhile lives until its call ends.
      std::lock_guard lock(hook_mutex());
      hook = hook_slot();
    }
    if (hook) {
      (*hook)(what);
    } else {
      default_panic_hook(what);
    }
  } catch (...) {
    // A failing hook must not take the reporting thread down with it.
  }
}

// ---------------------------------------------------------------------------------------------
// Public primitives

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
// Coroutines still waiting resume with operation_aborted; they hold the shared state themselves,
// so it outlives this object.
Notify::~Notify() { state_->close_waiters(); }
void Notify::notify_one() { state_->notify_one(); }
void Notify::notify_waiters() { state_->notify_waiters(); }
std::size_t Notify::waiter_count() const { return state_->waiter_count(); }

bool Notify::try_notified() { return state_->try_take(); }

asio::awaitable<void> Notify::notified() {
  // The local copy keeps the state alive across the suspension, even if the Notify is destroyed
  // meanwhile.
  const std::shared_ptr<detail::NotifyState> state = state_;
  // A stored permit is taken without suspending. One that arrives after this test is not lost,
  // because the wait tries again under the lock before it queues.
  if (state->try_take()) co_return;
  co_await state->wait(0, 0);
}

Broadcast::Broadcast() : state_(std::make_shared<detail::BroadcastState>()) {}
Broadcast::~Broadcast() { state_->close_waiters(); }
void Broadcast::notify_all() { state_->notify_all(); }
std::uint64_t Broadcast::generation() const { return state_->generation(); }
std::size_t Broadcast::waiter_count() const { return state_->waiter_count(); }

asio::awaitable<void> Broadcast::wait() {
  const std::shared_ptr<detail::BroadcastState> state = state_;
  // The generation is read when the coroutine starts, that is when it is awaited, not when wait()
  // is called. To catch notifications from an earlier moment, read generation() then and use
  // wait_changed().
  co_await state->wait(0, state->generation());
}

asio::awaitable<void> Broadcast::wait_changed(std::uint64_t seen) {
  const std::shared_ptr<detail::BroadcastState> state = state_;
  co_await state->wait(0, seen);
}

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back before the new one is taken over; the self-assignment test
    // keeps a permit from releasing itself.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  // Moving the pointer out empties the permit, so a second release, or the destructor after a
  // move, gives nothing back twice.
  if (auto state = std::move(state_)) state->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() { state_->close_waiters(); }
std::size_t AsyncSemaphore::available() const { return state_->available(); }

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  const std::shared_ptr<detail::SemaphoreState> state = state_;
  // When others are queued the immediate attempt fails and this caller lines up behind them. If
  // the wait throws, no Permit is made and the withdrawn grant has already been passed on.
  if (!state->try_take()) co_await state->wait(0, 0);
  co_return Permit(state);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (!state_->try_take()) return std::nullopt;
  return Permit(state_);
}

// A mutex is a semaphore with one permit, and its guard is that permit.
AsyncMutex::AsyncMutex() : permits_(1) {}
AsyncMutex::~AsyncMutex() = default;
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return permits_.acquire(); }
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return permits_.try_acquire(); }
// Also true while the lock is on its way to a waiter that has not resumed yet.
bool AsyncMutex::is_locked() const { return permits_.available() == 0; }

template <bool Exclusive>
AsyncRwLock::Guard<Exclusive>::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

template <bool Exclusive>
AsyncRwLock::Guard<Exclusive>& AsyncRwLock::Guard<Exclusive>::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <bool Exclusive>
AsyncRwLock::Guard<Exclusive>::~Guard() {
  unlock();
}

template <bool Exclusive>
void AsyncRwLock::Guard<Exclusive>::unlock() {
  // The guard's type tells which hold to give back; emptying the pointer first makes a repeated
  // unlock harmless.
  if (auto state = std::move(state_)) state->release(Exclusive ? detail::RwLockState::kWrite : detail::RwLockState::kRead);
}

// The guard members are defined in this source file, so both forms are instantiated here for code
// that sees just the header.
template class AsyncRwLock::Guard<false>;
template class AsyncRwLock::Guard<true>;

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}
AsyncRwLock::~AsyncRwLock() { state_->close_waiters(); }

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  const std::shared_ptr<detail::RwLockState> state = state_;
  // The kind must match in the attempt, the wait and the guard type, since the guard later gives
  // back that kind of hold.
  if (!state->try_take(detail::RwLockState::kRead)) co_await state->wait(detail::RwLockState::kRead, 0);
  co_return ReadGuard(state);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  const std::shared_ptr<detail::RwLockState> state = state_;
  if (!state->try_take(detail::RwLockState::kWrite)) co_await state->wait(detail::RwLockState::kWrite, 0);
  co_return WriteGuard(state);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!state_->try_take(detail::RwLockState::kRead)) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!state_->try_take(detail::RwLockState::kWrite)) return std::nullopt;
  return WriteGuard(state_);
}

// ---------------------------------------------------------------------------------------------
// Tasks

void TaskHandle::abort() const {
  if (state_) state_->abort();
}

// An empty handle counts as finished, in line with join(), which reports `completed` for it.
bool TaskHandle::is_finished() const { return !state_ || state_->finished(); }

asio::awaitable<TaskExit> TaskHandle::join() const {
  const std::shared_ptr<detail::TaskState> state = state_;
  if (!state) co_return TaskExit::completed;
  // If the task ends between this test and the wait, the wait is granted at once because it checks
  // the flag again.
  if (!state->finished()) co_await state->wait(0, 0);
  co_return state->exit();
}

// Returns before the task has run any step. The posted start and the completion handler both hold
// the state, so the signal and the result live until finish() even if the handle is dropped.
TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // A lane runs one thread: it is the task's strand already, and a strand over it would only
  // add a queue and a lock to every completion.
  auto state = std::make_shared<detail::TaskState>(is_lane(ex) ? ex : asio::make_strand(ex), detail::registry_of(ex));
  // Started from inside its strand: co_spawn would otherwise run the task's first steps
  // inline in the caller, and an abort could overtake the start.
  asio::post(state->strand, [state, task = std::move(task)]() mutable {
    // Binding the slot to the completion handler is what makes abort() reach the operation the
    // task is currently awaiting.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](const std::exception_ptr& error) { state->finish(error); }));
  });
  return TaskHandle(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Interval

namespace {
std::chrono::steady_clock::duration positive(std::chrono::steady_clock::duration period) {
  // A zero or negative period becomes 1 ms; otherwise each tick would already be due and a loop
  // over tick() would never suspend.
  return period > std::chrono::steady_clock::duration::zero() ? period : std::chrono::milliseconds(1);
}
}  // namespace

// Without an explicit first time the first tick comes one period from now, not at once.
Interval::Interval(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period)
    : Interval(ex, period, detail::deadline_after(positive(period))) {}

Interval::Interval(const asio::any_io_executor& ex, std::chrono::steady_clock::duration period,
                   std::chrono::steady_clock::time_point first)
    : timer_(ex), period_(positive(period)), next_(first) {}

asio::awaitable<void> Interval::tick() {
  // An overdue tick returns without suspending.
  if (std::chrono::steady_clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  // The clock is read again, since the wait may have ended later than `next_`.
  advance(std::chrono::steady_clock::now());
}

bool Interval::try_tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  advance(now);
  return true;
}

void Interval::reset() { next_ = detail::deadline_after(period_); }

void Interval::advance(std::chrono::steady_clock::time_point now) {
  // A tick taken on time keeps the fixed grid, and one later than the tolerance starts a new grid
  // from now, so missed ticks do not come in a burst. With a 10 s period and a tick due at 100 s,
  // a punctual one sets 110; one at 125 s, if past the tolerance, sets 135.
  next_ = now > next_ + kLateTolerance ? now + period_ : next_ + period_;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // The timer lives in the coroutine frame, and a cancelled wait leaves by exception, so code
  // after the sleep does not run then.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel::base
