// The runtime's threads and the process-wide blocking pool.
#include "base/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/async_task.hpp"
#include "base/lanes.hpp"

namespace quorvel::base {

namespace {

// Enough threads that a few long copies or hashes cannot starve short blocking calls.
std::size_t blocking_pool_threads() { return std::clamp<std::size_t>(4 * available_cpus(), 16, 64); }

void run_until_stopped(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      report_task_panic(e.what());
    } catch (...) {
      report_task_panic("panic");
    }
  }
}

// An io_context whose handlers can be destroyed ahead of the context itself.
class LaneContext final : public asio::io_context {
 public:
  LaneContext() : asio::io_context(1) {}
  using asio::execution_context::shutdown;
};

// A runtime's connection lanes: io_contexts of one thread each.
struct LaneSet {
  explicit LaneSet(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // A concurrency hint of one: the scheduler then keeps hand-overs on the running thread.
      contexts.push_back(std::make_unique<LaneContext>());
      work.emplace_back(contexts.back()->get_executor());
    }
  }

  void start() {
    std::lock_guard lock(mu);
    if (!threads.empty()) return;
    for (const auto& context : contexts) threads.emplace_back([c = context.get()] { run_until_stopped(*c); });
  }
  void stop() {
    for (const auto& context : contexts) context->stop();
  }
  void join() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu);
      running.swap(threads);
    }
    for (std::thread& thread : running) thread.join();
  }

  // Destroys what the lanes' tasks hold while the main context still lives; the lanes' own
  // services stay until the main context, whose frames may hold lane sockets, has gone.
  void shut_down() {
    for (const auto& context : contexts) context->shutdown();
  }

  std::vector<std::unique_ptr<LaneContext>> contexts;
  asio::io_context* main = nullptr;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::thread> threads;
};

// Kept by the main context and by every lane. The main context's service owns the lanes; it
// is destroyed only after every service of the main context has shut down, so no frame of
// the main context (an accept with a lane socket in flight, say) outlives the lanes.
class LaneService final : public asio::execution_context::service {
 public:
  using key_type = LaneService;
  static asio::execution_context::id id;

  explicit LaneService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<LaneSet> owned;  // the main context's only: a lane's would be a cycle
  LaneSet* set = nullptr;

 private:
  void shutdown() override {}
};

asio::execution_context::id LaneService::id;

LaneSet* lanes_of(asio::io_context& context) {
  if (!asio::has_service<LaneService>(context)) return nullptr;
  return asio::use_service<LaneService>(context).set;
}

}  // namespace

bool is_lane(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LaneService>(ctx)) return false;
  const LaneSet* set = asio::use_service<LaneService>(ctx).set;
  return set != nullptr && set->main != &ctx;
}

asio::any_io_executor next_lane(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LaneService>(ctx)) return ex;
  LaneSet* set = asio::use_service<LaneService>(ctx).set;
  if (set == nullptr || set->contexts.empty()) return ex;
  const std::size_t at = set->next.fetch_add(1, std::memory_order_relaxed) % set->contexts.size();
  return set->contexts[at]->get_executor();
}

asio::any_io_executor main_executor(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LaneService>(ctx)) return ex;
  LaneSet* set = asio::use_service<LaneService>(ctx).set;
  if (set == nullptr || set->main == nullptr) return ex;
  return set->main->get_executor();
}

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

Runtime::Runtime(std::size_t threads)
    : context_(std::make_unique<asio::io_context>()), threads_(threads > 0 ? threads : available_cpus()) {
  // Without outstanding work run() would return whenever every task happens to be waiting
  // on something outside Asio; the runtime lives until stop().
  work_.emplace(context_->get_executor());
  // One lane per runtime thread, also when that is one per CPU. With fewer lanes than CPUs,
  // connections share lanes before CPUs run out: a bulk file send is held to its lane's one
  // CPU, and a lane that the scheduler holds back under load stalls every connection on it
  // (with half as many lanes, the relay's p99 at 64 connections was twice nginx's).
  auto set = std::make_shared<LaneSet>(threads_);
  set->main = context_.get();
  for (const auto& lane : set->contexts) asio::use_service<LaneService>(*lane).set = set.get();
  auto& own = asio::use_service<LaneService>(*context_);
  own.set = set.get();
  own.owned = std::move(set);
}

Runtime::~Runtime() {
  stop();
  join();
  bool drained = detail::drain_blocking_jobs(*context_, kBlockingDrainGrace);
  if (LaneSet* lanes = lanes_of(*context_)) {
    for (const auto& lane : lanes->contexts) drained = detail::drain_blocking_jobs(*lane, kBlockingDrainGrace) && drained;
  }
  if (!drained) {
    // A job is still running against frames of these contexts; outliving it is the only
    // safe way out, and the process is on its way down anyway.
    work_.reset();
    static_cast<void>(context_.release());
    return;
  }
  if (LaneSet* lanes = lanes_of(*context_)) lanes->shut_down();
}

void Runtime::run() {
  LaneSet* lanes = lanes_of(*context_);
  lanes->start();
  std::vector<std::thread> others;
  others.reserve(threads_ - 1);
  for (std::size_t i = 1; i < threads_; ++i) others.emplace_back([this] { run_thread(); });
  run_thread();
  for (std::thread& thread : others) thread.join();
  lanes->join();
}

void Runtime::start() {
  lanes_of(*context_)->start();
  for (std::size_t i = 0; i < threads_; ++i) background_.emplace_back([this] { run_thread(); });
}

void Runtime::stop() {
  context_->stop();
  lanes_of(*context_)->stop();
}

void Runtime::join() {
  for (std::thread& thread : background_) {
    if (thread.joinable()) thread.join();
  }
  background_.clear();
  lanes_of(*context_)->join();
}

void Runtime::run_thread() { run_until_stopped(*context_); }

std::size_t parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value, 10);
  if (ec != std::errc() || at != end) return 0;
  return value;
}

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable wake;     // a job was queued, or the pool is closing
  std::condition_variable settled;  // a job ended or a thread left, while closing
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t max_threads = 1;
  std::chrono::steady_clock::duration idle_lifetime{};
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t busy = 0;
  bool closing = false;

  // Runs the oldest queued job with `lock` released, counted busy until it has returned.
  void run_next(std::unique_lock<std::mutex>& lock);
};

namespace {

// The pool whose job the calling thread runs, if any.
thread_local const void* current_pool_state = nullptr;

void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (...) {
    detail::report_exception(std::current_exception());
  }
  job = nullptr;  // whatever it holds goes before the next wait
}

}  // namespace

void BlockingPool::State::run_next(std::unique_lock<std::mutex>& lock) {
  auto job = std::move(jobs.front());
  jobs.pop_front();
  ++busy;
  lock.unlock();
  run_job(job);
  lock.lock();
  --busy;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_lifetime,
                           std::chrono::steady_clock::duration drain_grace)
    : state_(std::make_shared<State>()), drain_grace_(drain_grace) {
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
  state_->idle_lifetime = idle_lifetime;
}

BlockingPool::~BlockingPool() {
  State& s = *state_;
  const bool on_own_thread = current_pool_state == &s;
  const std::size_t own_busy = on_own_thread ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + drain_grace_;
  std::unique_lock lock(s.mu);
  s.closing = true;
  s.wake.notify_all();
  while (!s.jobs.empty() || s.busy > own_busy) {
    if (on_own_thread && !s.jobs.empty()) {
      // Our own job is the one holding a thread: take the queue's work instead of waiting.
      s.run_next(lock);
      continue;
    }
    if (s.settled.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.jobs.push_back(std::move(job));
  if (s.jobs.size() > s.idle && s.threads < s.max_threads) {
    ++s.threads;
    try {
      std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the job waits for one that is running or comes later. With none at
      // all it runs here rather than never.
      --s.threads;
      if (s.threads == 0) {
        auto only = std::move(s.jobs.back());
        s.jobs.pop_back();
        lock.unlock();
        only();
        return;
      }
    }
  }
  lock.unlock();
  s.wake.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
  State& s = *state;
  current_pool_state = &s;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.jobs.empty()) {
      if (s.closing) break;
      ++s.idle;
      s.wake.wait_for(lock, s.idle_lifetime, [&] { return !s.jobs.empty() || s.closing; });
      --s.idle;
      if (s.jobs.empty()) break;
    }
    s.run_next(lock);
    if (s.closing) s.settled.notify_all();
  }
  --s.threads;
  if (s.closing) s.settled.notify_all();
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool(blocking_pool_threads());
  return *pool;
}

}  // namespace quorvel::base
