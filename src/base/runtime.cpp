// The runtime's threads and the process-wide blocking pool.
#include "base/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/async_task.hpp"

namespace quorvel::base {

namespace {

// Enough threads that a few long copies or hashes cannot starve short blocking calls.
std::size_t blocking_pool_threads() { return std::clamp<std::size_t>(4 * available_cpus(), 16, 64); }

}  // namespace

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
}

Runtime::~Runtime() {
  stop();
  join();
  if (!detail::drain_blocking_jobs(*context_, kBlockingDrainGrace)) {
    // A job is still running against frames of this context; outliving it is the only
    // safe way out, and the process is on its way down anyway.
    work_.reset();
    static_cast<void>(context_.release());
  }
}

void Runtime::run() {
  std::vector<std::thread> others;
  others.reserve(threads_ - 1);
  for (std::size_t i = 1; i < threads_; ++i) others.emplace_back([this] { run_thread(); });
  run_thread();
  for (std::thread& thread : others) thread.join();
}

void Runtime::start() {
  for (std::size_t i = 0; i < threads_; ++i) background_.emplace_back([this] { run_thread(); });
}

void Runtime::stop() { context_->stop(); }

void Runtime::join() {
  for (std::thread& thread : background_) {
    if (thread.joinable()) thread.join();
  }
  background_.clear();
}

void Runtime::run_thread() {
  for (;;) {
    try {
      context_->run();
      return;
    } catch (const std::exception& e) {
      report_task_panic(e.what());
    } catch (...) {
      report_task_panic("panic");
    }
  }
}

std::size_t parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, ec] = std::from_chars(text, end, value, 10);
  if (ec != std::errc() || at != end) return 0;
  return value;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_lifetime)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_lifetime_(idle_lifetime) {}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the job waits for one that is running or comes later. With none at
      // all it runs here rather than never.
      --threads_;
      if (threads_ == 0) {
        auto only = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        only();
        return;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_lifetime_, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) break;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      detail::report_exception(std::current_exception());
    }
    job = nullptr;  // whatever it holds goes before the next wait
    lock.lock();
  }
  --threads_;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool(blocking_pool_threads());
  return *pool;
}

}  // namespace quorvel::base
