// "cmd:launch_recipe" reaches the recipe launch through this interface; the launch itself
// (engine runtimes, argument mapping, failure classification) is staging/engine_launch.hpp's,
// handed to the module by the composition root. The default answers that the capability is
// unavailable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"

namespace quorvel::staging {

inline constexpr std::string_view kRecipeLaunchUnavailable = "recipe launch is not part of this build";

class RecipeLauncher {
 public:
  virtual ~RecipeLauncher() = default;
  // The undecoded payload; the result is the command's, unchanged.
  virtual boost::asio::awaitable<core::CommandResult> launch_recipe(base::json::Json payload,
                                                                    const core::ModuleContext& ctx);
};

}  // namespace quorvel::staging
