// Spawned tasks with abort and join, and the process-wide hook that receives exceptions
// escaping a task (the "unhandled" error report is recorded through it).
//
// Each task runs on a strand of its own: its code never runs on two threads at once, and
// abort is delivered in step with it. `abort()` requests terminal cancellation: the operation
// the task waits in fails with operation_aborted, and so does every later co_await, so the
// task stops at its next suspension point (a `run_blocking` job it waits for runs to its end
// first). Dropping a TaskHandle detaches the task; ScopedTask aborts on destruction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/async_core.hpp"

namespace quorvel::base {

namespace detail {
class TaskState;
}

enum class TaskExit : std::uint8_t {
  completed,  // the coroutine returned
  aborted,    // it ended after abort() was requested, by an exception (normally the abort's)
  panicked,   // an exception escaped it without an abort; the panic hook has seen it
};

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation; harmless when the task has finished or was aborted before.
  void abort() const;
  // True once the task has ended (an empty handle counts as finished).
  bool is_finished() const;
  // Waits for the end of the task. Cancelling the wait does not touch the task.
  asio::awaitable<TaskExit> join() const;

  bool valid() const noexcept { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `ex`. None of the task runs before spawn returns.
TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

inline TaskHandle spawn(asio::io_context& ctx, asio::awaitable<void> task) {
  return spawn(asio::any_io_executor(ctx.get_executor()), std::move(task));
}

// Owns a task and aborts it when destroyed (without waiting for it).
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&& other) noexcept : handle_(std::exchange(other.handle_, TaskHandle())) {}
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::exchange(other.handle_, TaskHandle());
    }
    return *this;
  }
  ~ScopedTask() { handle_.abort(); }

  const TaskHandle& handle() const noexcept { return handle_; }
  // Gives the task up without aborting it.
  TaskHandle release() noexcept { return std::exchange(handle_, TaskHandle()); }

 private:
  TaskHandle handle_;
};

// Installs the hook that sees every exception escaping a task, a runtime thread or a blocking
// job: `what` is the exception's what(), or "panic" when it is not a std::exception. An empty
// function restores the default, which writes one line to standard error. The hook may run
// on any thread and must not throw.
void set_task_panic_hook(std::function<void(std::string_view what)> hook);

// Hands `what` to the current hook; for thread boundaries outside the runtime.
void report_task_panic(std::string_view what) noexcept;

}  // namespace quorvel::base
