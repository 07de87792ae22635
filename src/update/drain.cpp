// The old generation's drain, commit and MainPID hand-over.
#include "update/drain.hpp"
#include "base/async_time.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "update/completion.hpp"
#include "update/systemd.hpp"

namespace quorvel::update {

namespace {

constexpr std::string_view kDrainLog = "gpu_quorvel_worker::handover";

using base::sleep_for;

using Exit = std::expected<std::string, std::string>;

asio::awaitable<HandoverResult<>> abort_watch(std::filesystem::path record_path, std::string generation,
                                              std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  return wait_for_handover_state(
      std::move(record_path), std::move(generation), "an operator abort request while the old gateway drains",
      "inspect active inference streams, then try again or finalize the handover from the controller", timeout, step,
      [](HandoverState s) -> WaitDecision {
        switch (s) {
          case HandoverState::drain_authorized:
          case HandoverState::draining: return KeepWaiting{};
          case HandoverState::abort_requested: return WaitDone{};
          case HandoverState::committing:
          case HandoverState::complete: return HandoverError::state("worker handover can no longer be aborted");
          default:
            return HandoverError::state(
                fmt::format("handover state {} cannot wait for an abort request", fmt_handover_state(s)));
        }
      });
}

// The abort watcher keeps running across drain passes; its result is picked up when it ends.
struct WatchSlot {
  base::TaskHandle task;
  std::mutex mutex;
  std::optional<HandoverResult<>> result;
  base::Notify done;  // keeps one permit, so a result that came first is not missed

  // The result, not the wake-up, says the watcher has ended: a permit left over from an
  // earlier watcher is stale, and a result that came just as a pass's sleep won is seen
  // after the race, not by the wait (the permit then stays for the next one).
  bool ready() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  asio::awaitable<void> finished() {
    while (!ready()) co_await done.notified();
  }
  HandoverResult<> take() {
    std::lock_guard lock(mutex);
    HandoverResult<> r = std::move(*result);
    result.reset();
    return r;
  }
};

asio::awaitable<void> run_watch(std::shared_ptr<WatchSlot> slot, std::filesystem::path record_path, std::string generation,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto r = co_await abort_watch(std::move(record_path), std::move(generation), timeout, step);
  {
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(r);
  }
  slot->done.notify_one();
}

class Drain {
 public:
  Drain(OldGenerationHandover h, DrainOptions o) : h_(std::move(h)), o_(std::move(o)) {
    if (o_.gate == nullptr) o_.gate = &core::GatewayStreamGate::process();
    if (!o_.transfer) o_.transfer = [](std::uint32_t pid) { return transfer_main_pid(pid); };
    if (!o_.exit_process) {
      o_.exit_process = [] {
        std::fflush(nullptr);
        std::_Exit(0);
      };
    }
  }

  asio::awaitable<void> run() {
    const bool authorized = co_await authorization();
    if (!authorized) co_return;
    const bool drained = co_await drain();
    if (!drained) co_return;
    co_await commit();
  }

 private:
  asio::awaitable<HandoverResult<>> watch(std::string operation, std::string remediation,
                                          std::function<WaitDecision(HandoverState)> decide) {
    return wait_for_handover_state(h_.prepared.record_path, h_.prepared.record.generation, std::move(operation),
                                   std::move(remediation), o_.wait_timeout, o_.poll_step, std::move(decide));
  }

  asio::awaitable<HandoverResult<>> authorization_watch() {
    return watch("controller authorization to drain the old gateway",
                 "keep both gateways active, inspect proxy quorum, then try again or abort from the controller",
                 [](HandoverState s) -> WaitDecision {
                   switch (s) {
                     case HandoverState::prepared:
                     case HandoverState::claimed:
                     case HandoverState::replacement_ready: return KeepWaiting{};
                     case HandoverState::drain_authorized: return WaitDone{};
                     case HandoverState::abort_requested: return HandoverError::operator_aborted();
                     default:
                       return HandoverError::state(
                           fmt::format("handover state {} cannot wait for drain authorization", fmt_handover_state(s)));
                   }
                 });
  }

  // Arguments by value, from named locals at every call: g++ 12 destroys temporaries of a
  // co_await expression twice.
  asio::awaitable<void> fail(HandoverError error) { co_await fail_old_handover(h_, error, o_.stop_grace); }
  // The replacement is our child: left running it would keep its gateway port and its
  // controller session and wait for the node lock while the disk holds the old build again.
  asio::awaitable<void> abandon(std::string reason) {
    co_await h_.replacement->stop(o_.stop_grace);
    abandon_failed_replacement(h_.executable, h_.marker, h_.prepared, reason);
  }

  // Phase 1. True to go on with the drain.
  asio::awaitable<bool> authorization() {
    for (;;) {
      auto first = co_await base::select(h_.replacement->wait_exit(), authorization_watch());
      if (first.index() == 0) {
        const Exit& exit = std::get<0>(first);
        HandoverError error = HandoverError::state(exit ? fmt::format("replacement worker exited before proxy quorum: {}", *exit)
                                                        : fmt::format("cannot wait for replacement worker: {}", exit.error()));
        co_await fail(std::move(error));
        co_return false;
      }
      const HandoverResult<>& watched = std::get<1>(first);
      if (watched) co_return true;
      if (watched.error().kind() == HandoverError::Kind::Timeout) {
        log::warn(kDrainLog, "proxy quorum is still pending; keeping both worker gateways active",
                  {{"error", watched.error().message()}, {"generation", h_.prepared.record.generation}});
        continue;
      }
      HandoverError error = watched.error();
      co_await fail(std::move(error));
      co_return false;
    }
  }

  asio::awaitable<bool> mark(std::uint64_t count) {
    auto job = [prepared = h_.prepared, count] { return mark_old_draining(prepared, count); };
    auto marked = co_await base::run_blocking(std::move(job));
    if (!marked) {
      o_.gate->resume_accepting_streams();
      HandoverError error = marked.error();
      co_await fail(std::move(error));
      co_return false;
    }
    co_return true;
  }

  // Phase 2. True once no stream is left.
  asio::awaitable<bool> drain() {
    o_.gate->stop_accepting_streams();
    if (!co_await mark(o_.gate->active_stream_count())) co_return false;
    std::uint64_t last = o_.gate->active_stream_count();
    // The watcher runs across passes: a task whose result is picked up when it finishes.
    auto watcher = std::make_shared<WatchSlot>();
    arm(watcher);
    for (;;) {
      const std::uint64_t n = o_.gate->active_stream_count();
      if (n != last) {
        if (!co_await mark(n)) {
          watcher->task.abort();
          co_return false;
        }
        last = n;
      }
      if (n == 0) {
        watcher->task.abort();
        co_return true;
      }
      auto raced = co_await base::select(sleep_for(o_.pass), watcher->finished(), h_.replacement->wait_exit());
      if (raced.index() == 0 && !watcher->ready()) continue;
      if (raced.index() == 2) {
        watcher->task.abort();
        o_.gate->resume_accepting_streams();
        const Exit& exit = std::get<2>(raced);
        std::string reason = exit ? fmt::format("replacement worker exited during inference drain: {}", *exit)
                                  : fmt::format("cannot monitor replacement worker during inference drain: {}", exit.error());
        co_await abandon(std::move(reason));
        co_return false;
      }
      HandoverResult<> watched = watcher->take();
      if (watched) {
        o_.gate->resume_accepting_streams();
        finalize_operator_abort(h_.executable, h_.marker, h_.prepared);
        co_return false;
      }
      if (watched.error().kind() == HandoverError::Kind::Timeout) {
        log::warn(kDrainLog, "old gateway is still draining; rearming the bounded abort watcher",
                  {{"error", watched.error().message()}, {"generation", h_.prepared.record.generation}});
        arm(watcher);
        continue;
      }
      o_.gate->resume_accepting_streams();
      HandoverError error = watched.error();
      co_await fail(std::move(error));
      co_return false;
    }
  }

  void arm(const std::shared_ptr<WatchSlot>& slot) {
    slot->task = base::spawn(executor_, run_watch(slot, h_.prepared.record_path, h_.prepared.record.generation,
                                                  o_.wait_timeout, o_.poll_step));
  }

  // The replacement still runs, and it is the process the record names: our child, by the
  // pid and start ticks the replacement recorded.
  asio::awaitable<bool> replacement_alive() {
    if (!h_.replacement->running()) co_return false;
    auto job = [path = h_.prepared.record_path, pid = h_.replacement_pid] {
      auto record = read_handover_record(path);
      return record && record->replacement_pid == pid && record->replacement_start_ticks &&
             process_matches(pid, *record->replacement_start_ticks);
    };
    const bool recorded = co_await base::run_blocking(std::move(job));
    co_return recorded && h_.replacement->running();
  }

  // Why the replacement cannot take the node: how it ended, or that it is not the recorded one.
  asio::awaitable<std::string> gone_reason(std::string_view when) {
    if (h_.replacement->running()) co_return fmt::format("handover record does not name the live replacement worker {}", when);
    const Exit exit = co_await h_.replacement->wait_exit();
    co_return exit ? fmt::format("replacement worker exited {}: {}", when, *exit)
                   : fmt::format("cannot monitor replacement worker {}: {}", when, exit.error());
  }

  // Phase 3.
  asio::awaitable<void> commit() {
    auto job = [prepared = h_.prepared] { return advance_old_handover(prepared, HandoverState::committing, 0); };
    if (auto committing = co_await base::run_blocking(std::move(job)); !committing) {
      o_.gate->resume_accepting_streams();
      HandoverError error = committing.error();
      co_await fail(std::move(error));
      co_return;
    }
    for (;;) {
      // systemd ignores a MAINPID of a dead process yet acknowledges the barrier: without
      // this check the node would go to nobody.
      if (!co_await replacement_alive()) {
        o_.gate->resume_accepting_streams();
        std::string reason = co_await gone_reason("before systemd handoff");
        co_await abandon(std::move(reason));
        co_return;
      }
      const std::uint32_t pid = h_.replacement_pid;
      auto transfer = o_.transfer;
      auto move_job = [transfer, pid] { return transfer(pid); };
      auto moved = co_await base::run_blocking(std::move(move_job));
      if (moved) {
        if (!co_await replacement_alive()) {
          o_.gate->resume_accepting_streams();
          // systemd may have taken the replacement as the main process before it died, and
          // would count its death as the service's (Restart= then stops this generation too):
          // the main pid comes back here before this generation serves on.
          const auto self = static_cast<std::uint32_t>(::getpid());
          auto back_job = [transfer, self] { return transfer(self); };
          if (auto back = co_await base::run_blocking(std::move(back_job)); !back) {
            log::error(kDrainLog, "could not take the systemd MainPID back after the replacement died",
                       {{"error", back.error().message()}, {"replacement_pid", h_.replacement_pid}});
          }
          std::string reason = co_await gone_reason("during systemd handoff");
          co_await abandon(std::move(reason));
          co_return;
        }
        o_.exit_process();
        co_return;
      }
      auto count_job = [prepared = h_.prepared] { return record_barrier_failure(prepared); };
      (void)co_await base::run_blocking(std::move(count_job));
      log::error(kDrainLog, "could not transfer systemd MainPID; keeping both generations alive",
                 {{"error", moved.error().message()}, {"replacement_pid", h_.replacement_pid}});
      auto raced = co_await base::select(sleep_for(o_.transfer_retry), h_.replacement->wait_exit());
      if (raced.index() == 0) continue;
      o_.gate->resume_accepting_streams();
      const Exit& exit = std::get<1>(raced);
      std::string reason = exit ? fmt::format("replacement worker exited before systemd handoff: {}", *exit)
                                : fmt::format("cannot monitor replacement worker before systemd handoff: {}", exit.error());
      co_await abandon(std::move(reason));
      co_return;
    }
  }

 public:
  // After an exception escaped run(): serve on as if the replacement had failed.
  asio::awaitable<void> give_up(std::string reason) {
    o_.gate->resume_accepting_streams();
    try {
      co_await h_.replacement->stop(o_.stop_grace);
    } catch (...) {
      h_.replacement->kill();  // the task itself is being cancelled: no more waiting
    }
    abandon_failed_replacement(h_.executable, h_.marker, h_.prepared, reason);
  }

 public:
  asio::any_io_executor executor_;

 private:
  OldGenerationHandover h_;
  DrainOptions o_;
};

}  // namespace

HandoverResult<> mark_old_draining(const PreparedHandover& prepared, std::uint64_t count) {
  return advance_old_handover(prepared, HandoverState::draining, count);
}

HandoverResult<> record_barrier_failure(const PreparedHandover& prepared) {
  auto lock = lock_state(prepared.record_path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_handover_record(prepared.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != prepared.record.generation || record->old_pid != static_cast<std::uint32_t>(::getpid())) {
    return std::unexpected(HandoverError::state("cannot record a barrier failure for another handover"));
  }
  if (record->systemd_barrier_failures != std::numeric_limits<std::uint64_t>::max()) ++record->systemd_barrier_failures;
  return write_handover_record(prepared.record_path, *record);
}

asio::awaitable<void> fail_old_handover(const OldGenerationHandover& handover, const HandoverError& error,
                                        std::chrono::steady_clock::duration stop_grace) {
  if (error.kind() == HandoverError::Kind::OperatorAborted) {
    finalize_operator_abort(handover.executable, handover.marker, handover.prepared);
    co_return;
  }
  co_await handover.replacement->stop(stop_grace);
  abandon_failed_replacement(handover.executable, handover.marker, handover.prepared, error.message());
}

asio::awaitable<void> handover_drain(OldGenerationHandover handover, DrainOptions options) {
  Drain drain(std::move(handover), std::move(options));
  drain.executor_ = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::string reason;
  try {
    co_await drain.run();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    reason = fmt::format("worker handover drain failed: {}", e.what());
  } catch (...) {
    failure = std::current_exception();
    reason = "worker handover drain failed";
  }
  if (!failure) co_return;
  // Left as it was, the gateway would refuse every new stream and the connect loop would
  // stay paused for the rest of this process.
  co_await drain.give_up(std::move(reason));
  std::rethrow_exception(failure);  // reported like any task's escaped exception
}

}  // namespace quorvel::update
