// The "appcontainer" command module: applies, updates, prefetches and patches the node's host
// application container; on a node without one, an update updates the worker itself.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "cache/origin.hpp"
#include "core/module.hpp"
#include "link/process_facts.hpp"

namespace quorvel::apps {

// The inventory rebuilt after a manifest patch lists the shared origin through `origin`; a
// worker self-update hands over the port `gateway_port` holds.
std::shared_ptr<core::WorkerModule> make_appcontainer_module(std::shared_ptr<cache::OriginServices> origin,
                                                             std::shared_ptr<const link::GatewayBoundPort> gateway_port);

// "cmd:host_prefetch" on the blocking side: pulls the image unless it is present.
std::expected<base::json::Json, std::string> prefetch_release_image(const std::string& image,
                                                                    const std::filesystem::path& runtime_dir);

// "cmd:host_manifest" on the blocking side, under the manifest lock.
std::expected<base::json::Json, std::string> patch_host_manifest(const std::filesystem::path& manifest_path,
                                                                 const base::json::Json& patch);

}  // namespace quorvel::apps
