// The managed-engine census.
#include "staging/census.hpp"

#include <fmt/format.h>

#include "docker/api_path.hpp"
#include "docker/docker_client.hpp"
#include "link/registration.hpp"
#include "staging/launch_checks.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

namespace {

// Builds one text per running managed engine, against which cached models are tested for use. The
// process runtime answers from its own table; otherwise a Docker connection is opened, running
// containers are listed, and each managed one is inspected for its command and environment. A
// container that cannot be read fails the whole census, because a shorter list would make a model
// in use look free.
std::string join_texts(const Json& list) {
  std::string out;
  bool first = true;
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    if (!first) out += ' ';
    out += item.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// Docker lists names with a leading slash, so "/engine-1" becomes "engine-1". The view points into
// the caller's string, which must outlive it.
std::string_view without_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

}  // namespace

asio::awaitable<WorkloadCensus> container_workload_census(const docker::DockerClient& client) {
  const docker::ListContainersOptions running;
  auto listed = co_await client.list_containers(running);
  if (!listed) co_return std::unexpected(fmt::format("cannot list running containers: {}", listed.error().message()));
  std::vector<std::string> texts;
  for (const docker::ContainerSummary& container : *listed) {
    // The first name alone decides; a container without names counts as not managed.
    if (container.names.empty() || !is_managed_container_name(without_leading_slashes(container.names.front())))
      continue;
    if (!container.id) co_return std::unexpected(std::string("a running managed container has no id"));
    auto inspected = co_await client.request_json(docker::engine_request("GET", docker::container_path(*container.id, "json")));
    if (!inspected) {
      const docker::DockerError& error = inspected.error();
      if (error.kind == docker::DockerError::Kind::Status && error.status == 404) continue;  // gone since the listing
      co_return std::unexpected(fmt::format("cannot inspect running container {}: {}", *container.id, error.message()));
    }
    const auto config = inspected->find("Config");
    if (config == inspected->end() || !config->is_object())
      co_return std::unexpected(fmt::format("running container {} has no config", *container.id));
    std::string text;
    // A missing or non-array "Cmd" adds nothing, yet the container still gets its entry. Cmd
    // ["serve", "a/b"] with Env ["X=1"] gives "serve a/b X=1".
    if (const auto cmd = config->find("Cmd"); cmd != config->end() && cmd->is_array()) text = join_texts(*cmd);
    if (const auto env = config->find("Env"); env != config->end() && env->is_array()) {
      text += ' ';
      text += join_texts(*env);
    }
    texts.push_back(std::move(text));
  }
  co_return texts;
}

asio::awaitable<WorkloadCensus> workload_census() {
  if (link::engine_runtime_kind() == "process") co_return co_await workload::process_workload_census();
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Awaiting here keeps the client alive in this frame while the census holds a reference to it.
  co_return co_await container_workload_census(*client);
}

}  // namespace quorvel::staging
