// The LED state views and the snapshot's background discovery.
#include "led/views.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "led/refresh.hpp"
#include "led/report.hpp"

namespace quorvel::led {
namespace {

// Builds the JSON views of the LED state and runs the discovery that feeds them. A snapshot reads
// the cached discovery report: with one it gives the full view, without one it gives a short
// pending view and starts a discovery if none is running. That job refreshes the default presets,
// then stores the report for later snapshots. Reports know cards by PCI address, so the views
// match them against the inventory to find GPU indices. A missing provider or a failed listing
// counts as an empty inventory, which leaves those views empty.
Inventory list_inventory(const core::GpuProvider* gpu) {
  if (gpu == nullptr) return {};
  auto listed = gpu->list_gpu_inventory();
  return listed ? std::move(*listed) : Inventory{};
}

// Clears the pending flag however the discovery ends.
struct PendingGuard {
  std::shared_ptr<std::atomic<bool>> flag;
  ~PendingGuard() { flag->store(false); }
};

}  // namespace

// The result follows the order of the report, not of the indices. A card without an inventory
// entry at its address is left out, and the first match wins.
Json controllable_gpus(const core::GpuProvider* gpu, const RgbDiscoveryReport& report) {
  const Inventory inventory = list_inventory(gpu);
  Json out = Json::array();
  for (const auto& card : report.controllable) {
    for (const auto& entry : inventory) {
      if (entry_pci_address(entry) == card.pci_bdf) {
        out.push_back(entry.index);
        break;
      }
    }
  }
  return out;
}

Json active_locate_gpus(SharedLedSessionState& session_state) {
  std::vector<std::uint32_t> indices;
  {
    std::lock_guard hold(session_state.mutex);
    for (const auto& [index, session] : session_state.state.active_locates) indices.push_back(index);
  }
  std::sort(indices.begin(), indices.end());
  return Json(indices);
}

// Optional fields that were not set are left out instead of being sent as null, so a reader can
// tell unset from zero.
Json last_effect_entry_view(std::uint32_t gpu_index, const LedEffectRequest& request) {
  Json effect = Json::object();
  effect["effect"] = request.effect;
  if (!request.colors.empty()) effect["colors"] = format_hex_colors(request.colors);
  if (request.speed) effect["speed"] = *request.speed;
  if (request.brightness) effect["brightness"] = *request.brightness;
  if (request.direction) effect["direction"] = direction_word(*request.direction);
  Json entry = Json::object();
  entry["gpuIndex"] = gpu_index;
  entry["effect"] = std::move(effect);
  return entry;
}

Json last_effects_view(SharedLedSessionState& session_state) {
  Json out = Json::array();
  std::lock_guard hold(session_state.mutex);
  // The map is ordered by GPU index already.
  for (const auto& [index, request] : session_state.state.last_effects) out.push_back(last_effect_entry_view(index, request));
  return out;
}

// Gives one item per inventory GPU. No PCI address gives the NoPciBusId code, an address the
// report does not list gives NoI2cAdapter, and otherwise the card's own diagnosis is used.
Json gpu_diagnostics_view(const core::GpuProvider* gpu, const RgbDiscoveryReport& report) {
  Json out = Json::array();
  for (const auto& entry : list_inventory(gpu)) {
    const auto address = entry_pci_address(entry);
    Json item = Json::object();
    if (!address) {
      item["gpuIndex"] = entry.index;
      item["code"] = discovery_code_word(RgbDiscoveryCode::NoPciBusId);
      item["detail"] = discovery_code_detail(RgbDiscoveryCode::NoPciBusId);
    } else {
      const auto card = std::find_if(report.cards.begin(), report.cards.end(),
                                     [&](const RgbCardDiagnosis& c) { return c.pci_bdf == *address; });
      if (card == report.cards.end()) {
        item["gpuIndex"] = entry.index;
        item["pciBdf"] = *address;
        item["code"] = discovery_code_word(RgbDiscoveryCode::NoI2cAdapter);
        item["detail"] = discovery_code_detail(RgbDiscoveryCode::NoI2cAdapter);
      } else {
        item = card_diagnosis_json(*card);
        // Set after the assignment above, which replaces the whole object.
        item["gpuIndex"] = entry.index;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

void background_led_discovery(const LedRuntimeState& state, const Inventory& inventory,
                              const std::filesystem::path& manifest_path) {
  // Declared first so that it is destroyed last: the flag drops only once the report is in the
  // cache. The other way round, a snapshot in between could start a second discovery.
  PendingGuard guard{state.discovery_pending};
  RgbDiscoveryReport report = run_rgb_discovery_report(*state.scan_cache);
  refresh_default_presets(LedSessionHandles{state.session_state, state.operation_lock}, inventory, report.controllable,
                          manifest_path);
  std::lock_guard hold(state.discovery_cache->mutex);
  state.discovery_cache->report = std::move(report);
}

Json led_snapshot(const LedRuntimeState& state, const core::GpuProvider* gpu, const std::filesystem::path& manifest_path) {
  std::optional<RgbDiscoveryReport> cached;
  {
    std::lock_guard hold(state.discovery_cache->mutex);
    // Copied out so that the lock is not held while the views query the provider.
    cached = state.discovery_cache->report;
  }
  Json out = Json::object();
  if (cached) {
    out["controllableGpus"] = controllable_gpus(gpu, *cached);
    out["activeLocateGpus"] = active_locate_gpus(*state.session_state);
    out["lastEffects"] = last_effects_view(*state.session_state);
    out["gpuDiagnostics"] = gpu_diagnostics_view(gpu, *cached);
    return out;
  }
  bool still_empty = false;
  {
    // Looks again because a discovery may have ended since the first look. In that case no new one
    // is started, though this call still answers with the pending view.
    std::lock_guard hold(state.discovery_cache->mutex);
    still_empty = !state.discovery_cache->report.has_value();
  }
  // The exchange returns the old value, so of two snapshots arriving together one sees false and
  // posts the job, while the other sees true and does not.
  if (still_empty && !state.discovery_pending->exchange(true)) {
    // Listed here because gpu is a plain pointer that the job might outlive; the job carries the
    // list instead. Its copy of state shares the handles and keeps them alive.
    Inventory inventory = list_inventory(gpu);
    boost::asio::post(base::blocking_pool(), [state, inventory = std::move(inventory), manifest_path] {
      try {
        background_led_discovery(state, inventory, manifest_path);
      } catch (const std::exception& e) {
        base::report_task_panic(e.what());
      } catch (...) {
        base::report_task_panic("background LED discovery failed");
      }
    });
  }
  out["activeLocateGpus"] = active_locate_gpus(*state.session_state);
  out["lastEffects"] = last_effects_view(*state.session_state);
  out["discoveryPending"] = true;
  return out;
}

}  // namespace quorvel::led
