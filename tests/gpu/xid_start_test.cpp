// The process-wide journal: start_xid_journal loads the file of this boot beside the
// manifest, readers see it at once, and the "xid-journal" thread adds what NVML reports.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "fakes/nvml/fake_nvml_env.hpp"
#include "gpu/xid_journal.hpp"

namespace quorvel::gpu {
namespace {

namespace fake = testing::fake_nvml;
using nlohmann::json;

const bool kXidStartOnFakePath = fake::run_with_library_path(fake::full_dir());

bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// One test only: the journal is process-wide.
TEST(XidJournalStart, LoadsThisBootsJournalAndListens) {
  const auto boot_id = read_boot_id();
  if (!boot_id) GTEST_SKIP() << "no boot id on this machine: the journal stays in memory";
  fake::FakeNvml fake(json{{"gpus", {{{"uuid", "GPU-a"}}}}, {"xid_events", {{{"gpu", 0}, {"data", 48}}}}});
  const auto manifest = fake.dir() / "etc" / "manifest.json";
  std::filesystem::create_directories(manifest.parent_path());
  const auto journal_path = fake.dir() / "etc" / "xid-journal.json";
  std::ofstream(journal_path) << R"({"version":1,"bootId":")" << *boot_id
                              << R"(","gpus":{"GPU-a":{"events":[{"code":13,"at":5}],"coverage":[],"losses":[]}}})";

  start_xid_journal(manifest);
  const XidJournalView loaded = snapshot_xid_journal({"GPU-a"}, 0);
  EXPECT_EQ(loaded.boot_id, boot_id);
  ASSERT_EQ(loaded.gpus.size(), 1u);
  ASSERT_FALSE(loaded.gpus[0].events.empty());
  EXPECT_EQ(loaded.gpus[0].events.front(), (XidJournalEvent{13, 5}));

  json file;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    file = json::parse(base::fs::read_file(journal_path).value_or("{}"), nullptr, false);
    if (!file.is_discarded() && file.contains("gpus") && file["gpus"]["GPU-a"]["events"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(file["gpus"]["GPU-a"]["events"].size(), 2u) << file.dump();
  EXPECT_EQ(file["gpus"]["GPU-a"]["events"][1]["code"], 48);
  EXPECT_EQ(file["gpus"]["GPU-a"]["coverage"].size(), 1u);
  EXPECT_TRUE(has_thread_named("xid-journal"));
  EXPECT_TRUE(snapshot_xid_journal({"GPU-a"}, 0).gpus[0].live);

  // Stopping ends the thread and closes the live coverage in the file.
  stop_xid_journal();
  EXPECT_FALSE(has_thread_named("xid-journal"));
  EXPECT_FALSE(snapshot_xid_journal({"GPU-a"}, 0).gpus[0].live);
  stop_xid_journal();  // a second stop has nothing to do
}

}  // namespace
}  // namespace quorvel::gpu
