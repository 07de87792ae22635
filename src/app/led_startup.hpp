// The run sequence's LED start-up work backed by LED lighting: the replay of durable effects
// and the default preset pass, both against the process-wide LED state.
#pragma once

#include <filesystem>
#include <memory>

#include "app/startup_services.hpp"
#include "led/led_module.hpp"

namespace quorvel::app {

std::shared_ptr<LedEffects> make_led_startup(std::filesystem::path manifest_path);

// What the LED module asks of the layers above it: the effective-root check and the engine
// runtime kind.
led::LedModuleEnvironment led_module_environment();

}  // namespace quorvel::app
