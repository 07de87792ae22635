// The "led" command module: lights, locates and clears the LEDs of the node's GPU boards
// ("cmd:host_led") and reruns RGB discovery ("cmd:host_led_refresh"); its snapshot is the
// LED part of "cmd:host_status".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/module.hpp"
#include "led/runtime_state.hpp"

namespace quorvel::led {

// What the module asks of the layers above it.
struct LedModuleEnvironment {
  std::function<bool()> is_effective_root;           // empty: geteuid() == 0
  std::function<std::string()> engine_runtime_kind;  // empty: "docker"
};

core::ModuleStatus led_module_status(const core::ModuleContext& ctx, const LedModuleEnvironment& env);

std::expected<LedEffectRequest, core::CommandError> parse_led_effect_request(const core::Json& payload);
std::expected<std::optional<std::uint8_t>, core::CommandError> parse_led_percent(const core::Json& payload,
                                                                                 std::string_view key);

boost::asio::awaitable<core::CommandResult> handle_led_command(std::string_view type, core::Json payload,
                                                               const core::ModuleContext& ctx, LedRuntimeState state);

std::shared_ptr<core::WorkerModule> make_led_module(LedModuleEnvironment env = {});

}  // namespace quorvel::led
