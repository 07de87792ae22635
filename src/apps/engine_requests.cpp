// Engine API requests of the apps commands and checks.
#include "apps/engine_requests.hpp"

namespace quorvel::apps {

std::string network_path(std::string_view name) { return "/networks/" + docker::encode_path_segment(name); }

}  // namespace quorvel::apps
