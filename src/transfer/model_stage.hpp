// Model staging: the files of one model revision brought into a cache hub (or the shared
// origin itself) from a complete local copy, another cache root, the controller's per-file
// plan or the shared origin, verified against the weights manifest and marked as the
// worker's own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/weights.hpp"
#include "core/module.hpp"
#include "staging/activity.hpp"
#include "staging/resource_stagers.hpp"
#include "transfer/copy_error.hpp"
#include "transfer/peer_file.hpp"

namespace quorvel::transfer {

inline constexpr std::size_t kPlanFilesInFlight = 3;

struct StagedModelLocation {
  std::string host_path;       // the destination root
  std::string container_path;  // the primary cache root as containers see it
};

// The plan's files as the fetch takes them.
std::vector<PlanFile> plan_files(const staging::ModelSourcePlan& plan);
PlanSource plan_source(const staging::ModelSourceRef& source);

// The checks of a plan before anything is written (texts of the Source error).
std::expected<void, std::string> check_source_plan(const std::optional<std::string>& revision,
                                                   const std::vector<PlanFile>& files);
// "peer", "origin" or "upstream": the kind with the most bytes, ties going to the later.
std::string_view dominant_source_label(std::uint64_t peer, std::uint64_t origin, std::uint64_t upstream);
using cache::weights_error_kind;

// The shared origin is read through `origin_services` (its snapshot, an NFS fetch, the inventory).
boost::asio::awaitable<std::expected<StagedModelLocation, CodedFailure>> stage_model(
    const core::ModuleContext& ctx, std::shared_ptr<cache::OriginServices> origin_services,
    const staging::StageModelRequest& request);

// The transfers behind the staging module's interface; the shared origin is read through
// `origin`.
class TransferStagers final : public staging::ResourceStagers {
 public:
  explicit TransferStagers(std::shared_ptr<cache::OriginServices> origin);

  boost::asio::awaitable<staging::StageModelOutcome> stage_model(const core::ModuleContext& ctx,
                                                                 staging::StageModelRequest request) override;
  boost::asio::awaitable<std::expected<staging::StagedModelRoot, staging::StageModelFailure>> stage_model_for_launch(
      const core::ModuleContext& ctx, staging::ModelRef model, std::optional<std::string> hf_token,
      std::optional<staging::ModelSourcePlan> source_plan) override;
  // image_stage.cpp
  boost::asio::awaitable<std::expected<std::string, std::string>> stage_image(
      const core::ModuleContext& ctx, std::string docker_image, std::optional<staging::LanRegistrySource> source,
      std::optional<std::string> operation_id) override;

 private:
  std::shared_ptr<cache::OriginServices> origin_;
};

}  // namespace quorvel::transfer
