// The small process-wide facts the link announces and other subsystems read: the engine
// runtime kind, the data gateway's bound port and the port it listens on, the model-transfer
// port.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/async_sync.hpp"
#include "core/node_lock.hpp"

namespace quorvel::link {

// The port the running data gateway has bound, 0 while it does not listen. The gateway sets
// it; `changed` wakes every waiter on each change.
struct GatewayBoundPort {
  std::atomic<std::uint16_t> port{0};
  base::Broadcast changed;

  void set(std::uint16_t value) {
    port.store(value, std::memory_order_release);
    changed.notify_all();
  }
  std::uint16_t get() const { return port.load(std::memory_order_acquire); }
};
GatewayBoundPort& gateway_bound_port();

// The handover's gateway port, else core::data_port().
std::uint16_t gateway_listen_port(const std::optional<core::HandoverEnv>& handover);
// VREL_MODEL_TRANSFER_PORT when it reads and is not 0, else 8301.
std::uint16_t model_transfer_port();
// "process" when VREL_ENGINE_RUNTIME is "process" in any ASCII case, else "docker".
std::string_view engine_runtime_kind();

}  // namespace quorvel::link
