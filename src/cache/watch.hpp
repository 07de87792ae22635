// The cache watch: an inotify watcher on its own thread over the whole primary hub (folders
// created later included), and the task that turns outside changes into a debounced
// "worker:models_event" with the origin "external".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/origin.hpp"
#include "core/module.hpp"

namespace quorvel::cache {

// One event with its full paths, or a watcher error (a lost event counts as a change).
struct WatchNotification {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
};

// A recursive inotify watch. The handler runs on the watcher's thread.
class RecursiveWatcher {
 public:
  using Handler = std::function<void(WatchNotification)>;
  // `on_stop` runs on the watcher's thread when it ends for good (after a read failure).
  static std::expected<std::unique_ptr<RecursiveWatcher>, std::error_code> create(Handler handler,
                                                                                 std::function<void()> on_stop = {});
  // Watches `root` and every folder below it, links not followed.
  std::expected<void, std::error_code> watch(const std::filesystem::path& root);
  // Stops and joins the thread.
  ~RecursiveWatcher();

  struct State;

 private:
  explicit RecursiveWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct WatchOptions {
  std::chrono::steady_clock::duration debounce = std::chrono::seconds(2);
  // A hub that never stays quiet still reports this long after its first change.
  std::chrono::steady_clock::duration max_delay = std::chrono::seconds(30);
};

// The watch loop on `hub`; returns when set-up fails (logged) or the watcher ends. The
// inventory it rebuilds lists the shared origin through `services`.
boost::asio::awaitable<void> watch_primary_hub(core::SharedModuleContext ctx, std::shared_ptr<OriginServices> services,
                                               std::filesystem::path hub, WatchOptions options = {});

// The session's cache-watch task without the process-runtime clean-up: resolves the roots,
// rebuilds the stored inventory, then watches the primary hub.
boost::asio::awaitable<void> cache_watch_task(core::SharedModuleContext ctx, std::shared_ptr<OriginServices> services,
                                              WatchOptions options = {});

}  // namespace quorvel::cache
