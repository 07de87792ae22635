// Model target locks: one asynchronous mutex per cache target (a repository in the primary
// cache or in the shared origin), so that import and staging never write one target at the
// same time. The process-wide registry keeps only weak handles.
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
  std::string text;  // the target's name; keyed by its components, so "a//b/" equals "a/b"
  TargetStorage storage = TargetStorage::primary;
};

// The target of a repository: the storage and the repository's folder name, so "a/b" and
// "a--b" (one folder) share one lock. The root only checks the id: it is not part of the key,
// so a cache root named through a link and by its canonical path is one target. Fails for an
// id that validate_repo_id refuses.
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
