// The default look of boards nobody chose an effect for: the refresh that follows every
// discovery report, and the default preset pass (also run once at start-up).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "led/runtime_state.hpp"
#include "led/session.hpp"

namespace quorvel::led {

inline constexpr Rgb kDefaultPresetColor{0x00, 0x50, 0xFF};

// The first of "rainbow", "static", "direct" the controller offers acceptably, with its
// parameters; none when no id fits.
std::optional<LedEffectRequest> default_preset_for(std::span<const EffectDescriptor> effects);

void refresh_default_presets(const LedSessionHandles& handles, const Inventory& inventory,
                             const std::vector<RgbControllableGpu>& controllable,
                             const std::filesystem::path& manifest_path);

void apply_default_led_preset(const LedSessionHandles& handles, const Inventory& inventory,
                              const std::optional<std::vector<std::uint32_t>>& selection,
                              const std::filesystem::path& manifest_path);

}  // namespace quorvel::led
