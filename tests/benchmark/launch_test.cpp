// A run list against an engine started by the real recipe launch on the process runtime: the
// tool reaches the engine at the job file's baseUrl, and the engine is stopped and removed
// from the process-workload table when the list ends.
#include <gtest/gtest.h>

#include "../staging/launch_fixture.hpp"
#include "benchmark/engine.hpp"
#include "core/build_info.hpp"
#include "benchmark/module.hpp"
#include "benchmark/pipeline.hpp"
#include "support/scoped_env.hpp"
#include "update/minisign_fixture.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::benchmark {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::ScopedEnv;
using staging::testing::LocalStagers;
using staging::testing::StagingNode;
using Json = base::json::Json;

TEST(BenchRecipeLaunch, ToolMeasuresTheLaunchedProcessEngineWhichIsThenStopped) {
  staging::testing::HostEnginePortsTurn turn;
  StagingNode node;
  stdfs::create_directories(node.dir() / "www");
  auto stagers = std::make_shared<LocalStagers>(node.cache_root().string(), node.cache_root().string());
  staging::testing::write_script(node.dir() / "engine.sh", staging::testing::serving_engine_script());
  ScopedEnv runtime("VREL_ENGINE_RUNTIME", "process");
  ScopedEnv digest("VREL_ENGINE_IMAGE_DIGEST", std::string(staging::testing::kTinyEngineImage).c_str());
  ScopedEnv command("VREL_PROCESS_ENGINE_COMMAND", ("/bin/sh " + (node.dir() / "engine.sh").string()).c_str());
  PipelineTimings t;
  t.engine_watch = std::chrono::milliseconds(200);
  set_pipeline_timings_for_testing(t);

  // The tool asks the engine for its models and reports what it got as the result.
  update::test::MinisignKey key;
  const std::string tool = "#!/bin/sh\n"
                           "base=$(sed 's/.*\"baseUrl\":\"\\([^\"]*\\)\".*/\\1/' \"$2\")\n"
                           "models=$(busybox wget -q -O - \"$base/v1/models\")\n"
                           "echo \"{\\\"event\\\":\\\"result\\\",\\\"metrics\\\":$models}\"\n";
  update::test::spit(node.dir() / "gpu-quorvel-bench", tool);
  update::test::spit(node.dir() / "gpu-quorvel-bench.minisig",
                     key.sign(tool, "gpu-quorvel-bench@" + std::string(core::build_id())));
  ScopedEnv bin("VREL_BENCH_BIN", (node.dir() / "gpu-quorvel-bench").string());
  ScopedEnv exec("VREL_BENCH_EXEC_DIR", (node.dir() / "exec").string());

  const Json recipe = staging::testing::tiny_recipe("unused", staging::testing::kTinyEngineImage, node.dir() / "www");
  Json payload = {{"runs", Json::array({{{"benchmarkId", 21}, {"resultId", 210}, {"loadProfile", "chat"}}})},
                  {"recipeId", 4},
                  {"engine", recipe["engine"]},
                  {"model", recipe["model"]},
                  {"gpuIds", Json::array()}};
  auto module = make_bench_module(staging::testing::test_runtime().executor(), staging_engine_launcher(stagers, staging::testing::docker_workload_hooks()),
                                  std::optional<std::string>(key.public_key()));
  auto handle = [&](std::string type, Json p) {
    return staging::testing::test_runtime().block_on(module->handle(type, std::move(p), node.ctx()));
  };
  ASSERT_TRUE(handle("cmd:run_benchmark", payload));

  std::vector<core::WsMessage> seen;
  std::optional<Json> done;
  ASSERT_TRUE(staging::testing::eventually([&] {
    for (auto& m : node.drain()) seen.push_back(std::move(m));
    for (const auto& m : seen)
      if (m.type == "worker:benchmark_complete") done = m.payload;
    return done.has_value();
  }));
  EXPECT_EQ((*done)["status"], "success") << done->dump();
  EXPECT_EQ((*done)["metrics"]["data"][0]["id"], "tiny-model") << done->dump();
  std::string engine_id;
  for (const auto& m : seen)
    if (m.type == "worker:benchmark_progress" && m.payload.contains("engine"))
      engine_id = m.payload["engine"]["dockerContainerId"].get<std::string>();
  ASSERT_TRUE(engine_id.starts_with("process-")) << engine_id;

  // The engine is stopped and gone from the process-workload table.
  EXPECT_TRUE(staging::testing::eventually([&] {
    auto op = [](std::string id) -> boost::asio::awaitable<bool> {
      auto table = co_await workload::ProcessWorkloadTable::process().lock();
      co_return !table.records.contains(id);
    };
    return staging::testing::test_runtime().block_on(op(engine_id));
  }));
  // The stop goes on after the record leaves the table (the group's exit, the routes, then
  // the state file): wait until the state file no longer names the engine, or the rest of
  // the stop would still run while the process exits.
  const auto state_file = workload::process_workloads_path(node.ctx().runtime_dir);
  EXPECT_TRUE(staging::testing::eventually([&] {
    const std::string text = update::test::slurp(state_file);
    return !text.empty() && text.find(engine_id) == std::string::npos;
  })) << update::test::slurp(state_file);
  set_pipeline_timings_for_testing({});
}

}  // namespace
}  // namespace quorvel::benchmark
