// The shared vocabulary of LED lighting: colour texts, board identities, checking a request
// against a controller's effects, the stored form of durable effects, and how a stored effect
// finds its GPU again in the inventory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gpu_provider.hpp"
#include "core/local_state.hpp"
#include "core/module.hpp"
#include "led/rgb/rgb_controller.hpp"

namespace quorvel::led {

// The identity of one GPU board; every value trimmed and lower-cased.
struct LedIdentity {
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::optional<std::string> gpu_uuid;
  bool operator==(const LedIdentity&) const = default;
};

struct DurableLedEffect {
  LedIdentity identity;
  LedEffectRequest request;
  bool operator==(const DurableLedEffect&) const = default;
};

// The text between double quotes, with backslash escapes for quotes, backslashes and control
// characters, so empty or odd input stays visible.
std::string debug_quoted(std::string_view text);

RgbResult<Rgb> parse_hex_color(std::string_view text);
std::string format_hex_color(Rgb color);
std::vector<std::string> format_hex_colors(std::span<const Rgb> colors);
std::string_view direction_word(LedDirection direction);

std::expected<LedIdentity, std::string> normalize_led_identity(std::string_view pci_bdf, std::string_view gpu_name,
                                                               std::string_view vendor,
                                                               std::optional<std::string_view> gpu_uuid);

RgbResult<ValidatedEffect> validate_effect(const LedEffectRequest& request, std::span<const EffectDescriptor> effects);

std::expected<std::pair<core::PersistedLedEffect, core::Json>, std::string> durable_effect_to_persisted(
    const DurableLedEffect& effect);
std::expected<std::vector<Rgb>, std::string> collect_persisted_colors(std::span<const std::string> colors);
// A stored record as a durable effect, or the invalid-data text.
std::expected<DurableLedEffect, std::string> durable_led_effect_from_persisted(const core::PersistedLedEffect& stored);

core::CommandError rgb_error_to_command_error(const RgbError& error);

std::optional<std::string> physical_gpu_uuid(const core::GpuInventoryEntry& entry);
// The sysfs form of the entry's PCI bus id.
std::optional<std::string> entry_pci_address(const core::GpuInventoryEntry& entry);
std::optional<LedIdentity> inventory_led_identity(const core::GpuInventoryEntry& entry);

using Inventory = std::vector<core::GpuInventoryEntry>;

std::expected<std::pair<std::uint32_t, std::string>, std::string> resolve_durable_effect_gpu(
    const DurableLedEffect& effect, const Inventory& inventory);
std::vector<std::uint32_t> durable_effect_gpu_indices(std::span<const DurableLedEffect> effects, const Inventory& inventory);
std::optional<std::uint32_t> gpu_index_for_pci_address(std::span<const std::string> addresses, const Inventory& inventory);
Inventory select_inventory_gpus(const Inventory& inventory, std::span<const std::uint32_t> excluded,
                                const std::optional<std::vector<std::uint32_t>>& selection);

}  // namespace quorvel::led
