// Engine runtimes: what brings one prepared engine launch up to readiness, as a Docker
// container or as a supervised host process, and the small environment rules they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"
#include "docker/docker_client.hpp"
#include "staging/launch_payload.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

inline constexpr std::chrono::seconds kEngineReadyTimeout{600};
inline constexpr std::chrono::seconds kEngineProbeTimeout{5};
inline constexpr std::chrono::seconds kEngineReadyPollInterval{5};

struct EngineLaunchSpec {
  std::string workload_name;
  std::string engine_name;
  std::string engine_image;
  std::string image;
  std::vector<std::uint64_t> gpu_ids;
  std::vector<std::string> env;  // "NAME=value"
  std::vector<std::string> command;
  std::vector<std::string> entrypoint;
  std::string cache_bind;
  std::string health_path = "/health";
  std::chrono::milliseconds ready_timeout = kEngineReadyTimeout;
  std::uint16_t port = 0;
};

struct LaunchedEngine {
  std::string workload_id;
  std::string engine_host;

  bool operator==(const LaunchedEngine&) const = default;
};

struct PortInUse {
  bool operator==(const PortInUse&) const = default;
};
struct StepFailed {
  std::string message;
  std::string kind;  // an error-report kind
  bool operator==(const StepFailed&) const = default;
};
struct EngineFailed {
  std::string message;
  bool operator==(const EngineFailed&) const = default;
};
using EngineLaunchError = std::variant<PortInUse, StepFailed, EngineFailed>;
using EngineLaunchResult = std::expected<LaunchedEngine, EngineLaunchError>;

class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  virtual std::string_view name() const = 0;
  // The runtime must outlive the operation.
  virtual boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchSpec spec, core::SharedModuleContext ctx) = 0;
};

class DockerRuntime final : public EngineRuntime {
 public:
  explicit DockerRuntime(docker::DockerClient client) : client_(std::move(client)) {}
  std::string_view name() const override { return "docker"; }
  boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchSpec spec, core::SharedModuleContext ctx) override;

 private:
  docker::DockerClient client_;
};

// Engines as host processes; their GPU claims, routes and metrics target, and the reap of an
// earlier worker's groups before the first launch, go through `workload_hooks`.
class ProcessRuntime final : public EngineRuntime {
 public:
  ProcessRuntime(std::string command, workload::SharedWorkloadHooks workload_hooks)
      : command_(std::move(command)), workload_hooks_(std::move(workload_hooks)) {}
  std::string_view name() const override { return "process"; }
  boost::asio::awaitable<EngineLaunchResult> launch(EngineLaunchSpec spec, core::SharedModuleContext ctx) override;

 private:
  std::string command_;
  workload::SharedWorkloadHooks workload_hooks_;
};

// The create body of an engine container (its name goes in the query).
base::json::Json engine_container_create_body(const EngineLaunchSpec& spec, std::string_view bind_ip,
                                              const std::optional<std::string>& network);

// The address rule: the preferred network's address, else the first network with one, else
// the top-level address.
std::optional<std::string> pick_engine_address(const base::json::Json* networks, const base::json::Json* top_level,
                                               const std::optional<std::string>& preferred);
// The engine address of a container from its inspect answer ("127.0.0.1" when none).
std::string engine_host_from_inspect(const base::json::Json& inspect, const std::optional<std::string>& preferred);
// resolve_engine_host: inspects the container; "127.0.0.1" for every failure.
boost::asio::awaitable<std::string> resolve_engine_host(const docker::DockerClient& client, std::string container);
// BACKEND_DOCKER_NETWORK when set and not empty.
std::optional<std::string> backend_docker_network();

// One GET with a 5-second limit: the status and body, or the transport error.
struct ProbeResponse {
  unsigned status = 0;
  std::string body;
};
boost::asio::awaitable<std::expected<ProbeResponse, std::string>> probe_engine_http(std::string host, std::uint16_t port,
                                                                                   std::string target);

}  // namespace quorvel::staging
