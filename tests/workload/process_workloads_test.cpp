// Process workloads with real child processes in their own groups: environment cleaning,
// output capture, stop of a whole group, the mirror file and the reaping of groups a
// previous worker left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/json.hpp"
#include "core/outbound.hpp"
#include "workload/process_workloads.hpp"
#include "base/utf8.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::workload {
namespace {

using base::json::Json;

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
// answers, so a child of this process has to be waited for before this turns false.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits for a condition another process or task makes true.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The steady clock keeps the limit independent of changes to the wall clock. The condition is
  // called many times, so it must bear repetition; several callers store what they polled from
  // inside it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// A process group started with the shell, as a previous worker's engine would be.
pid_t start_group(const char* script) {
  const pid_t pid = ::fork();
  // The child may only exec or _exit here. Returning would run the rest of the test a second time
  // in the copy.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script, nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Parent and child both call setpgid, since either may run first after the fork. When this
  // returns the group exists, and callers can signal -pid at once.
  return pid;
}

// Blocks until the child ends, so the caller must have ended it or know that it will end.
// Afterwards no zombie is left to make alive() true.
void reap(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, 0);
}

// Ended: gone, or a zombie this test process has not reaped yet.
bool ended(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 for a running child and the pid once it collects the exit. A
  // later call gives -1 because the child is already collected, and then alive() decides, so the
  // answer stays true when polled again.
  return ::waitpid(pid, &status, WNOHANG) == pid || !alive(pid);
}

// The state file as the worker writes it: a regular file of this user with mode 0600.
void write_state(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  // The mode given to open is cut by the umask and ignored for a file that exists already; fchmod
  // sets it exactly, which the 0644 and 0620 cases below need.
  ASSERT_EQ(::fchmod(fd, mode), 0);
  // A short write counts as a failure, so a test never goes on with a table cut off by accident.
  // The assertion leaves only this helper, not the calling test.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

Json persisted(std::string id, pid_t pgid, std::optional<std::uint64_t> start) {
  Json item = {{"workload_id", std::move(id)}, {"pgid", pgid}, {"host", "127.0.0.1"}, {"port", 1},
               {"engine", "e"},                {"engine_image", "i"}};
  // Without a start the field is left out altogether, which is how a record of an older worker
  // looks.
  if (start) item["leader_start_time"] = *start;
  return item;
}

// Calls of the registry and route hooks, by kind and workload id.
struct HookCalls {
  // Hooks may run on runtime threads while the test thread counts.
  std::mutex mu;
  std::vector<std::string> calls;
  int count(const std::string& call) {
    std::lock_guard lock(mu);
    // Entries are compared whole, as kind, space and id: "released process-llm-41" does not match
    // the same kind for another id.
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};
HookCalls& hook_calls() {
  // Allocated once and not destroyed, so a hook that runs late, even while the process exits,
  // still finds it.
  static HookCalls* calls = new HookCalls();
  return *calls;
}
SharedWorkloadHooks record_hook_calls() {
  {
    // The list is shared by the whole process, so it is emptied here; otherwise calls from an
    // earlier test would be counted too.
    std::lock_guard lock(hook_calls().mu);
    hook_calls().calls.clear();
  }
  WorkloadHooks hooks;
  // Captures nothing and writes to the shared list, so the copies held by the hooks may outlive
  // the test that made them.
  auto note = [](std::string what) {
    std::lock_guard lock(hook_calls().mu);
    hook_calls().calls.push_back(std::move(what));
  };
  // The id arrives as a view, so it is copied into the entry before the hook returns.
  hooks.mark_released = [note](std::string_view id) { note("released " + std::string(id)); };
  hooks.remove_routes = [note](std::string_view id) { note("routes " + std::string(id)); };
  hooks.remove_metrics_target = [note](std::string_view id) { note("metrics " + std::string(id)); };
  return std::make_shared<const WorkloadHooks>(std::move(hooks));
}

// Drives real child processes through the workload table. That table is reached by a static
// accessor and does not belong to the fixture, so a record outlives its test unless it is dropped
// ("process-kept-1" is kept); the tests therefore use different ids.
class ProcessWorkloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    // Shortens the wait before a stop falls back to SIGKILL, which matters for the shell below
    // that ignores SIGTERM.
    set_stop_grace_for_testing(std::chrono::milliseconds(500));
  }
  void TearDown() override {
    // Stopping and joining here means the runtime's threads have finished before dir_ is removed.
    runtime_.stop();
    runtime_.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the calling test thread until the operation is done, so it is meant for the test body
    // and not for code that itself runs on the runtime.
    return runtime_.block_on(std::move(op));
  }

  // Both parameters are taken by value: the coroutine frame owns them and does not depend on the
  // caller's temporaries. A record already stored under the id is replaced.
  static asio::awaitable<void> insert(std::string id, ProcessWorkload record) {
    auto table = co_await ProcessWorkloadTable::process().lock();
    table.records.insert_or_assign(id, std::move(record));
  }
  static asio::awaitable<std::optional<ProcessWorkload>> find(std::string id) {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(id);
    if (it == table.records.end()) co_return std::nullopt;
    // Hands out a copy made under the lock. Later changes by the supervisor do not show in it, so
    // tests call find again after each step.
    co_return it->second;
  }

  // Starts an engine and fills in a record by hand, without storing it or supervising it. Tests
  // add what else they need, such as context and hooks, and then insert it.
  ProcessWorkload spawn_record(const SpawnRecipe& recipe, const std::filesystem::path& state_file) {
    auto spawned = spawn_engine_process(runtime_.executor(), recipe);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().text);
    ProcessWorkload r;
    r.child = spawned->child;
    // The engine leads a group of its own, so its pid is also the group id that a stop signals.
    r.pgid = spawned->child->pid();
    // A pid can be reused; pid and start time together tell a later worker whether the recorded
    // leader still holds the id.
    r.leader_start_time = spawned->child->start_time();
    r.recipe = recipe;
    r.launch_name = "engine";
    r.engine_image = "img";
    // stop_process_workload is given an id and no path, so the record has to say which table file
    // it belongs to.
    r.state_file = state_file;
    r.output = spawned->output;
    r.port = 8000;
    return r;
  }

  // Declared before runtime_ and therefore destroyed after it.
  quorvel::testing::TempDir dir_;
  base::Runtime runtime_{2};
};

TEST(EngineEnvironment, KeepsOnlyTheListedHostVariablesAndOverridesTheGpuList) {
  SpawnRecipe recipe;
  // VREL_TOKEN is dropped even though the recipe asks for it. Of the two MODEL entries the last
  // wins, and HOME replaces the host's value. The 7 for CUDA_VISIBLE_DEVICES loses to gpu_ids.
  recipe.env = {{"VREL_TOKEN", "secret"}, {"MODEL", "a"}, {"CUDA_VISIBLE_DEVICES", "7"}, {"MODEL", "b"}, {"HOME", "/w"}};
  recipe.gpu_ids = "0,2";
  // PATH, HOME, HF_HOME, NCCL_DEBUG and TRANSFORMERS_OFFLINE pass. SECRET and VREL_CLUSTER do not,
  // and neither does CUDA_BAD, whose value is not valid UTF-8.
  const std::vector<std::string> host = {"PATH=/bin", "HOME=/root", "HF_HOME=/cache", "SECRET=x", "NCCL_DEBUG=INFO",
                                         "TRANSFORMERS_OFFLINE=1", "VREL_CLUSTER=c", std::string("CUDA_BAD=\xff")};
  const auto env = engine_environment(host, recipe);
  const std::vector<std::string> expected = {"PATH=/bin", "HOME=/w", "HF_HOME=/cache", "NCCL_DEBUG=INFO",
                                             "TRANSFORMERS_OFFLINE=1", "MODEL=b", "CUDA_VISIBLE_DEVICES=0,2"};
  // Order is compared as well: host variables in host order, with HOME overridden in place, then
  // the recipe's additions, then the GPU list.
  EXPECT_EQ(env, expected);
  SpawnRecipe no_gpus;
  // An engine without GPUs gets the variable set to nothing. Leaving it out would make CUDA show
  // it every device of the host.
  EXPECT_EQ(engine_environment({}, no_gpus), std::vector<std::string>{"CUDA_VISIBLE_DEVICES="});
}

TEST(GpuIdText, SkipsPiecesThatAreNoIndex) {
  // The blank before 1 is ignored, while "x" and the empty piece between the commas are skipped
  // without failing the rest.
  EXPECT_EQ(parse_gpu_id_text("0, 1,x,,3"), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(parse_gpu_id_text(""), std::vector<std::uint32_t>{});
  // 4294967295 is the largest 32-bit index. One more is skipped and does not wrap to 0, and -1
  // does not wrap to the maximum.
  EXPECT_EQ(parse_gpu_id_text("4294967295,4294967296,-1"), std::vector<std::uint32_t>{4294967295u});
}

TEST(EngineOutput, KeepsTheLastBytesAndShowsBadUtf8AsReplacement) {
  EngineOutputBuffer buffer;
  buffer.append(std::string(kEngineOutputLimit - 1, 'a'));
  // The limit less one plus three bytes is two over, so the two oldest are dropped and one "a"
  // remains before "xyz" in the last four.
  buffer.append("xyz");
  const std::string bytes = buffer.bytes();
  ASSERT_EQ(bytes.size(), kEngineOutputLimit);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "axyz");
  EngineOutputBuffer big;
  // A single append larger than the whole buffer also keeps just its tail.
  big.append(std::string(kEngineOutputLimit, 'b') + "tail");
  EXPECT_EQ(big.bytes().size(), kEngineOutputLimit);
  EXPECT_TRUE(big.bytes().ends_with("bbtail"));

  // A three-byte sequence cut after two bytes gives one replacement character, not one for each
  // byte.
  EXPECT_EQ(base::utf8_lossy("ok \xe2\x82"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(base::utf8_lossy("\xc3\xa9\xff!"), "\xc3\xa9\xEF\xBF\xBD!");
  EXPECT_EQ(base::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three bad bytes
}

// An engine's exit is seen before its pipes are read to their end (here a descendant writes
// after it): whoever quotes the output waits for the readers, which end only at the pipes' end.
TEST_F(ProcessWorkloadsTest, TheOutputIsWholeOnceItsReadersHaveEnded) {
  // The shell exits with 3 at once, while its background child holds the stderr pipe open for
  // another second and then writes "late".
  SpawnRecipe recipe{"/bin/sh", {"-c", "echo first; (sleep 1; echo late >&2) & exit 3"}, {}, ""};
  auto spawned = spawn_engine_process(runtime_.executor(), recipe);
  ASSERT_TRUE(spawned) << spawned.error().text;
  // The outer test asks whether the query worked, the inner one whether an exit is there yet.
  ASSERT_TRUE(eventually([&] { auto s = spawned->child->try_wait(); return s && *s; }));
  // Asking again gives the same record: the exit is remembered, although the kernel hands it out
  // once.
  EXPECT_EQ(*spawned->child->try_wait().value(), (ExitRecord{true, 3}));
  // The deadline turns a reader that never ends into a failed assertion instead of a hanging test.
  const bool ended = runtime_.block_on(base::with_deadline(std::chrono::seconds(30), spawned->output->readers_ended()));
  ASSERT_TRUE(ended);
  // "late" follows "first" reliably because a second lies between the two writes.
  EXPECT_EQ(read_output_text(*spawned->output), "first\nlate\n");
}

TEST_F(ProcessWorkloadsTest, SpawnsInItsOwnGroupAndCapturesBothStreams) {
  // The last command prints the shell's own process group, which has to equal its pid if the
  // engine leads its group.
  SpawnRecipe recipe{"/bin/sh", {"-c", "echo out-$ENGINE_NAME; echo err >&2; echo $CUDA_VISIBLE_DEVICES; ps -o pgid= -p $$"},
                     {{"ENGINE_NAME", "x"}}, "1,3"};
  auto spawned = spawn_engine_process(runtime_.executor(), recipe);
  ASSERT_TRUE(spawned) << spawned.error().text;
  const pid_t pid = spawned->child->pid();
  ASSERT_TRUE(eventually([&] { auto s = spawned->child->try_wait(); return s && *s; }));
  EXPECT_EQ(*spawned->child->try_wait().value(), (ExitRecord{true, 0}));
  // The exit can be seen before the pipes are drained, so the test waits for the text too. Finding
  // the pid there is the proof that it is the group id.
  ASSERT_TRUE(eventually([&] { return read_output_text(*spawned->output).find(std::to_string(pid)) != std::string::npos; }));
  const std::string out = read_output_text(*spawned->output);
  EXPECT_NE(out.find("out-x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1,3\n"), std::string::npos) << out;

  // A program that does not exist is reported by the spawn call itself as a launch error; no child
  // is handed out that then ends with 127.
  SpawnRecipe missing{"/nonexistent/engine", {}, {}, ""};
  auto failed = spawn_engine_process(runtime_.executor(), missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("spawn engine process: ")) << failed.error().text;
  EXPECT_EQ(failed.error().report_kind(), "engine.launch");
}

TEST_F(ProcessWorkloadsTest, TheEngineInheritsOnlyItsStandardStreams) {
  // Sockets opened by the networking library are not close-on-exec: an engine must still not
  // get the controller connection or a listener of the worker.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  // Below 3 it would take the place of a standard stream, which the engine is meant to inherit.
  ASSERT_GE(inheritable, 3);
  const std::string fd = std::to_string(inheritable);
  SpawnRecipe recipe{"/bin/sh", {"-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo fd-open; else echo fd-closed; fi"}, {}, ""};
  auto spawned = spawn_engine_process(runtime_.executor(), recipe);
  ::close(inheritable);
  ASSERT_TRUE(spawned) << spawned.error().text;
  // Both branches of the script print "fd-", so an inherited descriptor shows up as "fd-open" and
  // not as a time-out.
  ASSERT_TRUE(eventually([&] { return read_output_text(*spawned->output).find("fd-") != std::string::npos; }));
  EXPECT_NE(read_output_text(*spawned->output).find("fd-closed"), std::string::npos) << read_output_text(*spawned->output);
}

TEST_F(ProcessWorkloadsTest, StopEndsTheWholeGroupAndKeepsOrDropsTheRecord) {
  // The "run" folder is not made by the test; persisting has to create it.
  const auto state_file = process_workloads_path(dir_.path() / "run");
  // The shell ignores SIGTERM, so the stop must fall back to SIGKILL of the group; its
  // background child must not survive its leader.
  SpawnRecipe stubborn{"/bin/sh", {"-c", "trap '' TERM; sleep 100 & echo child=$!; while :; do sleep 0.05; done"}, {}, ""};
  SpawnRecipe plain{"/bin/sh", {"-c", "sleep 100"}, {}, ""};
  auto kept = spawn_record(stubborn, state_file);
  auto dropped = spawn_record(plain, state_file);
  const pid_t kept_pid = kept.child->pid();
  // The record is moved into the table next, and the stop clears its child, so the pid and the
  // shared output buffer are taken out beforehand.
  auto output = kept.output;
  run(insert("process-kept-1", std::move(kept)));
  run(insert("process-dropped-2", std::move(dropped)));
  ASSERT_TRUE(run(persist_process_workloads(state_file)));
  auto file = base::json::parse(*base::fs::read_file(state_file));
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)["workloads"].size(), 2u);
  // Rows are ordered by id here, not by insertion: "process-dropped-2" was inserted second and
  // comes first.
  EXPECT_EQ((*file)["workloads"][0]["workload_id"], "process-dropped-2");
  EXPECT_EQ((*file)["workloads"][1]["pgid"], kept_pid);
  EXPECT_EQ((*file)["workloads"][1]["host"], "127.0.0.1");
  EXPECT_EQ((*file)["supervisor_instance_token"], current_instance_token());

  // The line is printed after the trap is set, so once it is seen the shell surely ignores
  // SIGTERM. A stop sent earlier could end it without the fallback.
  ASSERT_TRUE(eventually([&] { return read_output_text(*output).find("child=") != std::string::npos; }));
  const std::string text = read_output_text(*output);
  // Six characters skip "child=", and stoi stops at the newline after the digits.
  const pid_t grandchild = std::stoi(text.substr(text.find("child=") + 6));
  ASSERT_TRUE(alive(grandchild));

  run(stop_process_workload("process-kept-1", true));
  // The leader is this process's child, so false here means the stop also collected its exit and
  // left no zombie.
  EXPECT_FALSE(alive(kept_pid));
  // The background child is not ours to wait for. Whoever adopts it collects it at some later
  // moment, hence the polling.
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  auto record = run(find("process-kept-1"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->finished);
  EXPECT_FALSE(record->child);
  // A finished record holds neither child nor group id, so a later stop has no stale id that it
  // could signal.
  EXPECT_FALSE(record->pgid);
  ASSERT_TRUE(record->exit);  // killed by the signal
  EXPECT_FALSE(record->exit->exited_normally);
  // For a death by signal the code stays 0 and the signal number carries the cause.
  EXPECT_EQ(record->exit->code, 0);
  EXPECT_NE(record->exit->signal, 0);

  run(stop_process_workload("process-dropped-2", false));
  EXPECT_FALSE(run(find("process-dropped-2")));
  run(stop_process_workload("process-unknown", false));  // nothing to do, no failure

  file = base::json::parse(*base::fs::read_file(state_file));
  ASSERT_TRUE(file);
  // The kept record is still in memory, yet its row is gone from the file too: a finished engine
  // leaves a later worker nothing to reap.
  EXPECT_TRUE((*file)["workloads"].empty()) << file->dump();
  EXPECT_EQ(run(start_process_workload("process-unknown")).error(), "process workload not found");
}

TEST_F(ProcessWorkloadsTest, StartAgainRespawnsAndTheSupervisorRecordsTheExit) {
  auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 16);
  auto ctx = std::make_shared<core::ModuleContext>(core::ModuleContext{"node-1", {}, {}, dir_.path(), {}, {}, tx, nullptr});
  const auto state_file = process_workloads_path(dir_.path());
  SpawnRecipe recipe{"/bin/sh", {"-c", "echo run; exit 3"}, {}, ""};
  auto record = spawn_record(recipe, state_file);
  record.launch_name = "llm";
  record.context = ctx;
  (void)record.child->try_wait();
  run(insert("process-llm-9", std::move(record)));
  spawn_process_supervisor(runtime_.executor(), "process-llm-9", ctx);
  // The exit is not handled by the test; the supervisor notices it and marks the record finished.
  ASSERT_TRUE(eventually([&] { auto r = run(find("process-llm-9")); return r && r->finished; }));
  auto done = run(find("process-llm-9"));
  EXPECT_EQ(done->exit, (ExitRecord{true, 3}));
  std::optional<core::WsMessage> event;
  // The message is taken off the queue by the poll, so the condition stores it for the checks
  // below.
  ASSERT_TRUE(eventually([&] { return (event = rx.try_recv()).has_value(); }));
  EXPECT_EQ(event->type, "worker:container_event");
  // The payload is compared as text, which pins the field names and their order.
  EXPECT_EQ(event->payload.dump(),
            R"({"nodeId":"node-1","event":"died","containerId":"process-llm-9","containerName":"llm"})");

  ASSERT_TRUE(run(start_process_workload("process-llm-9")));
  auto again = run(find("process-llm-9"));
  ASSERT_TRUE(again && again->child);
  EXPECT_FALSE(again->finished);
  ASSERT_TRUE(eventually([&] { auto r = run(find("process-llm-9")); return r && r->finished; }));
  // The second message shows that the engine started again is supervised like the first.
  EXPECT_TRUE(eventually([&] { return rx.try_recv().has_value(); }));  // a second "died"
  run(stop_process_workload("process-llm-9", false));
}

TEST_F(ProcessWorkloadsTest, ReapsGroupsOfAnEarlierWorkerButNeverGroupOneOrItsOwn) {
  const pid_t orphan = start_group("sleep 100");
  const pid_t orphan2 = start_group("sleep 100");
  ASSERT_TRUE(alive(orphan));
  // Read while the groups run; the kernel no longer gives a start time once a process is
  // collected.
  const auto start = base::proc::process_start_ticks(orphan);
  const auto start2 = base::proc::process_start_ticks(orphan2);
  ASSERT_TRUE(start && start2);
  const std::int32_t own = static_cast<std::int32_t>(::getpgrp());
  // Covers two row shapes, a positional array and objects, in a table without an instance token.
  // Ids 1, 0 and the test's own group must be skipped whatever their start times say: as a kill
  // target, -1 means every process one may signal and 0 means the caller's own group.
  Json foreign = {{"supervisor_pid", 1},
                  {"workloads",
                   Json::array({Json::array({"process-a-1", orphan, "127.0.0.1", 8000, "vllm", "img", Json::array({0}), *start}),
                                persisted("process-b-2", orphan2, start2),
                                persisted("process-c-3", 1, base::proc::process_start_ticks(1)),
                                persisted("process-d-4", own, base::proc::process_start_ticks(own)),
                                persisted("process-e-5", 0, 0)})}};
  const auto path = process_workloads_path(dir_.path());
  write_state(path, foreign.dump());
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  // Both shells are children of this process and stay zombies after the kill, so they are
  // collected before alive() is asked.
  reap(orphan);
  reap(orphan2);
  EXPECT_FALSE(alive(orphan));
  EXPECT_FALSE(alive(orphan2));
  // This test process is in group `own`: still running means it was not signalled.
  auto rewritten = base::json::parse(*base::fs::read_file(path));
  ASSERT_TRUE(rewritten);
  // The rewritten table names this process as its owner, so a later call recognises it as its own.
  EXPECT_EQ((*rewritten)["supervisor_pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*rewritten)["supervisor_instance_token"], current_instance_token());
  EXPECT_TRUE((*rewritten)["workloads"].empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the rewrite keeps the file private";

  // A file of this very process is left as it is, and nothing is signalled.
  const pid_t mine = start_group("sleep 100");
  // With this process's own pid and token the table describes engines that are still managed,
  // although its row would otherwise qualify for a kill.
  Json own_file = {{"supervisor_pid", ::getpid()},
                   {"supervisor_instance_token", current_instance_token()},
                   {"workloads", Json::array({persisted("w", mine, base::proc::process_start_ticks(mine))})}};
  write_state(path, own_file.dump());
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  EXPECT_TRUE(alive(mine));
  // Compared byte for byte, so even a rewrite with a different layout would be noticed.
  EXPECT_EQ(*base::fs::read_file(path), own_file.dump());
  ::kill(-mine, SIGKILL);
  reap(mine);

  std::filesystem::remove(path);
  EXPECT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // a file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "no file is made when there is none";
}

TEST_F(ProcessWorkloadsTest, AGroupIsSignalledOnlyWhileItsRecordedLeaderHoldsTheId) {
  // One group per record: its leader's start time as recorded, off by one tick (the pid now
  // belongs to another process), and missing (a record of an older worker).
  const pid_t recorded = start_group("sleep 100");
  const pid_t reused = start_group("sleep 100");
  const pid_t unknown = start_group("sleep 100");
  // Taken from the live process, so that one tick more is close to the truth and still wrong.
  const auto reused_start = base::proc::process_start_ticks(reused);
  ASSERT_TRUE(reused_start);
  Json file = {{"supervisor_pid", 1},
               {"supervisor_instance_token", "1:1"},
               {"workloads", Json::array({persisted("process-r-1", recorded, base::proc::process_start_ticks(recorded)),
                                          persisted("process-x-2", reused, *reused_start + 1),
                                          persisted("process-u-3", unknown, std::nullopt)})}};
  const auto path = process_workloads_path(dir_.path());
  write_state(path, file.dump());
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  // This call may already collect the child. The reap at the end then finds nothing to wait for
  // and returns at once.
  EXPECT_TRUE(eventually([&] { return ended(recorded); }));
  EXPECT_TRUE(alive(reused)) << "a process that is not the recorded leader is never signalled";
  EXPECT_TRUE(alive(unknown)) << "without a start time the record cannot be checked";
  // Rows that could not be matched are dropped as well, so their groups are left running and no
  // later start looks at them again.
  EXPECT_TRUE((*base::json::parse(*base::fs::read_file(path)))["workloads"].empty()) << "all records are dropped";
  // These two were spared on purpose, so the test has to end them itself.
  for (const pid_t pid : {reused, unknown}) {
    ::kill(-pid, SIGKILL);
    reap(pid);
  }
  reap(recorded);
}

// With no group of an earlier worker left to signal, the reap gives nobody time to stop: it
// returns without waiting its grace (made an hour here, so waiting it cannot pass).
TEST_F(ProcessWorkloadsTest, AReapWithNobodyToSignalDoesNotWaitItsGrace) {
  const pid_t gone = start_group("exit 0");
  reap(gone);
  const std::int32_t own = static_cast<std::int32_t>(::getpgrp());
  // None of the rows may be signalled: the first process is already collected, the second row
  // misses its leader's start by one tick and is the test's own group, and the third has id 0.
  const Json file = {{"supervisor_pid", 1},
                     {"supervisor_instance_token", "1:1"},
                     {"workloads", Json::array({persisted("process-g-1", gone, 1),
                                                persisted("process-o-2", own, *base::proc::process_start_ticks(own) + 1),
                                                persisted("process-n-3", 0, 0)})}};
  const auto path = process_workloads_path(dir_.path());
  write_state(path, file.dump());
  set_reap_grace_for_testing(std::chrono::hours(1));
  // Shared between test and coroutine. If the wait times out, the test returns while the coroutine
  // is still suspended, and locals of the test would be gone.
  struct Outcome {
    std::atomic<bool> done{false};
    bool cleared = false;
  };
  auto outcome = std::make_shared<Outcome>();
  // Spawned detached because run() would block for the full hour if the grace were waited.
  asio::co_spawn(
      runtime_.executor(),
      [outcome, dir = dir_.path()]() -> asio::awaitable<void> {
        const auto cleared = co_await clear_stale_process_workloads(dir, nullptr);
        outcome->cleared = cleared.has_value();
        // Stored after cleared is written, so a test thread that sees done also sees the final
        // value of cleared.
        outcome->done.store(true);
      },
      asio::detached);
  const bool finished = eventually([&] { return outcome->done.load(); }, std::chrono::seconds(60));
  // Put back before the assertion: a failing ASSERT leaves the test at once, and the hour would
  // stay in force for later tests.
  set_reap_grace_for_testing(std::chrono::milliseconds(500));
  ASSERT_TRUE(finished) << "the reap waited although it had signalled nobody";
  EXPECT_TRUE(outcome->cleared);
  EXPECT_TRUE((*base::json::parse(*base::fs::read_file(path)))["workloads"].empty()) << "all records are dropped";
}

// The names beside the state file that hold a table set aside.
std::vector<std::filesystem::path> set_aside_tables(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Directory order is unspecified, so callers count the result or sort the contents and do not
    // rely on positions.
    if (entry.path().filename().string().starts_with("process-workloads.json.untrusted-")) out.push_back(entry.path());
  }
  return out;
}

TEST_F(ProcessWorkloadsTest, ATableThatCannotBeTrustedIsSetAsideAndNothingIsReaped) {
  const pid_t orphan = start_group("sleep 100");
  // The row is valid and its leader is alive, so a reader that acted on this table would kill the
  // orphan. Its survival shows that the table was not used.
  const std::string text = Json({{"supervisor_pid", 1},
                                 {"workloads", Json::array({persisted("process-o-1", orphan, base::proc::process_start_ticks(orphan))})}})
                               .dump();
  const auto path = process_workloads_path(dir_.path());
  const auto elsewhere = dir_.path() / "real.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    // Matched as a substring of the log line; for the parse errors it may be just the beginning,
    // with the parser's own words after it.
    std::string error;
  };
  const Case cases[] = {
      {"readable by others", [&] { write_state(path, text, 0644); }, "read process state: " + path.string() + " has mode 0644, not 0600"},
      {"group-writable", [&] { write_state(path, text, 0620); }, "read process state: " + path.string() + " has mode 0620, not 0600"},
      {"a link to a private file",
       [&] {
         write_state(elsewhere, text);
         std::filesystem::create_symlink(elsewhere, path);
       },
       "read process state: " + path.string() + " is a symbolic link"},
      {"owned by another user",
       [&] {
         write_state(path, text);
         // Giving a file away takes root, so this case needs the test to run as root.
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "the test runs as root";
       },
       "read process state: " + path.string() + " is owned by uid 65534, not by the worker's uid " + std::to_string(::geteuid())},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "read process state: " + path.string() + " is not a regular file"},
      {"empty, as an interrupted rewrite leaves it", [&] { write_state(path, ""); }, "parse process state: "},
      {"without its pid", [&] { write_state(path, R"({"workloads":[]})"); }, "parse process state: missing field `supervisor_pid`"},
      {"cut short", [&] { write_state(path, text.substr(0, text.size() / 2)); }, "parse process state: "},
  };
  for (const auto& c : cases) {
    c.make();
    // Looks at the entry itself, so a link is recorded as a link and not as the file it points to.
    const auto kind = std::filesystem::symlink_status(path).type();
    // Contents are read for regular files only: opening a named pipe that has no writer would
    // block.
    const auto before = kind == std::filesystem::file_type::regular ? base::fs::read_file(path).value() : std::string();
    // Created after the entry is made, so that the log holds just what the clearing writes.
    quorvel::testing::CapturedLog log;
    auto cleared = run(clear_stale_process_workloads(dir_.path(), nullptr));
    // Setting a table aside is not an error for the caller; the reason goes to the log.
    ASSERT_TRUE(cleared) << c.what << ": " << cleared.error().text;
    EXPECT_TRUE(alive(orphan)) << c.what << ": nothing was signalled";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.what << ": the table is out of the way";
    const auto aside = set_aside_tables(dir_.path());
    ASSERT_EQ(aside.size(), 1u) << c.what;
    // The same type under the new name means the entry was renamed; a copy of a link's target
    // would show up as a regular file.
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), kind) << c.what << ": the entry itself was moved";
    if (kind == std::filesystem::file_type::regular) {
      EXPECT_EQ(*base::fs::read_file(aside[0]), before) << c.what;
    }
    if (kind == std::filesystem::file_type::symlink) {
      EXPECT_EQ(std::filesystem::read_symlink(aside[0]), elsewhere);
    }
    ASSERT_EQ(log.lines.size(), 1u) << c.what;
    EXPECT_NE(log.lines[0].find("set aside"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("error=" + c.error), std::string::npos) << c.what << ": " << log.lines[0];
    EXPECT_NE(log.lines[0].find(aside[0].filename().string()), std::string::npos) << log.lines[0];
    // With the table set aside a launch goes ahead, and a later one finds nothing to reap.
    EXPECT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr))) << c.what;
    // The second call finds no table and must not produce another one set aside.
    EXPECT_EQ(set_aside_tables(dir_.path()).size(), 1u) << c.what;
    // Clears the folder for the next row. remove takes a link without its target, and the target,
    // where there is one, goes on the next line.
    std::filesystem::remove(aside[0]);
    std::filesystem::remove(elsewhere);
  }
  // A second bad table is set aside beside the first, which is kept.
  write_state(path, "{");
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  write_state(path, "[");
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  auto aside = set_aside_tables(dir_.path());
  ASSERT_EQ(aside.size(), 2u);
  std::vector<std::string> contents = {*base::fs::read_file(aside[0]), *base::fs::read_file(aside[1])};
  // The two names come in no fixed order, so the contents are sorted; "[" sorts before "{".
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"[", "{"}));
  ::kill(-orphan, SIGKILL);
  reap(orphan);
}

TEST_F(ProcessWorkloadsTest, TheClearedTableReplacesTheOldOneWhole) {
  // A shell that has ended and been collected gives a row with nobody behind it, so the clearing
  // has only the rewrite to do.
  const pid_t gone = start_group("exit 0");
  reap(gone);
  Json file = {{"supervisor_pid", 1},
               {"supervisor_instance_token", "1:1"},
               {"workloads", Json::array({persisted("process-g-1", gone, 1)})}};
  const auto path = process_workloads_path(dir_.path());
  write_state(path, file.dump());
  // A reader that opened the old table still reads all of it: the new one is written beside it
  // and renamed over it, never truncated and rewritten in place.
  const base::fs::UniqueFd old_table(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old_table);
  // The rename gives the path a new file, while the descriptor opened before still refers to the
  // old one.
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  std::string old_text(4096, '\0');
  // Reads from offset 0 into a buffer larger than this one-row table, so one call gets all of it.
  const ssize_t n = ::pread(old_table.get(), old_text.data(), old_text.size(), 0);
  ASSERT_GE(n, 0);
  old_text.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(old_text, file.dump());
  auto rewritten = base::json::parse(*base::fs::read_file(path));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ((*rewritten)["supervisor_instance_token"], current_instance_token());
  EXPECT_TRUE((*rewritten)["workloads"].empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  // The exact list also rules out a table set aside: this one was accepted and replaced.
  EXPECT_EQ(names, std::vector<std::string>{"process-workloads.json"}) << "no temporary file is left";
}

TEST_F(ProcessWorkloadsTest, ALaterWorkerReapsWhatThisOnePersisted) {
  const auto state_file = process_workloads_path(dir_.path());
  SpawnRecipe recipe{"/bin/sh", {"-c", "sleep 100"}, {}, ""};
  auto record = spawn_record(recipe, state_file);
  const pid_t pid = record.child->pid();
  // Keeps a handle on the engine after the record has moved into the table, so that its end can be
  // watched.
  auto child = record.child;
  run(insert("process-later-1", std::move(record)));
  ASSERT_TRUE(run(persist_process_workloads(state_file)));
  struct stat st {};
  ASSERT_EQ(::stat(state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto file = base::json::parse(*base::fs::read_file(state_file));
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)["workloads"].size(), 1u);
  // The persisted start time must equal what the kernel reports, or a later worker would take the
  // engine for a stranger and leave it running.
  EXPECT_EQ((*file)["workloads"][0]["leader_start_time"], *base::proc::process_start_ticks(pid));

  // The same file as a later worker process finds it: another token.
  (*file)["supervisor_instance_token"] = "1:1";
  // Only the token is changed. The engine is reaped all the same, so a matching supervisor_pid
  // alone does not make a table this worker's own.
  write_state(state_file, file->dump());
  ASSERT_TRUE(run(clear_stale_process_workloads(dir_.path(), nullptr)));
  EXPECT_TRUE(eventually([&] { auto s = child->try_wait(); return s && *s; }));
  // The reap worked from the file; this drops the record that the process-wide table still holds.
  run(stop_process_workload("process-later-1", false));
}

TEST_F(ProcessWorkloadsTest, AStartAfterAnExitNobodyHandledHandlesItOnceUnderOneSupervisor) {
  const SharedWorkloadHooks hooks = record_hook_calls();
  auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 16);
  auto ctx = std::make_shared<core::ModuleContext>(core::ModuleContext{"node-1", {}, {}, dir_.path(), {}, {}, tx, nullptr});
  // The file tells the two runs apart: the first creates it and exits with 3, and the one after
  // finds it and becomes the long sleep.
  const auto flag = dir_.path() / "ran-once";
  // The first run ends at once; the next one keeps running.
  SpawnRecipe recipe{"/bin/sh", {"-c", "if [ -e " + flag.string() + " ]; then exec sleep 100; fi; touch " + flag.string() + "; exit 3"}, {}, ""};
  auto record = spawn_record(recipe, process_workloads_path(dir_.path()));
  record.launch_name = "llm";
  record.context = ctx;
  record.hooks = hooks;
  auto first = record.child;
  // The engine has ended before supervision is even spawned, so the start below meets an exit that
  // nobody has handled.
  ASSERT_TRUE(eventually([&] { auto s = first->try_wait(); return s && *s; }));
  const std::string id = "process-llm-41";
  run(insert(id, std::move(record)));
  spawn_process_supervisor(runtime_.executor(), id, ctx);
  // Supervision has not looked yet: the start sees the exit first.
  ASSERT_TRUE(run(start_process_workload(id)));
  // The supervisor already running is reused. A second one could announce the next exit twice.
  EXPECT_EQ(process_supervisor_count(id), 1u) << "the running task carries on with the new engine";

  std::optional<core::WsMessage> event;
  ASSERT_TRUE(eventually([&] { return (event = rx.try_recv()).has_value(); })) << "the first exit was announced";
  EXPECT_EQ(event->payload.dump(), R"({"nodeId":"node-1","event":"died","containerId":"process-llm-41","containerName":"llm"})");
  // Each hook ran exactly once, although both the start and the supervisor could have handled this
  // exit.
  EXPECT_EQ(hook_calls().count("released " + id), 1);
  EXPECT_EQ(hook_calls().count("routes " + id), 1);
  EXPECT_EQ(hook_calls().count("metrics " + id), 1);
  auto again = run(find(id));
  ASSERT_TRUE(again && again->child);
  EXPECT_FALSE(again->finished);
  EXPECT_EQ(run(check_process_workload(id)).state, WorkloadProgress::State::running);

  run(stop_process_workload(id, false));
  // Waiting for the supervisor to end comes first; a message it still sent would otherwise arrive
  // after the queue was checked.
  EXPECT_TRUE(eventually([&] { return process_supervisor_count(id) == 0; }));
  EXPECT_FALSE(rx.try_recv().has_value()) << "one announcement for one exit, none for a stop";
}

TEST_F(ProcessWorkloadsTest, AWaitThatSeesTheExitHandlesItAndAStartAgainKeepsOneSupervisor) {
  const SharedWorkloadHooks hooks = record_hook_calls();
  auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 16);
  auto ctx = std::make_shared<core::ModuleContext>(core::ModuleContext{"node-1", {}, {}, dir_.path(), {}, {}, tx, nullptr});
  const auto flag = dir_.path() / "ran-once";
  SpawnRecipe recipe{"/bin/sh", {"-c", "if [ -e " + flag.string() + " ]; then exec sleep 100; fi; touch " + flag.string() + "; exit 4"}, {}, ""};
  auto record = spawn_record(recipe, process_workloads_path(dir_.path()));
  record.launch_name = "llm";
  record.context = ctx;
  record.hooks = hooks;
  const pid_t first_pid = record.child->pid();
  const std::string id = "process-llm-42";
  run(insert(id, std::move(record)));
  spawn_process_supervisor(runtime_.executor(), id, ctx);
  WorkloadProgress progress;
  // The check and the supervisor race to see the exit, and the result must be the same whichever
  // wins.
  ASSERT_TRUE(eventually([&] { return (progress = run(check_process_workload(id))).state == WorkloadProgress::State::ended; }));
  EXPECT_EQ(progress.exit, (ExitRecord{true, 4}));
  // Whoever saw the exit first handled it completely before answering.
  EXPECT_EQ(hook_calls().count("released " + id), 1);
  EXPECT_EQ(hook_calls().count("routes " + id), 1);
  auto done = run(find(id));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->finished);
  EXPECT_FALSE(done->pgid);
  // False for a child of this process means that its exit was collected, not just noticed.
  EXPECT_FALSE(alive(first_pid));

  ASSERT_TRUE(run(start_process_workload(id)));
  EXPECT_EQ(process_supervisor_count(id), 1u);
  EXPECT_EQ(run(check_process_workload(id)).state, WorkloadProgress::State::running);
  // The record was marked finished when the exit was handled, so the new start has no cleanup left
  // to do.
  EXPECT_EQ(hook_calls().count("released " + id), 1) << "the handled exit is not cleaned up again";
  run(stop_process_workload(id, false));
  EXPECT_TRUE(eventually([&] { return process_supervisor_count(id) == 0; }));
  std::vector<std::string> events;
  while (auto m = rx.try_recv()) events.push_back(m->payload["event"].get<std::string>());
  // Read after the supervisor has ended: one "died" for the first run and nothing for the stop.
  EXPECT_EQ(events, std::vector<std::string>{"died"});
  // An id without a record is reported as unknown, which callers can tell apart from an engine
  // that ended.
  EXPECT_EQ(run(check_process_workload("process-none-1")).state, WorkloadProgress::State::unknown);
}

TEST_F(ProcessWorkloadsTest, AFailedPersistLeavesThePreviousFile) {
  const auto blocker = dir_.path() / "file";
  { std::ofstream(blocker) << "x"; }
  // A regular file stands where the state folder should be, so creating the folder fails for root
  // too, which a missing write permission would not ensure.
  auto failed = run(persist_process_workloads(blocker / "process-workloads.json"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("create process state directory: ")) << failed.error().text;
  EXPECT_EQ(*base::fs::read_file(blocker), "x");
}

}  // namespace
}  // namespace quorvel::workload
