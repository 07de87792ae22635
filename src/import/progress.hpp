// Progress of an import on "worker:activity": the reporter of one phase or repository (kind
// "model"), its phase announcements, rate-limited byte reports with a cancellation point,
// and the operation's activity senders.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_sync.hpp"
#include "core/module.hpp"
#include "import/errors.hpp"
#include "staging/activity.hpp"

namespace quorvel::import {

// The reporter of one import phase or repository: the staging subsystem's transfer progress
// (kind "model"), renewed when a phase begins so that its counters restart.
class ImportProgress {
 public:
  ImportProgress(staging::StagingContext ctx, std::string operation_id, std::string subject);

  // Counts `bytes` and, at most once per whole second, sends a progress activity.
  void report(std::string_view phase, std::uint64_t bytes, std::uint64_t total);
  // Restarts the counters and sends the phase.
  void begin_phase(std::string_view phase);
  // Sends the phase without touching the counters.
  void announce_phase(std::string_view phase, std::optional<std::string> root_sha256 = std::nullopt);

  const std::string& subject() const { return subject_; }

 private:
  staging::StagingContext ctx_;
  std::string operation_id_;
  std::string subject_;
  std::mutex mu_;
  staging::SharedTransferProgress current_;
};

using Reporter = std::shared_ptr<ImportProgress>;

// The reporter of one import or staging step, kind "model"; sends nothing itself.
Reporter start_model_activity(const core::ModuleContext& ctx, std::string_view operation_id, std::string_view subject);

void begin_progress_phase(const Reporter& reporter, std::string_view phase);
void report_progress_phase(const Reporter& reporter, std::string_view phase);
void report_transfer_progress(const Reporter& reporter, std::string_view phase, std::uint64_t bytes, std::uint64_t total);
// Reports the bytes, then answers Canceled when the flag is set.
ImportResult<void> report_progress_and_cancel(const base::CancelFlag& cancel, const Reporter& reporter,
                                              std::string_view phase, std::uint64_t bytes, std::uint64_t total);

// "private model content proof ready" with the content root.
void send_proof_activity(const Reporter& reporter, std::string_view root_sha256);
// A null activity for the operation.
void clear_operation_activity(const core::ModuleContext& ctx, std::string_view operation_id);

}  // namespace quorvel::import
