// Reading and upserting durable LED effects in the local state file.
#include "led/durable_store.hpp"

#include "core/local_state.hpp"

namespace quorvel::led {
namespace {

// Decoding takes two steps, JSON to the stored form and then to the effect; a failure in either
// comes back as text.
std::expected<DurableLedEffect, std::string> read_record(const core::Json& value) {
  auto stored = core::decode_persisted_led_effect(value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return durable_led_effect_from_persisted(*stored);
}

bool same_board(const LedIdentity& a, const LedIdentity& b) {
  // When both sides have a UUID it decides alone, so a different card in the same slot is another
  // board. If either lacks one, bus address, name and vendor must all match.
  if (a.gpu_uuid && b.gpu_uuid) return *a.gpu_uuid == *b.gpu_uuid;
  return a.pci_bdf == b.pci_bdf && a.gpu_name == b.gpu_name && a.vendor == b.vendor;
}

}  // namespace

std::expected<LoadedLedEffects, std::string> load_durable_led_effects(const std::filesystem::path& manifest_path) {
  auto state = core::read_worker_state(core::worker_state_path(manifest_path));
  if (!state) return std::unexpected(state.error().message());
  LoadedLedEffects loaded;
  for (std::size_t i = 0; i < state->led_effects.size(); ++i) {
    auto effect = read_record(state->led_effects[i]);
    if (effect) {
      loaded.effects.push_back(std::move(*effect));
    } else {
      // A bad entry is reported with its zero-based index and the rest still load; the call fails
      // only when the state itself cannot be read.
      loaded.errors.push_back("LED state entry " + std::to_string(i) + ": " + effect.error());
    }
  }
  return loaded;
}

std::expected<void, std::string> persist_durable_led_effects(const std::filesystem::path& manifest_path,
                                                             std::span<const DurableLedEffect> effects) {
  struct Prepared {
    LedIdentity identity;
    core::Json json;
  };
  // Every effect is converted before the state is opened, so one failed conversion returns with
  // nothing written.
  std::vector<Prepared> prepared;
  for (const auto& effect : effects) {
    auto stored = durable_effect_to_persisted(effect);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Reading the stored form back gives an identity that went through the same conversion as
    // those in the file.
    auto identity = durable_led_effect_from_persisted(stored->first);
    if (!identity) return std::unexpected(std::move(identity.error()));
    prepared.push_back(Prepared{std::move(identity->identity), std::move(stored->second)});
  }
  auto updated = core::update_worker_state(core::worker_state_path(manifest_path), [&](core::WorkerLocalState& state) {
    for (auto& item : prepared) {
      bool replaced = false;
      for (auto& entry : state.led_effects) {
        auto existing = read_record(entry);
        // Entries that cannot be read are passed over and stay in the list unchanged.
        if (!existing || !same_board(existing->identity, item.identity)) continue;
        entry = item.json;
        replaced = true;
        break;
      }
      // Later items also search entries appended here, so two effects for one board in a single
      // call leave the second.
      if (!replaced) state.led_effects.push_back(item.json);
    }
  });
  if (!updated) return std::unexpected(updated.error().message());
  return {};
}

}  // namespace quorvel::led
