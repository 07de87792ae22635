// One controller session: the life of one WebSocket connection to the controller. It
// connects, refreshes what the command modules need (Docker, engine routes and metrics
// targets, the model inventory), registers and sends the first inventories, starts the
// modules and the outbound writer, reads frames until something ends the connection, tears
// everything of the session down again and returns one outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/dispatch.hpp"
#include "core/gpu_provider.hpp"
#include "core/module.hpp"
#include "core/worker_error.hpp"
#include "docker/docker_client.hpp"
#include "docker/docker_module_setup.hpp"
#include "gpu/engine_metrics_target.hpp"
#include "identity/identity.hpp"
#include "link/incoming.hpp"
#include "link/registration.hpp"

namespace quorvel::link {

inline constexpr std::chrono::seconds kConnectTimeout{10};

using DockerModuleSetup = docker::DockerModuleSetup;

struct SessionModuleInputs {
  core::SharedModuleContext context;
  DockerModuleSetup docker;
};

// Builds the session's command modules, in their fixed order ("discovery_relay", "monitor",
// "gpu_reintegration", "model_transfer", "docker", "hwctl", "pcie", "led", "host",
// "model_import", "registry", "appcontainer", "apps", "selfupdate", "staging", "bench"),
// each with fresh per-session state. The composition root supplies it; a module whose
// subsystem is not part of the build is left out (its commands answer "not implemented").
class ModuleFactory {
 public:
  virtual ~ModuleFactory() = default;
  virtual core::ModuleList build_modules(const SessionModuleInputs& inputs) = 0;
};

using EngineMetricsTarget = gpu::EngineMetricsTarget;

// The services of higher subsystems the session calls, supplied by the composition root.
// Every member may be left empty; the session then does the least the step allows.
struct SessionServices {
  std::shared_ptr<ModuleFactory> modules;  // empty: no modules
  // Docker runs on the containerd image store and containerd answers (empty: false).
  std::function<boost::asio::awaitable<bool>()> check_containerd_image_store;
  // Rescans the cache inventory and stores it as the last reported one (empty: nothing).
  std::function<boost::asio::awaitable<void>()> refresh_model_inventory;
  // The address of a container on BACKEND_DOCKER_NETWORK (empty: "127.0.0.1").
  std::function<boost::asio::awaitable<std::string>(const docker::DockerClient&, std::string container_id)>
      resolve_engine_host;
  // The known engine build of (engine name, image); none skips the container (empty: none).
  std::function<std::optional<std::string>(std::string_view engine, std::string_view image)> classify_engine_build;
  // Replaces every engine-metrics target of the process (empty: nothing is published).
  std::function<void(std::vector<EngineMetricsTarget>)> replace_engine_metrics_targets;
  // Marks the inference pressure as unknown once the session has ended (empty: nothing).
  std::function<void()> mark_inference_pressure_unknown;
  // The handover as registration reports it (empty: no handover facts).
  std::shared_ptr<const HandoverView> handover;
  // Where the data-gateway key lives (empty: identity_dir()).
  std::filesystem::path identity_dir;
  // The data gateway's bound port as registration reports it (null: the listen port).
  std::shared_ptr<const GatewayBoundPort> gateway_port;
  // Whether NVML writes can work, as "cmd:host_status" reports it (empty: "NVML write check
  // unavailable").
  core::GpuWriteGate gpu_write_gate;
};

using SessionResult = std::expected<SessionOutcome, core::WorkerError>;

// One session on `controller_url`. Errors come only from the set-up steps before the
// receive loop (address, TLS material, connection, installation id, build information).
// Whether "truncated" is written when the list was not cut: the session's inventory after
// registration leaves it out, every later report writes it.
enum class TruncatedFlag : std::uint8_t { when_cut, always };
// Lists the Docker images and sends "worker:images_event" without waiting; no message when
// Docker or its listing fails.
boost::asio::awaitable<void> report_image_inventory(const core::ModuleContext& ctx,
                                                    TruncatedFlag truncated = TruncatedFlag::always);

boost::asio::awaitable<SessionResult> controller_session(std::string controller_url, identity::WorkerIdentity identity,
                                                         core::WorkerConfig config, core::SharedGpuProvider gpu,
                                                         std::chrono::steady_clock::duration connect_timeout,
                                                         std::chrono::steady_clock::duration keepalive,
                                                         std::shared_ptr<const SessionServices> services = nullptr);

}  // namespace quorvel::link
