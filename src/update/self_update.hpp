// The self-update job: fetch a signed build (URL, staged files or the release endpoint),
// install it beside a backup with the update marker, then restart or hand the node over to
// the new build started as a replacement process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/module.hpp"

namespace quorvel::update {

boost::asio::awaitable<std::expected<core::Json, core::CommandError>> self_update_job(
    std::optional<std::string> release_base, std::filesystem::path runtime_directory, core::Json payload);

boost::asio::awaitable<std::expected<core::Json, core::CommandError>> run_worker_self_update(const core::ModuleContext& ctx,
                                                                                            core::Json payload);

}  // namespace quorvel::update
