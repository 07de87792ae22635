// Environment settings of engine launches: the host address of port bindings and the engine
// image a process-runtime node has baked in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::workload {

// VREL_ENGINE_BIND_IP when set and not empty (verbatim), else "127.0.0.1".
std::string engine_bind_ip();

// Succeeds when VREL_ENGINE_IMAGE_DIGEST is set, not blank and equal to `image`; otherwise
// the text of the capability-unavailable refusal.
std::expected<void, std::string> check_baked_engine_digest(std::string_view image);

}  // namespace quorvel::workload
