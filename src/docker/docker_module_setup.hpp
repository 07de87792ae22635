// What the controller session hands the "docker" module at every connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "docker/docker_client.hpp"
#include "docker/forward_host.hpp"

namespace quorvel::docker {

struct DockerModuleSetup {
  std::string status_detail;
  std::optional<DockerClient> client;  // kept only when the engine answered its ping
  std::vector<ForwardHostEntry> forward_hosts;
  bool process_runtime = false;
};

}  // namespace quorvel::docker
