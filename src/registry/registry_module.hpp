// The "registry" command module: the LAN image registry's switch and engine-image pulls ahead
// of a launch, with the containerd image-store check the session also runs.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "core/module.hpp"

namespace quorvel::registry {

// Whether a Docker "/info" answer names a containerd snapshotter in its driver status.
bool uses_containerd_snapshotter(const base::json::Json& info);

// "containerd namespace moby is readable", or why the image store cannot serve the mirror.
boost::asio::awaitable<std::expected<std::string, std::string>> check_containerd_image_store();

std::shared_ptr<core::WorkerModule> make_registry_module();

}  // namespace quorvel::registry
