// What the staging module's commands reach beyond this folder, built by the composition root
// and handed to make_staging_module: the shared origin (plain paths in the cache, NFS from the
// nfs folder), the model and image transfers (the transfer folder), the recipe launch
// (staging/engine_launch.hpp) and the registries that follow process workloads (the reap at
// the module's start releases their GPUs). Left as constructed, each is the do-nothing service
// of a worker built without it: tests that need none of them pass that.
#pragma once

#include <memory>

#include "cache/origin.hpp"
#include "staging/recipe_launch.hpp"
#include "staging/resource_stagers.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

struct StagingServices {
  std::shared_ptr<cache::OriginServices> origin = std::make_shared<cache::OriginServices>();
  std::shared_ptr<ResourceStagers> stagers = std::make_shared<ResourceStagers>();
  std::shared_ptr<RecipeLauncher> launcher = std::make_shared<RecipeLauncher>();
  workload::SharedWorkloadHooks workload_hooks;  // null: none
};

}  // namespace quorvel::staging
