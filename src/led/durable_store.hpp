// The durable LED effect store: the effects applied to boards, kept in the "ledEffects" list
// of the local state file beside the manifest, written as an upsert by GPU identity.
// Blocking; callers that hold LED locks take the worker-state lock after them.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "led/effects.hpp"

namespace quorvel::led {

struct LoadedLedEffects {
  std::vector<DurableLedEffect> effects;
  // "LED state entry " + position + ": " + reason, one per unreadable record.
  std::vector<std::string> errors;
};

std::expected<LoadedLedEffects, std::string> load_durable_led_effects(const std::filesystem::path& manifest_path);

std::expected<void, std::string> persist_durable_led_effects(const std::filesystem::path& manifest_path,
                                                             std::span<const DurableLedEffect> effects);

}  // namespace quorvel::led
