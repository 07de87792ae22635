// Stage operations as the controller drives them.
#include "staging/stage_commands.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_time.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cache/copy.hpp"
#include "cache/layout.hpp"
#include "cache/models_event.hpp"
#include "cache/origin.hpp"
#include "cache/weights.hpp"
#include "core/manifest.hpp"
#include "staging/activity.hpp"
#include "staging/launch_checks.hpp"
#include "staging/payloads.hpp"
#include "staging/resource_stagers.hpp"
#include "staging/stage_operation.hpp"
#include "staging/traffic_gate.hpp"

namespace quorvel::staging {

namespace {

using core::CommandError;
using core::CommandResult;

// Wraps a text as a failed command result. bad_payload below is its counterpart for input that
// does not decode or breaks a rule on its values, so the two kinds of error stay distinct for the
// sender.
CommandResult fail(std::string text) { return std::unexpected(CommandError::failed(std::move(text))); }
CommandResult bad_payload(std::string text) { return std::unexpected(CommandError::bad_payload(std::move(text))); }
CommandResult canceled() { return fail(std::string(cache::kCanceledText)); }


// The work of steps 8 to 11: none on success, else the failure text, or canceled.
struct WorkEnd {
  // Takes precedence over error: stage_resources looks at the cancellation first and answers with
  // the cancel text.
  bool canceled = false;
  std::optional<std::string> error;
};

// Runs the model transfer, the inventory refresh and the optional image transfer in that order,
// and stops at the first failure. It neither registers nor finishes the operation; stage_resources
// does both around it and already holds the target lock when this starts.
asio::awaitable<WorkEnd> stage_work(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                    ResourceStagers& stagers, StageResourcesPayload payload,
                                    SharedStageOperation operation) {
  if (payload.target_storage == TargetStorage::primary) {
    // Only primary storage gets this check. The path is copied into the closure because the check
    // runs on the blocking pool, away from this coroutine's thread.
    auto check = [path = ctx.manifest_path] { return check_models_cache(path); };
    auto checked = co_await base::run_blocking(std::move(check));
    if (!checked) co_return WorkEnd{false, std::move(checked.error())};
  }
  StageModelRequest request;
  // The model and operation id are copied while the token and source plan are moved out;
  // payload.operation_id is read again for the image, so it must stay intact here.
  request.model = payload.model;
  request.hf_token = std::move(payload.hf_token);
  request.operation_id = payload.operation_id;
  request.source_plan = std::move(payload.source_plan);
  request.direct_download = payload.direct_download;
  request.target_storage = payload.target_storage;
  request.operation = operation;
  const StageModelOutcome staged = co_await stagers.stage_model(ctx, std::move(request));
  if (staged.kind == StageModelOutcome::Kind::canceled) co_return WorkEnd{true, std::nullopt};
  if (staged.kind == StageModelOutcome::Kind::failed) {
    // An infrastructure failure also reaches the controller's error reports; the command
    // answers with the text alone.
    report_model_staging_failure(staged.report_kind, staged.error);
    co_return WorkEnd{false, staged.error};
  }

  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  // Comes before the image step so that the inventory already reflects the model when the image
  // then fails; the model's files are not rolled back in that case.
  co_await cache::refresh_model_inventory(roots, origin);

  if (payload.engine) {
    // An engine is optional. The returned image reference is not used here, only whether staging
    // it succeeded.
    auto image = co_await stagers.stage_image(ctx, payload.engine->docker_image, payload.engine->source,
                                               payload.operation_id);
    if (!image) co_return WorkEnd{false, std::move(image.error())};
  }
  co_return WorkEnd{};
}

// Completes when the operation is cancelled, after the work said it stopped for that.
asio::awaitable<WorkEnd> work_until_canceled(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                             ResourceStagers& stagers, StageResourcesPayload payload,
                                             SharedStageOperation operation) {
  WorkEnd end = co_await stage_work(ctx, origin, stagers, std::move(payload), operation);
  // Returns at once if the cancel flag is already set, because wait_cancelled checks the flag
  // before it sleeps.
  if (end.canceled) co_await operation->wait_cancelled();
  co_return end;
}

// The directory a purge may delete from. Shared storage yields one only when the origin is a
// mounted path; with no shared origin, or one of another type, the result is empty and the caller
// refuses the purge.
std::optional<std::string> purge_root(const cache::CacheRoots& roots, TargetStorage storage) {
  if (storage == TargetStorage::primary) return roots.primary.host_path;
  if (roots.shared) {
    if (const auto* path = std::get_if<core::SharedOriginPath>(&*roots.shared)) return path->host_path;
  }
  return std::nullopt;
}

// The common answer of a cancel. An unknown operation id also reports stopped as true, with found
// false, so repeating a cancel is not an error. The cleanup value is "not_requested", "blocked",
// "absent" or "purged".
Json cancel_reply(bool found, std::string_view cleanup) {
  Json reply = Json::object();
  reply["acknowledged"] = true;
  reply["stopped"] = true;
  reply["found"] = found;
  reply["cleanup"] = cleanup;
  return reply;
}

// Steps 5 to 8 of a cancel with purge: "blocked", "purged" or "absent", or the error.
asio::awaitable<CommandResult> purge_after_cancel(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                  const StageControlCommand& command, bool found) {
  // The caller has checked that repo_id is present; this function dereferences it without a test
  // of its own.
  const std::string& repo_id = *command.repo_id;
  if (base::trim_unicode_whitespace(repo_id).empty()) co_return fail("purge_repo_required: a repo id is required");
  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  // Builds the key with the same function as stage_resources, so a purge and a stage of one
  // repository in one storage compete for the same lock.
  auto target = stage_model_target(roots, repo_id, command.target_storage);
  if (!target) co_return fail("purge_repo_invalid: " + target.error());
  auto lock = cache::model_target_lock(*target);
  if (!lock) co_return fail(std::move(lock.error()));
  // Tries once instead of waiting: a holder may be in the middle of a long transfer, and the
  // sender is told "blocked" right away. The guard stays in scope until this coroutine returns, so
  // it covers both the deletion and the inventory refresh.
  auto held = (*lock)->try_lock();
  if (!held) co_return cancel_reply(found, "blocked");
  // A stage registers before it takes the target lock, so one may be queued for the target
  // although the lock was free a moment ago. The registry reveals it, and the purge gives way.
  if (StageOperationRegistry::process().any_with_target(StageTarget{repo_id, command.target_storage}))
    co_return cancel_reply(found, "blocked");
  const std::optional<std::string> root = purge_root(roots, command.target_storage);
  if (!root) co_return fail("shared purge requires a writable mounted-path origin on this node");
  auto purge = [root = *root, repo_id]() -> std::expected<cache::PurgeOutcome, std::string> {
    // Exceptions become an error text inside the task, so the caller handles one kind of failure
    // after the blocking call.
    try {
      return cache::purge_repo_staging(root, repo_id);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("purge task panicked: {}", e.what()));
    }
  };
  auto purged = co_await base::run_blocking(std::move(purge));
  if (!purged) co_return fail(std::move(purged.error()));
  // Nothing was deleted, so the inventory is still right and the refresh is skipped. Removing
  // either the staging data or the repository is enough to count as "purged".
  if (!purged->staging_removed && !purged->repo_removed) co_return cancel_reply(found, "absent");
  co_await cache::refresh_model_inventory(roots, origin);
  co_return cancel_reply(found, "purged");
}

}  // namespace

// Only derives a key; it takes no lock. For primary storage the root is the primary host path. For
// shared storage it is the mounted path, else the display text of the origin, so origins that are
// not directories can still be locked.
std::expected<cache::ModelTarget, std::string> stage_model_target(const cache::CacheRoots& roots,
                                                                  std::string_view repo_id,
                                                                  cache::TargetStorage storage) {
  std::string root = roots.primary.host_path;
  if (storage == TargetStorage::shared) {
    // Stands in as the root when no shared origin is configured, so this step itself does not fail
    // for that reason.
    root = "shared-origin";
    if (roots.shared) {
      if (const auto* path = std::get_if<core::SharedOriginPath>(&*roots.shared)) root = path->host_path;
      else root = cache::fmt_origin_location(*roots.shared);
    }
  }
  return cache::model_target_for_repo(root, repo_id, storage);
}

// Decodes, registers the operation, waits for the target lock, runs the work, then releases
// everything before it answers. Both long waits race against cancellation. If the coroutine is
// destroyed at any suspension after registration, the StageCommandGuard takes over the clean-up.
asio::awaitable<CommandResult> stage_resources(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                               ResourceStagers& stagers, Json payload) {
  auto decoded = decode_stage_resources_payload(payload);
  if (!decoded) co_return bad_payload(std::move(decoded.error()));
  StageResourcesPayload stage = std::move(*decoded);
  // A separate copy, because stage is moved into the work below while the id is still needed to
  // clear the activity at the end.
  const std::string id = stage.operation_id;

  const cache::CacheRoots roots = co_await cache::cache_roots_on_blocking_pool(ctx.manifest_path);
  auto target = stage_model_target(roots, stage.model.hf_repo, stage.target_storage);
  if (!target) co_return fail(std::move(target.error()));
  auto lock = cache::model_target_lock(*target);
  if (!lock) co_return fail(std::move(lock.error()));

  SharedStageOperation operation = StageOperation::create(StageTarget{stage.model.hf_repo, stage.target_storage},
                                                          stage.max_bytes_per_second, stage.max_connections);
  // Registration comes before the wait for the lock, so a queued stage can already be listed,
  // re-paced and cancelled, and a purge can see it. An id in use is refused, and since the guard
  // is created only afterwards, the operation already running under that id is left alone.
  if (!StageOperationRegistry::process().insert(id, operation))
    co_return fail(fmt::format("stage operation {} is already running", id));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  StageCommandGuard guard(id, operation, executor);
  const StagingContext activity = staging_context(ctx);

  {
    // Cancellation is raced against the lock, so a stage queued behind a long transfer of the same
    // model can be stopped without waiting for its turn.
    auto cancelled = operation->wait_cancelled();
    auto hold = cache::hold_model_target(*lock);
    auto first = co_await base::select(std::move(cancelled), std::move(hold));
    if (first.index() == 0) {
      // No work has begun at this point, so there is nothing to wait for before the operation is
      // finished.
      guard.finish();
      clear_operation_activity(activity, id);
      co_return canceled();
    }
    // The operation owns the lock from here on, not this coroutine's frame. If the frame is
    // destroyed early, the target stays locked until the clean-up finishes the operation.
    operation->hold_lease(std::move(std::get<1>(first)));
  }

  bool was_canceled = false;
  std::optional<std::string> error;
  {
    auto cancelled = operation->wait_cancelled();
    auto work = work_until_canceled(ctx, origin, stagers, std::move(stage), operation);
    auto first = co_await base::select(std::move(cancelled), std::move(work));
    // Index 0 is the cancel wait, the first argument of the select. Index 1 means the work ended
    // by itself, with success, an error or its own report of a cancellation.
    if (first.index() == 0) {
      was_canceled = true;
    } else {
      WorkEnd& end = std::get<1>(first);
      was_canceled = end.canceled;
      error = std::move(end.error);
    }
  }
  // Work counted by WorkGuards can outlast the cancelled race. Waiting for the count to reach zero
  // keeps the target lock held until the last of it has ended; finishing earlier would let another
  // stage or a purge into files still being written.
  if (operation->is_cancelled()) co_await operation->wait_idle();
  // Must precede the replies below: once the sender has its answer, the id is free again and the
  // target lock is released.
  guard.finish();
  clear_operation_activity(activity, id);
  if (was_canceled) co_return canceled();
  if (error) co_return fail(std::move(*error));
  Json reply = Json::object();
  reply["staged"] = true;
  co_return reply;
}

// Stops the operation if it is registered, waits for its end, and only then purges when asked.
// Waiting first matters because finish() takes the operation out of the registry and releases its
// lock before it signals the end, so the purge is not blocked by the stage it has just stopped.
asio::awaitable<CommandResult> cancel_stage_resources(const core::ModuleContext& ctx, cache::OriginServices& origin,
                                                      Json payload) {
  auto decoded = decode_stage_control_command(payload);
  if (!decoded) co_return bad_payload(std::move(decoded.error()));
  const StageControlCommand command = std::move(*decoded);
  bool found = false;
  if (SharedStageOperation operation = StageOperationRegistry::process().find(command.operation_id)) {
    // Only raises the flag and wakes the waiters; the stage command itself ends the work and
    // finishes the operation.
    operation->cancel();
    const StageOperation::State state = co_await operation->wait_done();
    // An abandoned operation still holds its lock and its registry entry, so no stop is claimed
    // and the purge is not attempted.
    if (state == StageOperation::State::abandoned)
      co_return fail(fmt::format("Staging stop not confirmed for {}; the target remains retained", command.operation_id));
    found = true;
  }
  if (!command.purge) co_return cancel_reply(found, "not_requested");
  if (!command.repo_id) co_return bad_payload(std::string(kPurgeNeedsRepoText));
  co_return co_await purge_after_cancel(ctx, origin, command, found);
}

// Includes abandoned operations, which stay registered; finished ones have already been removed.
CommandResult list_stage_operations() {
  Json list = Json::array();
  for (Json& entry : StageOperationRegistry::process().list()) list.push_back(std::move(entry));
  Json reply = Json::object();
  reply["operations"] = std::move(list);
  return reply;
}

asio::awaitable<CommandResult> update_stage_limits(Json payload) {
  auto decoded = decode_stage_operation_limits(payload);
  if (!decoded) co_return bad_payload(std::move(decoded.error()));
  const StageOperationLimits limits = std::move(*decoded);
  // A rate of null is accepted and a rate of 0 is rejected, since 0 is the internal value for
  // null: null is passed on as set_rate(0), and list_entry turns a rate of 0 back into null.
  if ((limits.max_bytes_per_second && *limits.max_bytes_per_second == 0) || limits.max_connections == 0)
    co_return bad_payload(std::string(kLimitsInvalidText));
  bool updated = false;
  if (SharedStageOperation operation = StageOperationRegistry::process().find(limits.operation_id)) {
    // Changes the limiter and the budget the operation already shares with its transfers, so the
    // new limits reach a running stage without a restart.
    co_await operation->limiter()->set_rate(limits.max_bytes_per_second.value_or(0));
    operation->connection_budget()->set_max(limits.max_connections);
    // An unknown id is not an error: the reply repeats the requested limits with updated set to
    // false.
    updated = true;
  }
  Json reply = Json::object();
  reply["operationId"] = limits.operation_id;
  reply["maxBytesPerSecond"] = limits.max_bytes_per_second ? Json(*limits.max_bytes_per_second) : Json(nullptr);
  reply["maxConnections"] = limits.max_connections;
  reply["updated"] = updated;
  co_return reply;
}

CommandResult extend_stage_sources(Json payload) {
  auto decoded = decode_extend_stage_sources_payload(payload);
  if (!decoded) return bad_payload(std::move(decoded.error()));
  std::size_t added = 0;
  // The count covers new sources only. An unknown operation and a list of sources already held
  // both give 0, so the reply does not tell these cases apart.
  if (SharedStageOperation operation = StageOperationRegistry::process().find(decoded->operation_id))
    added = operation->extra_sources()->extend(decoded->sources);
  Json reply = Json::object();
  reply["operationId"] = decoded->operation_id;
  reply["added"] = added;
  return reply;
}

CommandResult update_inference_pressure(Json payload) {
  auto decoded = decode_inference_pressure(payload);
  if (!decoded) return bad_payload(std::move(decoded.error()));
  const InferencePressure& pressure = *decoded;
  // A floor counts only if it is present, above zero and sent with mode "throttled". For example,
  // a floor of 5000 with "throttled" is kept, while 5000 with another mode, or 0 with "throttled",
  // is replied as "strict" with a null floor and passed on as 0.
  const bool floor_effective =
      pressure.floor_bytes_per_second && *pressure.floor_bytes_per_second > 0 && pressure.mode == "throttled";
  const std::uint64_t floor = floor_effective ? *pressure.floor_bytes_per_second : 0;
  set_inference_pressure(pressure.active, floor);
  Json reply = Json::object();
  reply["active"] = pressure.active;
  // Reports the mode that took effect, which differs from the requested one when "throttled" came
  // without a usable floor.
  reply["mode"] = floor_effective ? "throttled" : "strict";
  reply["floorBytesPerSecond"] = floor_effective ? Json(floor) : Json(nullptr);
  return reply;
}

}  // namespace quorvel::staging
