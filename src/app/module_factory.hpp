// The composition root's module factory: builds, for each controller session, the command
// modules of the subsystems that are part of this build, in the session's fixed order, with
// the services they share; and the services, session services and listeners main.cpp hands
// to the run sequence.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/modes.hpp"
#include "app/startup_services.hpp"
#include "cache/origin.hpp"
#include "link/connect_loop.hpp"
#include "link/process_facts.hpp"
#include "link/session.hpp"
#include "staging/recipe_launch.hpp"
#include "staging/resource_stagers.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::app {

// What the model-cache side of the daemon is made of, built once at start and handed to the
// modules and session services that use it.
struct WorkerServices {
  std::shared_ptr<cache::OriginServices> origin;      // the shared origin: plain paths, and NFS (nfs/)
  std::shared_ptr<staging::ResourceStagers> stagers;  // model and image transfers (transfer/)
  std::shared_ptr<staging::RecipeLauncher> launcher;  // "cmd:launch_recipe" (staging/engine_launch)
  // The port the data gateway has bound: set by the gateway (gateway/data_gateway), read by
  // registration (link/registration) and self-update and its handover (update/).
  std::shared_ptr<link::GatewayBoundPort> gateway_port;
  // What follows process workloads (workload/, below both): the GPU registry and engine route
  // table (docker/) and the engine-metrics targets (gpu/). Handed to the docker module, the
  // recipe launch, the staging module, the bench module and the reap at start.
  workload::SharedWorkloadHooks workload_hooks;
};
WorkerServices make_worker_services();

class WorkerModuleFactory final : public link::ModuleFactory {
 public:
  // Module commands and background tasks run on `executor`.
  WorkerModuleFactory(boost::asio::any_io_executor executor, WorkerServices services)
      : executor_(std::move(executor)), services_(std::move(services)) {}

  core::ModuleList build_modules(const link::SessionModuleInputs& inputs) override;

 private:
  boost::asio::any_io_executor executor_;
  WorkerServices services_;
};

// The run sequence's cache roots: the model cache's resolution (it may create the primary
// folder).
class WorkerCacheRoots final : public CacheRoots {
 public:
  std::optional<std::filesystem::path> primary_host_path(const std::optional<core::Manifest>& manifest) const override;
};

// The apply mode of this build: the host application container of the manifest.
class WorkerHostAppApplier final : public HostAppApplier {
 public:
  std::expected<nlohmann::ordered_json, std::string> apply_host_app_manifest(
      const core::Manifest& manifest, const std::filesystem::path& runtime_dir) override;
};

// The session services of this build: the module factory, the engine-metrics target
// publication, the engine-build classifier, the model-inventory refresh and the NVML write
// gate of "cmd:host_status".
std::shared_ptr<const link::SessionServices> worker_session_services(boost::asio::any_io_executor executor,
                                                                     WorkerServices services);

// The data gateway and model-transfer listener the connect loop starts; the gateway publishes
// its bound port in `gateway_port` and serves the registry mirror under "/v2/", and the bytes
// both serve wait for the staging traffic gate.
std::shared_ptr<link::LinkListeners> worker_link_listeners(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<link::GatewayBoundPort> gateway_port);

}  // namespace quorvel::app
