// The process-wide LED state and the start-up replay of durable effects.
#include "led/runtime_state.hpp"

#include "base/log.hpp"
#include "led/durable_store.hpp"
#include "led/rgb/discovery.hpp"

namespace quorvel::led {
namespace {

// Builds the one set of shared LED handles for the process and puts saved effects back on their
// boards. The replay loads the manifest and, for each saved effect, finds the GPU in the
// inventory, opens its controller, validates the request and applies it. Each success goes into
// the same last_effects map that a later locate reads to know what to restore. A bad entry costs
// only itself: it is logged and the rest go on.
constexpr std::string_view kRuntimeStateLog = "gpu_quorvel_worker::modules::led";

// Returns the error text, or nothing on success. The session mutex is taken only after the board
// has accepted the effect, so hardware work never holds it here and a failed effect is not
// recorded.
std::optional<std::string> replay_one(const DurableLedEffect& effect, const Inventory& inventory,
                                      SharedLedSessionState& shared) {
  auto gpu = resolve_durable_effect_gpu(effect, inventory);
  if (!gpu) return gpu.error();
  auto controller = discover_rgb_controller(gpu->second);
  if (!controller) return controller.error().message();
  auto validated = validate_effect(effect.request, (*controller)->effects());
  if (!validated) return validated.error().message();
  if (auto applied = (*controller)->apply_effect(*validated); !applied) return applied.error().message();
  std::lock_guard hold(shared.mutex);
  shared.state.last_effects[gpu->first] = effect.request;
  return std::nullopt;
}

}  // namespace

LedRuntimeState init_led_runtime_state() {
  return LedRuntimeState{std::make_shared<SharedLedSessionState>(), std::make_shared<LedOperationLock>(),
                         std::make_shared<LedDiscoveryCache>(), std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<RgbScanCache>()};
}

// The static is built once even when first calls race, and the returned copy points at the same
// shared objects.
LedRuntimeState led_runtime_state() {
  static const LedRuntimeState state = init_led_runtime_state();
  return state;
}

std::expected<std::size_t, std::string> replay_durable_led_effects(const std::filesystem::path& manifest_path,
                                                                   const Inventory& inventory,
                                                                   const std::shared_ptr<SharedLedSessionState>& session_state) {
  auto loaded = load_durable_led_effects(manifest_path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  for (const auto& text : loaded->errors) log::warn(kRuntimeStateLog, "ignoring invalid durable LED state entry", {{"error", text}});
  std::size_t count = 0;
  for (const auto& effect : loaded->effects) {
    if (auto failed = replay_one(effect, inventory, *session_state)) {
      log::warn(kRuntimeStateLog, "could not replay durable LED effect",
                {{"gpu_uuid", effect.identity.gpu_uuid.value_or("")}, {"pci_bdf", effect.identity.pci_bdf}, {"error", *failed}});
      continue;
    }
    // Counts successes only: five readable entries with two failures give 3, not an error.
    ++count;
  }
  return count;
}

}  // namespace quorvel::led
