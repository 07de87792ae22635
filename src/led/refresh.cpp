// Default preset selection, the refresh step and the default preset pass.
#include "led/refresh.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "led/durable_store.hpp"
#include "led/rgb/discovery.hpp"

namespace quorvel::led {
namespace {

// Gives GPU boards that have no effect yet a default look and remembers it.
// refresh_default_presets narrows a discovery result to inventory indices with neither a last
// effect nor an active locate; apply_default_led_preset lights its targets, records them in the
// session state and saves them together at the end. In that pass the operation lock is taken
// before the session mutex, and the session mutex is held just for lookups and updates, not while
// a controller is being driven.
constexpr std::string_view kRefreshLog = "gpu_quorvel_worker::modules::led";

}  // namespace

// The order of the ids here decides the choice, not the order in which the controller lists its
// effects.
std::optional<LedEffectRequest> default_preset_for(std::span<const EffectDescriptor> effects) {
  for (const std::string_view id : {"rainbow", "static", "direct"}) {
    const auto found = std::find_if(effects.begin(), effects.end(), [&](const EffectDescriptor& d) { return d.id == id; });
    if (found == effects.end()) continue;
    // Static and direct need a colour to show, so they are passed over when the effect takes none;
    // rainbow is accepted without one.
    if (id != "rainbow" && found->colors_max == 0) continue;
    LedEffectRequest request;
    request.effect = std::string(id);
    // With colors_min 0 and colors_max 1 the request gets one colour, with colors_min 2 two equal
    // ones; with colors_max 0 the list stays empty.
    if (found->colors_max > 0) request.colors.assign(std::max<std::size_t>(found->colors_min, 1), kDefaultPresetColor);
    if (found->speed) request.speed = 50;
    if (found->brightness) request.brightness = 100;
    if (found->direction) request.direction = LedDirection::right;
    return request;
  }
  return std::nullopt;
}

void refresh_default_presets(const LedSessionHandles& handles, const Inventory& inventory,
                             const std::vector<RgbControllableGpu>& controllable,
                             const std::filesystem::path& manifest_path) {
  std::vector<std::uint32_t> selection;
  {
    std::lock_guard hold(handles.session_state->mutex);
    const LedSessionState& state = handles.session_state->state;
    for (const auto& card : controllable) {
      const std::string address[1] = {card.pci_bdf};
      const auto index = gpu_index_for_pci_address(address, inventory);
      if (!index || state.last_effects.contains(*index) || state.active_locates.contains(*index)) continue;
      if (std::find(selection.begin(), selection.end(), *index) == selection.end()) selection.push_back(*index);
    }
  }
  // Called after the lock scope has closed, because the preset pass locks the same session mutex
  // itself.
  if (!selection.empty()) apply_default_led_preset(handles, inventory, selection, manifest_path);
}

void apply_default_led_preset(const LedSessionHandles& handles, const Inventory& inventory,
                              const std::optional<std::vector<std::uint32_t>>& selection,
                              const std::filesystem::path& manifest_path) {
  auto loaded = load_durable_led_effects(manifest_path);
  // The stored effects are an input to choosing the targets, so a failed read ends the pass before
  // a card is touched.
  if (!loaded) {
    log::warn(kRefreshLog, "could not read durable LED state; no default preset applied", {{"error", loaded.error()}});
    return;
  }
  const auto lit = durable_effect_gpu_indices(loaded->effects, inventory);
  const Inventory targets = select_inventory_gpus(inventory, lit, selection);
  if (targets.empty()) return;

  std::lock_guard operation(handles.operation_lock->mutex);
  SharedLedSessionState& shared = *handles.session_state;
  std::vector<DurableLedEffect> applied;
  for (const auto& gpu : targets) {
    auto identity = inventory_led_identity(gpu);
    if (!identity) continue;
    auto controller = discover_rgb_controller(identity->pci_bdf);
    if (!controller) continue;
    {
      std::lock_guard hold(shared.mutex);
      // Looked up again under the operation lock, since an effect or a locate may have been
      // recorded after the caller made its selection.
      if (shared.state.active_locates.contains(gpu.index) || shared.state.last_effects.contains(gpu.index)) continue;
    }
    auto preset = default_preset_for((*controller)->effects());
    if (!preset) continue;
    auto validated = validate_effect(*preset, (*controller)->effects());
    // A validation error takes the place of the apply result, so both failures end in the same
    // warning and the loop goes on with the next card.
    RgbResult<void> done = validated ? (*controller)->apply_effect(*validated) : std::unexpected(validated.error());
    if (!done) {
      log::warn(kRefreshLog, "could not apply the default LED preset", {{"gpu_index", gpu.index}, {"error", done.error().message()}});
      continue;
    }
    {
      std::lock_guard hold(shared.mutex);
      // Must copy the preset before the push_back below moves it away.
      shared.state.last_effects[gpu.index] = *preset;
    }
    applied.push_back(DurableLedEffect{std::move(*identity), std::move(*preset)});
  }
  if (applied.empty()) return;
  // A failed save undoes nothing: the cards stay lit and keep their last_effects entries.
  if (auto saved = persist_durable_led_effects(manifest_path, applied); !saved) {
    log::warn(kRefreshLog, "default LED preset applied but could not be saved", {{"error", saved.error()}});
  } else {
    log::info(kRefreshLog, "default LED preset applied to cards without one", {{"count", applied.size()}});
  }
}

}  // namespace quorvel::led
