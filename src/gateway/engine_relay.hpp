// The data gateway's request router: registry paths, the refused peer-file path, and the
// relay of "/engine/{port}/..." requests to the engine on that host port after the bearer
// token check, counted in the stream gate and in the inference activity.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/http_types.hpp"

namespace quorvel::gateway {

struct RelayState;

boost::asio::awaitable<HttpResponse> relay_router(HttpRequest request, std::shared_ptr<RelayState> state,
                                                  std::optional<std::string> peer_worker_id);

}  // namespace quorvel::gateway
