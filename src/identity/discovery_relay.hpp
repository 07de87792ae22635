// The discovery relay: a command module ("discovery_relay") through which the controller
// makes this worker answer LAN discovery queries on the controller's behalf. The controller
// sends "cmd:lan_discovery_config"; the relay task binds the discovery port and answers every
// matching query with the configured announce. The configuration lives for one controller
// session only.
//
//   auto relay = std::make_shared<identity::DiscoveryRelayModule>(executor);
//   modules.push_back(relay);                       // first module of every session
//   auto tasks = relay->start(ctx);                 // the session aborts them at its end
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_task.hpp"
#include "base/json.hpp"
#include "core/module.hpp"
#include "identity/discovery.hpp"

namespace quorvel::identity {

inline constexpr std::string_view kDiscoveryRelayName = "discovery_relay";
inline constexpr std::string_view kLanDiscoveryConfigCommand = "cmd:lan_discovery_config";
inline constexpr std::string_view kDiscoveryRelayLogTarget = "gpu_quorvel_worker::modules::discovery_relay";
inline constexpr std::chrono::seconds kRelayActivationTimeout{2};

// The command's payload; the defaults are the values at session start.
struct LanDiscoveryConfig {
  bool enabled = false;
  std::string cluster = "default";
  std::string host;
  bool host_detected = false;
  std::uint16_t mtls_port = 8443;
  std::string spki_pin;
  std::string enrollment_mode = "disabled";
  std::optional<std::string> enrollment_expires_at;
  std::vector<std::string> directed_authorities;
  std::uint16_t discovery_port = kDefaultDiscoveryPort;

  bool operator==(const LanDiscoveryConfig&) const = default;
};

// Object (camelCase keys, unknown keys ignored) or the ten values in order; the decoder's
// message on failure.
base::json::Result<LanDiscoveryConfig> decode_lan_discovery_config(const base::json::Json& payload);
// The first validation failure's message, none when the configuration is acceptable.
std::optional<std::string> validate_lan_discovery_config(const LanDiscoveryConfig& config);

struct RelayStatus {
  bool active = false;
  std::optional<std::string> error;
  std::uint64_t generation = 0;

  bool operator==(const RelayStatus&) const = default;
};

// The announce datagram for a query, `host` being the host chosen for that querier.
std::string encode_relay_announce(const LanDiscoveryConfig& config, std::string_view host,
                                  const std::optional<base::json::Json>& build_info);

namespace detail {
struct RelayChannels;
}

class DiscoveryRelayModule : public core::WorkerModule {
 public:
  explicit DiscoveryRelayModule(boost::asio::any_io_executor ex,
                                std::chrono::milliseconds activation_timeout = kRelayActivationTimeout);
  // Closes the configuration channel: the relay task ends and closes its socket.
  ~DiscoveryRelayModule() override;

  std::string_view name() const override { return kDiscoveryRelayName; }
  std::span<const std::string_view> commands() const override;
  boost::asio::awaitable<core::CommandResult> handle(std::string_view type, core::Json payload,
                                                     const core::ModuleContext& ctx) override;
  std::vector<base::TaskHandle> start(core::SharedModuleContext ctx) override;
  core::ModuleStatus status(const core::ModuleContext& ctx) override;

  // Validates, publishes the configuration under a new generation and waits for the relay's
  // status of that generation (or a later one).
  boost::asio::awaitable<core::CommandResult> lan_discovery_config_command(core::Json payload);
  // Spawns discovery_relay_task on the module's executor.
  base::TaskHandle start_discovery_relay();
  // The status the relay published last.
  RelayStatus relay_status() const;

 private:
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds activation_timeout_;
  std::shared_ptr<detail::RelayChannels> channels_;
  std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace quorvel::identity
