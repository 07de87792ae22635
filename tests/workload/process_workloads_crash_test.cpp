// The process-workload table under a worker killed at random moments of its rewrites: the
// clearing rewrite at start, and the persists of engines started and stopped. Whatever the
// moment, the next worker's reader finds a table that parses (never a half one), sets
// nothing aside, and every engine whose row was durably written ends: reaped by the killed
// worker before it dropped the row, or by the next one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "support/crash_loop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::workload {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

constexpr const char* kCrashRuntimeDirVar = "QUORVEL_CRASH_TEST_RUNTIME_DIR";
constexpr int kEnginesPerTable = 3;
constexpr const char* kEngineLoop = "while :; do sleep 1; done";

// Every engine of a test carries this name as its shell's $0, so that what a killed worker
// left running can be found and ended whatever its table says.
std::string engine_tag(const fs::path& runtime_dir) { return "crash-engine-" + runtime_dir.filename().string(); }

// The file the helper writes once the lasting engines' rows are persisted: their pids.
fs::path lasting_pids_path(const fs::path& runtime_dir) { return runtime_dir / "lasting-engines"; }

NewProcessWorkload crash_engine(const core::SharedModuleContext& context, const std::string& prefix) {
  NewProcessWorkload w;
  w.recipe = SpawnRecipe{"/bin/sh", {"-c", kEngineLoop, engine_tag(context->runtime_dir)}, {}, ""};
  w.id_prefix = prefix;
  w.launch_name = prefix;
  w.engine = "vllm";
  // Large rows, so that a rewrite of the table takes a while and kills land inside it.
  w.engine_image = std::string(32 << 10, 'i');
  w.port = 8000;
  w.context = context;
  return w;
}

// ---- helpers run in a child process ----

// A worker's start: it clears what an earlier worker left (signalling its engines) and ends.
TEST(ProcessTableCrashHelper, DISABLED_ClearOnce) {
  const char* dir = std::getenv(kCrashRuntimeDirVar);
  ASSERT_NE(dir, nullptr);
  base::Runtime runtime(2);
  runtime.start();
  // The engines end on the first signal; the grace would only put the kills in a sleep.
  set_reap_grace_for_testing(std::chrono::milliseconds(0));
  (void)::write(STDOUT_FILENO, "writing\n", 8);
  ASSERT_TRUE(runtime.block_on(clear_stale_process_workloads(dir, nullptr)));
}

// A worker that starts engines that last and records their pids, then starts and stops one
// more engine over and over until killed.
TEST(ProcessTableCrashHelper, DISABLED_RewriteForever) {
  const char* dir = std::getenv(kCrashRuntimeDirVar);
  ASSERT_NE(dir, nullptr);
  base::Runtime runtime(2);
  runtime.start();
  auto [tx, rx] = core::make_outbound_queue(runtime.executor(), 1024);
  auto context = std::make_shared<core::ModuleContext>(core::ModuleContext{"node-1", {}, {}, dir, {}, {}, tx, nullptr});
  set_stop_grace_for_testing(std::chrono::seconds(5));
  ASSERT_TRUE(runtime.block_on(clear_stale_process_workloads(dir, nullptr)));
  std::string pids;
  for (int i = 0; i < kEnginesPerTable; ++i) {
    auto started = runtime.block_on(start_new_process_workload(crash_engine(context, "process-lasting" + std::to_string(i) + "-")));
    ASSERT_TRUE(started) << started.error().text;
    pids += started->substr(started->rfind('-') + 1) + "\n";
  }
  ASSERT_TRUE(base::fs::replace_file_atomically(lasting_pids_path(dir), pids, 0600));
  (void)::write(STDOUT_FILENO, "writing\n", 8);
  for (;;) {
    auto started = runtime.block_on(start_new_process_workload(crash_engine(context, "process-churn-")));
    ASSERT_TRUE(started) << started.error().text;
    runtime.block_on(stop_process_workload(*started, false));
  }
}

// ---- what the next worker finds ----

// Gone, or a zombie nobody has waited for yet: either way it no longer runs.
bool engine_ended(pid_t pid) {
  auto stat = base::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(") ");
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The leaders of the engines still running under `tag`.
std::vector<pid_t> tagged_engines(const std::string& tag) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::fs::read_file(it->path() / "cmdline");
    if (!cmdline || cmdline->find(tag) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getpgid(pid) == pid && !engine_ended(pid)) out.push_back(pid);
  }
  return out;
}

// An engine of an earlier worker: the leader of a group of its own.
pid_t start_tagged_engine(const std::string& tag) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", kEngineLoop, tag.c_str(), nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// The table as an earlier worker left it, written whole as the worker writes it.
void write_foreign_table(const fs::path& path, const std::vector<pid_t>& engines) {
  Json rows = Json::array();
  for (const pid_t pid : engines) {
    rows.push_back(Json{{"workload_id", "process-earlier-" + std::to_string(pid)}, {"pgid", pid}, {"host", "127.0.0.1"},
                        {"port", 8000}, {"engine", "vllm"}, {"engine_image", std::string(32 << 10, 'e')},
                        {"leader_start_time", *base::proc::process_start_ticks(pid)}});
  }
  const Json table = {{"supervisor_pid", 1}, {"supervisor_instance_token", "1:1"}, {"workloads", rows}};
  ASSERT_TRUE(base::fs::replace_file_atomically(path, table.dump(), 0600));
}

std::vector<fs::path> crash_set_aside_tables(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(std::string(kProcessWorkloadsFile) + ".untrusted-")) out.push_back(entry.path());
  }
  return out;
}

class ProcessTableCrash : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override {
    for (const pid_t pid : tagged_engines(tag_)) ::kill(-pid, SIGKILL);
    runtime_.stop();
    runtime_.join();
  }

  // The table as it stands is whole JSON; the pgids of its rows.
  std::set<pid_t> rows_as_they_stand(int round) {
    std::set<pid_t> rows;
    auto text = base::fs::read_file(table_);
    if (!text) return rows;
    auto parsed = base::json::parse(*text);
    EXPECT_TRUE(parsed.has_value()) << "round " << round << ": a partial table of " << text->size() << " bytes";
    if (!parsed) return rows;
    for (const auto& w : (*parsed)["workloads"]) rows.insert(w["pgid"].get<pid_t>());
    return rows;
  }

  // The next worker's own reader trusts the table, sets nothing aside, and afterwards every
  // engine in `must_end` has ended.
  void next_worker_reads(int round, const std::set<pid_t>& must_end) {
    auto cleared = runtime_.block_on(clear_stale_process_workloads(dir_.path(), nullptr));
    ASSERT_TRUE(cleared) << "round " << round << ": " << cleared.error().text;
    EXPECT_TRUE(crash_set_aside_tables(dir_.path()).empty()) << "round " << round << ": the table was set aside";
    for (const pid_t pid : must_end) {
      EXPECT_TRUE(quorvel::testing::eventually([&] { return engine_ended(pid); }, std::chrono::seconds(60)))
          << "round " << round << ": engine " << pid << " still runs";
    }
  }

  quorvel::testing::TempDir dir_;
  const fs::path table_ = process_workloads_path(dir_.path());
  const std::string tag_ = engine_tag(dir_.path());
  base::Runtime runtime_{2};
};

TEST_F(ProcessTableCrash, AKilledClearingLeavesATableThatParsesAndNoEngineOfItsRowsRunning) {
  std::vector<pid_t> earlier;
  auto prepare = [&](int) {
    earlier.clear();
    for (int i = 0; i < kEnginesPerTable; ++i) earlier.push_back(start_tagged_engine(tag_));
    write_foreign_table(table_, earlier);
  };
  quorvel::testing::CrashLoopOptions options;
  options.helper_test = "ProcessTableCrashHelper.DISABLED_ClearOnce";
  options.env[kCrashRuntimeDirVar] = dir_.path().string();
  options.ready = "writing\n";
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  int kept = 0;
  const auto summary = quorvel::testing::run_crash_loop(options, seed, prepare, [&](int round) {
    // Killed before the rewrite: the earlier table; after it: the cleared one. Rows are
    // dropped only once their engines were signalled, so each one ends either way.
    const auto rows = rows_as_they_stand(round);
    if (!rows.empty()) {
      EXPECT_EQ(rows, std::set<pid_t>(earlier.begin(), earlier.end())) << "round " << round;
      ++kept;
    }
    next_worker_reads(round, {earlier.begin(), earlier.end()});
    for (const pid_t pid : earlier) {
      ::kill(-pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  });
  EXPECT_EQ(summary.killed + summary.exited, 30);
  EXPECT_GE(summary.killed, 5) << "too few kills landed before the clearing ended";
  std::cout << "process table clearing rounds: " << summary.killed << " killed, " << kept << " with the earlier table kept\n";
}

TEST_F(ProcessTableCrash, AKilledWriterLeavesATableThatParsesAndKeepsItsDurableRows) {
  quorvel::testing::CrashLoopOptions options;
  options.helper_test = "ProcessTableCrashHelper.DISABLED_RewriteForever";
  options.env[kCrashRuntimeDirVar] = dir_.path().string();
  options.ready = "writing\n";
  // Every moment after the ready line is inside the churn of starts and stops.
  options.max_delay = std::chrono::milliseconds(300);
  auto prepare = [&](int) { fs::remove(lasting_pids_path(dir_.path())); };
  const auto seed = quorvel::testing::crash_seed();
  SCOPED_TRACE("QUORVEL_CRASH_SEED=" + std::to_string(seed));
  const auto summary = quorvel::testing::run_crash_loop(options, seed, prepare, [&](int round) {
    auto pids = base::fs::read_file(lasting_pids_path(dir_.path()));
    ASSERT_TRUE(pids.has_value()) << "round " << round;
    std::set<pid_t> lasting;
    for (std::size_t at = 0, end; (end = pids->find('\n', at)) != std::string::npos; at = end + 1) {
      lasting.insert(static_cast<pid_t>(std::stol(pids->substr(at, end - at))));
    }
    ASSERT_EQ(lasting.size(), static_cast<std::size_t>(kEnginesPerTable)) << "round " << round;
    const auto rows = rows_as_they_stand(round);
    for (const pid_t pid : lasting) EXPECT_TRUE(rows.contains(pid)) << "round " << round << ": the row of " << pid << " was lost";
    next_worker_reads(round, lasting);
    // An engine spawned but not yet recorded when the kill came is no business of the table.
    for (const pid_t pid : tagged_engines(tag_)) ::kill(-pid, SIGKILL);
  });
  EXPECT_EQ(summary.killed, 30);
  std::cout << "process table rewrite rounds: " << summary.killed << " killed\n";
}

}  // namespace
}  // namespace quorvel::workload
