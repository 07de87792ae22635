// Engine API requests of the apps commands and checks.
#include "apps/engine_requests.hpp"

namespace quorvel::apps {

docker::DockerRequest engine_request(std::string method, std::string path, docker::QueryParams query,
                                     std::optional<std::string> body) {
  docker::DockerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

std::string network_path(std::string_view name) { return "/networks/" + docker::encode_path_segment(name); }

}  // namespace quorvel::apps
