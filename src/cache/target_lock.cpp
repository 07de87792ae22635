// Model target locks.
#include "cache/target_lock.hpp"

#include <map>
#include <mutex>

#include "cache/layout.hpp"
#include "cache/paths.hpp"

namespace quorvel::cache {

namespace {

struct LockRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<base::AsyncMutex>> locks;
};

LockRegistry& lock_registry() {
  static LockRegistry* r = new LockRegistry();
  return *r;
}

// Joins the storage word, a NUL and the path's components. A path cannot hold a NUL, so the two
// parts cannot run together. For "/a/b" the root component already is a slash, so none is added
// before "a" and the text stays "/a/b".
std::string target_key(const ModelTarget& target) {
  std::string key(target_storage_word(target.storage));
  key += '\0';
  const auto parts = path_components(target.text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 1 || (i == 1 && parts[0] != "/")) key += '/';
    key += parts[i];
  }
  return key;
}

}  // namespace

std::string_view target_storage_word(TargetStorage storage) {
  return storage == TargetStorage::shared ? "shared" : "primary";
}

std::expected<ModelTarget, std::string> model_target_for_repo(const std::filesystem::path& root,
                                                              std::string_view repo_id, TargetStorage storage) {
  // Only the error is used; the checked folder itself is dropped.
  auto dir = checked_hub_repo_dir(root, repo_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return ModelTarget{hf_repo_dir_name(repo_id), storage};
}

std::expected<ModelTargetLock, std::string> model_target_lock(const ModelTarget& target) {
  auto& r = lock_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.locks, [](const auto& entry) { return entry.second.expired(); });
  const std::string key = target_key(target);
  if (auto it = r.locks.find(key); it != r.locks.end()) {
    // The last holder may let go after the sweep above, without taking this mutex. The handle is
    // then empty and a new lock replaces the entry.
    if (auto live = it->second.lock()) return live;
  }
  auto created = std::make_shared<base::AsyncMutex>();
  r.locks[key] = created;
  return created;
}

boost::asio::awaitable<ModelTargetGuard> hold_model_target(ModelTargetLock lock) {
  auto guard = co_await lock->lock();
  // Members are destroyed in reverse order, so the guard unlocks before the handle to its mutex
  // goes.
  co_return ModelTargetGuard{std::move(lock), std::move(guard)};
}

}  // namespace quorvel::cache
