// Adapters from the core's and the link's interfaces to the handover subsystem.
#include "update/adapters.hpp"
#include "base/async_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/runtime.hpp"
#include "core/gateway_stream_gate.hpp"
#include "core/node_lock.hpp"
#include "link/systemd_notify.hpp"
#include "update/handover.hpp"
#include "update/marker.hpp"
#include "update/self_update.hpp"
#include "update/systemd.hpp"

namespace quorvel::update {

using core::WorkerError;

namespace {

// The record as the node lock and registration read it.
core::HandoverRecordView record_view(const HandoverRecord& r) {
  // The view holds the state as text and the creation time as unsigned, so a negative creation
  // time becomes 0 instead of wrapping to a huge value.
  return {.state = std::string(fmt_handover_state(r.state)),
          .generation = r.generation,
          .token = r.token,
          .expected_artifact_sha256 = r.expected_artifact_sha256,
          .old_pid = r.old_pid,
          .old_start_ticks = r.old_start_ticks,
          .gateway_port = r.gateway_port,
          .old_gateway_port = r.old_gateway_port,
          .created_at_ms = r.created_at_ms < 0 ? 0 : static_cast<std::uint64_t>(r.created_at_ms),
          .expires_at_ms = r.expires_at_ms};
}

constexpr std::string_view kAdaptersLog = "gpu_quorvel_worker::connection";
constexpr auto kReadinessDeadline = std::chrono::seconds(30);
// Length of one round of waiting, not of the whole abort: finish_replacement_abort starts another
// round after a timeout.
constexpr auto kAbortFinalizeLimit = std::chrono::milliseconds(120'000);
constexpr auto kAbortFinalizePoll = std::chrono::milliseconds(250);
// Bounds the wait for the node lock once the old generation is gone; the restart goes ahead
// afterwards even if the lock is still held.
constexpr auto kNodeLockReleaseLimit = std::chrono::seconds(10);

// Gives the core access to the handover record in the runtime directory. It keeps no state of its
// own: each call goes to the update functions again, and their errors are passed on as plain text.
class Records final : public core::HandoverRecords {
 public:
  std::filesystem::path runtime_dir() const override { return update::runtime_dir(); }
  std::expected<core::HandoverRecordView, std::string> read_record() override {
    auto record = read_private_record(update::runtime_dir() / kRecordName);
    if (!record) return std::unexpected(record.error().message());
    return record_view(*record);
  }
  bool process_matches(std::uint32_t pid, std::uint64_t start_ticks) override {
    return update::process_matches(pid, start_ticks);
  }
  std::expected<void, std::string> mark_claimed(const core::HandoverEnv& env) override {
    auto r = update_record_as_replacement(update::runtime_dir(), env, HandoverState::claimed);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
  std::expected<void, std::string> mark_complete() override {
    auto r = advance_replacement_handover(HandoverState::complete);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
  std::expected<void, std::string> transfer_main_pid(std::uint32_t pid) override {
    auto r = update::transfer_main_pid(pid);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
};

// Shows the process-wide handover signals to the health side. Each instance remembers the last
// change count it has reported, so separate instances do not use up each other's changes.
class Health final : public core::HealthHandover {
 public:
  // Starting from the current count means that changes made before construction are not reported.
  Health() : seen_(HandoverSignals::process().change_count()) {}
  bool is_replacement() const override { return read_handover_env().has_value(); }
  bool yield_requested() const override { return HandoverSignals::process().yield_requested(); }
  // Keeps one permit: a change since the previous call completes it at once.
  asio::awaitable<void> changed() override {
    // With 4 seen and a count of 6, the call returns at once and stores 6, so both changes are
    // reported as one and the next call waits. A caller therefore has to look at the current
    // signals after waking, not count the wake-ups.
    auto& signals = HandoverSignals::process();
    const std::uint64_t seen = seen_.load();
    if (signals.change_count() == seen) co_await signals.wait_changed(seen);
    seen_.store(signals.change_count());
  }
  asio::awaitable<void> wait_idle() override { co_await HandoverSignals::process().wait_handover_idle(); }

 private:
  std::atomic<std::uint64_t> seen_;
};

using base::sleep_for;

// Waits until the gateway has a port, where 0 means not bound yet. Returns false once the limit
// has passed.
asio::awaitable<bool> wait_gateway_bound(link::GatewayBoundPort& bound, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The generation is taken before the port is read. A bind that lands between the read and the
    // wait then already differs from the seen generation, so the wait does not miss it.
    const auto seen = bound.changed.generation();
    if (bound.get() != 0) co_return true;
    // The deadline is fixed once and only the remaining time is slept, so repeated wake-ups do not
    // stretch the limit.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    (void)co_await base::select(bound.changed.wait_changed(seen), sleep_for(deadline - now));
  }
}

// Waits for the record of this process's own generation to reach abort_finalized. Its error kind
// matters to the caller: a timeout leads to another round, while other errors end the abort loop.
asio::awaitable<HandoverResult<>> await_abort_finalized(std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto env = read_handover_env();
  if (!env) co_return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  co_return co_await wait_for_handover_state(
      runtime_dir() / kRecordName, env->generation, "the old generation to finalize the abort",
      "keep the replacement gateway active and try finalization again from the controller", limit, step,
      [](HandoverState s) -> WaitDecision {
        // These two states still lie on the way to finalization. Any other state, such as
        // complete, cannot lead there and ends the wait with an error at once.
        if (s == HandoverState::abort_finalized) return WaitDone{};
        if (s == HandoverState::abort_requested || s == HandoverState::old_resumed) return KeepWaiting{};
        return HandoverError::state(fmt::format("handover state {} cannot wait for abort finalization", fmt_handover_state(s)));
      });
}

// The process still runs: the same start ticks, and not a zombie its parent has yet to collect.
bool still_running(std::uint32_t pid, std::uint64_t start_ticks) {
  // The start ticks tell the old process from a later one that was given the same pid.
  if (!process_matches(pid, start_ticks)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ") ", so the last match is the
  // one that ends it. In "812 (a) b) S 1" the state letter found this way is S.
  const auto close = stat.rfind(") ");
  // Also covers a process that vanished before its stat file was read: the text is then empty and
  // the process counts as gone.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  // X marks a dead process. The ticks are compared again on the text just read, because the pid
  // could have changed hands since the first check.
  return state != 'Z' && state != 'X' && base::proc::stat_start_ticks(stat) == start_ticks;
}

// Completes once the old generation (its pid from the environment, its start ticks from the
// record) no longer runs.
asio::awaitable<void> wait_predecessor_gone(std::uint32_t pid, std::uint64_t start_ticks, std::chrono::milliseconds step) {
  for (;;) {
    // The check reads /proc, so it runs on the blocking pool. It comes before the first sleep, so
    // a process that is already gone ends the wait without a delay.
    auto job = [pid, start_ticks] { return still_running(pid, start_ticks); };
    if (!co_await base::run_blocking(std::move(job))) co_return;
    co_await sleep_for(step);
  }
}

// The handover is over for this replacement: its record and claim go (when they are still
// this handover's), so that no later update takes the handover for a live one.
void remove_own_record(const core::HandoverEnv& env) {
  const auto dir = runtime_dir();
  // The lock is held until the function returns, which keeps the comparison and both removals
  // together for others that take the same lock. If it cannot be taken, the files stay.
  auto lock = lock_state(dir);
  if (!lock) return;
  auto record = read_handover_record(dir / kRecordName);
  // Both generation and token must match, so a record that a newer handover has written in the
  // meantime is left alone.
  if (!record || record->generation != env.generation || record->token != env.token) return;
  std::error_code ignored;
  // The claim goes first, so a stop between the two steps leaves a record without a claim and not
  // a claim without its record.
  std::filesystem::remove(dir / kClaimName, ignored);
  std::filesystem::remove(dir / kRecordName, ignored);
}

// Every descriptor but the standard three ends with the exec: listening sockets and the node
// lock must not outlive this image unseen.
void close_descriptors_on_exec() {
  // The numbers are collected before any flag is set, because the listing itself holds a
  // descriptor open. That one is listed too, but is closed by the second loop, where F_GETFD fails
  // and it is passed over.
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parsed == std::errc{} && end == name.data() + name.size() && fd > 2) fds.push_back(fd);
  }
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Marking instead of closing keeps the descriptors usable for other threads until the exec
    // takes place.
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The old generation died before it finalised the abort: this process starts over as the
// node's ordinary worker from the installed executable, the build the update marker names
// (the old one when the old generation had already put its backup back). The handover
// variables were taken out of the environment at start-up; no descriptor of ours survives.
[[noreturn]] void restart_as_plain_worker(const core::HandoverEnv& env) {
  // Done before the exec, so that the new image does not find the record of the handover that just
  // ended.
  remove_own_record(env);
  auto executable = current_executable_path();
  if (executable) {
    log::warn(kAdaptersLog, "old worker generation died before finalizing the handover abort; restarting as the node's worker",
              {{"executable", executable->string()}});
    // The exec discards whatever is still in the stdio buffers, the warning above included, so
    // they are flushed first.
    std::fflush(nullptr);
    close_descriptors_on_exec();
    // The exec keeps the pid, so to the service manager this remains the same process. The string
    // must live until the call, since argv points into it.
    const std::string program = executable->string();
    char run[] = "run";
    char* const argv[] = {const_cast<char*>(program.c_str()), run, nullptr};
    ::execv(program.c_str(), argv);
    log::error(kAdaptersLog, "cannot restart as the node's worker", {{"error", base::fs::errno_text(errno)}});
  }
  // Without a fresh start the service manager has to start the node's worker again.
  std::fflush(nullptr);
  // Ends the process without running destructors or exit handlers; the status is nonzero, so the
  // end counts as a failure.
  std::_Exit(70);
}

// Carries the replacement's side of a handover for the link: it reports readiness once the gateway
// is bound, passes on the process-wide signals, and sees an aborted handover through to the end of
// this process.
class Link final : public link::LinkHandover {
 public:
  explicit Link(std::shared_ptr<link::GatewayBoundPort> gateway_port) : gateway_port_(std::move(gateway_port)) {}

  asio::awaitable<std::expected<void, WorkerError>> replacement_readiness() override {
    // Outside a handover, or once it is committed, there is nothing to announce and the call
    // succeeds at once.
    if (!read_handover_env() || HandoverSignals::process().committed()) co_return std::expected<void, WorkerError>{};
    if (!co_await wait_gateway_bound(*gateway_port_, kReadinessDeadline)) {
      co_return std::unexpected(WorkerError::config("replacement data gateway did not bind before the readiness deadline"));
    }
    // The ready state is recorded only after the gateway has bound, so whoever acts on the record
    // finds a replacement that already has its port.
    auto ready = co_await base::run_blocking([] { return advance_replacement_handover(HandoverState::replacement_ready); });
    if (!ready) co_return std::unexpected(WorkerError::config(ready.error().message()));
    co_return std::expected<void, WorkerError>{};
  }
  bool replacement_abort_requested() const override { return HandoverSignals::process().abort_requested(); }
  bool handover_in_progress() const override { return HandoverSignals::process().in_progress(); }
  void signal_yield_to_replacement() override { HandoverSignals::process().request_yield(); }
  asio::awaitable<void> wait_handover_idle() override { co_await HandoverSignals::process().wait_handover_idle(); }

  // Returns only with an error. After a finalized abort the process drains its streams and exits,
  // and after the old generation's death it is replaced by a fresh image.
  asio::awaitable<WorkerError> finish_replacement_abort() override {
    const auto env = read_handover_env();
    std::optional<std::uint64_t> old_ticks;
    if (env) {
      auto record = co_await load_handover_record(runtime_dir() / kRecordName);
      // The ticks are taken only from a record of this same generation. Without them the old
      // process cannot be told from a reused pid, so the loop then waits for finalization alone.
      if (record && record->generation == env->generation) old_ticks = record->old_start_ticks;
    }
    for (;;) {
      HandoverResult<> finalized;
      if (old_ticks) {
        // Nobody finalises the abort once the old generation is gone.
        auto first = co_await base::select(await_abort_finalized(kAbortFinalizeLimit, kAbortFinalizePoll),
                                           wait_predecessor_gone(env->old_pid, *old_ticks, kAbortFinalizePoll));
        // Index 1 is the second operation, the watch on the old process; index 0 carries the
        // result of the wait for finalization.
        if (first.index() == 1) {
          // The fresh image takes the node lock at once and gives up when it is held, as it
          // still is while the dead generation's threads exit.
          if (!co_await core::wait_node_lock_free(core::node_lock_path(), kNodeLockReleaseLimit)) {
            log::warn(kAdaptersLog, "the node lock is still held after the old worker generation exited; restarting anyway");
          }
          // Never returns: the process image is replaced (or the process ends).
          auto restart = [copy = *env] { restart_as_plain_worker(copy); };
          co_await base::run_blocking(std::move(restart));
          continue;
        }
        finalized = std::move(std::get<0>(first));
      } else {
        finalized = co_await await_abort_finalized(kAbortFinalizeLimit, kAbortFinalizePoll);
      }
      if (finalized) break;
      // A timeout is not final: it is logged, shown in the service status, and the loop waits
      // again while the gateway goes on serving. Other errors go back to the caller.
      if (finalized.error().kind() != HandoverError::Kind::Timeout) {
        co_return WorkerError::config(fmt::format("replacement cannot finish the handover abort: {}", finalized.error().message()));
      }
      log::error(kAdaptersLog, "replacement abort is not finalized; keeping its gateway active",
                 {{"error", finalized.error().message()}});
      (void)link::notify_systemd_status(
          fmt::format("Worker handover abort still awaits controller finalization: {}", finalized.error().message()));
    }
    auto& gate = core::GatewayStreamGate::process();
    // New streams are refused before the wait begins; otherwise fresh ones could keep the count
    // from ever reaching zero.
    gate.stop_accepting_streams();
    co_await gate.wait_gateway_streams_drained();
    // _Exit does not flush stdio, so buffered output has to go out here.
    std::fflush(nullptr);
    std::_Exit(0);
  }

 private:
  std::shared_ptr<link::GatewayBoundPort> gateway_port_;
};

// Lets the link start a self-update. The gateway's port is shared read-only and handed to the
// update job, whose error is reduced to its message.
class Updater final : public link::SelfUpdater {
 public:
  explicit Updater(std::shared_ptr<const link::GatewayBoundPort> gateway_port) : gateway_port_(std::move(gateway_port)) {}

  bool process_runtime() const override { return link::engine_runtime_kind() == "process"; }
  asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> protocol_heal_self_update(
      std::string release_base, nlohmann::ordered_json payload) override {
    auto result = co_await self_update_job(std::move(release_base), runtime_dir(), std::move(payload), gateway_port_);
    if (!result) co_return std::unexpected(result.error().message());
    co_return std::move(*result);
  }
  std::filesystem::path update_marker_path() const override { return update::update_marker_path(); }

 private:
  std::shared_ptr<const link::GatewayBoundPort> gateway_port_;
};

// Read-only view of the handover for the link. The environment and the record are read afresh on
// each call, so nothing here can go stale.
class View final : public link::HandoverView {
 public:
  std::optional<core::HandoverEnv> env() const override { return read_handover_env(); }
  std::optional<core::HandoverRecordView> record() const override {
    auto r = read_handover_record(runtime_dir() / kRecordName);
    // A missing record and an unreadable one look the same to the caller, unlike in
    // Records::read_record, which passes on the error text.
    if (!r) return std::nullopt;
    return record_view(*r);
  }
  bool process_matches(std::uint32_t pid, std::uint64_t start_ticks) const override {
    return update::process_matches(pid, start_ticks);
  }
};

}  // namespace

std::shared_ptr<core::HandoverRecords> make_handover_records() { return std::make_shared<Records>(); }
std::shared_ptr<core::HealthHandover> make_health_handover() { return std::make_shared<Health>(); }
std::shared_ptr<link::LinkHandover> make_link_handover(std::shared_ptr<link::GatewayBoundPort> gateway_port) {
  return std::make_shared<Link>(std::move(gateway_port));
}
std::shared_ptr<link::SelfUpdater> make_self_updater(std::shared_ptr<const link::GatewayBoundPort> gateway_port) {
  return std::make_shared<Updater>(std::move(gateway_port));
}
std::shared_ptr<const link::HandoverView> make_handover_view() { return std::make_shared<View>(); }

// Runs the rollback check with the given executor and its other settings at their defaults, and
// returns its verdict unchanged.
bool daemon_crash_loop_check(const asio::any_io_executor& executor) {
  RollbackCheck check;
  check.executor = executor;
  return crash_loop_rollback_check(check);
}

}  // namespace quorvel::update
