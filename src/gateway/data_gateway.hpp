// The mutual-TLS data gateway: its switch and port, the credentials it reads from the
// identity directory, the TLS server whose leaf certificate and client verifier are swapped
// while it runs, the reload loop and the restart after a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/engine_relay.hpp"
#include "gateway/listener.hpp"
#include "gateway/traffic.hpp"
#include "link/process_facts.hpp"

namespace quorvel::gateway {

struct GatewayCredentials {
  std::string cert_pem;
  std::string key_pem;
  std::string data_token;
  std::optional<std::string> metrics_scrape_token;
};
std::optional<GatewayCredentials> load_gateway_credentials(const std::filesystem::path& dir);

// The worker id of a client certificate's "vrel://worker/{id}?..." URIs; nothing when the
// certificate does not parse, has no or several SAN extensions, or the URIs disagree.
std::optional<std::string> peer_worker_id(std::string_view certificate_der);

class ServerLeaf;
std::expected<std::shared_ptr<const ServerLeaf>, std::string> build_server_leaf(std::string_view cert_pem,
                                                                                std::string_view key_pem);
class WorkerCaVerifier;
std::expected<std::shared_ptr<const WorkerCaVerifier>, std::string> build_worker_ca_verifier(std::string_view ca_pem);

class GatewayTlsContext;

// The TLS server configuration: asks for (but does not require) a client certificate,
// verifies it against the current worker CA, and presents the current leaf. Each worker CA
// has a TLS context of its own; a connection takes the current one and keeps it.
class GatewayTls {
 public:
  static std::expected<std::shared_ptr<GatewayTls>, std::string> create(std::shared_ptr<const ServerLeaf> leaf,
                                                                       std::shared_ptr<const WorkerCaVerifier> ca);
  ~GatewayTls();
  GatewayTls(const GatewayTls&) = delete;
  GatewayTls& operator=(const GatewayTls&) = delete;

  std::shared_ptr<const GatewayTlsContext> context() const { return context_.load(); }
  void set_leaf(std::shared_ptr<const ServerLeaf> leaf) { leaf_.store(std::move(leaf)); }
  // New handshakes verify against `ca`, in a new context: sessions made under the previous CA
  // are not resumed. On failure the previous CA stays.
  std::expected<void, std::string> set_verifier(std::shared_ptr<const WorkerCaVerifier> ca);
  std::shared_ptr<const ServerLeaf> leaf() const { return leaf_.load(); }

 private:
  GatewayTls() = default;
  std::atomic<std::shared_ptr<const ServerLeaf>> leaf_;
  std::atomic<std::shared_ptr<const GatewayTlsContext>> context_;
};

// Connecting to a local engine that does not answer must not hold the request for ever.
inline constexpr std::chrono::milliseconds kEngineConnectTimeout{10'000};

// What every request of one server run shares; readers load the cells without locking.
struct RelayState {
  std::filesystem::path manifest_path;
  std::atomic<std::shared_ptr<const std::string>> data_token;
  std::atomic<std::shared_ptr<const std::string>> metrics_scrape_token;  // null: none
  std::atomic<std::shared_ptr<const std::string>> source_node_id;
  std::chrono::milliseconds engine_connect_timeout = kEngineConnectTimeout;
  RegistryRoutes registry_routes;        // "/v2/..." (empty: no route)
  TransferClearance transfer_clearance;  // what the registry's blob bytes wait for (empty: nothing)
};

struct DataGatewaySettings {
  ListenerConfig listener = data_gateway_listener();
  std::chrono::milliseconds engine_connect_timeout = kEngineConnectTimeout;
  std::shared_ptr<link::GatewayBoundPort> bound_port;  // where the bound port is published (null: nowhere)
  RegistryRoutes registry_routes;                      // the registry mirror (empty: "/v2/" has no route)
  TransferClearance transfer_clearance;                // the staging traffic gate (empty: bytes run freely)
};

// Runs the gateway for the rest of the process; returns only when it is disabled.
boost::asio::awaitable<void> serve_data_gateway(DataGatewaySettings settings = {});

}  // namespace quorvel::gateway
