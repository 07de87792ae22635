// What the staging tests share: a node whose cache lives in a test folder (a manifest naming
// it), a session context whose outbound queue the test reads, and the runtime that drives
// the commands. Built on the cache tests' hub fixtures.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cache/cache_fixture.hpp"
#include "core/module.hpp"
#include "core/outbound.hpp"
#include "core/ws_message.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::staging::testing {

namespace stdfs = std::filesystem;
using base::json::Json;
using cache::testing::make_repo;
using cache::testing::test_runtime;
using cache::testing::write_text;

inline constexpr std::chrono::seconds kWait{30};

// A node with a manifest whose first cache disk is `<dir>/cache` (extra manifest keys merged
// in), a runtime folder and a context with a queue of its own.
class StagingNode {
 public:
  explicit StagingNode(Json extra = Json::object(), std::size_t queue = 256) {
    stdfs::create_directories(cache_root());
    stdfs::create_directories(runtime_dir());
    Json manifest = {{"image", "worker:test"}, {"dataRoot", (dir_.path() / "data").string()}};
    Json disk = {{"hostPath", cache_root().string()}};
    if (extra.contains("budgetGb")) {
      disk["budgetGb"] = extra["budgetGb"];
      extra.erase("budgetGb");
    }
    manifest["cacheDisks"] = Json::array({disk});
    for (auto& [key, value] : extra.items()) manifest[key] = value;
    write_text(manifest_path(), manifest.dump());
    auto [tx, rx] = core::make_outbound_queue(test_runtime().executor(), queue);
    rx_ = std::make_unique<core::OutboundReceiver>(std::move(rx));
    ctx_ = std::make_shared<core::ModuleContext>(core::ModuleContext{.node_id = "node-s",
                                                                     .config = {},
                                                                     .manifest_path = manifest_path(),
                                                                     .runtime_dir = runtime_dir(),
                                                                     .started_at = std::chrono::steady_clock::now(),
                                                                     .gpu = nullptr,
                                                                     .outbound = std::move(tx),
                                                                     .reconnect = nullptr});
  }

  stdfs::path dir() const { return dir_.path(); }
  stdfs::path cache_root() const { return dir_.path() / "cache"; }
  stdfs::path hub() const { return cache_root() / "hub"; }
  stdfs::path manifest_path() const { return dir_.path() / "manifest.json"; }
  stdfs::path runtime_dir() const { return dir_.path() / "run"; }
  const core::ModuleContext& ctx() const { return *ctx_; }
  core::SharedModuleContext shared_ctx() const { return ctx_; }

  // Every queued message, oldest first.
  std::vector<core::WsMessage> drain() {
    std::vector<core::WsMessage> out;
    while (auto m = rx_->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The next message of that type within the wait (others are skipped).
  std::optional<core::WsMessage> wait_for(std::string_view type, std::chrono::seconds limit = kWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (auto m = rx_->try_recv())
        if (m->type == type) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  quorvel::testing::TempDir dir_;
  std::unique_ptr<core::OutboundReceiver> rx_;
  std::shared_ptr<core::ModuleContext> ctx_;
};

// Polls `done` until it holds or the wait runs out.
template <class F>
bool eventually(F done, std::chrono::seconds limit = kWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvel::staging::testing
