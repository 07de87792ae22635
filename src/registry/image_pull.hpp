// Pulling an image through the Docker engine: the create-image request, optional registry
// credentials, and the progress stream read to its end, where a message carrying an error
// fails the pull with that error.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "docker/docker_client.hpp"

namespace quorvel::registry {

struct RegistryCredentials {
  std::string username;
  std::string password;  // a secret: never logged
};

// The X-Registry-Auth value of `credentials` (padded URL-safe Base64 of their JSON).
std::string registry_auth_header(const RegistryCredentials& credentials);

// The error text a pull progress message carries ("error", else "errorDetail"."message").
std::optional<std::string> pull_progress_error(const base::json::Json& message);

using PullProgress = std::function<void(const base::json::Json& message)>;

// Pulls `image` with `tag` (empty: none, for a digest); every progress message that carries no
// error goes to `on_progress`. The failure is the engine's or the stream's own text.
boost::asio::awaitable<std::expected<void, std::string>> pull_image(const docker::DockerClient& client,
                                                                    std::string image, std::string tag,
                                                                    std::optional<RegistryCredentials> credentials,
                                                                    PullProgress on_progress = {});

}  // namespace quorvel::registry
