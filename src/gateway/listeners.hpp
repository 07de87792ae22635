// The data gateway and the model-transfer listener as the connect loop starts them.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "link/connect_loop.hpp"

namespace quorvel::gateway {

class GatewayListeners final : public link::LinkListeners {
 public:
  explicit GatewayListeners(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Once per process; later calls do nothing.
  void start_data_gateway() override;
  base::TaskHandle start_model_transfer_listener() override;

 private:
  boost::asio::any_io_executor executor_;
  std::atomic<bool> gateway_started_{false};
};

}  // namespace quorvel::gateway
