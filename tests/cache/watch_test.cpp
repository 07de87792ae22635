// Repository write guards, the classification of watch notifications, and the real inotify
// watch of a temp hub with outside writers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "base/log.hpp"
#include "cache/inventory.hpp"
#include "cache/models_event.hpp"
#include "cache/watch.hpp"
#include "cache/write_guard.hpp"
#include "cache_fixture.hpp"
#include "core/outbound.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using testing::make_repo;
using testing::revision_of;

// The hub root used by the classification tests. Paths under it are handed to the classifier as
// plain data, so the tests need no folder of that name.
const stdfs::path kHub = "/srv/cache/hub";

// Turns hub-relative names into full paths and asks is_external_change for its verdict at `now`. A
// name with a leading slash is kept as it is, which lets a test name a path outside the hub, and
// an empty name becomes the hub itself. Passing a later `now` looks past the quiet time without
// sleeping.
bool external(const std::vector<std::string>& rel, Clock::time_point now = Clock::now()) {
  std::vector<stdfs::path> paths;
  for (const auto& r : rel) paths.push_back(r.starts_with('/') ? stdfs::path(r) : kHub / r);
  return is_external_change(paths, kHub, now);
}

TEST(CacheWriteGuard, QuietTimeAfterTheLastRelease) {
  const auto start = Clock::now();
  {
    // The folder name is the repository id with "models--" in front and its slash written as "--".
    // The block ends the guard's life, so the checks below run after the release.
    auto guard = begin_repo_write("quiet/one");
    EXPECT_EQ(guard.folder(), "models--quiet--one");
    EXPECT_FALSE(external({"models--quiet--one/snapshots/x"}));
  }
  // `start` was read before the guard was released, so this moment is at most one second after the
  // release, however slowly the test runs.
  EXPECT_FALSE(external({"models--quiet--one/a"}, start + 1s));
  // Here the clock is read after the release, so at least three seconds lie between. Together with
  // the check above this puts the end of the quiet time between one and three seconds.
  EXPECT_TRUE(external({"models--quiet--one/a"}, Clock::now() + 3s));
  // Two guards: the quiet time begins with the second release.
  auto first = std::make_optional(begin_repo_write("quiet/two"));
  auto second = std::make_optional(begin_repo_write("quiet/two"));
  first.reset();
  // Ten seconds ahead is past any quiet time the first release could have started, so the silence
  // must come from the second guard, which is still held.
  EXPECT_FALSE(external({"models--quiet--two"}, Clock::now() + 10s));
  second.reset();
  EXPECT_FALSE(external({"models--quiet--two"}));
  // A guard taken during the quiet time cancels it until its own release.
  auto again = std::make_optional(begin_repo_write("quiet/two"));
  EXPECT_FALSE(external({"models--quiet--two"}, Clock::now() + 10s));
  again.reset();
  EXPECT_FALSE(external({"models--quiet--two"}, Clock::now() + 1s));
  EXPECT_TRUE(external({"models--quiet--two"}, Clock::now() + 3s));
}

TEST(CacheWriteGuard, NotificationClassificationTable) {
  // Held for the whole test: rows on the a-b folder and its side files are silent because of this
  // guard. No guard exists for table/other, so its silent rows depend on the shape of the name
  // alone.
  auto guard = begin_repo_write("table/a-b");
  struct Case {
    std::vector<std::string> paths;
    bool external;
  };
  const std::vector<Case> cases = {
      {{"models--table--a-b.vrel.lock"}, false},
      {{"models--table--a-b.vrel.manifest.ok"}, false},
      {{"models--table--a-b.vrel.manifest.ok.tmp"}, false},
      {{"models--table--a-b/blobs/x", "stray.txt"}, false},  // a named folder decides
      {{"models--table--a-b/x", "models--table--other/y"}, true},
      {{"models--table--other"}, true},
      {{""}, true},                  // the hub itself
      {{"stray.txt"}, true},         // names no repository
      {{"/elsewhere/models--x"}, true},
      // The worker's own staging and import folders are never outside changes.
      {{".staging-tmp/models--table--other/file"}, false},
      {{".staging-tmp"}, false},
      {{"models--table--other.staging-tmp-" + revision_of('a') + "/f"}, false},
      {{".models--table--other.vrel-import-" + revision_of('a') + "/f"}, false},
      {{".models--table--other.vrel-import-" + revision_of('a') + ".identity"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.paths) shown += p + " ";
    EXPECT_EQ(external(c.paths), c.external) << shown;
  }
}

// Collects log lines from every thread.
class LogLines {
 public:
  // The sink keeps a pointer to this object, so the object must outlive the sink and stay at its
  // address.
  LogLines() {
    base::log::install_for_tests(base::log::Config{});
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink is taken off before the members go, since a line logged later would otherwise reach a
  // destroyed mutex and vector.
  ~LogLines() {
    base::log::set_sink_for_tests({});
    base::log::uninstall_for_tests();
  }
  // Searches every line collected since construction, so a line logged before the call counts too.
  // Returns false once the limit has passed.
  bool wait_for(std::string_view text, std::chrono::seconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        // The lock ends with this block, before the sleep, so that logging threads can add lines
        // between two searches.
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A running watch task on a temporary hub. Member order matters: `tmp` must exist before `host`
// reads its path, and `logs` must be listening before the task starts.
struct WatchedHub {
  TempDir tmp;
  ScopedEnv host{"VREL_CACHE_HOST_PATH", tmp.path().c_str()};
  ScopedEnv shared{"VREL_MODELS_SHARED_PATH", nullptr};
  LogLines logs;
  std::optional<core::OutboundReceiver> rx;
  std::shared_ptr<OriginServices> no_nfs = std::make_shared<OriginServices>();
  base::TaskHandle task;

  explicit WatchedHub(WatchOptions options) {
    auto [tx, receiver] = core::make_outbound_queue(testing::test_runtime().executor(), 256);
    rx.emplace(std::move(receiver));
    auto ctx = testing::make_context(tx, tmp / "absent-manifest.json", "node-w");
    task = base::spawn(testing::test_runtime().executor(), cache_watch_task(ctx, no_nfs, options));
    // Waiting for this line means a test's first write comes after the watch is in place. Without
    // it an early change could go unreported and the test would fail at random.
    EXPECT_TRUE(logs.wait_for("watching primary model hub"));
  }
  ~WatchedHub() {
    // Abort only asks the task to end, and the join waits until it has. The queue, the log sink
    // and the folder are destroyed after that.
    task.abort();
    testing::test_runtime().block_on(task.join());
  }
  // The outer result is empty when the deadline passes and the inner one when the queue gives no
  // message. Both become nullopt, so a caller cannot tell them apart.
  std::optional<core::WsMessage> next(std::chrono::seconds limit = 30s) {
    auto got = testing::test_runtime().block_on(base::with_deadline(limit, rx->recv()));
    return got && *got ? std::optional<core::WsMessage>(std::move(**got)) : std::nullopt;
  }
};

TEST(CacheWatch, OutsideWritersAreReportedAndOwnWritesStaySilent) {
  WatchedHub hub(WatchOptions{300ms, 30s});
  {
    auto guard = begin_repo_write("org/own");
    make_repo(hub.tmp.path(), "org/own", revision_of('a'), {{"w", "own"}});
    std::this_thread::sleep_for(1500ms);  // well past the debounce, inside the guard
    EXPECT_FALSE(hub.rx->try_recv().has_value());
    // The inventory is refreshed while the guard is still held, so org/own is already known when
    // the outside copy arrives. The report below can then be expected to list exactly one added
    // model.
    testing::test_runtime().block_on(refresh_model_inventory(resolve_cache_roots(std::nullopt, std::nullopt, false), *hub.no_nfs));
  }
  // An outside process copies a model in (a real writer outside this process).
  const stdfs::path staged = hub.tmp / "outside";
  // Built beside the watched hub folder, not in it, so preparing the model causes no report. The
  // copy below is the first change inside the hub.
  make_repo(staged, "org/ext", revision_of('b'), {{"w", "ext"}});
  ASSERT_EQ(std::system(("cp -a " + (staged / "hub" / "models--org--ext").string() + " " + (hub.tmp / "hub").string()).c_str()), 0);
  auto message = hub.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, "worker:models_event");
  EXPECT_EQ(message->payload["reason"], "external");
  ASSERT_EQ(message->payload["added"].size(), 1u);
  EXPECT_EQ(message->payload["added"][0]["hfRepo"], "org/ext");
  EXPECT_FALSE(message->payload.contains("removed"));
  // Deleted by hand: only "removed", reason "removed".
  ASSERT_EQ(std::system(("rm -rf " + (hub.tmp / "hub" / "models--org--ext").string()).c_str()), 0);
  message = hub.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload["reason"], "removed");
  EXPECT_EQ(message->payload["removed"][0]["hfRepo"], "org/ext");
}

TEST(CacheWatch, ABurstOfChangesMakesOneReport) {
  // Ten writes 100 ms apart leave gaps far shorter than the 2 s of quiet the watch waits for, so
  // they must merge into one report.
  WatchedHub hub(WatchOptions{2s, 30s});
  for (int i = 0; i < 10; ++i) {
    make_repo(hub.tmp.path(), "burst/m" + std::to_string(i), revision_of('c'), {{"f", "x"}}, false);
    std::this_thread::sleep_for(100ms);
  }
  auto message = hub.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload["added"].size(), 10u);
  // Three seconds is longer than the 2 s debounce, so a second report for the same burst would
  // still show up here.
  EXPECT_FALSE(hub.next(3s).has_value());
}

TEST(CacheWatch, AHubThatNeverStaysQuietStillReports) {
  // Writes come about every 100 ms, so 2 s of quiet do not occur while the writer runs. The report
  // has to come from the second option, the 1 s limit.
  WatchedHub hub(WatchOptions{2s, 1s});
  std::atomic<bool> stop{false};
  // Set when the writer reaches its own 60 s limit. A report after that could be due to the hub
  // falling quiet, which is not what this test is about.
  std::atomic<bool> stopped_by_itself{false};
  std::thread writer([&] {
    const auto until = Clock::now() + 60s;
    for (int i = 0; !stop; ++i) {
      make_repo(hub.tmp.path(), "busy/m" + std::to_string(i), revision_of('d'), {{"f", "x"}}, false);
      std::this_thread::sleep_for(100ms);
      if (Clock::now() > until) {
        stopped_by_itself = true;
        break;
      }
    }
  });
  auto message = hub.next(60s);
  // Read before `stop` is set, directly after the wait, to record whether the hub was still busy
  // when the message came.
  const bool writer_was_running = !stopped_by_itself;
  stop = true;
  // Joined before the assertion below, because a failed ASSERT returns from the test and
  // destroying a joinable std::thread ends the process.
  writer.join();
  ASSERT_TRUE(message);
  EXPECT_TRUE(writer_was_running);
  EXPECT_GE(message->payload["added"].size(), 1u);
}

TEST(CacheWatch, AnUnwritableRootEndsTheWatchWithAWarning) {
  TempDir tmp;
  testing::write_text(tmp / "file", "x");
  LogLines logs;
  auto ctx = testing::make_context(tmp / "absent.json");
  // "file" is a regular file, so no folder can be made beneath it, even by root. The call must
  // return by itself, or block_on would hang.
  testing::test_runtime().block_on(watch_primary_hub(ctx, std::make_shared<OriginServices>(), tmp / "file" / "hub"));
  EXPECT_TRUE(logs.wait_for("cannot create primary hub for model watch", 1s));
}

TEST(CacheWatch, WatcherFollowsNewFoldersWithFullPaths) {
  TempDir tmp;
  std::mutex mutex;
  std::vector<stdfs::path> seen;
  // The callback writes to `mutex` and `seen`, which are declared before the watcher and so are
  // destroyed after it.
  auto watcher = RecursiveWatcher::create([&](WatchNotification n) {
    std::lock_guard lock(mutex);
    for (auto& p : n.paths) seen.push_back(p);
  });
  ASSERT_TRUE(watcher);
  // Both folders are created after this call, and the file may be written before the new folders
  // are being watched. Its full path must be reported all the same.
  ASSERT_TRUE((*watcher)->watch(tmp.path()));
  stdfs::create_directories(tmp / "a" / "b");
  testing::write_text(tmp / "a" / "b" / "c.bin", "x");
  const auto until = Clock::now() + 30s;
  bool found = false;
  while (!found && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    found = std::find(seen.begin(), seen.end(), tmp / "a" / "b" / "c.bin") != seen.end();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvel::cache
