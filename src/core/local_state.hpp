// The local state file "worker-state.json" beside the node manifest: facts the worker learned
// itself and keeps across restarts (the local models folder, durable LED effects). Every
// reader and writer holds the process-wide worker_state_lock across its read-modify-write.
// Every operation blocks; async callers go through the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/worker_error.hpp"

namespace quorvel::core {

using base::json::Json;

inline constexpr std::uint32_t kWorkerStateVersion = 1;
inline constexpr const char* kDefaultWorkerStatePath = "/etc/gpu-quorvel/worker-state.json";

struct WorkerLocalState {
  std::uint32_t version = kWorkerStateVersion;
  std::optional<std::string> local_models_path;
  // Kept as JSON values; LED lighting reads them as PersistedLedEffect.
  std::vector<Json> led_effects;

  bool operator==(const WorkerLocalState&) const = default;
};

enum class LedDirection { left, right };

// The durable LED effect of one GPU as stored in "ledEffects". This record is only the
// stored shape; what its values mean is LED lighting's business.
struct PersistedLedEffect {
  std::optional<std::string> gpu_uuid;
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;

  bool operator==(const PersistedLedEffect&) const = default;
};

// Unknown and duplicated keys make the record unreadable.
base::json::Result<PersistedLedEffect> decode_persisted_led_effect(const Json& value);
// Keys in stored order; gpuUuid, colors, speed, brightness, direction only when present.
Json persisted_led_effect_to_json(const PersistedLedEffect& effect);

// The directory of the manifest path joined with "worker-state.json"; the fixed default
// path only when the manifest path has no parent at all (empty or the root).
std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path);

// The one lock every reader and writer of the file holds.
std::mutex& worker_state_lock();

// Decodes the file's content (object or positional form); version must be 1. Failures are
// invalid-data errors with the reader's message.
std::expected<WorkerLocalState, IoError> parse_worker_state(std::string_view bytes);

// The pretty-printed file text, ending with one newline.
std::string worker_state_text(const WorkerLocalState& state);

// A missing file gives the default state. Caller holds worker_state_lock.
std::expected<WorkerLocalState, IoError> load_worker_state(const std::filesystem::path& path);

// Replaces the file through "<name minus extension>.json.tmp" with mode 0600. Caller holds
// worker_state_lock.
std::expected<void, IoError> save_worker_state(const std::filesystem::path& path, const WorkerLocalState& state);

// True when the file exists and its permission bits are exactly 0600.
bool has_private_mode(const std::filesystem::path& path);

// The update rule: lock, load (a file that does not load is never overwritten), let `change`
// edit a copy, and save unless nothing changed and the file is already private.
std::expected<void, IoError> update_worker_state(const std::filesystem::path& path,
                                                 const std::function<void(WorkerLocalState&)>& change);

// Readers: lock, load, release.
std::expected<WorkerLocalState, IoError> read_worker_state(const std::filesystem::path& path);

// Records the node's local models folder (trimmed) in the state file beside the manifest.
std::expected<void, IoError> set_local_models_path(const std::filesystem::path& manifest_path,
                                                   std::string_view models_folder);

}  // namespace quorvel::core
