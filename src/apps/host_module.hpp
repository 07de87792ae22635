// The "host" command module: browsing host folders with the node's fixed browse verdicts and
// creating a folder where the policy allows it.
#pragma once

#include <memory>

#include "core/module.hpp"

namespace quorvel::apps {

std::shared_ptr<core::WorkerModule> make_host_module();

// The replies of "cmd:host_browse" (never an error) and "cmd:host_mkdir".
core::Json host_browse(const core::Json& payload);
core::CommandResult host_mkdir(const core::Json& payload);

}  // namespace quorvel::apps
