// The Engine API requests the apps commands and the preflight checks build.
#pragma once

#include <string>
#include <string_view>

#include "docker/api_path.hpp"
#include "docker/docker_client.hpp"

namespace quorvel::apps {

// "/networks/" followed by the encoded network name.
std::string network_path(std::string_view name);

}  // namespace quorvel::apps
