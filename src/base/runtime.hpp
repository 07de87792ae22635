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

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_core.hpp"

namespace quorvel::base {

// CPUs this process may run on (its affinity mask), at least 1.
std::size_t available_cpus();

class Runtime {
 public:
  // How long destruction waits for blocking jobs still running for this runtime's tasks.
  static constexpr std::chrono::seconds kBlockingDrainGrace{5};

  // `threads` 0 means one per available CPU.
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

// The process-wide blocking pool (created on first use, never destroyed: a job stuck in a
// system call must not hold up process exit).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's
// result. An exception from fn goes to the panic hook and is rethrown to the caller. Not
// cancellable: an aborted caller still waits for fn to return, then stops at its next
// suspension point.
template <typename F>
  requires std::is_invocable_v<F&>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = [&fn, &error] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::on_blocking_pool(std::move(job));
    if (error) {
      detail::report_exception(error);
      std::rethrow_exception(error);
    }
  } else {
    std::optional<R> result;
    std::move_only_function<void()> job = [&fn, &error, &result] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::on_blocking_pool(std::move(job));
    if (error) {
      detail::report_exception(error);
      std::rethrow_exception(error);
    }
    co_return std::move(*result);
  }
}

}  // namespace quorvel::base
