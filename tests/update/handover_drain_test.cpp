// The old generation's drain: the record states it writes while it waits for authorization,
// drains the stream gate and commits; how it gives the handover up when the replacement
// exits, an operator aborts or the record changes hands; and, in a child process, the
// commit that ends the process after the MainPID transfer succeeded on the third try.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/gateway_stream_gate.hpp"
#include "base/proc.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/drain.hpp"
#include "update/fake_notify_socket.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"

namespace quorvel::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
constexpr const char* kHelperDirVar = "QUORVEL_DRAIN_HELPER_DIR";

using quorvel::testing::eventually;

// A stand-in replacement: lives until `<dir>/stop` appears (or the folder goes), then exits
// with `status`. Asked to end (SIGTERM), it first copies `watched` to `<dir>/seen-at-stop`.
std::shared_ptr<Successor> start_replacement(const fs::path& dir, int status, const fs::path& watched = {}) {
  // Bounded, so a crashed test leaves nothing running for long.
  std::string script;
  if (!watched.empty()) {
    script = "trap \"cat '" + watched.string() + "' > '" + (dir / "seen-at-stop").string() + "'; exit 143\" TERM; : > '" +
             (dir / "trapped").string() + "'; ";
  }
  script += "i=0; while [ $i -lt 2400 ] && [ -d '" + dir.string() + "' ] && [ ! -e '" + (dir / "stop").string() +
            "' ]; do sleep 0.05; i=$((i+1)); done; exit " + std::to_string(status);
  std::error_code ignored;
  fs::remove(dir / "trapped", ignored);
  auto started = Successor::start("/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_TRUE(started) << (started ? "" : started.error());
  // Asked to stop before its trap is set, it would end without a word.
  if (started && !watched.empty()) {
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "trapped"); }));
  }
  return started ? *started : nullptr;
}

// The record moved by whoever else writes it (controller commands, the replacement), under
// the state lock.
HandoverResult<> move_record(const fs::path& record_path, HandoverState target) {
  auto lock = lock_state(record_path.parent_path());
  if (!lock) return std::unexpected(lock.error());
  auto record = read_handover_record(record_path);
  if (!record) return std::unexpected(record.error());
  if (auto checked = check_handover_transition(*record, target); !checked) return checked;
  return write_handover_record(record_path, *record);
}

// The replacement's claim, with its pid and start ticks (or `ticks` in their place).
void claim(const fs::path& record_path, pid_t replacement, std::optional<std::uint64_t> ticks = std::nullopt) {
  if (!ticks) {
    ASSERT_TRUE(eventually([&] { return (ticks = base::proc::process_start_ticks(replacement)).has_value(); }));
  }
  auto lock = lock_state(record_path.parent_path());
  ASSERT_TRUE(lock) << lock.error().message();
  auto record = read_handover_record(record_path);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(check_handover_transition(*record, HandoverState::claimed));
  record->replacement_pid = static_cast<std::uint32_t>(replacement);
  record->replacement_start_ticks = *ticks;
  ASSERT_TRUE(write_handover_record(record_path, *record));
}

// What the replacement writes on its way to the drain: its claim and the controller's
// authorization.
void authorize(const fs::path& record_path, pid_t replacement, std::optional<std::uint64_t> ticks = std::nullopt) {
  claim(record_path, replacement, ticks);
  for (auto s : {HandoverState::replacement_ready, HandoverState::drain_authorized}) {
    auto moved = move_record(record_path, s);
    ASSERT_TRUE(moved) << moved.error().message();
  }
}

class HandoverDrainFlow : public ::testing::Test {
 protected:
  HandoverDrainFlow() : lock_(core::acquire_node_lock(dir_ / "node.lock")) {
    base::log::install_for_tests({base::log::Filter::info(), base::log::Format::json, false});
    base::log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.push_back(nlohmann::json::parse(line));
    });
    test::spit(exe_, "new build");
    test::spit(backup_path(exe_), "old build");
    UpdateMarker m{"fresh", "v2", 1, {}, false, std::nullopt};
    EXPECT_TRUE(write_update_marker(marker_, m));
    runtime_.start();
  }
  ~HandoverDrainFlow() override {
    if (replacement_) replacement_->kill();
    base::log::set_sink_for_tests({});
    base::log::uninstall_for_tests();
    HandoverSignals::process().clear();
  }

  void SetUp() override {
    ASSERT_TRUE(lock_) << lock_.error().message();
    auto prepared = prepare_handover(std::string(64, 'd'), 8300, dir_ / "node.lock");
    ASSERT_TRUE(prepared) << prepared.error().message();
    prepared_ = *prepared;
    fs::create_directories(dir_ / "replacement");
  }

  // Starts the drain with a replacement that exits with `status` once told to.
  void start(int status = 0) {
    replacement_ = start_replacement(dir_ / "replacement", status, exe_);
    ASSERT_TRUE(replacement_);
    OldGenerationHandover h{prepared_, replacement_, static_cast<std::uint32_t>(replacement_->pid()), exe_, marker_};
    DrainOptions o;
    o.wait_timeout = wait_timeout_;
    o.poll_step = 10ms;
    o.pass = 10ms;
    o.transfer_retry = 10ms;
    o.gate = &gate_;
    o.transfer = [this](std::uint32_t pid) -> HandoverResult<> {
      {
        std::lock_guard lock(mutex_);
        transfers_.push_back(pid);
        // What the record says when systemd is told, and the gate.
        auto r = read_handover_record(prepared_.record_path);
        at_transfer_ = r ? std::optional(*r) : std::nullopt;
        gate_open_at_transfer_ = gate_.accepting();
      }
      if (throw_in_transfer_) throw std::runtime_error("notify socket vanished");
      if (transfer_fails_) return std::unexpected(HandoverError::systemd("barrier held"));
      if (kill_in_transfer_ && pid == static_cast<std::uint32_t>(replacement_->pid()) && !replacement_->exited()) {
        // Gone once systemd processes the message, which it then ignores.
        ::kill(replacement_->pid(), SIGKILL);
        EXPECT_TRUE(eventually([&] { return replacement_->exited(); }));
      }
      return {};
    };
    o.exit_process = [this] { exited_ = true; };
    done_ = asio::co_spawn(runtime_.context(), handover_drain(std::move(h), std::move(o)), asio::use_future);
  }
  void stop_replacement() { test::spit(dir_ / "replacement" / "stop", ""); }
  // Another generation rewrites the record, under the state lock.
  void give_record_to_another_generation() {
    HandoverRecord other = *record();
    other.generation = "someone-else";
    auto lock = lock_state(prepared_.record_path.parent_path());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(write_handover_record(prepared_.record_path, other));
  }
  // A fresh install and handover for the next case of a table: new build in place, old build
  // as the backup, a fresh marker, and a newly prepared record instead of what is left.
  void prepare_again() {
    test::spit(exe_, "new build");
    test::spit(backup_path(exe_), "old build");
    ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", "v2", 1, {}, false, std::nullopt}));
    std::error_code ignored;
    fs::remove(prepared_.record_path, ignored);
    auto prepared = prepare_handover(std::string(64, 'd'), 8300, dir_ / "node.lock");
    ASSERT_TRUE(prepared) << prepared.error().message();
    prepared_ = *prepared;
  }
  bool finished() { return done_.wait_for(kDeadline) == std::future_status::ready; }

  std::optional<HandoverRecord> record() {
    auto r = read_handover_record(prepared_.record_path);
    return r ? std::optional(*r) : std::nullopt;
  }
  bool record_is(HandoverState s, std::uint64_t streams) {
    auto r = record();
    return r && r->state == s && r->active_streams == streams;
  }
  std::size_t logged(const std::string& message) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : logs_) n += l.value("message", "") == message || l.dump().find(message) != std::string::npos;
    return n;
  }
  std::optional<nlohmann::json> first_log(const std::string& message) {
    std::lock_guard lock(mutex_);
    for (const auto& l : logs_) {
      if (l.dump().find(message) != std::string::npos) return l;
    }
    return std::nullopt;
  }

  // The old generation gave up: executable and marker rolled back, flags cleared.
  void expect_rolled_back(const std::string& reason) {
    EXPECT_EQ(test::slurp(exe_), "old build");
    auto m = read_update_marker(marker_);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "rolled_back");
    EXPECT_EQ(m->rollback_reason, reason);
    EXPECT_FALSE(HandoverSignals::process().in_progress());
    EXPECT_TRUE(gate_.accepting());
    EXPECT_FALSE(exited_);
  }

  testing::TempDir dir_;
  std::expected<core::NodeLockHandle, core::WorkerError> lock_;
  testing::ScopedEnv runtime_dir_{"VREL_RUNTIME_DIR", (dir_ / "run").string()};
  testing::ScopedEnv data_{"VREL_DATA_PORT", std::nullopt};
  testing::ScopedEnv handover_port_{"VREL_HANDOVER_DATA_PORT", std::nullopt};
  fs::path exe_ = dir_ / "gpu-quorvel-worker";
  fs::path marker_ = update_marker_path(dir_.path());
  PreparedHandover prepared_;
  core::GatewayStreamGate gate_;
  base::Runtime runtime_{2};
  std::shared_ptr<Successor> replacement_;
  std::chrono::milliseconds wait_timeout_{30'000};
  std::atomic<bool> transfer_fails_{false};
  std::atomic<bool> kill_in_transfer_{false};
  std::atomic<bool> throw_in_transfer_{false};
  std::atomic<bool> exited_{false};
  std::future<void> done_;

  std::mutex mutex_;
  std::vector<nlohmann::json> logs_;
  std::vector<std::uint32_t> transfers_;
  std::optional<HandoverRecord> at_transfer_;
  bool gate_open_at_transfer_ = true;
};

TEST_F(HandoverDrainFlow, WaitsForTheLastStreamThenCommits) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate_.begin_engine_stream());
  start();
  authorize(prepared_.record_path, replacement_->pid());
  ASSERT_TRUE(eventually([&] { return record_is(HandoverState::draining, 3); }));
  EXPECT_FALSE(gate_.accepting());
  EXPECT_FALSE(gate_.begin_engine_stream());  // no admission once the drain started

  // Passes in which the count stays put leave the record file alone.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(prepared_.record_path.c_str(), &before), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::stat(prepared_.record_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  gate_.end_engine_stream();
  ASSERT_TRUE(eventually([&] { return record_is(HandoverState::draining, 2); }));
  EXPECT_TRUE(transfers_.empty());
  gate_.end_engine_stream();
  gate_.end_engine_stream();
  ASSERT_TRUE(finished());
  done_.get();

  EXPECT_TRUE(exited_);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(transfers_, std::vector<std::uint32_t>{static_cast<std::uint32_t>(replacement_->pid())});
  ASSERT_TRUE(at_transfer_);
  EXPECT_EQ(at_transfer_->state, HandoverState::committing);
  EXPECT_EQ(at_transfer_->active_streams, 0u);
  EXPECT_FALSE(gate_open_at_transfer_);
  // Success touches nothing after the transfer: the replacement records complete.
  EXPECT_TRUE(record_is(HandoverState::committing, 0));
  EXPECT_EQ(test::slurp(exe_), "new build");
  EXPECT_EQ(read_update_marker(marker_)->state, "fresh");
}

TEST_F(HandoverDrainFlow, NoStreamCommitsAtOnce) {
  start();
  authorize(prepared_.record_path, replacement_->pid());
  ASSERT_TRUE(finished());
  EXPECT_TRUE(exited_);
  EXPECT_TRUE(record_is(HandoverState::committing, 0));
  EXPECT_EQ(transfers_.size(), 1u);
}

// The replacement exiting ends the handover in whichever phase it is.
TEST_F(HandoverDrainFlow, ReplacementExitInEachPhase) {
  struct Case {
    const char* phase;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"authorization", 1, "replacement worker exited before proxy quorum: exit status: 1"},
      {"drain", 3, "replacement worker exited during inference drain: exit status: 3"},
      {"handoff", 4, "replacement worker exited before systemd handoff: exit status: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    if (std::string(c.phase) != "authorization") {
      // A fresh handover for each later case.
      fs::remove(dir_ / "replacement" / "stop");
      prepare_again();
    }
    const std::string phase = c.phase;
    if (phase == "drain") {
      ASSERT_TRUE(gate_.begin_engine_stream());
    }
    transfer_fails_ = phase == "handoff";
    start(c.status);
    if (phase == "authorization") {
      ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::claimed));
    } else {
      authorize(prepared_.record_path, replacement_->pid());
    }
    if (phase == "drain") {
      ASSERT_TRUE(eventually([&] { return record_is(HandoverState::draining, 1); }));
    }
    if (phase == "handoff") {
      ASSERT_TRUE(eventually([&] {
        auto r = record();
        return r && r->systemd_barrier_failures >= 2;
      }));
      EXPECT_EQ(record()->state, HandoverState::committing);
      EXPECT_FALSE(gate_.accepting());  // the gate stays closed between attempts
      // The failure is counted in the record before it is logged.
      EXPECT_TRUE(eventually([&] { return logged("could not transfer systemd MainPID; keeping both generations alive") >= 2u; }));
    }
    if (phase == "authorization") {
      EXPECT_TRUE(gate_.accepting());
    }
    stop_replacement();
    ASSERT_TRUE(finished());
    done_.get();
    expect_rolled_back(c.reason);
    EXPECT_FALSE(fs::exists(prepared_.record_path));
    EXPECT_TRUE(first_log("replacement failed; abandoning worker handover"));
    if (phase == "drain") {
      EXPECT_EQ(gate_.active_stream_count(), 1u);  // the stream that was open keeps running
      gate_.end_engine_stream();
    }
    replacement_.reset();
  }
}

TEST_F(HandoverDrainFlow, OperatorAbortResumesTheOldGeneration) {
  for (const bool draining : {false, true}) {
    SCOPED_TRACE(draining ? "while draining" : "before authorization");
    if (draining) {
      test::spit(exe_, "new build");
      test::spit(backup_path(exe_), "old build");
      ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", "v2", 1, {}, false, std::nullopt}));
      // The old_resumed record blocks a new preparation until the controller finalises it.
      ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::abort_finalized));
      ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::aborted));
      auto prepared = prepare_handover(std::string(64, 'd'), 8300, dir_ / "node.lock");
      ASSERT_TRUE(prepared) << prepared.error().message();
      prepared_ = *prepared;
      ASSERT_TRUE(gate_.begin_engine_stream());
    }
    start();
    if (draining) {
      authorize(prepared_.record_path, replacement_->pid());
      ASSERT_TRUE(eventually([&] { return record_is(HandoverState::draining, 1); }));
      EXPECT_FALSE(gate_.accepting());
    } else {
      ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::claimed));
      ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::replacement_ready));
    }
    ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::abort_requested));
    ASSERT_TRUE(finished());
    done_.get();
    expect_rolled_back("worker handover was aborted by the operator");
    EXPECT_EQ(record()->state, HandoverState::old_resumed);
    EXPECT_FALSE(first_log("replacement failed; abandoning worker handover"));
    EXPECT_TRUE(transfers_.empty());
    EXPECT_FALSE(replacement_->exited());  // the replacement is left for the clean-up task
    if (draining) {
      EXPECT_EQ(gate_.active_stream_count(), 1u);
      gate_.end_engine_stream();
    }
    replacement_->kill();
  }
}

// Both bounded waits are rearmed without limit while nothing happens.
TEST_F(HandoverDrainFlow, TimeoutsRearmTheWaits) {
  wait_timeout_ = 150ms;
  ASSERT_TRUE(gate_.begin_engine_stream());
  start();
  claim(prepared_.record_path, replacement_->pid());
  ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::replacement_ready));
  const std::string pending = "proxy quorum is still pending; keeping both worker gateways active";
  const std::string timed_out = "timed out after 150ms waiting for controller authorization to drain the old gateway in "
                                "handover generation " +
                                prepared_.record.generation +
                                " (last state: replacement_ready); keep both gateways active, inspect proxy quorum, "
                                "then try again or abort from the controller";
  // A window that ended before the record moved (a slow machine) names the state before;
  // the windows after it name this one.
  ASSERT_TRUE(eventually([&] { return logged(pending) >= 2 && first_log(timed_out); }))
      << (first_log(pending) ? first_log(pending)->dump() : "no pending warning");
  EXPECT_TRUE(gate_.accepting());
  EXPECT_EQ(record()->state, HandoverState::replacement_ready);
  auto warn = first_log(timed_out);
  ASSERT_TRUE(warn);
  EXPECT_NE(warn->dump().find(pending), std::string::npos) << warn->dump();

  ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::drain_authorized));
  const std::string draining = "old gateway is still draining; rearming the bounded abort watcher";
  ASSERT_TRUE(eventually([&] { return logged(draining) >= 2; }));
  EXPECT_TRUE(record_is(HandoverState::draining, 1));
  auto rearm = first_log(draining);
  ASSERT_TRUE(rearm);
  EXPECT_NE(rearm->dump().find("waiting for an operator abort request while the old gateway drains"), std::string::npos)
      << rearm->dump();
  EXPECT_TRUE(transfers_.empty());

  gate_.end_engine_stream();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(exited_);
  EXPECT_TRUE(record_is(HandoverState::committing, 0));
}

TEST_F(HandoverDrainFlow, RecordReplacedByAnotherGeneration) {
  ASSERT_TRUE(gate_.begin_engine_stream());
  start();
  authorize(prepared_.record_path, replacement_->pid());
  ASSERT_TRUE(eventually([&] { return record_is(HandoverState::draining, 1); }));
  give_record_to_another_generation();
  ASSERT_TRUE(finished());
  expect_rolled_back("handover record was replaced by another generation");
  // Not ours: the record is left in place.
  EXPECT_EQ(record()->generation, "someone-else");
  gate_.end_engine_stream();
}

// A handover that breaks while the replacement still runs: the replacement (our child) is
// stopped and waited for before the old build goes back on disk, so one worker is left.
TEST_F(HandoverDrainFlow, ABrokenHandoverStopsTheLiveReplacementFirst) {
  for (const bool draining : {false, true}) {
    SCOPED_TRACE(draining ? "while draining" : "before authorization");
    if (draining) {
      prepare_again();
      ASSERT_TRUE(gate_.begin_engine_stream());
    }
    start();
    if (draining) {
      authorize(prepared_.record_path, replacement_->pid());
      ASSERT_TRUE(eventually([&] { return record_is(HandoverState::draining, 1); }));
    } else {
      ASSERT_TRUE(move_record(prepared_.record_path, HandoverState::claimed));
    }
    give_record_to_another_generation();
    ASSERT_TRUE(finished());
    done_.get();
    expect_rolled_back("handover record was replaced by another generation");
    EXPECT_TRUE(replacement_->exited());
    // When it was asked to stop, the new build was still installed.
    EXPECT_EQ(test::slurp(dir_ / "replacement" / "seen-at-stop"), "new build");
    fs::remove(dir_ / "replacement" / "seen-at-stop");
    if (draining) gate_.end_engine_stream();
  }
}

// systemd answers the barrier of a MAINPID naming a dead process: the commit checks that the
// replacement lives, as the record names it, before the transfer and before exiting.
TEST_F(HandoverDrainFlow, NoCommitToADeadReplacement) {
  struct Case {
    const char* name;
    bool wrong_ticks;  // the record's start ticks are not the running child's
    bool dies_in_transfer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not the recorded process", true, false,
       "handover record does not name the live replacement worker before systemd handoff"},
      {"dies while systemd is told", false, true, "replacement worker exited during systemd handoff: signal: 9"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) prepare_again();
    first = false;
    kill_in_transfer_ = c.dies_in_transfer;
    start();
    std::optional<std::uint64_t> ticks;
    if (c.wrong_ticks) ticks = base::proc::process_start_ticks(::getpid()).value_or(1) + 12345;
    authorize(prepared_.record_path, replacement_->pid(), ticks);
    ASSERT_TRUE(finished());
    done_.get();
    expect_rolled_back(c.reason);
    EXPECT_TRUE(replacement_->exited());
    EXPECT_FALSE(fs::exists(prepared_.record_path));
    if (c.dies_in_transfer) {
      // Told of the replacement, then given the main pid back, as systemd may have taken it.
      ASSERT_EQ(transfers_.size(), 2u);
      EXPECT_EQ(transfers_[0], static_cast<std::uint32_t>(replacement_->pid()));
      EXPECT_EQ(transfers_[1], static_cast<std::uint32_t>(::getpid()));
    } else {
      EXPECT_TRUE(transfers_.empty());
    }
    transfers_.clear();
  }
}

// An exception escaping the drain (here from the MainPID transfer) gives the handover up like
// a failed replacement: the gate admits streams again and the connect loop's pause ends.
TEST_F(HandoverDrainFlow, AnEscapedExceptionGivesTheHandoverUp) {
  throw_in_transfer_ = true;
  start();
  authorize(prepared_.record_path, replacement_->pid());
  ASSERT_TRUE(finished());
  EXPECT_THROW(done_.get(), std::runtime_error);
  expect_rolled_back("worker handover drain failed: notify socket vanished");
  EXPECT_TRUE(replacement_->exited());
  EXPECT_FALSE(fs::exists(prepared_.record_path));
}

// ---- the committing process, run as a child of the test ----

std::vector<std::string> line_words(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  std::istringstream line(text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size()));
  std::vector<std::string> out;
  for (std::string w; line >> w;) out.push_back(w);
  return out;
}

TEST(HandoverDrainProcess, CommitEndsTheProcessAfterTheThirdTransfer) {
  testing::TempDir dir;
  test::FakeNotifySocket systemd;
  fs::create_directories(dir / "replacement");
  testing::ProcessOptions o;
  o.args = {"--gtest_filter=HandoverDrainProcess.DISABLED_OldGeneration", "--gtest_also_run_disabled_tests"};
  o.env = {{kHelperDirVar, dir.path().string()},
           {"VREL_RUNTIME_DIR", (dir / "run").string()},
           {"NOTIFY_SOCKET", systemd.path()},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  o.unset_env = {"VREL_DATA_PORT", "VREL_HANDOVER_DATA_PORT", "INVOCATION_ID"};
  auto child = testing::ChildProcess::start(fs::read_symlink("/proc/self/exe").string(), o);
  ASSERT_TRUE(child.wait_for_output("prepared ", kDeadline)) << child.out() << child.err();
  ASSERT_TRUE(eventually([&] { return line_words(child.out(), "prepared ").size() == 2; })) << child.out();
  const auto words = line_words(child.out(), "prepared ");
  const std::string generation = words[0];
  const std::string replacement_pid = words[1];
  const fs::path record_path = dir / "run" / std::string(kRecordName);

  authorize(record_path, static_cast<pid_t>(std::stoi(replacement_pid)));
  ASSERT_TRUE(eventually([&] {
    auto r = read_handover_record(record_path);
    return r && r->state == HandoverState::draining && r->active_streams == 1;
  }));
  EXPECT_FALSE(systemd.receive(0));  // nobody is told while a stream is open
  test::spit(dir / "end-stream", "");

  // Two barriers answered with data fail; the third is acknowledged by closing it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto mainpid = systemd.receive();
    ASSERT_TRUE(mainpid) << child.err();
    EXPECT_EQ(mainpid->text, "MAINPID=" + replacement_pid + "\nSTATUS=Worker handover generation active");
    auto barrier = systemd.receive();
    ASSERT_TRUE(barrier);
    ASSERT_GE(barrier->fd, 0);
    if (attempt < 3) {
      ASSERT_EQ(::write(barrier->fd, "x", 1), 1);
      // The failure is counted before the next attempt.
      ASSERT_TRUE(eventually([&] {
        auto r = read_handover_record(record_path);
        return r && r->systemd_barrier_failures == static_cast<std::uint64_t>(attempt);
      }));
    }
    ::close(barrier->fd);
  }
  // The replacement stand-in inherited the child's output pipe: once the old generation has
  // exited (a zombie until reaped), stop it so the pipe closes and the output can be read.
  const fs::path stat_path = "/proc/" + std::to_string(child.pid()) + "/stat";
  EXPECT_TRUE(eventually([&] {
    const std::string stat = test::slurp(stat_path);
    const auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || stat.compare(close_paren + 1, 2, " Z") == 0;
  }));
  test::spit(dir / "replacement" / "stop", "");
  auto result = child.wait(kDeadline);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("given up"), std::string::npos) << result.out;

  auto r = read_handover_record(record_path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->generation, generation);
  EXPECT_EQ(r->state, HandoverState::committing);
  EXPECT_EQ(r->active_streams, 0u);
  EXPECT_EQ(r->systemd_barrier_failures, 2u);
  // The exit released the node lock for the replacement; the new build stays installed.
  EXPECT_TRUE(core::acquire_node_lock(dir / "node.lock"));
  EXPECT_EQ(test::slurp(dir / "gpu-quorvel-worker"), "new build");
}

// The old generation: prepares a handover as the lock owner, relays one stream until the test
// creates "end-stream", and drains with the real transfer and the real exit.
TEST(HandoverDrainProcess, DISABLED_OldGeneration) {
  const char* dir_text = std::getenv(kHelperDirVar);
  ASSERT_NE(dir_text, nullptr);
  const fs::path dir = dir_text;
  auto lock = core::acquire_node_lock(dir / "node.lock");
  ASSERT_TRUE(lock) << lock.error().message();
  const fs::path exe = dir / "gpu-quorvel-worker";
  test::spit(exe, "new build");
  test::spit(backup_path(exe), "old build");
  auto prepared = prepare_handover(std::string(64, 'd'), 8300, dir / "node.lock");
  ASSERT_TRUE(prepared) << prepared.error().message();
  auto replacement = start_replacement(dir / "replacement", 0);
  ASSERT_TRUE(replacement);

  auto& gate = core::GatewayStreamGate::process();
  ASSERT_TRUE(gate.begin_engine_stream());
  std::thread relay([&gate, dir] {
    while (!fs::exists(dir / "end-stream")) std::this_thread::sleep_for(10ms);
    gate.end_engine_stream();
  });
  relay.detach();

  const std::string line =
      "\nprepared " + prepared->record.generation + " " + std::to_string(replacement->pid()) + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));

  base::Runtime runtime(2);
  runtime.start();
  DrainOptions o;
  o.poll_step = 20ms;
  o.pass = 20ms;
  o.transfer_retry = 20ms;
  runtime.block_on(handover_drain(
      OldGenerationHandover{*prepared, replacement, static_cast<std::uint32_t>(replacement->pid()), exe,
                            update_marker_path(dir)},
      o));
  const std::string given_up = "given up\n";
  (void)::write(STDOUT_FILENO, given_up.data(), given_up.size());
  std::_Exit(1);
}

}  // namespace
}  // namespace quorvel::update
