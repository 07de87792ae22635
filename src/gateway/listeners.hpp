// The data gateway and the model-transfer listener as the connect loop starts them, with what
// they serve from the layers above the gateway.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/engine_relay.hpp"
#include "gateway/traffic.hpp"
#include "link/connect_loop.hpp"
#include "link/process_facts.hpp"

namespace quorvel::gateway {

// Built by the composition root; an empty member leaves its part out.
struct GatewayServices {
  // Where the data gateway publishes the port it binds (null: nowhere).
  std::shared_ptr<link::GatewayBoundPort> bound_port;
  // The registry mirror under "/v2/" on the data gateway (empty: no route).
  RegistryRoutes registry_routes;
  // What the bytes both listeners serve wait for: the staging traffic gate (empty: nothing).
  TransferClearance transfer_clearance;
};

class GatewayListeners final : public link::LinkListeners {
 public:
  GatewayListeners(boost::asio::any_io_executor executor, GatewayServices services)
      : executor_(std::move(executor)), services_(std::move(services)) {}
  // Once per process; later calls do nothing.
  void start_data_gateway() override;
  base::TaskHandle start_model_transfer_listener() override;

 private:
  boost::asio::any_io_executor executor_;
  GatewayServices services_;
  std::atomic<bool> gateway_started_{false};
};

}  // namespace quorvel::gateway
