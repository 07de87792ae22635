// The daemon's engine launcher of the benchmark pipeline.
#include "benchmark/engine.hpp"

namespace quorvel::benchmark {

// Builds a function that hands a recipe payload to staging's launch. It keeps the stagers and
// hooks in its closure and does not move them out, so it can be called repeatedly.
EngineLauncher staging_engine_launcher(std::shared_ptr<staging::ResourceStagers> stagers,
                                       workload::SharedWorkloadHooks workload_hooks) {
  return [stagers = std::move(stagers), workload_hooks = std::move(workload_hooks)](Json payload,
                                                                                    core::SharedModuleContext ctx) {
    return staging::launch_recipe_payload(std::move(payload), std::move(ctx), stagers, workload_hooks);
  };
}

}  // namespace quorvel::benchmark
