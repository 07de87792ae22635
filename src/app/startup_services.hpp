// What the run sequence needs of the model cache (the primary root) and of LED lighting (the
// durable effects), behind interfaces so that the run sequence's steps read without either
// folder. The daemon always has both: main.cpp passes the model cache's roots
// (WorkerCacheRoots, module_factory.hpp), and the run sequence makes the LED start-up
// (led_startup.hpp) once it knows the manifest path unless the options carry one (tests hand
// in their own). The base classes' bodies are what run options without them get (no cache
// root, nothing to replay): only tests of the run sequence leave them out.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/gpu_provider.hpp"
#include "core/manifest.hpp"

namespace quorvel::app {

class CacheRoots {
 public:
  virtual ~CacheRoots() = default;
  // Host path of the primary cache root for this manifest (or none without one).
  virtual std::optional<std::filesystem::path> primary_host_path(const std::optional<core::Manifest>& manifest) const {
    (void)manifest;
    return std::nullopt;
  }
};

class LedEffects {
 public:
  virtual ~LedEffects() = default;
  // Replays the stored durable effects onto these GPUs; the count replayed.
  virtual std::expected<std::size_t, std::string> replay_durable_effects(
      const std::vector<core::GpuInventoryEntry>& inventory) {
    (void)inventory;
    return std::size_t{0};
  }
  // Applies the default preset; logs its own outcome.
  virtual void apply_default_preset(const std::vector<core::GpuInventoryEntry>& inventory) { (void)inventory; }
};

}  // namespace quorvel::app
