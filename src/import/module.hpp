// The "model_import" command module: probes, imports, deletes and cancels imports of local
// model folders. One instance per controller session, with its own operation registry.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "cache/origin.hpp"
#include "core/module.hpp"
#include "import/operation.hpp"

namespace quorvel::import {

// How long the end of a session waits for its cancelled imports to stop.
inline constexpr std::chrono::seconds kDisconnectWaitLimit{30};

struct ModelImportOptions {
  ImportEngine engine;  // empty: the real engine
  std::chrono::steady_clock::duration disconnect_wait = kDisconnectWaitLimit;
};

// The inventory an import rebuilds lists the shared origin through `origin`.
std::shared_ptr<core::WorkerModule> make_model_import_module(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<cache::OriginServices> origin,
                                                             ModelImportOptions options = {});

}  // namespace quorvel::import
