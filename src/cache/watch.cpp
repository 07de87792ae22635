// The recursive inotify watcher and the debounced watch of the primary hub.
#include "cache/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/write_guard.hpp"

namespace quorvel::cache {

namespace {

constexpr std::string_view kWatchLog = "gpu_quorvel_worker::modules::cache::watch";
// IN_ONLYDIR and IN_DONT_FOLLOW make the kernel refuse files and symbolic links, so a link inside
// the hub does not pull its target into the watch.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

using base::fs::last_error;

// The unbounded channel between the watcher's thread and the watch task.
struct Channel {
  std::mutex mutex;
  std::deque<WatchNotification> queue;
  bool closed = false;
  base::Notify notify;

  void push(WatchNotification n) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(n));
    }
    // Signalled after the mutex is released, so the woken task does not run straight into it.
    notify.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    notify.notify_one();
  }
  // A queued notification, or none; `closed_out` tells an empty closed channel apart.
  std::optional<WatchNotification> try_pop(bool& closed_out) {
    std::lock_guard lock(mutex);
    // Closed is reported only once the queue is drained, so notifications pushed before the close
    // are still delivered.
    closed_out = closed && queue.empty();
    if (queue.empty()) return std::nullopt;
    WatchNotification n = std::move(queue.front());
    queue.pop_front();
    return n;
  }
};

}  // namespace

// Shared by the watcher's thread, which executes `run`, and the caller of `watch`. The mutex
// covers `dirs` alone; the descriptors and callbacks are set before the thread starts and not
// replaced afterwards.
struct RecursiveWatcher::State {
  base::fs::UniqueFd inotify;
  base::fs::UniqueFd wake;
  Handler handler;
  std::function<void()> on_stop;
  std::mutex mutex;
  // Maps a watch descriptor to its folder, since an inotify event carries only the descriptor and
  // the entry's name.
  std::map<int, std::filesystem::path> dirs;
  std::thread thread;

  // Adds `dir` and every folder below it (links not followed). Entries found inside a
  // folder that appeared after the watch began are reported, since their own events may
  // have come before the folder was watched.
  std::expected<void, std::error_code> add_tree(const std::filesystem::path& dir, bool report_contents) {
    // The watch is placed before the folder is listed. An entry created between the two steps may
    // then be seen twice, whereas the other order could miss it.
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(last_error());
    {
      std::lock_guard lock(mutex);
      dirs[wd] = dir;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // Failing to list is no error, as the folder is already watched and may just have been
    // removed.
    if (ec) return {};
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (report_contents) handler(WatchNotification{{it->path()}, std::nullopt});
      struct stat st {};
      // lstat keeps links from being descended into. A subfolder's failure is dropped, so one that
      // vanishes meanwhile does not end the walk of its siblings.
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)add_tree(it->path(), report_contents);
    }
    return {};
  }

  // Waits without a timeout on both descriptors until the destructor writes to `wake` or a call
  // fails. Leaving through a failure calls on_stop, so the consumer learns that no more events
  // will come.
  void run() {
    alignas(inotify_event) char buffer[65536];
    while (true) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // stopped: no on_stop
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(WatchNotification{{}, std::string("inotify read failed: ") + last_error().message()});
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        // Records vary in length: a fixed header, then ev->len bytes of padded name. With a
        // 16-byte header and a len of 16, the next record starts 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev);
      }
    }
    if (on_stop) on_stop();
  }

  void handle(const inotify_event& ev) {
    // Tested before the lookup, because an overflow event belongs to no watch and would be dropped
    // as unknown. The events lost are gone for good, so an error without paths is passed on.
    if (ev.mask & IN_Q_OVERFLOW) {
      handler(WatchNotification{{}, std::string("inotify event queue overflowed")});
      return;
    }
    std::filesystem::path path;
    {
      // Held only for the lookup: add_tree below takes the same non-recursive mutex and would
      // deadlock.
      std::lock_guard lock(mutex);
      const auto it = dirs.find(ev.wd);
      if (it == dirs.end()) return;
      path = it->second;
      // The kernel has already ended this watch, for instance because the folder was deleted, so
      // its entry must go before the descriptor is looked up again.
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
    }
    if (ev.len > 0) path /= std::string(ev.name);
    handler(WatchNotification{{path}, std::nullopt});
    // An inotify watch does not reach into subfolders. If "a/b" is created at once, the parent may
    // report only "a"; add_tree then watches both and reports "b" itself.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) (void)add_tree(path, true);
  }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<RecursiveWatcher>, std::error_code> RecursiveWatcher::create(Handler handler,
                                                                                          std::function<void()> on_stop) {
  auto state = std::make_unique<State>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return std::unexpected(last_error());
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return std::unexpected(last_error());
  state->handler = std::move(handler);
  state->on_stop = std::move(on_stop);
  // The state lives on the heap, so this pointer stays valid when the unique_ptr moves into the
  // watcher, and the destructor joins the thread before the state is freed.
  State* raw = state.get();
  state->thread = std::thread([raw] {
    // An exception escaping a thread function would end the process. Here it is reported and the
    // consumer is told that the watcher stopped.
    try {
      raw->run();
    } catch (const std::exception& e) {
      base::report_task_panic(e.what());
      if (raw->on_stop) raw->on_stop();
    }
  });
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(state)));
}

// Walks the tree on the caller's thread and does not report what is already there.
std::expected<void, std::error_code> RecursiveWatcher::watch(const std::filesystem::path& root) {
  return state_->add_tree(root, false);
}

// The thread uses the state's descriptors and callbacks, so it is woken and joined before they are
// destroyed. Destroying a joinable std::thread would also end the process.
RecursiveWatcher::~RecursiveWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

asio::awaitable<void> watch_primary_hub(core::SharedModuleContext ctx, std::shared_ptr<OriginServices> services,
                                        std::filesystem::path hub, WatchOptions options) {
  const std::string shown = hub.string();
  std::error_code ec;
  std::filesystem::create_directories(hub, ec);
  if (ec) {
    log::warn(kWatchLog, "cannot create primary hub for model watch", {{"path", shown}, {"error", ec.message()}});
    co_return;
  }
  auto channel = std::make_shared<Channel>();
  // Both callbacks share ownership of the channel, so it exists for as long as the watcher's
  // thread may push.
  auto watcher = RecursiveWatcher::create([channel](WatchNotification n) { channel->push(std::move(n)); },
                                          [channel] { channel->close(); });
  if (!watcher) {
    log::warn(kWatchLog, "cannot create primary model watcher", {{"path", shown}, {"error", watcher.error().message()}});
    co_return;
  }
  if (auto watching = (*watcher)->watch(hub); !watching) {
    log::warn(kWatchLog, "cannot watch primary model hub", {{"path", shown}, {"error", watching.error().message()}});
    co_return;
  }
  log::info(kWatchLog, "watching primary model hub", {{"path", shown}});

  using Clock = std::chrono::steady_clock;
  // A watcher error counts as an external change, since whatever it hid is unknown.
  auto counts = [&hub](const WatchNotification& n) { return n.error.has_value() || is_external_change(n.paths, hub); };
  while (true) {
    bool closed = false;
    std::optional<WatchNotification> first = channel->try_pop(closed);
    if (closed) co_return;
    if (!first) {
      co_await channel->notify.notified();
      continue;
    }
    bool dirty = counts(*first);
    // Each further notification moves the deadline, but never past this limit. With a debounce of
    // 2 s and a max_delay of 10 s, an event every second would postpone the announcement until 10
    // s after the first, not for ever.
    const Clock::time_point limit = Clock::now() + options.max_delay;
    Clock::time_point deadline = std::min(Clock::now() + options.debounce, limit);
    while (true) {
      if (auto next = channel->try_pop(closed)) {
        // One external change marks the whole burst. Notifications that do not count still extend
        // the quiet time.
        dirty = counts(*next) || dirty;
        deadline = std::min(Clock::now() + options.debounce, limit);
        continue;
      }
      if (closed) co_return;
      const bool woken = co_await base::with_deadline(deadline, channel->notify.notified());
      if (!woken) break;
    }
    // A burst without an external change or error announces nothing. Whatever arrives during the
    // emit waits in the channel and opens the next burst.
    if (dirty) co_await emit_models_event(*ctx, *services, "external");
  }
}

asio::awaitable<void> cache_watch_task(core::SharedModuleContext ctx, std::shared_ptr<OriginServices> services,
                                       WatchOptions options) {
  CacheRoots roots = co_await cache_roots_on_blocking_pool(ctx->manifest_path);
  // The inventory is built before the watch starts, and `services` must be used here before it is
  // moved away below.
  co_await refresh_model_inventory(roots, *services);
  co_await watch_primary_hub(std::move(ctx), std::move(services), hub_dir(roots.primary.host_path), options);
}

}  // namespace quorvel::cache
