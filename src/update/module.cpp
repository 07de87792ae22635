// SelfUpdateModule.
#include "update/module.hpp"

#include <unistd.h>

#include <array>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "base/async_task.hpp"
#include "base/file_stamp.hpp"
#include "base/runtime.hpp"
#include "core/build_info.hpp"
#include "core/gateway_stream_gate.hpp"
#include "link/registration.hpp"
#include "update/completion.hpp"
#include "update/handover.hpp"
#include "update/marker.hpp"
#include "update/self_update.hpp"
#include "update/signed_release.hpp"
#include "update/systemd.hpp"

namespace quorvel::update {

using core::CommandError;
using core::CommandResult;

namespace {

// Routes the five update and handover commands to the code that does the work and turns each
// outcome into a JSON reply or a command error. An update request goes on to
// run_worker_self_update. Drain and abort advance the handover record from the replacement's side,
// while abort-finalize runs in the old process, rewrites the record under the state lock and then
// spawns the clean-up of the replacement. Record access is passed to base::run_blocking, so the
// command coroutines only await it. finalized_cache, guarded by cache_mutex, lets a repeated
// finalize skip the record work.
constexpr std::string_view kName = "selfupdate";
constexpr std::string_view kProcessRuntime = "self-update unavailable in immutable process runtime";
constexpr std::array<std::string_view, 5> kCommands = {"cmd:worker_self_update", "cmd:handover_drain",
                                                       "cmd:handover_status", "cmd:handover_abort",
                                                       "cmd:handover_abort_finalize"};

// Outcome of one successful finalize_locked call. An empty replacement means the record held no
// complete process identity, which still counts as finalized.
struct FinalizedAbort {
  std::string generation;
  std::optional<ProcessIdentity> replacement;
};

// Must not be held across a co_await: a std::mutex has to be unlocked by the thread that locked
// it, and a coroutine may resume on another one.
std::mutex cache_mutex;
// A single slot: finalizing another generation overwrites it. It is filled only after
// finalize_locked succeeds, so a failed attempt is run in full again by the next command.
std::optional<FinalizedAbort> finalized_cache;

// A payload that is no object, a missing key and a value of another type all give nullopt. An
// empty string is returned as it is and then has to match the recorded generation like any other
// value.
std::optional<std::string> generation_of(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find("generation");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool process_runtime() { return link::engine_runtime_kind() == "process"; }

// Runs in the old process. The outer result tells whether the abort was finalized, the inner
// optional whether the record names a replacement, so callers must test both levels.
HandoverResult<std::optional<ProcessIdentity>> finalize_locked(const std::string& generation) {
  const auto dir = runtime_dir();
  // Held until the function returns, so that the read, the checks and the write below form one
  // step for others who take the same lock.
  auto lock = lock_state(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_private_record(dir / kRecordName);
  if (!record) return std::unexpected(std::move(record.error()));
  // The generation and our own pid must both match the record. The start ticks are compared as
  // well because the system reuses pid numbers: an equal pid alone could belong to an earlier
  // process.
  if (record->generation != generation || record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
      !process_matches(record->old_pid, record->old_start_ticks)) {
    return std::unexpected(HandoverError::state("handover abort does not belong to this old generation"));
  }
  // A refused transition returns here, before the claim file is removed or the record is written.
  if (auto checked = check_handover_transition(*record, HandoverState::abort_finalized); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Removing the claim is best effort: a file that is already gone or cannot be deleted does not
  // stop the record from being written.
  std::error_code ignored;
  std::filesystem::remove(dir / kClaimName, ignored);
  if (auto written = write_handover_record(dir / kRecordName, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Both halves are needed to identify a process. A pid without its start ticks is dropped rather
  // than passed on, since the number may have been reused.
  std::optional<ProcessIdentity> replacement;
  if (record->replacement_pid && record->replacement_start_ticks) {
    replacement = ProcessIdentity{*record->replacement_pid, *record->replacement_start_ticks};
  }
  return replacement;
}

class SelfUpdateModule final : public core::WorkerModule {
 public:
  SelfUpdateModule(asio::any_io_executor executor, std::shared_ptr<const link::GatewayBoundPort> gateway_port)
      : executor_(std::move(executor)), gateway_port_(std::move(gateway_port)) {}

  std::string_view name() const override { return kName; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override {
    // At most one task is started. When there is a handover environment, only its metric is
    // reported and a pending completion is not even looked for.
    auto generation = current_handover_env();
    if (generation) return {base::spawn(executor_of(), report_handover_metric(std::move(*generation), std::move(ctx)))};
    // The end of a handover that no earlier session could send.
    if (handover_complete_pending()) return {base::spawn(executor_of(), deliver_handover_complete(std::move(ctx)))};
    return {};
  }

  core::ModuleStatus status(const core::ModuleContext&) override { return self_update_status(); }

  // Payload is moved from only in the self-update branch, so the branches after it can still read
  // it. Drain and abort have their generation checked here; abort_finalize checks its own.
  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext& ctx) override {
    if (type == "cmd:worker_self_update") co_return co_await self_update(std::move(payload), ctx);
    if (type == "cmd:handover_status") co_return co_await handover_status();
    if (type == "cmd:handover_abort_finalize") co_return co_await abort_finalize(payload, ctx);
    auto generation = generation_of(payload);
    if (type == "cmd:handover_drain") {
      if (!generation) co_return std::unexpected(CommandError::bad_payload("handover command requires generation"));
      co_return co_await drain(*generation);
    }
    if (type == "cmd:handover_abort") {
      if (!generation) co_return std::unexpected(CommandError::bad_payload("handover command requires generation"));
      co_return co_await abort(*generation);
    }
    co_return std::unexpected(CommandError::unavailable("selfupdate owns no command " + std::string(type)));
  }

 private:
  const asio::any_io_executor& executor_of() const { return executor_; }

  asio::awaitable<CommandResult> self_update(Json payload, const core::ModuleContext& ctx) {
    if (process_runtime()) co_return std::unexpected(CommandError::unavailable(std::string(kProcessRuntime)));
    // An absent, non-string or empty version is refused before anything is compared or started.
    const auto it = payload.is_object() ? payload.find("version") : payload.end();
    if (!payload.is_object() || it == payload.end() || !it->is_string() || it->get<std::string>().empty()) {
      co_return std::unexpected(CommandError::bad_payload("cmd:worker_self_update requires version"));
    }
    const std::string version = it->get<std::string>();
    // Asking for the running build is a success that starts no job: nothing is downloaded and the
    // job flag is not touched.
    if (version == core::build_id()) {
      Json reply = Json::object();
      reply["ok"] = true;
      reply["alreadyCurrent"] = true;
      reply["version"] = version;
      co_return reply;
    }
    // Only the version is passed on. A url, binary or signature key in the command's payload is
    // dropped here, so through this path the job can use just the default staged files or the
    // release endpoint.
    Json forwarded = Json::object();
    forwarded["version"] = version;
    co_return co_await run_worker_self_update(ctx, std::move(forwarded), gateway_port_);
  }

  // All facts are gathered inside one blocking call. "handover" is always present in the reply and
  // is null when there is no record summary, so a reader can tell "no handover" from a missing
  // key.
  asio::awaitable<CommandResult> handover_status() {
    auto facts = co_await base::run_blocking([] {
      Json out = Json::object();
      auto summary = handover_record_summary();
      out["handover"] = summary ? summary_value(*summary) : Json(nullptr);
      auto verdict = check_systemd_supervision();
      Json systemd = Json::object();
      systemd["required"] = verdict.required;
      systemd["ready"] = verdict.ready;
      systemd["detail"] = verdict.detail;
      out["systemdHandover"] = std::move(systemd);
      out["localActiveStreams"] = core::GatewayStreamGate::process().active_stream_count();
      out["ownsKernelLock"] = is_node_lock_owner();
      return out;
    });
    co_return facts;
  }

  static Json ok_reply(const std::string& generation) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["generation"] = generation;
    return reply;
  }

  // Answered by the replacement. The environment must exist and carry the same generation before
  // the record is advanced, so a command meant for another handover changes nothing.
  asio::awaitable<CommandResult> drain(std::string generation) {
    auto env = read_handover_env();
    if (!env) co_return std::unexpected(handover_command_error(HandoverError::state("this worker is not a handover replacement")));
    if (env->generation != generation) co_return std::unexpected(handover_command_error(HandoverError::state("handover generation mismatch")));
    auto moved = co_await base::run_blocking([] { return advance_replacement_handover(HandoverState::drain_authorized); });
    if (!moved) co_return std::unexpected(handover_command_error(moved.error()));
    co_return ok_reply(generation);
  }

  asio::awaitable<CommandResult> abort(std::string generation) {
    // Checked first because a committed handover cannot be taken back; the record is then left
    // alone.
    if (HandoverSignals::process().committed()) {
      co_return std::unexpected(CommandError::failed("handover already committed and cannot be aborted"));
    }
    auto env = read_handover_env();
    if (!env) co_return std::unexpected(handover_command_error(HandoverError::state("this worker is not a handover replacement")));
    if (env->generation != generation) co_return std::unexpected(handover_command_error(HandoverError::state("handover generation mismatch")));
    // The closure gets its own copy, so it does not depend on this coroutine's locals while it
    // runs.
    const core::HandoverEnv copy = *env;
    auto job = [copy] { return advance_replacement_locked(copy, HandoverState::abort_requested); };
    auto moved = co_await base::run_blocking(std::move(job));
    if (!moved) co_return std::unexpected(handover_command_error(moved.error()));
    // Set only after the record has moved to abort_requested. If the transition fails, this
    // process is not told to abort while the record says otherwise.
    HandoverSignals::process().set_abort_requested();
    Json reply = ok_reply(generation);
    reply["oldResuming"] = true;
    co_return reply;
  }

  // Answered by the old process. A first call finalizes the record and fills the cache, and a
  // repeat with the same generation takes the replacement identity from the cache; both then spawn
  // the clean-up task.
  asio::awaitable<CommandResult> abort_finalize(const Json& payload, const core::ModuleContext& ctx) {
    auto generation = generation_of(payload);
    if (!generation) co_return std::unexpected(CommandError::bad_payload("handover command requires generation"));
    std::optional<FinalizedAbort> cached;
    {
      // The braces end the lock before the co_await below; the matching entry is copied out so
      // that it can be used without the lock.
      std::lock_guard lock(cache_mutex);
      if (finalized_cache && finalized_cache->generation == *generation) cached = finalized_cache;
    }
    std::optional<ProcessIdentity> replacement;
    if (cached) {
      replacement = cached->replacement;
    } else {
      const std::string g = *generation;
      auto job2 = [g] { return finalize_locked(g); };
      auto finalized = co_await base::run_blocking(std::move(job2));
      if (!finalized) co_return std::unexpected(handover_command_error(finalized.error()));
      replacement = *finalized;
      std::lock_guard lock(cache_mutex);
      finalized_cache = FinalizedAbort{*generation, replacement};
    }
    auto summary = co_await base::run_blocking([] { return handover_record_summary(); });
    FinalizeInputs inputs;
    // The context is copied because the spawned task can outlive this command, and with it the
    // reference passed in.
    inputs.ctx = std::make_shared<const core::ModuleContext>(ctx);
    inputs.generation = *generation;
    inputs.replacement = replacement;
    // Without a summary the failure count starts from 0.
    inputs.systemd_barrier_failures = summary ? summary->systemd_barrier_failures : 0;
    (void)base::spawn(executor_of(), finalize_handover_replacement(std::move(inputs)));
    // The reply does not wait for the clean-up: ok means that the abort is finalized, not that the
    // replacement has ended.
    co_return ok_reply(*generation);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<const link::GatewayBoundPort> gateway_port_;
};

}  // namespace

// Conditions are tested from the most to the least limiting: runtime kind, then signing key, then
// marker. The module reports itself as not ready only for the first two; a rolled-back update
// still leaves it ready for another one.
core::ModuleStatus self_update_status() {
  if (process_runtime()) return {std::string(kProcessRuntime), kName, false};
  if (!embedded_update_key()) return {"not configured (no VREL_UPDATE_PUBKEY embedded)", kName, false};
  static base::fs::StampedFile<std::optional<UpdateMarker>> kept;
  // marker below refers into what this variable holds, so it has to stay alive until the function
  // returns.
  const auto read = kept.get(update_marker_path(), [](const std::filesystem::path& path) { return read_update_marker(path); });
  const std::optional<UpdateMarker>& marker = *read;
  // No marker, and a marker in a state other than "rolled_back" or "fresh", give the same text.
  if (!marker) return {"signing key present", kName, true};
  if (marker->state == "rolled_back") {
    return {"rolled back after crash loop: " + marker->rollback_reason.value_or(""), kName, true};
  }
  if (marker->state == "fresh") return {"signing key present; update pending confirmation", kName, true};
  return {"signing key present", kName, true};
}

std::shared_ptr<core::WorkerModule> make_self_update_module(asio::any_io_executor executor,
                                                            std::shared_ptr<const link::GatewayBoundPort> gateway_port) {
  return std::make_shared<SelfUpdateModule>(std::move(executor), std::move(gateway_port));
}

// The next finalize then goes through finalize_locked again, even for a generation that was
// already finalized.
void reset_finalized_abort_cache() {
  std::lock_guard lock(cache_mutex);
  finalized_cache.reset();
}

}  // namespace quorvel::update
