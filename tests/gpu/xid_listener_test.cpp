// The Xid listener against the fake NVML: scripted events become journal entries, losses and
// coverage; the file is written at registration, per event, at most every idle interval and
// at the end of each cycle; failing cycles restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;
using nlohmann::json;
using namespace std::chrono_literals;

// Evaluated during static initialisation, so the call has been made before a test body runs. Its
// effect is what counts; the tests don't read the value.
const bool kXidListenerOnFakePath = fake::run_with_library_path(fake::full_dir());

constexpr const char* kUuidA = "GPU-aaaaaaaa-0000-0000-0000-000000000000";
constexpr const char* kUuidB = "GPU-bbbbbbbb-0000-0000-0000-000000000000";

// Runs the listener on its own thread with a stepping clock, recording every persisted
// journal, until `done` holds; then stops it.
class ListenerRun {
 public:
  // The default pause of 10 s is far longer than a scripted cycle, so a test sees a single cycle
  // unless it passes a short pause to watch the listener start again.
  ListenerRun(XidJournal& journal, std::filesystem::path path, std::int64_t clock_step,
              std::chrono::milliseconds pause = 10s)
      : journal_(journal), path_(std::move(path)) {
    settings_.wait_timeout_ms = 5;
    settings_.cycle_pause = pause;
    // The clock advances on each reading and returns the new value, so with a step of 1000 the
    // first reading is 1000. Times in the tests therefore depend on how often the listener reads
    // the clock, and an extra reading shifts the ones after it.
    settings_.clock = [this, clock_step] { return now_ += clock_step; };
    settings_.persist = [this](const std::filesystem::path& p, std::string_view bytes) {
      // The file is written before the bytes are recorded, so a test that sees the count also
      // finds the file in place. Failed writes are recorded too, which lets a test wait for
      // attempts that cannot succeed.
      auto written = persist_xid_journal(p, bytes);
      std::lock_guard lock(mutex_);
      persisted_.emplace_back(bytes);
      changed_.notify_all();
      return written;
    };
  }

  // Starts, waits for `persists` writes (the test fails after 10 s), stops.
  std::vector<std::string> until_persisted(std::size_t persists) {
    return until([&] { return persisted_.size() >= persists; });
  }

  // Starts, checks `condition` (under the lock) at every persist and every few
  // milliseconds, stops.
  template <typename Condition>
  std::vector<std::string> until(Condition condition) {
    // The thread borrows this object, the journal and the settings by reference. It is joined
    // before this function returns, so they need to outlive only the call.
    std::jthread thread([this](std::stop_token stop) { run_xid_listener(journal_, path_, settings_, stop); });
    {
      // The inner scope releases the lock before the join. The write that closes a cycle takes the
      // same mutex in the persist callback, so joining with the lock held would deadlock.
      std::unique_lock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      bool reached = condition();
      while (!reached && std::chrono::steady_clock::now() < deadline) {
        // The short timeout is needed because some conditions read the fake's log, which does not
        // signal `changed_`. Waking without a notification makes them checked again.
        changed_.wait_for(lock, 5ms);
        reached = condition();
      }
      EXPECT_TRUE(reached) << "the listener did not get there";
    }
    thread.request_stop();
    // Joining before the copy puts the writes made while stopping into the result, such as the one
    // that ends an open cycle.
    thread.join();
    std::lock_guard lock(mutex_);
    return persisted_;
  }

 private:
  XidJournal& journal_;
  std::filesystem::path path_;
  XidListenerSettings settings_;
  std::int64_t now_ = 0;  // touched only by the listener thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> persisted_;
};

// The boot id is what makes the listener write its file, so tests that count writes start from
// this state.
XidJournalState booted() {
  XidJournalState state;
  state.boot_id = "boot-x";
  return state;
}

TEST(XidListener, ScriptedEventsBecomeEventsLossesAndCoverage) {
  // The second GPU supports no events and is not registered, yet an event naming it is still kept,
  // only without coverage. The third has no UUID to key an entry by. An event with a null GPU
  // becomes a loss, and result 999 ends the cycle.
  fake::FakeNvml fake(json{{"gpus",
                            {{{"uuid", kUuidA}},
                             {{"uuid", kUuidB}, {"supported_events", 0}},
                             {{"name", "no uuid"}}}},
                           {"xid_events",
                            {{{"gpu", 0}, {"data", 31}},
                             {{"gpu", 0}, {"data", 999}},
                             {{"gpu", nullptr}, {"data", 43}},
                             {{"gpu", 1}, {"data", 79}},
                             {{"gpu", 0}, {"type", 1}, {"data", 0}},
                             {{"result", 999}}}}});
  XidJournal journal(booted());
  const auto path = fake.dir() / "state" / "xid-journal.json";
  ListenerRun run(journal, path, 1000);
  // Registration, five events, the end of the cycle.
  const auto persisted = run.until_persisted(7);
  ASSERT_EQ(persisted.size(), 7u);

  XidJournalState expected = booted();
  // With steps of 1000, registration reads 1000 and the five events read 3000 to 7000. The event
  // of type 1 at 7000 adds no entry but still causes a write, and the end of the cycle closes the
  // coverage at 8000. The loss lands on the first GPU alone, the only one being listened to.
  expected.gpus[kUuidA] = GpuJournal{{{31, 3000}, {999, 4000}}, {{1000, 8000}}, {{5000, 5000, 1, XidLossReason::unattributed}}};
  expected.gpus[kUuidB] = GpuJournal{{{79, 6000}}, {}, {}};
  EXPECT_EQ(journal.copy(), expected);
  EXPECT_EQ(base::fs::read_file(path).value(), *write_xid_journal(expected));

  // The first write already holds an empty stretch from 1000 to 1000, so the start of listening is
  // on disk before an event arrives. The second GPU has no entry yet.
  XidJournalState registered = booted();
  registered.gpus[kUuidA].coverage = {{1000, 1000}};
  EXPECT_EQ(persisted.front(), *write_xid_journal(registered));

  EXPECT_EQ(fake.log_lines(), (std::vector<std::string>{"nvmlInit_v2", "nvmlEventSetCreate", "nvmlDeviceRegisterEvents 0 8",
                                                        "nvmlEventSetFree", "nvmlShutdown"}));
}

TEST(XidListener, IdleCoverageIsWrittenAtMostEveryInterval) {
  // Six waits that time out bring no events but move the clock, so the only reason to write
  // between registration and the end is grown coverage.
  json timeouts = json::array();
  for (int i = 0; i < 6; ++i) timeouts.push_back({{"timeout", true}});
  timeouts.push_back({{"result", 999}});
  fake::FakeNvml fake(json{{"gpus", {{{"uuid", kUuidA}}}}, {"xid_events", timeouts}});
  XidJournal journal(booted());
  ListenerRun run(journal, fake.dir() / "xid-journal.json", 10'000);
  const auto persisted = run.until_persisted(4);
  ASSERT_EQ(persisted.size(), 4u) << "registration, two idle writes 30 s apart, the end of the cycle";

  std::vector<std::int64_t> coverage_ends;
  for (const auto& bytes : persisted) {
    const json file = json::parse(bytes);
    coverage_ends.push_back(file["gpus"][kUuidA]["coverage"][0]["to"].get<std::int64_t>());
  }
  // Registration reads 10,000 and the timeouts read 30,000 to 80,000. The interval runs from a
  // reading at 20,000, so writes fall due at 50,000 and 80,000. The end of the cycle at 90,000 is
  // written without waiting for the interval.
  EXPECT_EQ(coverage_ends, (std::vector<std::int64_t>{10'000, 50'000, 80'000, 90'000}));
}

TEST(XidListener, WithoutABootIdTheJournalStaysInMemory) {
  fake::FakeNvml fake(json{{"gpus", {{{"uuid", kUuidA}}}},
                           {"xid_events", {{{"gpu", 0}, {"data", 13}}, {{"result", 999}}}}});
  XidJournal journal;
  ListenerRun run(journal, fake.dir() / "xid-journal.json", 1000);
  // No write will come to wait for, so the test watches the fake's log for the shutdown that
  // closes the cycle.
  const auto persisted = run.until([&] {
    const auto lines = fake.log_lines();
    return std::find(lines.begin(), lines.end(), "nvmlShutdown") != lines.end();
  });
  EXPECT_TRUE(persisted.empty());
  EXPECT_FALSE(std::filesystem::exists(fake.dir() / "xid-journal.json"));
  EXPECT_EQ(journal.copy().gpus.at(kUuidA).events, (std::deque<XidJournalEvent>{{13, 3000}}));
}

TEST(XidListener, FailingCyclesEndAndStartAgain) {
  struct Case {
    const char* what;
    json returns;
    std::vector<std::string> cycle;
  };
  // Each list is one full cycle. A failed initialisation needs no shutdown, while a failed
  // registration must still free the event set and shut down, or resources would pile up with each
  // restart.
  const Case cases[] = {
      {"initialisation fails", {{"nvmlInit_v2", 9}}, {"nvmlInit_v2"}},
      {"registration fails",
       {{"nvmlDeviceRegisterEvents", 3}},
       {"nvmlInit_v2", "nvmlEventSetCreate", "nvmlEventSetFree", "nvmlShutdown"}},
      {"the wait fails",
       json::object(),
       {"nvmlInit_v2", "nvmlEventSetCreate", "nvmlDeviceRegisterEvents 0 8", "nvmlEventSetFree", "nvmlShutdown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One failing result is scripted for each of three cycles, as the last case uses one up per
    // cycle and has to get through two.
    fake::FakeNvml fake(json{{"gpus", {{{"uuid", kUuidA}}}},
                             {"returns", c.returns},
                             {"xid_events", {{{"result", 999}}, {{"result", 999}}, {{"result", 999}}}}});
    XidJournal journal(booted());
    ListenerRun run(journal, fake.dir() / "xid-journal.json", 1000, 1ms);
    run.until([&] { return fake.log_lines().size() >= 2 * c.cycle.size(); });
    const auto lines = fake.log_lines();
    ASSERT_GE(lines.size(), 2 * c.cycle.size());
    // The modulo compares the second cycle with the same list as the first. Lines beyond two
    // cycles are ignored because a third may have begun before the stop.
    for (std::size_t i = 0; i < 2 * c.cycle.size(); ++i) EXPECT_EQ(lines[i], c.cycle[i % c.cycle.size()]) << i;
    EXPECT_TRUE(journal.copy().live.empty());
  }
}

TEST(XidListener, EachCycleAddsACoverageSegment) {
  // The single failing result ends the first cycle, so the second stays open until the test stops
  // it.
  fake::FakeNvml fake(json{{"gpus", {{{"uuid", kUuidA}}}}, {"xid_events", {{{"result", 999}}}}});
  XidJournal journal(booted());
  ListenerRun run(journal, fake.dir() / "xid-journal.json", 1000, 1ms);
  // First cycle: registration and end; second: registration.
  run.until_persisted(3);
  const XidJournalState state = journal.copy();
  const auto& coverage = state.gpus.at(kUuidA).coverage;
  ASSERT_EQ(coverage.size(), 2u);
  // A restarted cycle must open a new segment instead of stretching the old one, which would claim
  // coverage for the time nobody was listening.
  EXPECT_LT(coverage[0].to, coverage[1].from) << "the pause between cycles is a gap";
  EXPECT_TRUE(state.live.empty()) << "stopping ends the cycle";
}

TEST(XidListener, EventsOfASixtyFifthGpuLeaveNoTrace) {
  XidJournalState full = booted();
  // These 64 entries fill the journal, so the GPU that the fake reports cannot get one.
  for (int i = 0; i < 64; ++i) full.gpus["GPU-" + std::to_string(100 + i)].coverage = {{1, 2}};
  fake::FakeNvml fake(json{{"gpus", {{{"uuid", kUuidA}}}},
                           {"xid_events", {{{"gpu", 0}, {"data", 31}}, {{"gpu", nullptr}, {"data", 43}}, {{"result", 999}}}}});
  XidJournal journal(full);
  ListenerRun run(journal, fake.dir() / "xid-journal.json", 1000);
  run.until_persisted(4);
  // The full comparison also shows that the event without a GPU was not charged to the 64 kept
  // entries, as none of them is live.
  EXPECT_EQ(journal.copy(), full);
}

TEST(XidListener, FailedWritesAreLoggedAndMemoryKeepsTheNewerState) {
  std::mutex mutex;
  std::vector<std::string> lines;
  base::log::install_for_tests(base::log::Config{base::log::Filter::info(), base::log::Format::json, false});
  base::log::set_sink_for_tests([&](std::string_view line) {
    // Lines arrive from the listener thread, so the list needs its own lock.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  fake::FakeNvml fake(json{{"gpus", {{{"uuid", kUuidA}}}},
                           {"xid_events", {{{"gpu", 0}, {"data", 31}}, {{"result", 999}}}}});
  std::ofstream(fake.dir() / "plain") << "a file where a folder should be";
  const auto path = fake.dir() / "plain" / "xid-journal.json";
  XidJournal journal(booted());
  ListenerRun run(journal, path, 1000);
  // Registration, the event and the end of the cycle each attempt a write, and each fails because
  // a plain file stands where the folder should be. That gives the three warnings expected below.
  run.until_persisted(3);
  // The listener has been joined by now, so no line can reach the sink while it is being removed.
  base::log::set_sink_for_tests({});
  base::log::uninstall_for_tests();

  EXPECT_EQ(journal.copy().gpus.at(kUuidA).events, (std::deque<XidJournalEvent>{{31, 3000}}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_TRUE(json::accept(line)) << line;
    EXPECT_NE(line.find("could not persist the Xid journal"), std::string::npos) << line;
    EXPECT_NE(line.find(path.string()), std::string::npos) << line;
    EXPECT_NE(line.find("create directory"), std::string::npos) << line;
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quorvel::gpu
