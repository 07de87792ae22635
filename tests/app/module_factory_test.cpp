// The modules and services this build gives a session, as the composition root wires them:
// the hardware control module refuses its writes when the configured engine runtime is
// "process"; "cmd:host_status" reports the GPU layer's write gate; process workloads reach
// the GPU registry, the engine route table and the engine-metrics targets.
#include "app/module_factory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "core/dispatch.hpp"
#include "core/outbound.hpp"
#include "docker/engine_route_table.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "gpu/engine_metrics.hpp"
#include "gpu/hwctl.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::app {
namespace {

using Json = nlohmann::ordered_json;

// Wires modules as the daemon does but with a fake GPU provider and paths that do not exist, so no
// real node manifest or runtime directory can influence a result.
class WorkerModules : public ::testing::Test {
 protected:
  WorkerModules() {
    runtime_.start();
    auto [sender, receiver] = core::make_outbound_queue(runtime_.executor(), 16);
    // The receiving end is kept for the whole test, so the sender in the context still has its
    // counterpart. It is optional because the queue is made in the constructor's body, after the
    // members.
    receiver_.emplace(std::move(receiver));
    ctx_ = std::make_shared<core::ModuleContext>(core::ModuleContext{
        .node_id = "node-1",
        .config = {},
        .manifest_path = "/nonexistent/module-factory/node-manifest.json",
        .runtime_dir = "/nonexistent/module-factory",
        .started_at = std::chrono::steady_clock::now(),
        .gpu = std::make_shared<testing::FakeGpuProvider>(),
        .outbound = std::move(sender),
        .reconnect = std::make_shared<base::Notify>(),
    });
  }

  // Builds a new factory and module set on each call, so an environment variable set before the
  // call is in force during wiring. Returns null when no module has the name; the shared pointer
  // keeps the module alive after the list is gone.
  std::shared_ptr<core::WorkerModule> module_named(std::string_view name) {
    WorkerModuleFactory factory(runtime_.executor(), make_worker_services());
    for (auto& module : factory.build_modules(link::SessionModuleInputs{ctx_, {}})) {
      if (module->name() == name) return module;
    }
    return nullptr;
  }

  // Folds both outcomes into one string. The "succeeded: " prefix keeps a success from ever
  // matching an expected error text and shows the reply when a comparison fails.
  std::string error_of(core::WorkerModule& module, std::string_view type, Json payload) {
    auto result = runtime_.block_on(module.handle(type, std::move(payload), *ctx_));
    return result ? std::string("succeeded: ") + result->dump() : result.error().message();
  }

  // Declared first so that it is destroyed last, after the receiver and the context that were
  // built on its executor.
  base::Runtime runtime_{2};
  std::optional<core::OutboundReceiver> receiver_;
  core::SharedModuleContext ctx_;
};

TEST_F(WorkerModules, HwctlWritesFollowTheConfiguredEngineRuntime) {
  const std::string refused = "capability unavailable: hwctl writes unavailable in process runtime";
  const Json host_nvidia = {{"gpuIndex", 0}, {"target", "unlock"}};
  const Json throttles = {{"caps", Json::array({{{"gpuIndex", 0}}})}};
  {
    // The capital P is deliberate coverage: the setting is matched without regard to case. The
    // variable lasts until the closing brace, so both the wiring and the two calls see it.
    testing::ScopedEnv runtime("VREL_ENGINE_RUNTIME", "Process");
    auto hwctl = module_named("hwctl");
    ASSERT_TRUE(hwctl);
    EXPECT_EQ(error_of(*hwctl, "cmd:host_nvidia", host_nvidia), refused);
    EXPECT_EQ(error_of(*hwctl, "cmd:apply_throttles", throttles), refused);
  }
  // An empty or absent setting must behave like "docker" and let writes past the runtime check.
  const char* const values[] = {"docker", "", nullptr};
  for (const char* value : values) {
    testing::ScopedEnv runtime("VREL_ENGINE_RUNTIME", value);
    auto hwctl = module_named("hwctl");
    ASSERT_TRUE(hwctl);
    // Past the runtime check the write reaches the (absent) NVML.
    EXPECT_NE(error_of(*hwctl, "cmd:host_nvidia", host_nvidia), refused) << (value ? value : "unset");
    EXPECT_NE(error_of(*hwctl, "cmd:apply_throttles", throttles), refused) << (value ? value : "unset");
  }
}

TEST_F(WorkerModules, HostStatusReportsTheGpuLayersWriteGate) {
  const auto services = worker_session_services(runtime_.executor(), make_worker_services());
  ASSERT_TRUE(services->gpu_write_gate);
  // The expectation comes from asking the gate itself about the same provider, so the test holds
  // whether or not it runs with root rights.
  const std::expected<void, std::string> expected = gpu::require_root_admin(*ctx_->gpu);
  const Json data = runtime_.block_on(core::host_status_reply(*ctx_, core::ModuleList{}, services->gpu_write_gate));
  EXPECT_EQ(data["nvmlWriteSupported"], expected.has_value());
  // The blocker is JSON null when writes are allowed and the gate's own message otherwise, so the
  // two fields cannot disagree.
  EXPECT_EQ(data["nvmlWriteBlocker"], expected ? Json(nullptr) : Json(expected.error()));
}

// Searches a snapshot and returns the match by value, so the result stays valid when the targets
// change. A process workload's id sits in the container_id field.
std::optional<gpu::EngineMetricsTarget> metrics_target_of(const std::string& workload_id) {
  for (auto& target : gpu::EngineMetricsTargets::process().snapshot()) {
    if (target.container_id == workload_id) return target;
  }
  return std::nullopt;
}

// A process workload started with the daemon's hooks claims its GPUs, and its stop releases
// them, drops its routes and its metrics target; a start again claims and registers again.
TEST_F(WorkerModules, ProcessWorkloadsReachTheRegistriesTheDaemonIsMadeOf) {
  const WorkerServices services = make_worker_services();
  ASSERT_TRUE(services.workload_hooks);
  // The workload just sleeps and serves nothing; the port is merely the key that ties its route
  // and metrics target together.
  constexpr std::uint16_t kPort = 18123;
  // This is what a restart must derive from the engine and its image: "x/sglang:v0.5.17-cu129"
  // without the leading "x/".
  const std::string build = "sglang:v0.5.17-cu129";
  workload::NewProcessWorkload w;
  // The last field is the GPU list as text; "2,5" must arrive in the registry as the numbers 2 and
  // 5.
  w.recipe = workload::SpawnRecipe{"/bin/sh", {"-c", "exec sleep 100"}, {}, "2,5"};
  w.id_prefix = "process-wiring-";
  w.launch_name = "wiring";
  w.engine = "sglang";
  w.engine_image = "x/sglang:v0.5.17-cu129";
  w.port = kPort;
  w.hooks = services.workload_hooks;
  auto started = runtime_.block_on(workload::start_new_process_workload(std::move(w)));
  ASSERT_TRUE(started) << started.error().text;
  const std::string id = *started;

  auto entry = docker::WorkloadGpuRegistry::process().entry(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->gpus, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(entry->owner, docker::WorkloadOwner::HostProcess);
  EXPECT_FALSE(entry->released_at);
  // The route and the target are put in by hand here, so that the stop below has something to
  // remove.
  docker::insert_engine_route(kPort, id, "127.0.0.1");
  gpu::EngineMetricsTargets::process().upsert(gpu::EngineMetricsTarget{id, "127.0.0.1", {2, 5}, kPort, build});
  ASSERT_TRUE(metrics_target_of(id));

  runtime_.block_on(workload::stop_process_workload(id, true));
  entry = docker::WorkloadGpuRegistry::process().entry(id);
  ASSERT_TRUE(entry);
  // A release marks the entry with a time instead of erasing it, so the lookup must still succeed
  // after the stop.
  EXPECT_TRUE(entry->released_at);
  EXPECT_EQ(docker::read_engine_routes().find(kPort), nullptr);
  EXPECT_FALSE(metrics_target_of(id));

  // Just the id is given: the command, GPUs and port come from what was kept at the first start.
  auto again = runtime_.block_on(workload::start_process_workload(id));
  ASSERT_TRUE(again) << again.error();
  entry = docker::WorkloadGpuRegistry::process().entry(id);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->released_at);
  // The test has not registered the target again, so every field here was rebuilt by the start
  // hook from the workload's own data.
  EXPECT_EQ(metrics_target_of(id), (gpu::EngineMetricsTarget{id, "127.0.0.1", {2, 5}, kPort, build}));
  // Ends the sleeping process and clears its target, since the registries are shared by the whole
  // test process.
  runtime_.block_on(workload::stop_process_workload(id, false));
  EXPECT_FALSE(metrics_target_of(id));
}

}  // namespace
}  // namespace quorvel::app
