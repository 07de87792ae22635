// The data gateway and the model-transfer listener as the connect loop starts them.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "link/connect_loop.hpp"
#include "link/process_facts.hpp"

namespace quorvel::gateway {

class GatewayListeners final : public link::LinkListeners {
 public:
  // The data gateway publishes the port it binds in `bound_port`.
  GatewayListeners(boost::asio::any_io_executor executor, std::shared_ptr<link::GatewayBoundPort> bound_port)
      : executor_(std::move(executor)), bound_port_(std::move(bound_port)) {}
  // Once per process; later calls do nothing.
  void start_data_gateway() override;
  base::TaskHandle start_model_transfer_listener() override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<link::GatewayBoundPort> bound_port_;
  std::atomic<bool> gateway_started_{false};
};

}  // namespace quorvel::gateway
