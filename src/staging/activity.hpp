// "worker:activity": what a staging, verification, copy, import or launch operation is doing
// right now, told to the controller best-effort (offered to the outbound queue without
// waiting, dropped when it is full). `TransferProgress` turns byte counts into at most one
// progress event per second; phases and the final "no activity" go out as single events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/module.hpp"
#include "core/outbound.hpp"

namespace quorvel::staging {

inline constexpr std::string_view kActivityEvent = "worker:activity";
inline constexpr std::string_view kStagingModelPhase = "staging_model";
inline constexpr std::string_view kPullingImagePhase = "pulling_image";
inline constexpr std::string_view kLaunchingPhase = "launching";

// Who sends: the worker's node id and the session's outbound queue.
struct StagingContext {
  std::string node_id;
  core::OutboundSender outbound;
};
StagingContext staging_context(const core::ModuleContext& ctx);

// Per-source summary of a multi-source transfer.
struct ActivitySource {
  std::string source;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const ActivitySource&) const = default;
};

struct ActivityFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> source;
  std::string state;

  bool operator==(const ActivityFile&) const = default;
};

struct StageActivity {
  std::string kind;  // "model" or "image" for staging
  std::string name;  // repository id or image reference
  std::optional<std::string> detail;
  std::optional<std::string> root_sha256;
  std::optional<std::vector<ActivitySource>> sources;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::vector<ActivityFile>> files;
  std::int64_t updated_at = 0;  // Unix milliseconds

  bool operator==(const StageActivity&) const = default;
};

// A record stamped now.
StageActivity new_stage_activity(std::string kind, std::string name);

Json stage_activity_json(const StageActivity& activity);
// {"nodeId", "operationId" (left out when none), "activity" (null when none)}.
Json activity_event_payload(std::string_view node_id, const std::optional<std::string>& operation_id,
                            const std::optional<StageActivity>& activity);

// Offers the event; a full queue drops it with the warning "outbound WS channel full —
// dropping worker:activity event", a closed one silently. Never fails.
void send_operation_activity(const core::OutboundSender& outbound, std::string_view node_id,
                             const std::optional<std::string>& operation_id,
                             const std::optional<StageActivity>& activity);

// The progress tracker of a peer transfer (the operation id may be absent).
struct ProgressTracker {
  std::string node_id;
  std::optional<std::string> operation_id;
  std::string name;
  core::OutboundSender outbound;
};
void send_tracker_activity(const ProgressTracker& tracker, const std::optional<StageActivity>& activity);

// Progress of one transfer; shared by the tasks and blocking threads that move its bytes.
class TransferProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TransferProgress(StagingContext ctx, std::string operation_id, std::string kind, std::string name,
                   Clock clock = {});

  const std::string& node_id() const { return ctx_.node_id; }
  const std::string& operation_id() const { return operation_id_; }
  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const core::OutboundSender& outbound() const { return ctx_.outbound; }

  // Counts `delta` and emits a progress activity when a whole second has passed since the
  // last one, with the rate measured over a window of at least 0.25 s.
  void report(std::string_view detail, std::uint64_t delta, std::uint64_t total);
  // One progress activity at once.
  void emit(std::string_view detail, std::uint64_t done, std::uint64_t total,
            std::optional<std::uint64_t> bytes_per_second) const;
  // One activity at once with the detail alone, no byte counters.
  void emit_detail(std::string_view detail) const;
  // Counts a report made now, so that the next one is due a second later.
  void mark_reported();
  // True, and counted as a report made now, when a second has passed since the last one.
  bool take_report_turn();

  std::uint64_t done_bytes() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  StagingContext ctx_;
  std::string operation_id_;
  std::string kind_;
  std::string name_;
  Clock clock_;
  mutable std::mutex lock_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t done_bytes_ = 0;
  std::chrono::steady_clock::time_point last_report_;
  std::chrono::steady_clock::time_point window_start_;
};

using SharedTransferProgress = std::shared_ptr<TransferProgress>;

// Counters at 0, both instants now. `kind` is "model" or "image".
SharedTransferProgress new_transfer_progress(const StagingContext& ctx, std::string operation_id, std::string kind,
                                             std::string name);
// The TransferProgress of kind "model" for a staging or import step of `repo_id`.
SharedTransferProgress start_model_activity(const StagingContext& ctx, std::string operation_id, std::string repo_id);
SharedTransferProgress start_model_activity(const core::ModuleContext& ctx, std::string operation_id, std::string repo_id);
void report_transfer_progress(TransferProgress& progress, std::string_view detail, std::uint64_t delta,
                              std::uint64_t total);
void emit_progress_activity(const TransferProgress& progress, std::string_view detail, std::uint64_t done,
                            std::uint64_t total, std::optional<std::uint64_t> bytes_per_second);
// A phase of the transfer, reported at once without byte counters; the next byte report
// comes no earlier than a second later.
void report_progress_detail(TransferProgress& progress, std::string_view detail);

// The activity of a staging phase: "staging_model" (kind "model"), "pulling_image" (kind
// "image"); any other step (the launch's "launching") sends a null activity.
void send_stage_phase(const StagingContext& ctx, std::string_view step, const std::optional<std::string>& detail,
                      std::string_view model_name, std::string_view image_ref,
                      const std::optional<std::string>& operation_id);

// {"nodeId", "operationId", "activity": null}: the operation has no activity any more.
void clear_operation_activity(const StagingContext& ctx, std::string_view operation_id);
// {"nodeId", "activity": null}, as every recipe launch ends.
void clear_activity(const StagingContext& ctx);

}  // namespace quorvel::staging
