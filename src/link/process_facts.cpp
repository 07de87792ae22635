// The process facts, each read where it is asked for.
#include "link/process_facts.hpp"

#include "base/ascii.hpp"
#include "core/config.hpp"

namespace quorvel::link {
namespace {

// Reads the model-transfer port and the engine runtime kind from the environment on every call,
// with a fixed fallback for each.
constexpr std::uint16_t kDefaultModelTransferPort = 8301;

std::uint16_t nonzero_port(const char* variable, std::uint16_t fallback) {
  // Zero as the fallback folds an unset variable and an explicit 0 into one case, which the next
  // line replaces.
  const std::uint16_t port = core::env_port(variable, 0);
  return port != 0 ? port : fallback;
}

}  // namespace

std::uint16_t model_transfer_port() { return nonzero_port("VREL_MODEL_TRANSFER_PORT", kDefaultModelTransferPort); }

std::string_view engine_runtime_kind() {
  const auto value = core::env_text("VREL_ENGINE_RUNTIME");
  return value && base::equals_ascii_nocase(*value, "process") ? "process" : "docker";
}

}  // namespace quorvel::link
