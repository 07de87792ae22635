// The clean-up after an operator abort was finalised: it waits for the aborted replacement
// process to be gone, deletes the record and reports "worker:handover_complete" with
// aborted true; and the cases in which it gives up and reports nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/completion.hpp"
#include "update/module.hpp"
#include "update/minisign_fixture.hpp"
#include "update/successor.hpp"

namespace quorvel::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives finalize_handover_replacement against a real record file and, where needed, a real child
// process, then judges it by three traces: the record on disk, the messages in the outbound queue
// and the captured log lines. A test first puts the record into a state with write_record, then
// calls finalize, which runs the coroutine on the fixture's runtime and hands back a future.
// Waiting on that future comes before the final checks, because the coroutine works on other
// threads than the test body.
class HandoverAbortCleanup : public ::testing::Test {
 protected:
  HandoverAbortCleanup() {
    base::log::install_for_tests({base::log::Filter::info(), base::log::Format::json, false});
    // The lambda may be called from a runtime thread while the test body searches the lines, hence
    // the mutex. It captures this, so the destructor replaces the sink before the members go away.
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    });
    runtime_.start();
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 16);
    rx_.emplace(std::move(rx));
    ctx_ = std::make_shared<core::ModuleContext>(core::ModuleContext{
        "node-7", {}, {}, dir_.path() / "run", {}, {}, std::move(tx), std::make_shared<base::Notify>()});
  }
  ~HandoverAbortCleanup() override {
    // A test that never creates the stop file would otherwise leave its shell running after the
    // fixture is gone.
    if (replacement_) replacement_->kill();
    base::log::set_sink_for_tests({});
    base::log::uninstall_for_tests();
  }

  fs::path record_path() const { return dir_ / "run" / std::string(kRecordName); }

  void write_record(const std::string& generation, HandoverState state) {
    HandoverRecord r;
    r.generation = generation;
    r.token = "t";
    r.old_pid = static_cast<std::uint32_t>(::getpid());
    r.state = state;
    ASSERT_TRUE(write_handover_record(record_path(), r));
  }

  // A replacement that runs until `<dir>/stop` appears; its identity as the record holds it.
  ProcessIdentity start_replacement() {
    // The loop counter bounds the shell's life at about two minutes (2400 rounds of 0.05 s), so a
    // crashed test leaves no process behind for good.
    const std::string script = "i=0; while [ $i -lt 2400 ] && [ ! -e '" + (dir_ / "stop").string() +
                               "' ]; do sleep 0.05; i=$((i+1)); done";
    auto started = Successor::start("/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_TRUE(started);
    replacement_ = *started;
    const auto pid = static_cast<std::uint32_t>(replacement_->pid());
    std::optional<std::uint64_t> ticks;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The start ticks are polled because they may not be readable at once. They belong to the
    // identity because a pid alone can be reused by a later process.
    while (!(ticks = base::proc::process_start_ticks(static_cast<pid_t>(pid))) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ticks);
    // The 0 is reached only after the expectation above has already failed the test; it merely
    // lets the function return.
    return {pid, ticks.value_or(0)};
  }

  // The 3 passed here comes back as systemdBarrierFailures in the expected payload, and "g1" is
  // the generation that a record must carry to be cleaned. The timeout bounds the wait for the
  // process named by who.
  std::future<void> finalize(std::optional<ProcessIdentity> who, std::chrono::milliseconds timeout = 30s) {
    FinalizeInputs in{ctx_, "g1", who, 3, timeout, 10ms};
    return asio::co_spawn(runtime_.context(), finalize_handover_replacement(std::move(in)), asio::use_future);
  }

  // Empties the queue, so a second call returns only what arrived in between. The receiver must
  // still be present.
  std::vector<core::WsMessage> events() {
    std::vector<core::WsMessage> out;
    while (auto m = rx_->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  // Declared after dir_ because it uses that path. It names the same run folder as the module
  // context and record_path, so all three agree on where the record lives.
  testing::ScopedEnv runtime_dir_{"VREL_RUNTIME_DIR", (dir_ / "run").string()};
  base::Runtime runtime_{2};
  // Optional because the receiver is only created in the constructor body, and so that a test can
  // drop it to play a session that has gone.
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  std::shared_ptr<Successor> replacement_;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

// Compared with the dumped payload as text, so key order and spacing count as well as the values.
const std::string kAbortedComplete = R"({"nodeId":"node-7","generation":"g1","aborted":true,"systemdBarrierFailures":3})";

TEST_F(HandoverAbortCleanup, WaitsForTheReplacementThenDeletesAndReports) {
  write_record("g1", HandoverState::abort_finalized);
  const ProcessIdentity who = start_replacement();
  auto done = finalize(who);
  // Still running: nothing is touched yet.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::abort_finalized);
  EXPECT_TRUE(events().empty());

  // Ends the shell's loop at its next check, which lets the pending clean-up go on.
  test::spit(dir_ / "stop", "");
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
  EXPECT_FALSE(fs::exists(record_path()));
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "worker:handover_complete");
  EXPECT_EQ(sent[0].payload.dump(), kAbortedComplete);
}

TEST_F(HandoverAbortCleanup, OutcomesWithoutWaiting) {
  struct Case {
    const char* name;
    // Without a generation, write_record is skipped and the state column is unused.
    std::optional<const char*> record_generation;  // none: no record on disk
    HandoverState state;
    bool reported;
    const char* logged;  // the error logged when nothing is reported
  };
  const std::vector<Case> cases = {
      {"no replacement identity", "g1", HandoverState::abort_finalized, true, ""},
      {"already aborted", "g1", HandoverState::aborted, true, ""},
      {"already deleted", std::nullopt, HandoverState::aborted, true, ""},
      {"other generation", "g2", HandoverState::abort_finalized, false,
       "refusing to clean a handover record from another generation"},
      {"not finalised", "g1", HandoverState::old_resumed, false, "handover state old_resumed cannot transition to aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Refused cases leave their record on disk, so each case starts by removing whatever is there.
    fs::remove(record_path(), ignored);
    if (c.record_generation) write_record(*c.record_generation, c.state);
    // With no identity there is no process to wait for, so the outcome rests on the record alone.
    auto done = finalize(std::nullopt);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto sent = events();
    if (c.reported) {
      EXPECT_FALSE(fs::exists(record_path()));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].payload.dump(), kAbortedComplete);
    } else {
      EXPECT_TRUE(sent.empty());
      // Asserted, since the next line dereferences the record it reads.
      ASSERT_TRUE(fs::exists(record_path()));
      EXPECT_EQ(read_handover_record(record_path())->generation, *c.record_generation);
      EXPECT_TRUE(logged("could not clean the finalized worker handover abort"));
      EXPECT_TRUE(logged(c.logged));
    }
  }
}

TEST_F(HandoverAbortCleanup, ReplacementOutlivesTheBound) {
  write_record("g1", HandoverState::abort_finalized);
  const ProcessIdentity who = start_replacement();
  // The shell can run for about two minutes and nobody creates the stop file, so the 100 ms bound
  // expires first.
  auto done = finalize(who, 100ms);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(events().empty());
  // The record keeps its state after the timeout, so the finalisation can be tried again, as the
  // logged message advises.
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::abort_finalized);
  EXPECT_TRUE(logged("could not clean the finalized worker handover abort"));
  EXPECT_TRUE(logged("timed out after 100ms waiting for the aborted replacement process to exit in handover generation "
                     "g1 (last state: abort_finalized); inspect the replacement process and try abort finalization "
                     "again after it exits"));
}

// The session that finalised the abort is gone by the time the clean-up reports: the next
// session's module start sends the completion, under its own node id.
TEST_F(HandoverAbortCleanup, ACompletionNoSessionTookIsSentByTheNextSession) {
  write_record("g1", HandoverState::abort_finalized);
  rx_.reset();  // nobody reads the finalising session's queue any more
  auto done = finalize(std::nullopt);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  done.get();
  // With the record gone, the message sent below cannot have been rebuilt from it.
  EXPECT_FALSE(fs::exists(record_path()));

  auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 16);
  // A node id other than the fixture's "node-7" shows in the payload which session's context was
  // used.
  auto next = std::make_shared<core::ModuleContext>(core::ModuleContext{
      "node-8", {}, {}, dir_.path() / "run", {}, {}, std::move(tx), std::make_shared<base::Notify>()});
  auto module = make_self_update_module(runtime_.executor(), std::make_shared<link::GatewayBoundPort>());
  auto tasks = module->start(next);
  std::optional<core::WsMessage> sent;
  // Polled, because the module's tasks run on the runtime's threads and the message may arrive
  // after start returns.
  ASSERT_TRUE(testing::eventually([&] { return (sent = rx.try_recv()).has_value(); }));
  EXPECT_EQ(sent->type, "worker:handover_complete");
  EXPECT_EQ(sent->payload.dump(), R"({"nodeId":"node-8","generation":"g1","aborted":true,"systemdBarrierFailures":3})");
  // Sent once: a later session has nothing to say.
  auto [tx2, rx2] = core::make_outbound_queue(runtime_.executor(), 16);
  auto later = std::make_shared<core::ModuleContext>(core::ModuleContext{
      "node-8", {}, {}, dir_.path() / "run", {}, {}, std::move(tx2), std::make_shared<base::Notify>()});
  // Every task is joined before the queue is checked; otherwise an empty queue might only mean
  // that nothing had been sent yet.
  for (auto& t : module->start(later)) {
    auto joined = asio::co_spawn(runtime_.context(), t.join(), asio::use_future);
    ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
  }
  EXPECT_FALSE(rx2.try_recv());
}

}  // namespace
}  // namespace quorvel::update
