// The LAN image registry's process-wide switch: off at every start, set only by
// "cmd:registry_config", read by every mirror request and by the registry module's status.
#pragma once

namespace quorvel::registry {

bool registry_enabled();
void set_registry_enabled(bool enabled);

}  // namespace quorvel::registry
