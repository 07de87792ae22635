// The launcher hook of the benchmark pipeline.
#include "benchmark/engine.hpp"

#include <mutex>

namespace quorvel::benchmark {

namespace {

std::mutex launcher_mu;
EngineLauncher& installed() {
  static EngineLauncher launcher;
  return launcher;
}

}  // namespace

EngineLauncher engine_launcher(std::shared_ptr<staging::ResourceStagers> stagers) {
  std::lock_guard lock(launcher_mu);
  if (installed()) return installed();
  return [stagers = std::move(stagers)](Json payload, core::SharedModuleContext ctx) {
    return staging::launch_recipe_payload(std::move(payload), std::move(ctx), stagers);
  };
}

void install_engine_launcher(EngineLauncher launcher) {
  std::lock_guard lock(launcher_mu);
  installed() = std::move(launcher);
}

}  // namespace quorvel::benchmark
