// What the lower layers declared of self-update and handover, implemented here: the node
// lock's handover records, the health endpoint's yield, the connect loop's pauses and
// replacement states, protocol self-heal, and registration's view of the record.
#pragma once

#include <memory>

#include "core/health.hpp"
#include "core/node_lock.hpp"
#include "link/connect_loop.hpp"
#include "link/process_facts.hpp"
#include "link/registration.hpp"
#include "link/self_heal.hpp"

namespace quorvel::update {

std::shared_ptr<core::HandoverRecords> make_handover_records();
std::shared_ptr<core::HealthHandover> make_health_handover();
// A replacement is ready once the data gateway has bound a port in `gateway_port` (not null).
std::shared_ptr<link::LinkHandover> make_link_handover(std::shared_ptr<link::GatewayBoundPort> gateway_port);
// A handover hands over the port `gateway_port` holds (null or 0: the listen port).
std::shared_ptr<link::SelfUpdater> make_self_updater(std::shared_ptr<const link::GatewayBoundPort> gateway_port);
std::shared_ptr<const link::HandoverView> make_handover_view();

// The daemon's start-up check: counts this start and may roll a crash-looping build back.
bool daemon_crash_loop_check(const boost::asio::any_io_executor& executor);

}  // namespace quorvel::update
