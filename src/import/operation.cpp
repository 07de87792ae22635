// Import operations and their registry.
#include "import/operation.hpp"

#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/log.hpp"
#include "import/progress.hpp"

namespace quorvel::import {

// Keeps the state of a running import and lets many coroutines wait on it. The registry admits one
// operation at a time; the caller that creates it spawns run_import_operation, which runs the
// engine, clears the activity, unregisters the operation and stores its result, in that order.
// Cancelling only sets a flag and wakes waiters, so the engine has to notice it. Flag and result
// are set before their notifiers fire, since woken waiters check them again.
void ImportOperation::cancel() {
  canceled_.cancel();
  cancel_notifier_.notify_all();
}

boost::asio::awaitable<void> ImportOperation::wait_canceled() {
  for (;;) {
    // Read the generation before the flag: a cancel landing between the check and the wait then
    // changes the generation and ends the wait, where the opposite order could miss it.
    const auto seen = cancel_notifier_.generation();
    if (canceled_.is_cancelled()) co_return;
    co_await cancel_notifier_.wait_changed(seen);
  }
}

void ImportOperation::store_result(OperationResult result) {
  {
    std::lock_guard lock(mu_);
    // The first result wins; later ones are dropped without waking anyone.
    if (result_) return;
    result_ = std::move(result);
  }
  done_.notify_all();
}

std::optional<OperationResult> ImportOperation::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

boost::asio::awaitable<OperationResult> ImportOperation::wait_result() {
  for (;;) {
    const auto seen = done_.generation();
    // Works on a copy made under the lock, so each waiter gets the full result and late callers
    // still find it.
    if (auto stored = result()) co_return std::move(*stored);
    co_await done_.wait_changed(seen);
  }
}

std::expected<ImportOperationRegistry::Started, std::string> ImportOperationRegistry::start_or_join(
    const ImportModelFolderPayload& request) {
  std::lock_guard lock(mu_);
  if (auto found = operations_.find(request.operation_id); found != operations_.end()) {
    // The same id joins only if the whole request is equal; is_new = false tells the caller not to
    // start a second run.
    if (found->second->request() == request) return Started{found->second, false};
    return std::unexpected(
        fmt::format("model import operation {} is already running with a different plan", request.operation_id));
  }
  // One import per registry: while "a" runs, a request for "b" is refused with a text naming "a".
  if (!operations_.empty()) {
    return std::unexpected(fmt::format("model import operation {} is already active on this node", operations_.begin()->first));
  }
  auto operation = std::make_shared<ImportOperation>(request);
  operations_.emplace(request.operation_id, operation);
  return Started{operation, true};
}

SharedOperation ImportOperationRegistry::find(const std::string& operation_id) const {
  std::lock_guard lock(mu_);
  auto found = operations_.find(operation_id);
  return found == operations_.end() ? nullptr : found->second;
}

std::vector<SharedOperation> ImportOperationRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<SharedOperation> out;
  for (const auto& [id, operation] : operations_) out.push_back(operation);
  return out;
}

void ImportOperationRegistry::remove(const SharedOperation& operation) {
  std::lock_guard lock(mu_);
  auto found = operations_.find(operation->request().operation_id);
  // Compares the pointer as well as the id, so a newer operation that reuses the id is not removed
  // by an older one.
  if (found != operations_.end() && found->second == operation) operations_.erase(found);
}

boost::asio::awaitable<void> run_import_operation(core::SharedModuleContext ctx, SharedOperation operation,
                                                  SharedRegistry registry, ImportEngine engine) {
  std::optional<OperationResult> result;
  try {
    // The engine's by-value arguments stay out of the co_await expression (g++ 12 would
    // destroy them twice).
    auto running = engine(ctx, operation);
    auto ran = co_await std::move(running);
    if (ran) {
      // A separate try keeps an encoding failure apart from an engine failure: this one becomes a
      // serialize error, while an exception from the engine reaches the outer handler as an io
      // error.
      try {
        result.emplace(encode_import_outcome(*ran));
      } catch (const std::exception& e) {
        result.emplace(ImportError::serialize(e.what()));
      }
    } else {
      result.emplace(std::move(ran.error()));
    }
  } catch (const std::exception& e) {
    result.emplace(ImportError::io("model import task failed", e.what()));
  }
  clear_operation_activity(*ctx, operation->request().operation_id);
  // Out of the registry before any waiter sees the result: the reply then never races a
  // follow-up request into "already active".
  registry->remove(operation);
  operation->store_result(std::move(*result));
}

std::expected<SharedOperation, std::string> start_or_join_import(const SharedRegistry& registry,
                                                                 const ImportModelFolderPayload& request,
                                                                 core::SharedModuleContext ctx,
                                                                 const boost::asio::any_io_executor& executor,
                                                                 ImportEngine engine) {
  auto started = registry->start_or_join(request);
  if (!started) return std::unexpected(std::move(started.error()));
  // Only the caller that created the operation spawns the run; joiners just receive the shared
  // operation to wait on.
  if (started->is_new) {
    (void)base::spawn(executor, run_import_operation(std::move(ctx), started->operation, registry, std::move(engine)));
  }
  return started->operation;
}

}  // namespace quorvel::import
