// Starting the two listeners on the runtime.
#include "gateway/listeners.hpp"

#include "base/async_task.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/model_transfer_listener.hpp"

namespace quorvel::gateway {

// Spawns both listeners on the runtime's executor, handing each what it needs from `services_`.
// The atomic exchange lets just one caller start the data gateway, even when calls race.
void GatewayListeners::start_data_gateway() {
  if (gateway_started_.exchange(true)) return;
  DataGatewaySettings settings;
  settings.bound_port = services_.bound_port;
  settings.registry_routes = services_.registry_routes;
  settings.transfer_clearance = services_.transfer_clearance;
  (void)base::spawn(executor_, serve_data_gateway(std::move(settings)));
}

// There is no such guard here: each call spawns another listener task, whose handle the caller
// receives. The null source selects the default repositories.
base::TaskHandle GatewayListeners::start_model_transfer_listener() {
  return base::spawn(executor_, model_transfer_listener(nullptr, model_transfer_listener_config(),
                                                        services_.transfer_clearance));
}

}  // namespace quorvel::gateway
