// The small facts the link announces and other subsystems read: the engine runtime kind, the
// model-transfer port, and the cell that holds the data gateway's bound port. The port the
// gateway listens on is core::data_gateway_listen_port.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/async_sync.hpp"

namespace quorvel::link {

// The port the running data gateway has bound, 0 while it does not listen. The composition
// root makes one for the process and hands it to the gateway, which sets it, and to
// registration and self-update, which read it; `changed` wakes every waiter on each change.
struct GatewayBoundPort {
  std::atomic<std::uint16_t> port{0};
  base::Broadcast changed;

  void set(std::uint16_t value) {
    port.store(value, std::memory_order_release);
    changed.notify_all();
  }
  std::uint16_t get() const { return port.load(std::memory_order_acquire); }
};

// VREL_MODEL_TRANSFER_PORT when it reads and is not 0, else 8301.
std::uint16_t model_transfer_port();
// "process" when VREL_ENGINE_RUNTIME is "process" in any ASCII case, else "docker".
std::string_view engine_runtime_kind();

}  // namespace quorvel::link
