// How the staging module brings a model and an engine image onto the node. The transfers
// themselves live in a higher subsystem (transfer/TransferStagers), which the composition root
// hands to the modules in StagingServices; this base class, what a worker without them gets,
// reports every model and image as not stageable with a clear error.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "gpu/error_report.hpp"
#include "staging/payloads.hpp"
#include "staging/stage_operation.hpp"

namespace quorvel::staging {

// What "cmd:stage_resources" hands to model staging. The operation carries the limiter,
// the connection budget, the extra sources, `begin_work` and the cancellation.
struct StageModelRequest {
  ModelRef model;
  std::optional<std::string> hf_token;  // never logged
  std::string operation_id;
  std::optional<ModelSourcePlan> source_plan;
  bool direct_download = false;
  TargetStorage target_storage = TargetStorage::primary;
  SharedStageOperation operation;
};

// The end of a model staging: done, failed with the command's error text (and the kind
// the error-report queue files it under, none for a failure reported by its text alone),
// or stopped because the operation was cancelled.
struct StageModelOutcome {
  enum class Kind : std::uint8_t { staged, failed, canceled };
  Kind kind = Kind::staged;
  std::string error;
  std::optional<gpu::ErrorReportKind> report_kind;

  static StageModelOutcome staged() { return {}; }
  static StageModelOutcome failed(std::string text, std::optional<gpu::ErrorReportKind> report_kind = std::nullopt) {
    return {Kind::failed, std::move(text), report_kind};
  }
  static StageModelOutcome canceled() { return {Kind::canceled, {}, std::nullopt}; }
};

// A model staging for a launch that failed: its text and the kind its error report is filed
// under (none: the text alone reaches the caller).
struct StageModelFailure {
  std::string text;
  std::optional<gpu::ErrorReportKind> report_kind;

  bool operator==(const StageModelFailure&) const = default;
};

// Files the error report of a failed model staging; a failure without a kind files none.
void report_model_staging_failure(std::optional<gpu::ErrorReportKind> kind, std::string_view text);

// The cache root a launch's model was staged into (texts of that cache root).
struct StagedModelRoot {
  std::string host_path;
  std::string container_path;

  bool operator==(const StagedModelRoot&) const = default;
};

class ResourceStagers {
 public:
  virtual ~ResourceStagers() = default;

  // "cmd:stage_resources": the model's files into the target storage.
  virtual asio::awaitable<StageModelOutcome> stage_model(const core::ModuleContext& ctx, StageModelRequest request);
  // "cmd:launch_recipe": the model into a local cache root, without a stage operation.
  virtual asio::awaitable<std::expected<StagedModelRoot, StageModelFailure>> stage_model_for_launch(
      const core::ModuleContext& ctx, ModelRef model, std::optional<std::string> hf_token,
      std::optional<ModelSourcePlan> source_plan);
  // The engine image onto the node, from the peer's mirror first when given; the reference
  // to run, or the error text.
  virtual asio::awaitable<std::expected<std::string, std::string>> stage_image(
      const core::ModuleContext& ctx, std::string docker_image, std::optional<LanRegistrySource> source,
      std::optional<std::string> operation_id);
};

// The defaults' texts.
std::string model_not_stageable_text(std::string_view repo_id);
std::string image_not_stageable_text(std::string_view image);

}  // namespace quorvel::staging
