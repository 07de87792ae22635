// LED start-up work and the LED module's environment.
#include "app/led_startup.hpp"

#include "app/run_worker.hpp"
#include "led/refresh.hpp"
#include "led/runtime_state.hpp"
#include "link/registration.hpp"

namespace quorvel::app {
namespace {

// Connects the run sequence's LED start-up hooks to the LED subsystem. The object holds only the
// manifest path; both methods fetch the process-wide LED state when called and pass it on with the
// caller's inventory. led_module_environment supplies the LED module with callbacks into higher
// layers.
class LedStartup final : public LedEffects {
 public:
  explicit LedStartup(std::filesystem::path manifest_path) : manifest_path_(std::move(manifest_path)) {}

  std::expected<std::size_t, std::string> replay_durable_effects(
      const std::vector<core::GpuInventoryEntry>& inventory) override {
    return led::replay_durable_led_effects(manifest_path_, inventory, led::led_runtime_state().session_state);
  }

  void apply_default_preset(const std::vector<core::GpuInventoryEntry>& inventory) override {
    // One copy of the state supplies both handles, so session state and operation lock come from
    // the same read.
    const led::LedRuntimeState state = led::led_runtime_state();
    led::apply_default_led_preset(led::LedSessionHandles{state.session_state, state.operation_lock}, inventory,
                                  std::nullopt, manifest_path_);
  }

 private:
  std::filesystem::path manifest_path_;
};

}  // namespace

std::shared_ptr<LedEffects> make_led_startup(std::filesystem::path manifest_path) {
  return std::make_shared<LedStartup>(std::move(manifest_path));
}

led::LedModuleEnvironment led_module_environment() {
  led::LedModuleEnvironment env;
  // Both callbacks query at call time, so nothing is fixed while the environment is being built.
  env.is_effective_root = [] { return is_effective_root(); };
  env.engine_runtime_kind = [] { return std::string(link::engine_runtime_kind()); };
  return env;
}

}  // namespace quorvel::app
