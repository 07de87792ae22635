// LED sessions: the blocking jobs behind "cmd:host_led" — an effect on up to 32 GPUs at once,
// an effect on one GPU, a locate (a fixed white that singles the board out) and its clear.
// Each takes the operation lock for its whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/module.hpp"
#include "led/runtime_state.hpp"

namespace quorvel::led {

inline constexpr PackedRgb kLocateColor = 0xCCCCCC;

struct LedSessionHandles {
  std::shared_ptr<SharedLedSessionState> session_state;
  std::shared_ptr<LedOperationLock> operation_lock;
};

struct LedBatchTarget {
  std::uint32_t gpu_index = 0;
  LedIdentity identity;
};

core::CommandResult apply_led_effect_batch(const std::vector<LedBatchTarget>& targets, const LedEffectRequest& request,
                                           const std::filesystem::path& manifest_path, const LedSessionHandles& handles);
core::CommandResult apply_single_led_effect(std::uint32_t gpu_index, const LedIdentity& identity,
                                            const LedEffectRequest& request, const std::filesystem::path& manifest_path,
                                            const LedSessionHandles& handles);
core::CommandResult locate_gpu(std::uint32_t gpu_index, const LedIdentity& identity, const LedSessionHandles& handles);
core::CommandResult clear_locate_command(std::uint32_t gpu_index, const LedSessionHandles& handles);

// How batch threads are started; tests make it fail to see the batch give up cleanly.
using LedThreadStarter = std::function<std::thread(std::function<void()>)>;
void set_led_thread_starter_for_tests(LedThreadStarter starter);

}  // namespace quorvel::led
