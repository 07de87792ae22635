// Checks on manifest values before they become docker command-line arguments: a value that
// could read as an option, split a "-v" or "--mount" argument or name another object is refused
// with a clear text instead of being passed on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::apps {

// Docker's own name rule: [A-Za-z0-9][A-Za-z0-9_.-]*, at most 128 bytes.
std::expected<void, std::string> check_container_name(std::string_view name, std::string_view label);
// A reference of printable ASCII without white space that does not begin with "-".
std::expected<void, std::string> check_image_reference(std::string_view image);
// "host", "bridge", "none", "default", "container:<name>" or a network name.
std::expected<void, std::string> check_network_mode(std::string_view mode);
// A number 1..65535, optionally followed by "/tcp", "/udp" or "/sctp".
std::expected<void, std::string> check_container_port(std::string_view port);
// An absolute path without ":" or "," (they would split a "-v" or "--mount" argument)
// and without control characters.
std::expected<void, std::string> check_bind_path(std::string_view path, std::string_view label);
// "no", "always", "unless-stopped", "on-failure" or "on-failure:<count>".
std::expected<void, std::string> check_restart_policy(std::string_view policy);
// A GPU request text such as "all", "2" or "device=0,1".
std::expected<void, std::string> check_gpus_text(std::string_view gpus);
// A variable name: not empty, no "=", no NUL or line break.
std::expected<void, std::string> check_env_name(std::string_view name);

}  // namespace quorvel::apps
