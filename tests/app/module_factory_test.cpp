// The modules this build gives a session, as the composition root wires them: the hardware
// control module refuses its writes when the configured engine runtime is "process".
#include "app/module_factory.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "core/outbound.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::app {
namespace {

using Json = nlohmann::ordered_json;

class WorkerModules : public ::testing::Test {
 protected:
  WorkerModules() {
    runtime_.start();
    auto [sender, receiver] = core::make_outbound_queue(runtime_.executor(), 16);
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

  std::shared_ptr<core::WorkerModule> module_named(std::string_view name) {
    WorkerModuleFactory factory(runtime_.executor(), make_worker_services());
    for (auto& module : factory.build_modules(link::SessionModuleInputs{ctx_, {}})) {
      if (module->name() == name) return module;
    }
    return nullptr;
  }

  std::string error_of(core::WorkerModule& module, std::string_view type, Json payload) {
    auto result = runtime_.block_on(module.handle(type, std::move(payload), *ctx_));
    return result ? std::string("succeeded: ") + result->dump() : result.error().message();
  }

  base::Runtime runtime_{2};
  std::optional<core::OutboundReceiver> receiver_;
  core::SharedModuleContext ctx_;
};

TEST_F(WorkerModules, HwctlWritesFollowTheConfiguredEngineRuntime) {
  const std::string refused = "capability unavailable: hwctl writes unavailable in process runtime";
  const Json host_nvidia = {{"gpuIndex", 0}, {"target", "unlock"}};
  const Json throttles = {{"caps", Json::array({{{"gpuIndex", 0}}})}};
  {
    testing::ScopedEnv runtime("VREL_ENGINE_RUNTIME", "Process");
    auto hwctl = module_named("hwctl");
    ASSERT_TRUE(hwctl);
    EXPECT_EQ(error_of(*hwctl, "cmd:host_nvidia", host_nvidia), refused);
    EXPECT_EQ(error_of(*hwctl, "cmd:apply_throttles", throttles), refused);
  }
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

}  // namespace
}  // namespace quorvel::app
