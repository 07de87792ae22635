// Model target locks: one asynchronous mutex per cache target (a repository folder in the
// primary cache or in the shared origin), so that import and staging never write one target
// at the same time. The process-wide registry keeps only weak handles.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async_sync.hpp"

namespace quorvel::cache {

enum class TargetStorage { primary, shared };

// "primary" or "shared".
std::string_view target_storage_word(TargetStorage storage);

struct ModelTarget {
  std::string path;  // the target folder; keyed by its components, so "a//b/" equals "a/b"
  TargetStorage storage = TargetStorage::primary;
};

// The target of a repository in a root's hub: keyed on the folder name, so "a/b" and "a--b"
// share one lock. Fails for an id that validate_repo_id refuses.
std::expected<ModelTarget, std::string> model_target_for_repo(const std::filesystem::path& root,
                                                              std::string_view repo_id, TargetStorage storage);

using ModelTargetLock = std::shared_ptr<base::AsyncMutex>;

// The live lock of the target, or a new one; equal targets share a lock while any holder
// (or waiter) keeps it. Error: "model target lock registry is unavailable".
std::expected<ModelTargetLock, std::string> model_target_lock(const ModelTarget& target);

// A held target lock; keeps the lock itself alive so the registry hands it to later callers.
struct ModelTargetGuard {
  ModelTargetLock lock;
  base::AsyncMutex::Guard guard;
};

// Waits for the lock (suspending the task, not a thread).
boost::asio::awaitable<ModelTargetGuard> hold_model_target(ModelTargetLock lock);

}  // namespace quorvel::cache
