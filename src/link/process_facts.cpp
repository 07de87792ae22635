// The process-wide facts: each read where it is asked for, the gateway's bound port kept in
// one cell.
#include "link/process_facts.hpp"

#include "core/config.hpp"

namespace quorvel::link {
namespace {

constexpr std::uint16_t kDefaultModelTransferPort = 8301;

bool equals_ascii_nocase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::uint16_t nonzero_port(const char* variable, std::uint16_t fallback) {
  const std::uint16_t port = core::env_port(variable, 0);
  return port != 0 ? port : fallback;
}

}  // namespace

GatewayBoundPort& gateway_bound_port() {
  static GatewayBoundPort cell;
  return cell;
}

std::uint16_t gateway_listen_port(const std::optional<core::HandoverEnv>& handover) {
  if (handover && handover->gateway_port != 0) return handover->gateway_port;
  return core::data_port();
}

std::uint16_t model_transfer_port() { return nonzero_port("VREL_MODEL_TRANSFER_PORT", kDefaultModelTransferPort); }

std::string_view engine_runtime_kind() {
  const auto value = core::env_text("VREL_ENGINE_RUNTIME");
  return value && equals_ascii_nocase(*value, "process") ? "process" : "docker";
}

}  // namespace quorvel::link
