// Abandon, abort, clean-up and the replacement's completion and metric reports.
#include "update/completion.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"
#include "update/marker.hpp"

namespace quorvel::update {

namespace {

// Log target shared by the abandon, abort, clean-up and completion messages below.
constexpr std::string_view kCompletionLog = "gpu_quorvel_worker::handover";
constexpr std::string_view kCompleteEvent = "worker:handover_complete";
constexpr std::string_view kMetricEvent = "worker:handover_metric";
// Pause between two reads of the record in report_handover_metric, so at most about ten reads a
// second.
constexpr auto kMetricPoll = std::chrono::milliseconds(100);

// Deletes the claim and the record under the state lock, which is held from the read to the unlink
// so that the record checked is the record removed. Errors go back to the caller;
// remove_aborted_record drops them.
HandoverResult<> remove_locked(const PreparedHandover& prepared) {
  auto lock = lock_state(prepared.record_path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_handover_record(prepared.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // Generation, token and old pid must all match. A record written for a later handover, or one
  // whose old process is not this one, stays on disk untouched.
  if (record->generation != prepared.record.generation || record->token != prepared.record.token ||
      record->old_pid != static_cast<std::uint32_t>(::getpid())) {
    return std::unexpected(HandoverError::state("refusing to remove a handover owned by another generation"));
  }
  std::error_code ignored;
  // A claim that is missing or cannot be deleted does not stop the removal; only a failed unlink
  // of the record counts as an error.
  std::filesystem::remove(prepared.claim_path, ignored);
  if (::unlink(prepared.record_path.c_str()) != 0) {
    return std::unexpected(record_io_error("remove aborted handover record", {errno, std::generic_category()}));
  }
  return {};
}

// Clean-up after an operator abort, which leaves the record in place when the old generation
// resumes. It finds the record through runtime_dir() and checks the generation alone, as the
// caller has no PreparedHandover.
HandoverResult<> clean_finalized(const std::string& generation) {
  const auto dir = runtime_dir();
  auto lock = lock_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto path = dir / kRecordName;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. "Not found"
  // may also arrive as an error code, which is why the next check lets that one through.
  const bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(record_io_error("inspect aborted handover record", ec));
  // No record means the work is already done. Running the clean-up again therefore succeeds, and
  // the caller goes on to send the completion.
  if (!present) return {};
  auto record = read_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != generation) {
    return std::unexpected(HandoverError::state("refusing to clean a handover record from another generation"));
  }
  // A record that is not yet aborted must pass the transition check first. If the check or the
  // write fails, the function returns before the unlink and the record stays.
  if (record->state != HandoverState::aborted) {
    if (auto checked = check_handover_transition(*record, HandoverState::aborted); !checked) return checked;
    if (auto written = write_handover_record(path, *record); !written) return written;
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(record_io_error("remove aborted handover record", {errno, std::generic_category()}));
  }
  return {};
}

const base::json::Record<HandoverSummary>& summary_record() {
  using S = HandoverSummary;
  // Built on the first call and kept for the life of the process, so returning a reference is
  // sound. Initialisation of a local static is thread-safe.
  static const auto record =
      base::json::Record<S>("HandoverSummary")
          .required("generation", &S::generation)
          .required("state", &S::state,
                    base::json::write_only<HandoverState>([](HandoverState s) { return core::Json(fmt_handover_state(s)); }))
          .required("oldPid", &S::old_pid)
          .optional("replacementPid", &S::replacement_pid)
          .required("oldGatewayPort", &S::old_gateway_port)
          .required("gatewayPort", &S::gateway_port)
          .required("activeStreams", &S::active_streams)
          .required("systemdBarrierFailures", &S::systemd_barrier_failures)
          .required("createdAtMs", &S::created_at_ms);
  return record;
}

const base::json::Record<HandoverCompletePayload>& complete_record() {
  using P = HandoverCompletePayload;
  static const auto record = base::json::Record<P>("HandoverCompletePayload")
                                 .required("nodeId", &P::node_id)
                                 .required("generation", &P::generation)
                                 .optional("aborted", &P::aborted).omit_null()
                                 .required("systemdBarrierFailures", &P::systemd_barrier_failures);
  return record;
}

// Polls until the aborted replacement has exited. Without a known replacement there is nothing to
// wait for and it succeeds at once; after the timeout it fails with the record's current state in
// the error.
asio::awaitable<HandoverResult<>> wait_replacement_gone(const FinalizeInputs& in) {
  if (!in.replacement) co_return HandoverResult<>{};
  const auto deadline = std::chrono::steady_clock::now() + in.timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The pid is paired with its start ticks because the system can reuse a pid: a new process under
  // the old number must not count as the replacement. The copy lets the blocking job run without
  // referring to this coroutine's inputs.
  const ProcessIdentity who = *in.replacement;
  for (;;) {
    auto job = [who] { return process_matches(who.pid, who.start_ticks); };
    const bool running = co_await base::run_blocking(std::move(job));
    if (!running) co_return HandoverResult<>{};
    // Tested after the liveness check, so a replacement seen to be gone counts as success even
    // past the deadline, and a zero timeout still gets one check.
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_at(poll_deadline(deadline, in.step));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Read only to put the state into the timeout message. If the record cannot be read, that error
  // is returned in place of the timeout.
  auto record = co_await load_handover_record(runtime_dir() / kRecordName);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::unexpected(HandoverError::timeout(
      "the aborted replacement process to exit", in.generation, in.timeout, record->state,
      "inspect the replacement process and try abort finalization again after it exits"));
}

}  // namespace

// A missing record and an unreadable one look the same to callers: both give no summary.
std::optional<HandoverSummary> handover_record_summary() {
  auto record = read_handover_record(runtime_dir() / kRecordName);
  if (!record) return std::nullopt;
  return HandoverSummary{record->generation,       record->state,          record->old_pid,
                         record->replacement_pid,  record->old_gateway_port, record->gateway_port,
                         record->active_streams,   record->systemd_barrier_failures, record->created_at_ms};
}

core::Json summary_value(const HandoverSummary& s) { return summary_record().encode(s); }

void remove_aborted_record(const PreparedHandover& prepared) {
  // The parent directory is what remove_locked locks, so a path without one is skipped. The
  // signals are cleared whether or not the removal worked.
  if (prepared.record_path.has_parent_path()) (void)remove_locked(prepared);
  HandoverSignals::process().clear();
}

// Expects the replacement to be stopped already, as the drain does before calling. A failed
// restore is logged and the remaining steps still run, so the marker is written and the record
// removed either way.
void abandon_failed_replacement(const std::filesystem::path& executable, const std::filesystem::path& marker,
                                const PreparedHandover& prepared, const std::string& reason) {
  log::error(kCompletionLog, "replacement failed; abandoning worker handover", {{"reason", reason}});
  if (auto restored = restore_backup_binary(executable); !restored) {
    log::error(kCompletionLog, "cannot restore worker backup after failed handover", {{"error", restored.error()}});
  }
  persist_failed_handover_marker(marker, reason);
  remove_aborted_record(prepared);
}

// Unlike abandon_failed_replacement, this keeps the record and moves it to old_resumed;
// finalize_handover_replacement removes it once the replacement has exited.
void finalize_operator_abort(const std::filesystem::path& executable, const std::filesystem::path& marker,
                             const PreparedHandover& prepared) {
  const std::string reason = HandoverError::operator_aborted().message();
  if (auto restored = restore_backup_binary(executable); !restored) {
    log::error(kCompletionLog, "cannot restore worker backup after handover abort", {{"error", restored.error()}});
  }
  persist_failed_handover_marker(marker, reason);
  if (auto resumed = advance_old_handover(prepared, HandoverState::old_resumed, 0); !resumed) {
    log::error(kCompletionLog, "cannot resume old worker generation after handover abort", {{"error", resumed.error().message()}});
    // The signals stay set when the record could not be moved to old_resumed; only a recorded
    // resume clears them.
    return;
  }
  HandoverSignals::process().clear();
}

// Waits for the replacement to exit, cleans the record, then queues a completion with aborted set
// to true. If either of the first two steps fails, the error is logged and no completion is sent.
asio::awaitable<void> finalize_handover_replacement(FinalizeInputs inputs) {
  auto gone = co_await wait_replacement_gone(inputs);
  // Starts as the wait's result, so one check below covers a failed wait and a failed clean-up.
  HandoverResult<> cleaned = gone;
  if (gone) {
    const std::string generation = inputs.generation;
    auto job2 = [generation] { return clean_finalized(generation); };
    cleaned = co_await base::run_blocking(std::move(job2));
  }
  if (!cleaned) {
    log::error(kCompletionLog, "could not clean the finalized worker handover abort",
               {{"error", cleaned.error().message()}, {"generation", inputs.generation}});
    co_return;
  }
  // A named payload: g++ 12 destroys brace-initialised temporaries of a co_await twice.
  HandoverCompletePayload payload{inputs.ctx->node_id, inputs.generation, true, inputs.systemd_barrier_failures};
  co_await queue_handover_complete(*inputs.ctx, std::move(payload));
}

core::Json handover_complete_value(const HandoverCompletePayload& p) { return complete_record().encode(p); }

namespace {

// The end of a handover not yet in a session's queue. Process-wide: the session that saw the
// end may be gone (or down at the commit), and the next one sends it.
struct PendingComplete {
  // No node id is kept here: the session that finally sends the completion supplies its own.
  std::string generation;
  // True for an operator abort, unset for a committed replacement's success.
  std::optional<bool> aborted;
  std::uint64_t systemd_barrier_failures = 0;
};

// Guards pending_complete; success_held is atomic and is used without it.
std::mutex pending_mutex;
std::optional<PendingComplete> pending_complete;
std::atomic<bool> success_held{false};

// One slot, newest wins: an earlier completion still unsent is replaced.
void hold_complete(PendingComplete complete) {
  std::lock_guard lock(pending_mutex);
  pending_complete = std::move(complete);
}

std::optional<PendingComplete> take_complete() {
  std::lock_guard lock(pending_mutex);
  // The exchange empties the slot. Merely moving from the optional would leave it engaged, and the
  // same completion could be taken again.
  return std::exchange(pending_complete, std::nullopt);
}

// Puts an unsent completion back unless a newer one was held meanwhile.
void put_back_complete(PendingComplete complete) {
  std::lock_guard lock(pending_mutex);
  // Example: A is taken and waits for queue room, B is held meanwhile, A's send fails. The slot
  // already has B, so A is dropped.
  if (!pending_complete) pending_complete = std::move(complete);
}

// A committed replacement's success, held once for the life of the process.
asio::awaitable<void> hold_success_once(const std::string& generation) {
  // The exchange lets exactly one caller through, since both report_handover_metric and
  // deliver_handover_complete come here. A later caller returns at once, even if the first is
  // still reading the record.
  if (success_held.exchange(true)) co_return;
  auto last = co_await base::run_blocking([] { return handover_record_summary(); });
  // The completion is held even when the record cannot be read; the failure count is then 0.
  hold_complete(PendingComplete{generation, std::nullopt, last ? last->systemd_barrier_failures : 0});
}

}  // namespace

asio::awaitable<void> send_pending_handover_complete(const core::ModuleContext& ctx) {
  // Taken out before the wait, so two sessions running this together cannot both send it. Until it
  // is sent or put back, the slot is empty.
  auto complete = take_complete();
  if (!complete) co_return;
  // The waiting form: the controller must not miss the end of a handover.
  HandoverCompletePayload payload{ctx.node_id, complete->generation, complete->aborted, complete->systemd_barrier_failures};
  core::WsMessage message = core::make_ws_message(std::string(kCompleteEvent), handover_complete_value(payload));
  if (co_await ctx.outbound.send_for(std::move(message), core::kTerminalEventWait)) co_return;
  // Put back before the reconnect is requested, so the next session finds it. The log line below
  // takes the generation from payload because complete has been moved from.
  put_back_complete(std::move(*complete));
  log::warn(kCompletionLog, "handover completion could not be queued; the next controller session sends it",
            {{"generation", payload.generation}});
  if (ctx.reconnect) ctx.reconnect->notify_one();
}

asio::awaitable<void> queue_handover_complete(const core::ModuleContext& ctx, HandoverCompletePayload payload) {
  // The payload's node id is not kept; send_pending_handover_complete fills in the one from ctx.
  hold_complete(PendingComplete{payload.generation, payload.aborted, payload.systemd_barrier_failures});
  co_await send_pending_handover_complete(ctx);
}

asio::awaitable<void> deliver_handover_complete(core::SharedModuleContext ctx) {
  if (HandoverSignals::process().committed()) {
    // The generation comes from the handover environment. Without it no success is held, but a
    // completion held earlier is still sent.
    if (auto env = read_handover_env()) co_await hold_success_once(env->generation);
  }
  co_await send_pending_handover_complete(*ctx);
}

bool handover_complete_pending() {
  // A committed success counts as pending before it is held, because deliver_handover_complete
  // does the holding. The same environment check applies, so this does not announce a success that
  // could not be built.
  if (HandoverSignals::process().committed() && !success_held.load() && read_handover_env()) return true;
  std::lock_guard lock(pending_mutex);
  return pending_complete.has_value();
}

asio::awaitable<void> report_handover_metric(std::string generation, core::SharedModuleContext ctx) {
  // Highest count reported so far. Counts read as 0, 1, 1, 3 give two events, carrying 1 and 3;
  // each carries the total, not the increase.
  std::uint64_t last_reported = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto summary = co_await base::run_blocking([] { return handover_record_summary(); });
    if (summary && summary->systemd_barrier_failures > last_reported) {
      core::Json metric = core::Json::object();
      metric["nodeId"] = ctx->node_id;
      metric["generation"] = generation;
      metric["systemdBarrierFailures"] = summary->systemd_barrier_failures;
      core::emit_event_value(ctx->outbound, kMetricEvent, std::move(metric));
      last_reported = summary->systemd_barrier_failures;
    }
    // Checked after the metric, so a rise seen in this pass is emitted before the completion. The
    // commit ends the loop; until then it polls on, even while the record is unreadable.
    if (HandoverSignals::process().committed()) {
      co_await hold_success_once(generation);
      co_await send_pending_handover_complete(*ctx);
      co_return;
    }
    timer.expires_after(kMetricPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvel::update
