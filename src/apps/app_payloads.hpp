// The payload records of the companion applications module ("cmd:app_*"), decoded by key from
// an object (unknown keys ignored) or by position from an array, and the rules the commands
// share: the container (and network) name rule and the data-subdirectory rule.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/module.hpp"

namespace quorvel::apps {

inline constexpr std::string_view kAppPrefix = "vrel-app-";

struct PreflightPayload {
  std::string data_subdir;
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
};

struct PullPayload {
  std::string image;
};

struct LaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string data_subdir;
  std::string container_data_path;
  std::map<std::string, std::string> env;
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  std::optional<std::vector<std::string>> command;
};

struct NetworkPayload {
  std::string network;
};

struct PurgePayload {
  std::string data_subdir;
};

base::json::Result<PreflightPayload> decode_preflight_payload(const base::json::Json& v);
base::json::Result<PullPayload> decode_pull_payload(const base::json::Json& v);
base::json::Result<LaunchPayload> decode_launch_payload(const base::json::Json& v);
base::json::Result<NetworkPayload> decode_network_payload(const base::json::Json& v);
base::json::Result<PurgePayload> decode_purge_payload(const base::json::Json& v);

// Leading "/" removed, then "vrel-app-" and at least one more byte; a bad-payload refusal.
std::expected<void, core::CommandError> app_container_name(std::string_view name);
// A canonical relative path that begins with "apps/" and goes on; a bad-payload refusal.
std::expected<void, core::CommandError> check_data_subdir(std::string_view data_subdir);

}  // namespace quorvel::apps
