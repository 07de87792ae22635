// Import progress activities, sent through the staging subsystem's activity reporters.
#include "import/progress.hpp"

namespace quorvel::import {

namespace {
// Turns import phases and byte counts into staging activities for one operation and subject. An
// ImportProgress holds the current transfer progress, which begin_phase replaces and report counts
// into; mu_ guards that pointer, not the sending. The free functions taking a Reporter accept a
// null one and then send nothing, so import code can run without progress.
constexpr std::string_view kKind = "model";
}

ImportProgress::ImportProgress(staging::StagingContext ctx, std::string operation_id, std::string subject)
    : ctx_(std::move(ctx)),
      operation_id_(std::move(operation_id)),
      subject_(std::move(subject)),
      current_(staging::start_model_activity(ctx_, operation_id_, subject_)) {}

void ImportProgress::report(std::string_view phase, std::uint64_t bytes, std::uint64_t total) {
  if (bytes == 0) return;
  staging::SharedTransferProgress current;
  {
    // Only the pointer is copied under the lock. A report that overlaps begin_phase finishes
    // against the old counters instead of holding up the new phase.
    std::lock_guard lock(mu_);
    current = current_;
  }
  staging::report_transfer_progress(*current, phase, bytes, total);
}

void ImportProgress::begin_phase(std::string_view phase) {
  {
    // The lock ends with this block, so the announcement is sent without it.
    std::lock_guard lock(mu_);
    current_ = staging::start_model_activity(ctx_, operation_id_, subject_);
  }
  announce_phase(phase);
}

void ImportProgress::announce_phase(std::string_view phase, std::optional<std::string> root_sha256) {
  // Each announcement is a fresh activity with the phase as its detail, so a root digest from an
  // earlier one does not carry over.
  staging::StageActivity activity = staging::new_stage_activity(std::string(kKind), subject_);
  activity.detail = std::string(phase);
  activity.root_sha256 = std::move(root_sha256);
  staging::send_operation_activity(ctx_.outbound, ctx_.node_id, operation_id_, activity);
}

Reporter start_model_activity(const core::ModuleContext& ctx, std::string_view operation_id, std::string_view subject) {
  return std::make_shared<ImportProgress>(staging::staging_context(ctx), std::string(operation_id), std::string(subject));
}

void begin_progress_phase(const Reporter& reporter, std::string_view phase) {
  if (reporter) reporter->begin_phase(phase);
}

void report_progress_phase(const Reporter& reporter, std::string_view phase) {
  if (reporter) reporter->announce_phase(phase);
}

void report_transfer_progress(const Reporter& reporter, std::string_view phase, std::uint64_t bytes, std::uint64_t total) {
  if (reporter) reporter->report(phase, bytes, total);
}

ImportResult<void> report_progress_and_cancel(const base::CancelFlag& cancel, const Reporter& reporter,
                                              std::string_view phase, std::uint64_t bytes, std::uint64_t total) {
  // Bytes are reported before the flag is read, so the last chunk still counts when the import is
  // canceled.
  report_transfer_progress(reporter, phase, bytes, total);
  if (cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
  return {};
}

void send_proof_activity(const Reporter& reporter, std::string_view root_sha256) {
  if (reporter) reporter->announce_phase("private model content proof ready", std::string(root_sha256));
}

// Needs no Reporter, so an operation can be cleared after its reporter is gone.
void clear_operation_activity(const core::ModuleContext& ctx, std::string_view operation_id) {
  staging::clear_operation_activity(staging::staging_context(ctx), operation_id);
}

}  // namespace quorvel::import
