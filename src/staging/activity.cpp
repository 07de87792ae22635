// Activity records, their events and the rate-limited progress reporter.
#include "staging/activity.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/saturating.hpp"
#include "core/events.hpp"
#include "core/ws_message.hpp"

namespace quorvel::staging {

namespace {

// Builds activity records, turns them into JSON events and puts them on the session's outbound
// queue. Byte counts go into a TransferProgress, which adds them up under its mutex and lets
// through at most one counted report per second; the record is built and sent after the lock is
// released. Immediate emits skip that limit, and they delay the next counted report only if the
// report time is marked as well. Phase changes and clearing events keep no state and are sent
// directly.
constexpr std::string_view kActivityLog = "gpu_quorvel_worker::modules::staging::activity";

// Converts to an integer without leaving its range, since casting a double that is too large is
// undefined behaviour. Fractions are cut off: 1536.9 becomes 1536.
std::uint64_t rate_from(double bytes_per_second) {
  if (!(bytes_per_second > 0)) return 0;  // negative or not a number
  // The literal is 2^64, the first double beyond the range. The largest 64-bit integer has no
  // exact double, so the comparison has to be >= against this value.
  if (bytes_per_second >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes_per_second);
}

}  // namespace

StagingContext staging_context(const core::ModuleContext& ctx) { return StagingContext{ctx.node_id, ctx.outbound}; }

StageActivity new_stage_activity(std::string kind, std::string name) {
  StageActivity activity;
  activity.kind = std::move(kind);
  activity.name = std::move(name);
  activity.updated_at = core::unix_millis_now();
  return activity;
}

// Unset optionals leave their key out instead of writing null, so a reader can tell "unknown" from
// 0. A list that is set but empty is still written, as an empty array.
Json stage_activity_json(const StageActivity& a) {
  Json out = Json::object();
  out["kind"] = a.kind;
  out["name"] = a.name;
  if (a.detail) out["detail"] = *a.detail;
  if (a.root_sha256) out["rootSha256"] = *a.root_sha256;
  if (a.sources) {
    Json list = Json::array();
    for (const ActivitySource& s : *a.sources) {
      Json entry = Json::object();
      entry["source"] = s.source;
      entry["files"] = s.files;
      entry["bytes"] = s.bytes;
      list.push_back(std::move(entry));
    }
    out["sources"] = std::move(list);
  }
  if (a.total_bytes) out["totalBytes"] = *a.total_bytes;
  if (a.transferred_bytes) out["transferredBytes"] = *a.transferred_bytes;
  if (a.bytes_per_second) out["bytesPerSecond"] = *a.bytes_per_second;
  if (a.files) {
    Json list = Json::array();
    for (const ActivityFile& f : *a.files) {
      Json entry = Json::object();
      entry["path"] = f.path;
      entry["sizeBytes"] = f.size_bytes;
      entry["receivedBytes"] = f.received_bytes;
      if (f.source) entry["source"] = *f.source;
      entry["state"] = f.state;
      list.push_back(std::move(entry));
    }
    out["files"] = std::move(list);
  }
  out["updatedAt"] = a.updated_at;
  return out;
}

Json activity_event_payload(std::string_view node_id, const std::optional<std::string>& operation_id,
                            const std::optional<StageActivity>& activity) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  if (operation_id) out["operationId"] = *operation_id;
  // The key is written in both cases: null is the message that no activity is left.
  out["activity"] = activity ? stage_activity_json(*activity) : Json(nullptr);
  return out;
}

void send_operation_activity(const core::OutboundSender& outbound, std::string_view node_id,
                             const std::optional<std::string>& operation_id,
                             const std::optional<StageActivity>& activity) {
  Json payload;
  // Building the JSON can throw, and an exception here would abort the transfer that is merely
  // reporting its progress.
  try {
    payload = activity_event_payload(node_id, operation_id, activity);
  } catch (...) {
    return;  // the writer failed: dropped without a message
  }
  if (outbound.try_send(core::make_ws_message(std::string(kActivityEvent), std::move(payload)))) return;
  // Asked only after the offer failed, to tell a closed queue, which needs no warning, from a full
  // one.
  if (outbound.is_closed()) return;
  log::warn(kActivityLog, "outbound WS channel full — dropping worker:activity event");
}

void send_tracker_activity(const ProgressTracker& tracker, const std::optional<StageActivity>& activity) {
  send_operation_activity(tracker.outbound, tracker.node_id, tracker.operation_id, activity);
}

TransferProgress::TransferProgress(StagingContext ctx, std::string operation_id, std::string kind, std::string name,
                                   Clock clock)
    : ctx_(std::move(ctx)),
      operation_id_(std::move(operation_id)),
      kind_(std::move(kind)),
      name_(std::move(name)),
      clock_(std::move(clock)) {
  // Runs in the body, once clock_ is set. Starting from now rather than from zero means the first
  // counted report is due a full second after construction.
  last_report_ = window_start_ = now();
}

std::chrono::steady_clock::time_point TransferProgress::now() const {
  // An empty clock means the steady clock. A supplied one is also called with lock_ held, so it
  // must not call back into methods that take the lock.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Safe to share between threads: counting and the decision to report happen under one lock, so
// only one caller gets each turn. Calls in between just add to the totals.
void TransferProgress::report(std::string_view detail, std::uint64_t delta, std::uint64_t total) {
  // A zero delta sends nothing, even when a report is due.
  if (delta == 0) return;
  std::uint64_t sent_done = 0;
  std::optional<std::uint64_t> rate;
  {
    std::lock_guard guard(lock_);
    done_bytes_ = base::saturating_add(done_bytes_, delta);
    window_bytes_ = base::saturating_add(window_bytes_, delta);
    const auto at = now();
    // The bytes are already counted at this point, so the next report that goes out includes them.
    if (at - last_report_ < std::chrono::seconds(1)) return;
    // The window runs from the last measured rate, not from the last report. mark_reported moves
    // only last_report_, so bytes and time from before it still count together.
    const double window = std::chrono::duration<double>(at - window_start_).count();
    last_report_ = at;
    if (window >= 0.25) {
      // For example, 3145728 bytes over a window of 1.5 s give 2097152 bytes per second. Bytes and
      // start time are then reset together, as the next rate needs both from the same instant.
      rate = rate_from(static_cast<double>(window_bytes_) / window);
      window_start_ = at;
      window_bytes_ = 0;
    }
    // Caps what is shown, not what is counted: with 120 bytes counted and a total of 100 it sends
    // 100, while done_bytes() still returns 120.
    sent_done = std::min(total, done_bytes_);
  }
  emit(detail, sent_done, total, rate);
}

// Uses the caller's numbers as given and touches neither the counters nor the report time, so it
// needs no lock.
void TransferProgress::emit(std::string_view detail, std::uint64_t done, std::uint64_t total,
                            std::optional<std::uint64_t> bytes_per_second) const {
  StageActivity activity = new_stage_activity(kind_, name_);
  activity.detail = std::string(detail);
  activity.total_bytes = total;
  activity.transferred_bytes = done;
  activity.bytes_per_second = bytes_per_second;
  send_operation_activity(ctx_.outbound, ctx_.node_id, operation_id_, activity);
}

void TransferProgress::emit_detail(std::string_view detail) const {
  StageActivity activity = new_stage_activity(kind_, name_);
  activity.detail = std::string(detail);
  send_operation_activity(ctx_.outbound, ctx_.node_id, operation_id_, activity);
}

void TransferProgress::mark_reported() {
  std::lock_guard guard(lock_);
  last_report_ = now();
}

// The test and the update happen under one lock, so of two threads asking at the same moment only
// one gets true. The turn is shared with report(): taking it here also postpones the next byte
// report.
bool TransferProgress::take_report_turn() {
  std::lock_guard guard(lock_);
  const auto at = now();
  if (at - last_report_ < std::chrono::seconds(1)) return false;
  last_report_ = at;
  return true;
}

std::uint64_t TransferProgress::done_bytes() const {
  std::lock_guard guard(lock_);
  return done_bytes_;
}

SharedTransferProgress new_transfer_progress(const StagingContext& ctx, std::string operation_id, std::string kind,
                                             std::string name) {
  return std::make_shared<TransferProgress>(ctx, std::move(operation_id), std::move(kind), std::move(name));
}

SharedTransferProgress start_model_activity(const StagingContext& ctx, std::string operation_id, std::string repo_id) {
  return new_transfer_progress(ctx, std::move(operation_id), "model", std::move(repo_id));
}

SharedTransferProgress start_model_activity(const core::ModuleContext& ctx, std::string operation_id, std::string repo_id) {
  return start_model_activity(staging_context(ctx), std::move(operation_id), std::move(repo_id));
}

void report_transfer_progress(TransferProgress& progress, std::string_view detail, std::uint64_t delta,
                              std::uint64_t total) {
  progress.report(detail, delta, total);
}

void emit_progress_activity(const TransferProgress& progress, std::string_view detail, std::uint64_t done,
                            std::uint64_t total, std::optional<std::uint64_t> bytes_per_second) {
  progress.emit(detail, done, total, bytes_per_second);
}

void report_progress_detail(TransferProgress& progress, std::string_view detail) {
  // Marked before sending, so a byte report from another thread does not follow right behind the
  // phase text.
  progress.mark_reported();
  progress.emit_detail(detail);
}

void send_stage_phase(const StagingContext& ctx, std::string_view step, const std::optional<std::string>& detail,
                      std::string_view model_name, std::string_view image_ref,
                      const std::optional<std::string>& operation_id) {
  // Left empty for a step that is neither of the two below; the event then carries a null
  // activity, and the detail is not sent.
  std::optional<StageActivity> activity;
  if (step == kStagingModelPhase) activity = new_stage_activity("model", std::string(model_name));
  else if (step == kPullingImagePhase) activity = new_stage_activity("image", std::string(image_ref));
  if (activity) activity->detail = detail;
  core::send_activity_event(ctx.outbound, activity_event_payload(ctx.node_id, operation_id, activity));
}

void clear_operation_activity(const StagingContext& ctx, std::string_view operation_id) {
  // Names the operation, so the null activity applies to that one; clear_activity sends the same
  // event without an id.
  core::send_activity_event(ctx.outbound, activity_event_payload(ctx.node_id, std::string(operation_id), std::nullopt));
}

void clear_activity(const StagingContext& ctx) {
  core::send_activity_event(ctx.outbound, activity_event_payload(ctx.node_id, std::nullopt, std::nullopt));
}

}  // namespace quorvel::staging
