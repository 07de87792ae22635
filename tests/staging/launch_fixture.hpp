// What the recipe-launch tests share: stagers that report the test cache as staged, a recipe
// payload builder, tiny shell engines served by busybox httpd, and a launch on the test runtime.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "docker/docker_module.hpp"
#include "docker/engine_route_table.hpp"
#include "staging/engine_launch.hpp"
#include "staging/engine_runtime.hpp"
#include "staging/resource_stagers.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {

// gtest's printer of launch failures.
inline void PrintTo(const RecipeLaunchFailure& f, std::ostream* os) {
  *os << "{form " << static_cast<int>(f.form) << ", \"" << f.text << "\", kind \"" << f.report_kind << "\"}";
}

}  // namespace quorvel::staging

namespace quorvel::staging::testing {

// The registries that follow a process engine, as the docker folder supplies them to the daemon.
inline workload::SharedWorkloadHooks docker_workload_hooks() {
  return std::make_shared<const workload::WorkloadHooks>(docker::process_workload_hooks());
}

// Model staging answers with the test cache, or with `model_failure` when set; images are
// "staged" as requested.
class LocalStagers final : public ResourceStagers {
 public:
  LocalStagers(std::string host_path, std::string container_path)
      : root_{std::move(host_path), std::move(container_path)} {}
  asio::awaitable<std::expected<StagedModelRoot, StageModelFailure>> stage_model_for_launch(
      const core::ModuleContext&, ModelRef, std::optional<std::string>, std::optional<ModelSourcePlan>) override {
    ++model_calls;
    if (model_failure) co_return std::unexpected(*model_failure);
    co_return root_;
  }
  asio::awaitable<std::expected<std::string, std::string>> stage_image(const core::ModuleContext&, std::string image,
                                                                       std::optional<LanRegistrySource>,
                                                                       std::optional<std::string>) override {
    ++image_calls;
    co_return image;
  }
  // Launches under way at once call these from several runtime threads.
  std::atomic<int> model_calls = 0;
  std::atomic<int> image_calls = 0;
  std::optional<StageModelFailure> model_failure;

 private:
  StagedModelRoot root_;
};

inline constexpr std::string_view kTinyEngineImage = "engine/tiny:1";

// A recipe whose engine gets "--port <port>" and ENGINE_DIR through its argument mapping.
inline Json tiny_recipe(std::string name, std::string_view image, const stdfs::path& engine_dir) {
  Json args = Json::object();
  args["port"] = {{"flag", "--port"}, {"source", "runtime.port"}};
  args["dir"] = {{"flag", "env:ENGINE_DIR"}, {"source", "fixed"}, {"value", engine_dir.string()}};
  Json patterns = Json::array({Json{{"id", "cuda-oom"}, {"failure_class", "oom"}, {"pattern", "CUDA out of memory"}},
                               Json{{"id", "bad-arg"}, {"failure_class", "engine_arg"}, {"pattern", "unrecognized arguments"}}});
  return Json{{"name", std::move(name)},
              {"gpuIds", Json::array()},
              {"engine",
               {{"name", "tiny"},
                {"dockerImage", image},
                {"argsMap", args.dump()},
                {"healthCheck", Json{{"path", "/health"}, {"port_source", "runtime.port"}}.dump()},
                {"failurePatterns", patterns}}},
              {"model", {{"hfRepo", "org/tiny"}, {"source", "hub"}, {"downloadable", true}}}};
}

inline void write_script(const stdfs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Serves "/health" and "/v1/models" from ENGINE_DIR on 127.0.0.1:<port given after --port>.
inline std::string serving_engine_script() {
  return "port=$2\n"
         "mkdir -p \"$ENGINE_DIR/v1\"\n"
         "echo ok > \"$ENGINE_DIR/health\"\n"
         "echo '{\"data\":[{\"id\":\"tiny-model\"}]}' > \"$ENGINE_DIR/v1/models\"\n"
         "echo \"tiny engine on port $port\"\n"
         "exec busybox httpd -f -p 127.0.0.1:$port -h \"$ENGINE_DIR\"\n";
}

// Engines listen on host ports counted up from one first port, and readiness is an answer on
// the port: test processes that launch real engines take turns, or one test's engine would
// answer another's probe.
class HostEnginePortsTurn {
 public:
  HostEnginePortsTurn() : fd_(::open("/tmp/quorvel-test-engine-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  HostEnginePortsTurn(const HostEnginePortsTurn&) = delete;
  HostEnginePortsTurn& operator=(const HostEnginePortsTurn&) = delete;
  ~HostEnginePortsTurn() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

inline RecipeLaunchResult launch_now(const StagingNode& node, Json payload, std::shared_ptr<ResourceStagers> stagers) {
  auto op = [](Json payload, core::SharedModuleContext ctx,
               std::shared_ptr<ResourceStagers> stagers) -> asio::awaitable<RecipeLaunchResult> {
    co_return co_await launch_recipe_payload(std::move(payload), std::move(ctx), std::move(stagers),
                                             docker_workload_hooks());
  };
  return test_runtime().block_on(op(std::move(payload), node.shared_ctx(), std::move(stagers)));
}

// Two launches under way at once on the test runtime.
inline std::pair<RecipeLaunchResult, RecipeLaunchResult> launch_two_at_once(const StagingNode& node, Json first,
                                                                          Json second,
                                                                          std::shared_ptr<ResourceStagers> stagers) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto op = [](Json a, Json b, core::SharedModuleContext ctx, std::shared_ptr<ResourceStagers> stagers)
      -> asio::awaitable<std::pair<RecipeLaunchResult, RecipeLaunchResult>> {
    auto [ra, rb] = co_await (launch_recipe_payload(std::move(a), ctx, stagers, docker_workload_hooks()) &&
                              launch_recipe_payload(std::move(b), ctx, stagers, docker_workload_hooks()));
    co_return std::pair{std::move(ra), std::move(rb)};
  };
  return test_runtime().block_on(op(std::move(first), std::move(second), node.shared_ctx(), std::move(stagers)));
}

// GET `target` on the engine the route table names for `port`: the status and body.
inline std::optional<ProbeResponse> get_through_route(std::uint16_t port, std::string target) {
  std::string address;
  {
    auto routes = docker::read_engine_routes();
    const auto* route = routes.find(port);
    if (route == nullptr) return std::nullopt;
    address = route->address;
  }
  auto op = [](std::string host, std::uint16_t port, std::string target) -> asio::awaitable<std::optional<ProbeResponse>> {
    auto r = co_await probe_engine_http(std::move(host), port, std::move(target));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  return test_runtime().block_on(op(std::move(address), port, std::move(target)));
}

}  // namespace quorvel::staging::testing
