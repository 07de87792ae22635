// The Xid journal's bookkeeping (caps, evictions, loss merging, coverage), its views, and its
// file: exact bytes, strict reading, boot binding, atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "gpu/xid_journal.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gpu {
namespace {

using R = XidLossReason;

// Event times run one apart from `first_at`, so 300 events with the default start at 1000 and end
// at 1299. Pushing doesn't enforce the cap; that is left to `trim_xid_events` or to loading, which
// lets tests build an overfull journal.
GpuJournal with_events(std::size_t n, std::int64_t first_at = 1000) {
  GpuJournal journal;
  for (std::size_t i = 0; i < n; ++i) journal.push_xid_event(31, first_at + static_cast<std::int64_t>(i));
  return journal;
}

TEST(XidJournal, EventsBeyondTheCapBecomeOneEvictedLoss) {
  // 300 events against a cap of 256 drop the 44 oldest, those at 1000 to 1043, so 1044 becomes the
  // front. The loss keeps the first time, the last time and the number of what was dropped.
  GpuJournal journal = with_events(300);
  journal.trim_xid_events();
  ASSERT_EQ(journal.events.size(), 256u);
  EXPECT_EQ(journal.events.front().at, 1044);
  EXPECT_EQ(journal.events.back().at, 1299);
  EXPECT_EQ(journal.losses, (std::vector<XidLoss>{{1000, 1043, 44, R::evicted}}));

  // A trailing "evicted" loss absorbs the next evictions.
  GpuJournal earlier = with_events(258, 5000);
  // 258 events drop two, at 5000 and 5001. The last loss keeps its start of 100, moves its end to
  // 5001 and counts 5 + 2 = 7, while the unattributed loss before it stays as it was.
  earlier.losses = {{10, 20, 3, R::unattributed}, {100, 200, 5, R::evicted}};
  earlier.trim_xid_events();
  EXPECT_EQ(earlier.losses, (std::vector<XidLoss>{{10, 20, 3, R::unattributed}, {100, 5001, 7, R::evicted}}));
}

TEST(XidJournal, OnlyConsecutiveEvictionsMerge) {
  GpuJournal journal;
  // The second eviction is earlier than the first, so merging has to take the smaller start and
  // the larger end: 5..5 and 3..3 become 3..5 with count 2.
  journal.record_xid_loss(5, 5, R::evicted);
  journal.record_xid_loss(3, 3, R::evicted);
  EXPECT_EQ(journal.losses, (std::vector<XidLoss>{{3, 5, 2, R::evicted}}));
  journal.record_xid_loss(7, 7, R::unattributed);
  // Only the last loss is a candidate for merging. The unattributed loss at 7 stands between the
  // evictions, so this one opens a new entry, and two identical unattributed losses stay separate
  // because merging is reserved for evictions.
  journal.record_xid_loss(8, 8, R::evicted);
  journal.record_xid_loss(9, 9, R::unattributed);
  journal.record_xid_loss(9, 9, R::unattributed);
  EXPECT_EQ(journal.losses, (std::vector<XidLoss>{{3, 5, 2, R::evicted},
                                                  {7, 7, 1, R::unattributed},
                                                  {8, 8, 1, R::evicted},
                                                  {9, 9, 1, R::unattributed},
                                                  {9, 9, 1, R::unattributed}}));
}

TEST(XidJournal, TheThirtyThirdLossCompactsTheOldestTwo) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  GpuJournal journal;
  // Filling the vector directly bypasses `record_xid_loss`, which puts the list exactly at its cap
  // of 32 before the call under test.
  for (std::int64_t i = 0; i < 32; ++i) journal.losses.push_back({100 + i, 100 + i, 1, R::unattributed});
  // The two oldest losses overlap and are out of order, so the compacted one must take the minimum
  // start, 40, and the maximum end, 60. Their counts add up to four more than the maximum, which
  // would wrap to 3 if the sum did not saturate.
  journal.losses[0] = {50, 60, kMax - 1, R::evicted};
  journal.losses[1] = {40, 55, 5, R::unattributed};
  journal.record_xid_loss(900, 900, R::unattributed);
  ASSERT_EQ(journal.losses.size(), 32u);
  EXPECT_EQ(journal.losses.front(), (XidLoss{40, 60, kMax, R::compacted})) << "the count saturates";
  EXPECT_EQ(journal.losses.back(), (XidLoss{900, 900, 1, R::unattributed}));

  // Merging into a trailing eviction has to saturate as well: one more on a full counter would
  // wrap to 0 and make the loss look empty.
  journal.losses.back() = {900, 900, kMax, R::evicted};
  journal.record_xid_loss(901, 901, R::evicted);
  EXPECT_EQ(journal.losses.back().count, kMax);
}

TEST(XidJournal, CoverageKeepsTheNewestSegments) {
  GpuJournal journal;
  // Segment i covers i * 10 to i * 10 + 5. Trimming 40 to 32 drops the first eight, so the front
  // starts at 80 and the newest segment is 390 to 395.
  for (std::int64_t i = 0; i < 40; ++i) journal.coverage.push_back({i * 10, i * 10 + 5});
  journal.trim_xid_coverage();
  ASSERT_EQ(journal.coverage.size(), 32u);
  EXPECT_EQ(journal.coverage.front().from, 80);
  // 100 lies before the current end of 395, so a time that arrives late must leave the segment
  // alone.
  journal.extend_newest_coverage(100);
  EXPECT_EQ(journal.coverage.back().to, 395) << "never shrinks";
  journal.extend_newest_coverage(1000);
  EXPECT_EQ(journal.coverage.back().to, 1000);
}

TEST(XidJournal, StateKeepsAtMostSixtyFourGpus) {
  XidJournalState state;
  for (int i = 0; i < 64; ++i) ASSERT_NE(state.journal_entry_for_gpu("GPU-" + std::to_string(100 + i)), nullptr);
  // A null result is how a caller learns that the journal is full. The failed lookup must not
  // insert an entry either, which the size check below confirms.
  EXPECT_EQ(state.journal_entry_for_gpu("GPU-new"), nullptr);
  EXPECT_NE(state.journal_entry_for_gpu("GPU-100"), nullptr) << "a kept GPU is still found";
  EXPECT_EQ(state.gpus.size(), 64u);
}

TEST(XidJournal, LiveCoverageGrowsOnlyForLiveGpusWithSegments) {
  XidJournalState state;
  state.gpus["A"].coverage = {{10, 20}};
  state.gpus["B"].coverage = {{10, 20}};
  // The bare subscript creates an entry for C with no coverage, which sets it apart from D, a live
  // GPU with no entry.
  state.gpus["C"];
  state.live = {"A", "C", "D"};
  state.extend_live_coverage(50);
  EXPECT_EQ(state.gpus["A"].coverage.back().to, 50);
  EXPECT_EQ(state.gpus["B"].coverage.back().to, 20);
  // Extending needs an existing segment. C has none, and inventing one here would claim coverage
  // from a start nobody recorded.
  EXPECT_TRUE(state.gpus["C"].coverage.empty());
  // `contains` is used because a subscript would itself insert D and hide whether
  // `extend_live_coverage` had done so.
  EXPECT_FALSE(state.gpus.contains("D"));
}

TEST(XidJournal, ViewsCopyTheRequestedGpus) {
  XidJournalState state;
  state.boot_id = "boot-1";
  state.gpus["A"].events = {{13, 100}, {31, 200}, {48, 300}};
  state.gpus["A"].coverage = {{50, 400}};
  state.gpus["A"].losses = {{60, 60, 1, R::unattributed}};
  state.live = {"A"};
  XidJournal journal(state);

  // The repeated A collapses into one view and the order of the request is kept. B has no journal
  // but still gets an empty view that is not live, so a caller finds each requested GPU in the
  // answer.
  XidJournalView view = journal.snapshot({"A", "A", "B"}, 200, 999);
  EXPECT_EQ(view.boot_id, "boot-1");
  EXPECT_EQ(view.sampled_at, 999);
  EXPECT_EQ(view.events_since, 200);
  ASSERT_EQ(view.gpus.size(), 2u);
  // The lower bound is inclusive: the event at 200 stays and the one at 100 goes. Coverage and
  // losses are not filtered by it.
  EXPECT_EQ(view.gpus[0], (GpuXidView{"A", true, {{31, 200}, {48, 300}}, {{50, 400}}, {{60, 60, 1, R::unattributed}}}));
  EXPECT_EQ(view.gpus[1], (GpuXidView{"B", false, {}, {}, {}}));

  // 301 is just past the last event. Coverage and losses must still be returned, since they tell a
  // reader whether an empty event list means quiet or unobserved.
  const XidJournalView late = journal.snapshot({"A"}, 301, 999);
  EXPECT_TRUE(late.gpus[0].events.empty());
  EXPECT_EQ(late.gpus[0].coverage.size(), 1u);
  EXPECT_EQ(late.gpus[0].losses.size(), 1u);

  // Of 70 distinct ids the first 64 in request order are answered, so the last view is GPU-63 and
  // the other six are left out.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("GPU-" + std::to_string(i));
  EXPECT_EQ(journal.snapshot(many, 0, 0).gpus.size(), 64u);
  EXPECT_EQ(journal.snapshot(many, 0, 0).gpus.back().uuid, "GPU-63");

  EXPECT_EQ(xid_journal_view_json(journal.snapshot({"A"}, 250, 999)).dump(),
            R"({"bootId":"boot-1","sampledAt":999,"eventsSince":250,"gpus":[{"uuid":"A","live":true,)"
            R"("events":[{"code":48,"at":300}],"coverage":[{"from":50,"to":400}],)"
            R"("losses":[{"from":60,"to":60,"count":1,"reason":"unattributed"}]}]})");
  // A journal without a boot id writes an explicit null and an empty list, so the members are the
  // same as in a filled view.
  EXPECT_EQ(xid_journal_view_json(XidJournal().snapshot({}, 0, 1)).dump(),
            R"({"bootId":null,"sampledAt":1,"eventsSince":0,"gpus":[]})");
}

XidJournalState sample_state() {
  XidJournalState state;
  state.boot_id = "boot-1";
  // GPU-b is added before GPU-a, yet the expected file lists GPU-a first, so the output order
  // comes from the keys and not from insertion.
  state.gpus["GPU-b"].events = {{79, 2000}};
  state.gpus["GPU-a"].events = {{13, 1000}, {999, 1500}};
  state.gpus["GPU-a"].coverage = {{900, 1600}};
  state.gpus["GPU-a"].losses = {{1200, 1300, 2, R::compacted}, {1400, 1400, 1, R::evicted}};
  state.live = {"GPU-a"};
  return state;
}

// These exact bytes serve twice: as the expected output of the writer and as the valid text that
// the rejection cases alter. A change of format has to be made here and in the snippets those
// cases search for.
constexpr const char* kSampleFile =
    R"({"version":1,"bootId":"boot-1","gpus":{"GPU-a":{"events":[{"code":13,"at":1000},{"code":999,"at":1500}],)"
    R"("coverage":[{"from":900,"to":1600}],"losses":[{"from":1200,"to":1300,"count":2,"reason":"compacted"},)"
    R"({"from":1400,"to":1400,"count":1,"reason":"evicted"}]},"GPU-b":{"events":[{"code":79,"at":2000}],)"
    R"("coverage":[],"losses":[]}}})";

TEST(XidJournalFile, WritesCompactJsonInKeyOrderAndReadsItBack) {
  XidJournalState state = sample_state();
  EXPECT_EQ(write_xid_journal(state), kSampleFile);

  XidJournalState loaded = load_xid_journal_state(kSampleFile, "boot-1");
  state.live.clear();  // never written
  EXPECT_EQ(loaded, state);

  XidJournalState without_boot = sample_state();
  // Without a boot id a later load could not tell whether the file belongs to its own boot, so the
  // writer returns no text at all.
  without_boot.boot_id.reset();
  EXPECT_EQ(write_xid_journal(without_boot), std::nullopt);
}

// Anything but an exact, current journal loads as an empty journal for the current boot.
TEST(XidJournalFile, UnusableFilesStartAnEmptyJournal) {
  // Changes only the first occurrence of `from`. The check that it was found ties each case to the
  // sample: a snippet that no longer matches is reported by its text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string file = kSampleFile;
  // Two of the numbers are picked to expose silent wrapping. 4294967297 is 2^32 + 1 and would
  // become version 1 in 32 bits, and 18446744073709551616 is 2^64 and would become a count of 0 in
  // 64 bits.
  const std::pair<const char*, std::string> cases[] = {
      {"another boot", replace(file, "\"boot-1\"", "\"boot-0\"")},
      {"version 2", replace(file, "\"version\":1", "\"version\":2")},
      {"extra key at the root", replace(file, "{\"version\"", "{\"extra\":0,\"version\"")},
      {"extra key in a GPU", replace(file, "\"coverage\":[]", "\"coverage\":[],\"notes\":\"\"")},
      {"extra key in an event", replace(file, "{\"code\":13", "{\"gpu\":0,\"code\":13")},
      {"extra key in a loss", replace(file, "\"reason\":\"evicted\"", "\"reason\":\"evicted\",\"x\":1")},
      {"duplicate member at the root", replace(file, "{\"version\":1", "{\"version\":1,\"version\":1")},
      {"duplicate member in an event", replace(file, "{\"code\":13", "{\"code\":13,\"code\":13")},
      {"missing member", replace(file, "\"coverage\":[],\"losses\":[]", "\"coverage\":[]")},
      {"unknown reason", replace(file, "\"compacted\"", "\"merged\"")},
      {"negative code", replace(file, "\"code\":13", "\"code\":-13")},
      {"fractional time", replace(file, "\"at\":1000", "\"at\":1000.5")},
      {"count beyond 64 bits", replace(file, "\"count\":2", "\"count\":18446744073709551616")},
      {"version beyond 32 bits", replace(file, "\"version\":1", "\"version\":4294967297")},
      {"not JSON", file.substr(0, file.size() - 1)},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const XidJournalState loaded = load_xid_journal_state(text, "boot-1");
    // The current boot id must survive a rejected file, because without one the fresh journal
    // could not be written.
    EXPECT_EQ(loaded.boot_id, "boot-1");
    EXPECT_TRUE(loaded.gpus.empty());
  }
  EXPECT_EQ(load_xid_journal_state(std::nullopt, "boot-1"), (XidJournalState{"boot-1", {}, {}}));
  EXPECT_EQ(load_xid_journal_state(file, std::nullopt), XidJournalState{}) << "no boot id: the file is ignored";
}

TEST(XidJournalFile, LoadingCapsAndNormalisesEveryGpu) {
  XidJournalState big;
  big.boot_id = "boot-1";
  // Seventy GPUs go in from the highest number down, written straight into the map to get past the
  // cap of 64. The zero padding makes text order equal number order, so loading keeps GPU-00 to
  // GPU-63.
  for (int i = 69; i >= 0; --i) {
    char uuid[16];
    std::snprintf(uuid, sizeof uuid, "GPU-%02d", i);
    big.gpus[uuid].coverage = {{1, 2}};
  }
  GpuJournal& crowded = big.gpus["GPU-00"];
  // Assigning a whole journal also discards the {1, 2} segment set in the loop above, so exactly
  // the 40 segments added next are in the file and {8, 8} is the oldest of the 32 kept.
  crowded = with_events(300);
  for (std::int64_t i = 0; i < 40; ++i) crowded.coverage.push_back({i, i});
  for (std::int64_t i = 0; i < 33; ++i) crowded.losses.push_back({i, i, 1, R::unattributed});
  // This loss is at 32, which is why the merged eviction starts there and ends at 1043, the time
  // of the last dropped event.
  crowded.losses.back().reason = R::evicted;

  const XidJournalState loaded = load_xid_journal_state(*write_xid_journal(big), "boot-1");
  ASSERT_EQ(loaded.gpus.size(), 64u);
  EXPECT_EQ(loaded.gpus.begin()->first, "GPU-00");
  EXPECT_EQ(loaded.gpus.rbegin()->first, "GPU-63");
  const GpuJournal& normalised = loaded.gpus.at("GPU-00");
  EXPECT_EQ(normalised.events.size(), 256u);
  EXPECT_EQ(normalised.coverage.size(), 32u);
  EXPECT_EQ(normalised.coverage.front(), (XidCoverageSegment{8, 8}));
  ASSERT_EQ(normalised.losses.size(), 32u);
  // The 44 evictions joined the file's trailing "evicted" loss, then the oldest two were compacted.
  EXPECT_EQ(normalised.losses.back(), (XidLoss{32, 1043, 45, R::evicted}));
  EXPECT_EQ(normalised.losses.front(), (XidLoss{0, 1, 2, R::compacted}));
}

TEST(XidJournalFile, PathBesideTheManifest) {
  // A trailing slash doesn't count as a name, so the journal goes next to `/srv/node` and not
  // inside it. A bare root has no folder beside it and falls back to the default path.
  const std::pair<const char*, const char*> table[] = {
      {"/etc/gpu-quorvel/manifest.json", "/etc/gpu-quorvel/xid-journal.json"},
      {"manifest.json", "xid-journal.json"},
      {"/srv/node/", "/srv/xid-journal.json"},
      {"/", "/etc/gpu-quorvel/xid-journal.json"},
  };
  for (const auto& [manifest, journal] : table) EXPECT_EQ(xid_journal_path(manifest), journal) << manifest;
}

TEST(XidJournalFile, PersistCreatesFoldersAndAPrivateFile) {
  testing::TempDir dir;
  const auto path = dir / "etc" / "gpu-quorvel" / "xid-journal.json";
  ASSERT_TRUE(persist_xid_journal(path, "first"));
  // The second write runs with the folders and the file already there, so it covers replacement
  // where the first covered creation.
  ASSERT_TRUE(persist_xid_journal(path, "second"));
  EXPECT_EQ(base::fs::read_file(path).value(), "second");
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions, which must allow reading and
  // writing by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"xid-journal.json"}) << "no temporary file left behind";

  EXPECT_EQ(persist_xid_journal("/", "x").error(), "journal path has no parent");
  EXPECT_EQ(persist_xid_journal("", "x").error(), "journal path has no parent");

  // A parent that cannot be created fails the write and keeps the old file.
  std::ofstream(dir / "plain") << "old";
  auto blocked = persist_xid_journal(dir / "plain" / "xid-journal.json", "new");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("plain"), std::string::npos) << blocked.error();
  EXPECT_EQ(base::fs::read_file(dir / "plain").value(), "old");
}

// Two writers (an old and a new worker during a handover) never leave a torn or foreign file.
TEST(XidJournalFile, ConcurrentWritersNeverTearTheFile) {
  testing::TempDir dir;
  const auto path = dir / "xid-journal.json";
  // Each text is one repeated letter of equal length, so a mixture of both writers or a short file
  // matches neither and is caught by a plain comparison.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  // The file must exist before the threads start, since the loop below requires each read to
  // succeed and replacement must never leave a moment without a file.
  ASSERT_TRUE(persist_xid_journal(path, a));
  std::atomic<bool> failed{false};
  auto writer = [&](const std::string& bytes) {
    for (int i = 0; i < 100; ++i)
      if (!persist_xid_journal(path, bytes)) failed = true;
  };
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto content = base::fs::read_file(path);
    ASSERT_TRUE(content);
    ASSERT_TRUE(*content == a || *content == b) << "torn file of " << content->size() << " bytes";
  }
  first.join();
  second.join();
  EXPECT_FALSE(failed);
}

TEST(XidJournalFile, BootIdOfThisMachine) {
  auto boot_id = read_boot_id();
  if (!std::filesystem::exists("/proc/sys/kernel/random/boot_id")) GTEST_SKIP() << "no boot id here";
  ASSERT_TRUE(boot_id);
  // 36 characters is the length of a UUID in text form, so the line break that ends the kernel's
  // file must have been removed. A leftover one would spoil comparisons with the id in the
  // journal.
  EXPECT_EQ(boot_id->size(), 36u);
  EXPECT_EQ(boot_id->find_first_of(" \n\t"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::gpu
