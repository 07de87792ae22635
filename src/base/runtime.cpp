// The runtime's threads and the process-wide blocking pool.
#include "base/runtime.hpp"

#include <sched.h>

#include <algorithm>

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

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(blocking_pool_threads());
  return *pool;
}

}  // namespace quorvel::base
