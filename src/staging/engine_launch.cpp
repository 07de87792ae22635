// The recipe launch: "cmd:launch_recipe" from payload to a ready, routed engine.
#include "staging/engine_launch.hpp"

#include "staging/recipe_launch.hpp"

namespace quorvel::staging {

namespace asio = boost::asio;
using base::json::Json;

std::string RecipeLaunchFailure::message() const { return command_error().message(); }

core::CommandError RecipeLaunchFailure::command_error() const {
  switch (form) {
    case Form::bad_payload: return core::CommandError::bad_payload(text);
    case Form::unavailable: return core::CommandError::unavailable(text);
    case Form::plain:
    case Form::infrastructure: break;
  }
  return core::CommandError::failed(text);
}

Json LaunchedRecipe::reply() const {
  Json out = Json::object();
  out["workloadId"] = workload_id;
  out["dockerContainerId"] = workload_id;
  out["apiPort"] = port;
  out["servedModelName"] = served_model_name ? Json(*served_model_name) : Json(nullptr);
  out["engineHost"] = engine_host;
  return out;
}

asio::awaitable<RecipeLaunchResult> launch_recipe_payload(Json, core::SharedModuleContext) {
  co_return std::unexpected(RecipeLaunchFailure::infrastructure("recipe launch is being built", "engine.launch"));
}

namespace {

class EngineRecipeLauncher final : public RecipeLauncher {
 public:
  asio::awaitable<core::CommandResult> launch_recipe(Json payload, const core::ModuleContext& ctx) override {
    // The process runtime's supervision outlives the command: it keeps its own copy.
    auto shared = std::make_shared<const core::ModuleContext>(ctx);
    auto launched = co_await launch_recipe_payload(std::move(payload), std::move(shared));
    if (!launched) co_return std::unexpected(launched.error().command_error());
    co_return launched->reply();
  }
};

}  // namespace

void install_engine_launcher() { install_recipe_launcher(std::make_shared<EngineRecipeLauncher>()); }

}  // namespace quorvel::staging
