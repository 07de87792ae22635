// The registry switch.
#include "registry/registry_switch.hpp"

#include <atomic>

namespace quorvel::registry {
namespace {
// One atomic flag, initially false, holds the switch, so threads can read and flip it without a
// mutex.
std::atomic<bool> g_enabled{false};
}

bool registry_enabled() { return g_enabled.load(std::memory_order_acquire); }
void set_registry_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_release); }

}  // namespace quorvel::registry
