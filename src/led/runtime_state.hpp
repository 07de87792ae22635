// The process-wide LED state: five shared handles that every controller session's LED module,
// the LED sessions, the discovery jobs and the start-up replay use, so that a reconnect to
// the controller loses nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "led/effects.hpp"
#include "led/report_types.hpp"

namespace quorvel::led {

// A located GPU: its open controller, the lighting from before the locate, and the effect
// to put back instead when one is known.
struct LocateSession {
  RgbControllerPtr controller;
  std::vector<std::uint8_t> snapshot;
  std::optional<LedEffectRequest> preset;
};

struct LedSessionState {
  std::map<std::uint32_t, LocateSession> active_locates;
  std::map<std::uint32_t, LedEffectRequest> last_effects;
};

struct SharedLedSessionState {
  std::mutex mutex;
  LedSessionState state;
};

// Guards no data: it serialises hardware work of the sessions and the default preset.
struct LedOperationLock {
  std::mutex mutex;
};

struct LedDiscoveryCache {
  std::mutex mutex;
  std::optional<RgbDiscoveryReport> report;
};

struct LedRuntimeState {
  std::shared_ptr<SharedLedSessionState> session_state;
  std::shared_ptr<LedOperationLock> operation_lock;
  std::shared_ptr<LedDiscoveryCache> discovery_cache;
  std::shared_ptr<std::atomic<bool>> discovery_pending;
  std::shared_ptr<RgbScanCache> scan_cache;
};

LedRuntimeState init_led_runtime_state();
// The one state of the process, created on first use.
LedRuntimeState led_runtime_state();

// Puts every readable durable effect back on its board and records it as that GPU's last
// effect; the number put back, or the text of an unreadable durable state. Blocking.
std::expected<std::size_t, std::string> replay_durable_led_effects(const std::filesystem::path& manifest_path,
                                                                   const Inventory& inventory,
                                                                   const std::shared_ptr<SharedLedSessionState>& session_state);

}  // namespace quorvel::led
