// Whether a freshly started host application container serves: its Docker health check
// when it has one, else its "/health" endpoint over a minimal HTTP/1.0 request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/manifest.hpp"

namespace quorvel::apps {

// The success text or the failure text.
using HealthWait = std::function<std::expected<std::string, std::string>(std::string_view container)>;

struct HealthWaitTiming {
  std::chrono::seconds limit{60};
  std::chrono::milliseconds interval{1000};
};

// The port of "/health": VREL_WORKER_HEALTH_PORT (8001) for a worker-mode manifest, else
// VREL_PORT, then PORT (8080), from the manifest's env.
std::uint16_t health_probe_port(const core::Manifest& manifest);

std::expected<std::string, std::string> wait_host_app_healthy(const core::Manifest& manifest, std::string_view container,
                                                              HealthWaitTiming timing = {});

// One probe of http://host:port/health: the success text or the probe error.
std::expected<std::string, std::string> probe_health(std::string_view host, std::uint16_t port);

// A decimal port number 0..65535 (the manifest's env values).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quorvel::apps
