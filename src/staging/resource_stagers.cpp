// The refusing default stagers.
#include "staging/resource_stagers.hpp"

#include <fmt/format.h>

namespace quorvel::staging {

// Shared by the two default model methods below, so staging by command and staging for a launch
// refuse a model with the same wording.
std::string model_not_stageable_text(std::string_view repo_id) {
  return fmt::format("Model \"{}\" cannot be staged: model transfers are not available on this worker", repo_id);
}

std::string image_not_stageable_text(std::string_view image) {
  return fmt::format("Image \"{}\" cannot be staged: image transfers are not available on this worker", image);
}

asio::awaitable<StageModelOutcome> ResourceStagers::stage_model(const core::ModuleContext&, StageModelRequest request) {
  // The outcome carries no report kind, so report_model_staging_failure files nothing for this
  // refusal and only the command's answer tells of it.
  co_return StageModelOutcome::failed(model_not_stageable_text(request.model.hf_repo));
}

asio::awaitable<std::expected<StagedModelRoot, StageModelFailure>> ResourceStagers::stage_model_for_launch(
    const core::ModuleContext&, ModelRef model, std::optional<std::string>, std::optional<ModelSourcePlan>) {
  // The nullopt is the report kind: the caller gets the text and nothing is filed.
  co_return std::unexpected(StageModelFailure{model_not_stageable_text(model.hf_repo), std::nullopt});
}

void report_model_staging_failure(std::optional<gpu::ErrorReportKind> kind, std::string_view text) {
  if (kind) gpu::report_error(*kind, "model staging", text);
}

asio::awaitable<std::expected<std::string, std::string>> ResourceStagers::stage_image(
    const core::ModuleContext&, std::string docker_image, std::optional<LanRegistrySource>, std::optional<std::string>) {
  // The unexpected side is plain text, which stage_work returns unchanged as the command's error.
  co_return std::unexpected(image_not_stageable_text(docker_image));
}

}  // namespace quorvel::staging
