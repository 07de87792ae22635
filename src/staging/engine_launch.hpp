// STABLE INTERFACE: the benchmark pipeline builds against this header; change it only together
// with its callers.
//
// The recipe launch: one "cmd:launch_recipe" payload in, one running inference engine out
// (ready, routed, registered for engine metrics), or a failure in one of the four forms the
// callers tell apart. The staging module answers "cmd:launch_recipe" with it; the benchmark
// pipeline calls `launch_recipe_payload` directly to keep the failure's form and kind.
//
//   auto launched = co_await staging::launch_recipe_payload(payload, ctx, stagers, workload_hooks);
//   if (!launched) report(launched.error().form, launched.error().message(), launched.error().report_kind);
//   auto engine = staging::engine_handle(launched->runtime);   // watch / inspect / logs / stop / remove
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"
#include "docker/engine_route_table.hpp"
#include "staging/recipe_launch.hpp"
#include "staging/resource_stagers.hpp"
#include "workload/process_workloads.hpp"

namespace quorvel::staging {

// Why a launch failed, in the form the controller and the benchmark pipeline distinguish.
struct RecipeLaunchFailure {
  enum class Form : std::uint8_t {
    bad_payload,     // payload or failure patterns invalid: "bad payload: " + text
    unavailable,     // "capability unavailable: " + text (not produced by the launch itself)
    plain,           // a failure of the recipe (engine failed, GGUF resolution, args_map, ...)
    infrastructure,  // a failure of the node, with `report_kind`
  };

  Form form = Form::plain;
  // Without the "bad payload: " / "capability unavailable: " prefix.
  std::string text;
  // Infrastructure only: "storage.disk", "model.transfer", "docker", "engine.launch", "unhandled".
  std::string report_kind;

  static RecipeLaunchFailure bad_payload(std::string text) { return {Form::bad_payload, std::move(text), {}}; }
  static RecipeLaunchFailure plain(std::string text) { return {Form::plain, std::move(text), {}}; }
  static RecipeLaunchFailure infrastructure(std::string text, std::string kind) {
    return {Form::infrastructure, std::move(text), std::move(kind)};
  }

  // The command response's "error": the prefix for bad_payload and unavailable, else the text.
  std::string message() const;
  // The command's error: an infrastructure failure keeps its report kind.
  core::CommandError command_error() const;

  bool operator==(const RecipeLaunchFailure&) const = default;
};

// A running, ready engine.
struct LaunchedRecipe {
  std::string runtime;        // "docker" or "process"
  std::string workload_id;    // the container id, or "process-" + pid (a process-workload table key)
  std::string workload_name;  // the container's name / the process workload's launch name
  std::string engine_host;    // the address the engine answers on
  std::uint16_t port = 0;     // its host port (the route's key)
  std::vector<std::uint64_t> gpu_ids;
  std::optional<std::string> served_model_name;

  // The route published for it in the engine route table.
  docker::PortRoute route() const { return docker::PortRoute{port, workload_id, engine_host}; }
  // The command's reply: "workloadId", "dockerContainerId", "apiPort", "servedModelName", "engineHost".
  base::json::Json reply() const;

  bool operator==(const LaunchedRecipe&) const = default;
};

using RecipeLaunchResult = std::expected<LaunchedRecipe, RecipeLaunchFailure>;

// Every step of "cmd:launch_recipe" on the undecoded payload. The runtime is chosen by
// `engine_runtime_kind` at the call. The context is kept by the process runtime's supervision
// (start again, the "died" event). The model (and the engine image) come through `stagers`;
// a process engine's GPU claims, routes and metrics target follow `workload_hooks`.
boost::asio::awaitable<RecipeLaunchResult> launch_recipe_payload(base::json::Json payload,
                                                                 core::SharedModuleContext ctx,
                                                                 std::shared_ptr<ResourceStagers> stagers,
                                                                 workload::SharedWorkloadHooks workload_hooks);

// The launch as the staging module's "cmd:launch_recipe" (RecipeLauncher), over `stagers`
// and `workload_hooks`.
std::shared_ptr<RecipeLauncher> make_engine_launcher(std::shared_ptr<ResourceStagers> stagers,
                                                     workload::SharedWorkloadHooks workload_hooks);

}  // namespace quorvel::staging
