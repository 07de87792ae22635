// The "selfupdate" command module: starts a signed self-update and steers a running
// handover from either side.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/module.hpp"
#include "link/process_facts.hpp"

namespace quorvel::update {

// Background tasks and the abort clean-up run on `executor`.
// A handover started by "cmd:worker_self_update" hands over the port `gateway_port` holds.
std::shared_ptr<core::WorkerModule> make_self_update_module(boost::asio::any_io_executor executor,
                                                            std::shared_ptr<const link::GatewayBoundPort> gateway_port);

// The module's status detail for a key and marker state (also what "cmd:host_status" shows).
core::ModuleStatus self_update_status();

// Forgets the finalized-abort slot (tests).
void reset_finalized_abort_cache();

}  // namespace quorvel::update
