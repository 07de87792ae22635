// Import progress activities.
#include "import/progress.hpp"

#include "core/events.hpp"
#include "core/ws_message.hpp"

namespace quorvel::import {

namespace {
constexpr std::string_view kActivityEvent = "worker:activity";
}

TransferProgress::TransferProgress(std::string node_id, std::string operation_id, std::string subject,
                                   core::OutboundSender outbound)
    : node_id_(std::move(node_id)),
      operation_id_(std::move(operation_id)),
      subject_(std::move(subject)),
      outbound_(std::move(outbound)),
      last_report_(std::chrono::steady_clock::now()),
      window_start_(last_report_) {}

base::json::Json TransferProgress::activity(std::string_view detail) const {
  base::json::Json a = base::json::Json::object();
  a["kind"] = "model";
  a["name"] = subject_;
  a["detail"] = detail;
  return a;
}

void TransferProgress::send(base::json::Json activity) {
  activity["updatedAt"] = core::unix_millis_now();
  base::json::Json payload = base::json::Json::object();
  payload["nodeId"] = node_id_;
  payload["operationId"] = operation_id_;
  payload["activity"] = std::move(activity);
  core::emit_event_value(outbound_, kActivityEvent, std::move(payload));
}

void TransferProgress::report(std::string_view phase, std::uint64_t bytes, std::uint64_t total) {
  if (bytes == 0) return;
  base::json::Json a;
  {
    std::lock_guard lock(mu_);
    done_ = done_ > UINT64_MAX - bytes ? UINT64_MAX : done_ + bytes;
    window_ = window_ > UINT64_MAX - bytes ? UINT64_MAX : window_ + bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ < std::chrono::seconds(1)) return;
    std::uint64_t rate = 0;
    const double window_secs = std::chrono::duration<double>(now - window_start_).count();
    if (window_secs >= 0.25) {
      rate = static_cast<std::uint64_t>(static_cast<double>(window_) / window_secs);
      window_ = 0;
      window_start_ = now;
    }
    last_report_ = now;
    a = activity(phase);
    a["totalBytes"] = total;
    a["transferredBytes"] = std::min(done_, total);
    a["bytesPerSecond"] = rate;
  }
  send(std::move(a));
}

void TransferProgress::begin_phase(std::string_view phase) {
  {
    std::lock_guard lock(mu_);
    done_ = 0;
    window_ = 0;
    last_report_ = window_start_ = std::chrono::steady_clock::now();
  }
  send(activity(phase));
}

void TransferProgress::announce_phase(std::string_view phase, std::optional<std::string> root_sha256) {
  {
    std::lock_guard lock(mu_);
    last_report_ = std::chrono::steady_clock::now();
  }
  auto a = activity(phase);
  if (root_sha256) {
    base::json::Json ordered = base::json::Json::object();
    ordered["kind"] = a["kind"];
    ordered["name"] = a["name"];
    ordered["detail"] = a["detail"];
    ordered["rootSha256"] = *root_sha256;
    a = std::move(ordered);
  }
  send(std::move(a));
}

Reporter start_model_activity(const core::ModuleContext& ctx, std::string_view operation_id, std::string_view subject) {
  return std::make_shared<TransferProgress>(ctx.node_id, std::string(operation_id), std::string(subject), ctx.outbound);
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
  report_transfer_progress(reporter, phase, bytes, total);
  if (cancel.is_cancelled()) return std::unexpected(ImportError::canceled());
  return {};
}

void send_proof_activity(const Reporter& reporter, std::string_view root_sha256) {
  if (reporter) reporter->announce_phase("private model content proof ready", std::string(root_sha256));
}

void clear_operation_activity(const core::ModuleContext& ctx, std::string_view operation_id) {
  base::json::Json payload = base::json::Json::object();
  payload["nodeId"] = ctx.node_id;
  payload["operationId"] = operation_id;
  payload["activity"] = nullptr;
  core::emit_event_value(ctx.outbound, kActivityEvent, std::move(payload));
}

}  // namespace quorvel::import
