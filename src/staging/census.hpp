// Which models running engines read: one text per running managed engine (its command and
// environment), from the Docker engine's containers or from the process workload table,
// against which `repo_in_use` tests each cached model.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/namespaces.hpp"

namespace quorvel::docker {
class DockerClient;
}

namespace quorvel::staging {

using WorkloadCensus = std::expected<std::vector<std::string>, std::string>;

// The running managed containers' "Cmd" joined with spaces, then a space and "Env" joined
// with spaces when there is an environment; in listing order.
asio::awaitable<WorkloadCensus> container_workload_census(const docker::DockerClient& client);

// The census of the engine runtime in use: the process table for "process", else the
// containers of the Docker engine (a failed connection is the error).
asio::awaitable<WorkloadCensus> workload_census();

}  // namespace quorvel::staging
