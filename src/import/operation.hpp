// Import operations: one running model-folder import of a session (its request, cancel flag
// and stored result), the session's registry that holds at most one, and the task that runs
// the engine and publishes the result to every waiter.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"
#include "core/module.hpp"
#include "import/errors.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

using OperationResult = std::variant<Json, ImportError>;

class ImportOperation {
 public:
  explicit ImportOperation(ImportModelFolderPayload request) : request_(std::move(request)) {}

  const ImportModelFolderPayload& request() const { return request_; }
  const base::CancelFlag& cancel_flag() const { return canceled_; }
  bool is_canceled() const { return canceled_.is_cancelled(); }

  // Sets the flag once and wakes every waiter of the cancel notifier.
  void cancel();
  // Completes once the flag is set.
  boost::asio::awaitable<void> wait_canceled();
  // Stores the result once and wakes every waiter.
  void store_result(OperationResult result);
  std::optional<OperationResult> result() const;
  // Completes with a copy of the result once it is stored.
  boost::asio::awaitable<OperationResult> wait_result();

 private:
  ImportModelFolderPayload request_;
  base::CancelFlag canceled_;
  base::Broadcast cancel_notifier_;
  mutable std::mutex mu_;
  std::optional<OperationResult> result_;
  base::Broadcast done_;
};

using SharedOperation = std::shared_ptr<ImportOperation>;

class ImportOperationRegistry {
 public:
  // Joins the operation of an equal request, refuses a different or second one, or registers
  // a new operation (the caller spawns its task).
  struct Started {
    SharedOperation operation;
    bool is_new = false;
  };
  std::expected<Started, std::string> start_or_join(const ImportModelFolderPayload& request);
  SharedOperation find(const std::string& operation_id) const;
  std::vector<SharedOperation> list() const;
  // Removes the entry when it is this very operation.
  void remove(const SharedOperation& operation);

 private:
  mutable std::mutex mu_;
  std::map<std::string, SharedOperation> operations_;
};

using SharedRegistry = std::shared_ptr<ImportOperationRegistry>;

// The engine an operation runs (the real one by default; tests may hand their own).
using ImportEngine =
    std::function<boost::asio::awaitable<ImportResult<ImportOutcome>>(core::SharedModuleContext, SharedOperation)>;

// Runs the engine, clears the activity, leaves the registry and then stores the result, so
// that a request sent after the reply is not refused as already active.
boost::asio::awaitable<void> run_import_operation(core::SharedModuleContext ctx, SharedOperation operation,
                                                  SharedRegistry registry, ImportEngine engine);

// start_or_join and, for a new operation, its task spawned on `executor`.
std::expected<SharedOperation, std::string> start_or_join_import(const SharedRegistry& registry,
                                                                 const ImportModelFolderPayload& request,
                                                                 core::SharedModuleContext ctx,
                                                                 const boost::asio::any_io_executor& executor,
                                                                 ImportEngine engine);

}  // namespace quorvel::import
