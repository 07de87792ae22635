// The process runtime: one io_context driven by one thread per CPU, and the process-wide pool
// that blocking work (file walks, hashing, copies, fsync, blocking library calls) runs on, so
// that no runtime thread ever blocks.
//
//   base::Runtime runtime;                       // one thread per CPU available to us
//   base::spawn(runtime.executor(), async_main(runtime));
//   runtime.run();                               // until something calls runtime.stop()
//
//   auto config = co_await base::run_blocking([] { return read_worker_config(); });
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_core.hpp"

namespace quorvel::base {

// CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

// A runtime thread count as configured: a positive decimal number, else 0 (one per CPU).
std::size_t parse_thread_count(const char* text);

class Runtime {
 public:
  // How long destruction waits for blocking jobs still running for this runtime's tasks.
  static constexpr std::chrono::seconds kBlockingDrainGrace{5};

  // `threads` 0 means one per available CPU; there are as many connection lanes (lanes.hpp).
  explicit Runtime(std::size_t threads = 0);
  // Stops, joins the threads started by start(), and waits (up to kBlockingDrainGrace) for
  // blocking jobs of its tasks; when some are still running the io_context is left alive,
  // since those jobs still refer to their tasks.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return *context_; }
  asio::any_io_executor executor() noexcept { return context_->get_executor(); }
  std::size_t thread_count() const noexcept { return threads_; }

  // Runs the runtime on the calling thread plus thread_count() - 1 others until stop().
  // An exception escaping a handler goes to the panic hook and the thread carries on.
  void run();
  // Runs all thread_count() threads in the background; join() or the destructor ends them.
  void start();
  // Makes every runtime thread return; safe from any thread, also a runtime thread.
  void stop();
  // Waits for the threads started by start() (after stop()).
  void join();

  // Runs `task` to its end and returns its result. The runtime must be running (start())
  // and the caller must not be one of its threads.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    auto result = asio::co_spawn(*context_, detail::capture(std::move(task)), asio::use_future);
    if constexpr (std::is_void_v<T>) {
      result.get();
    } else {
      return std::move(*result.get());
    }
  }

 private:
  void run_thread();

  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t threads_;
  std::vector<std::thread> background_;
};

// The pool blocking jobs run on. Threads are started as jobs need them, up to a limit, and
// end after a while without work, so an idle worker keeps only its runtime threads. Jobs are
// started in the order they were posted. `asio::post(blocking_pool(), fn)` queues one.
class BlockingPool : public asio::execution_context {
 public:
  static constexpr std::chrono::seconds kIdleThreadLifetime{10};
  // How long destruction waits for queued and running jobs.
  static constexpr std::chrono::seconds kDrainGrace{5};

  class executor_type {
   public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}
    BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept { return {}; }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <typename F>
    void execute(F&& f) const {
      pool_->submit(std::move_only_function<void()>(std::forward<F>(f)));
    }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    BlockingPool* pool_;
  };

  explicit BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_lifetime = kIdleThreadLifetime,
                        std::chrono::steady_clock::duration drain_grace = kDrainGrace);
  // Waits (up to the drain grace) until every queued job has run and every running one has
  // returned; the threads are never joined. A job still blocked after the grace keeps the
  // pool's state alive and the jobs queued behind it still run later: nothing queued is
  // dropped. Safe from one of the pool's own jobs, which then runs queued jobs itself while
  // it waits instead of waiting for itself.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }
  void submit(std::move_only_function<void()> job);
  // Threads alive right now (running a job or idle).
  std::size_t thread_count() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  // Shared with the threads, which may outlive the pool object.
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::duration drain_grace_;
};

// The process-wide blocking pool (created on first use, never destroyed: a job stuck in a
// system call must not hold up process exit).
BlockingPool& blocking_pool();

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's result. An
// exception from fn goes to the panic hook and is rethrown to the caller. Not cancellable: an
// aborted caller still waits for fn to return, then stops at its next suspension point.
template <typename F>
  requires std::is_invocable_v<F&>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  std::exception_ptr error;
  // A void fn sets the placeholder, so that one job serves both.
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
  std::move_only_function<void()> job = [&fn, &error, &result] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result.emplace();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await detail::on_blocking_pool(pool, std::move(job));
  if (error) {
    detail::report_exception(error);
    std::rethrow_exception(error);
  }
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*result);
  }
}

// run_blocking_on the process-wide pool: file walks, hashing, copies, blocking library calls.
template <typename F>
  requires std::is_invocable_v<F&>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking_on(blocking_pool(), std::move(fn));
}

}  // namespace quorvel::base
