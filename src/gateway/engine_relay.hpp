// The data gateway's request router: registry paths, the refused peer-file path, and the
// relay of "/engine/{port}/..." requests to the engine on that host port after the bearer
// token check, counted in the stream gate and in the inference activity.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_types.hpp"

namespace quorvel::gateway {

struct RelayState;

// The registry mirror's routes (paths beginning with "/v2/"), served by a layer above the
// gateway and handed in by the composition root (RelayState::registry_routes); without them
// those paths have no route.
using RegistryRoutes = std::function<boost::asio::awaitable<HttpResponse>(
    HttpRequest, std::shared_ptr<RelayState>, std::optional<std::string> peer_worker_id)>;

boost::asio::awaitable<HttpResponse> relay_router(HttpRequest request, std::shared_ptr<RelayState> state,
                                                  std::optional<std::string> peer_worker_id);

}  // namespace quorvel::gateway
