// The self-update job: fetch a signed build (URL, staged files or the release endpoint),
// install it beside a backup with the update marker, then restart or hand the node over to
// the new build started as a replacement process.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"
#include "link/process_facts.hpp"

namespace quorvel::update {

// A handover tells the replacement the port `gateway_port` holds (null or 0: the listen port).
boost::asio::awaitable<std::expected<core::Json, core::CommandError>> self_update_job(
    std::optional<std::string> release_base, std::filesystem::path runtime_directory, core::Json payload,
    std::shared_ptr<const link::GatewayBoundPort> gateway_port);

boost::asio::awaitable<std::expected<core::Json, core::CommandError>> run_worker_self_update(
    const core::ModuleContext& ctx, core::Json payload, std::shared_ptr<const link::GatewayBoundPort> gateway_port);

}  // namespace quorvel::update
