// Generations of the inference proxy beside the host application: a new generation starts as
// "<P>-next", proves it is ready, takes the name P, and the old one drains and is removed.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/manifest.hpp"

namespace quorvel::apps {

struct ProxySpec {
  std::string name;
  std::map<std::string, std::string> env;
  std::vector<std::string> run_args;  // ends with the image
  std::string hash;
  std::chrono::seconds drain_timeout{0};
  std::string state_dir;
};

struct ProxyTiming {
  std::chrono::seconds ready_limit{120};
  std::chrono::milliseconds ready_poll{500};
  std::chrono::milliseconds drain_poll{1000};
};

// The application port the proxy forwards to (VREL_PORT, or the published host port of it).
std::uint16_t proxy_app_port(const core::Manifest& manifest);

// The spec of the manifest's proxy section (which must be present).
std::expected<ProxySpec, std::string> proxy_spec(const core::Manifest& manifest);

// The apply's proxy step: the "proxy" value of the result, or the failure text.
std::expected<base::json::Json, std::string> apply_proxy(const core::Manifest& manifest, ProxyTiming timing = {});

// Renames the container aside as "<P>-draining-<ms>" and sends it SIGTERM; its name now.
std::string begin_proxy_drain(const ProxySpec& spec, const std::string& container);

// Waits for the draining generation to stop (killing it after the timeout), then removes it.
void drain_old_proxy(const std::string& name, std::chrono::seconds timeout, std::chrono::milliseconds poll);

}  // namespace quorvel::apps
