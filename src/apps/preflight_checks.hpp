// The checks of "cmd:app_preflight", each an entry {"id", "verdict" ("pass", "fail" or
// "unknown"), "detail", "fix"} of its answer, and the readings they compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace quorvel::apps {

// Whether the Docker daemon answers on this node.
boost::asio::awaitable<base::json::Json> docker_check();
// The free space of the data root's file system against `needed`; blocking (statvfs).
base::json::Json disk_check(const std::string& data_root, std::uint64_t needed);
// Whether the host port can be bound on all addresses.
base::json::Json port_check(std::uint16_t port);
// MemAvailable of /proc/meminfo against `needed`.
base::json::Json memory_check(std::uint64_t needed);
// Whether the proxy at `url` accepts a connection from this node within 3 s; the Docker host
// gateway name is resolved through the bridge network first.
boost::asio::awaitable<base::json::Json> proxy_check(std::string url);
// Fails when the running kernel is `from` or newer, giving `reason`.
base::json::Json kernel_check(const std::string& from, const std::string& reason);

// (major, minor) of a kernel version text such as "6.8.0-45-generic".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text);
// Bytes as "<x.y> GiB".
std::string size_text(std::uint64_t bytes);
// The available bytes of a /proc/meminfo text (saturating), or none.
std::optional<std::uint64_t> mem_available_bytes(std::string_view meminfo);

}  // namespace quorvel::apps
