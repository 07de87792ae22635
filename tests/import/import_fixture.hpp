// Shared fixtures of the model import tests: a primary cache root in a temporary folder,
// fabricated Hugging Face caches and raw folders, a module context whose outbound queue the
// test reads, and a way to run coroutines to their end.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cache/cache_fixture.hpp"
#include "core/outbound.hpp"
#include "import/module.hpp"
#include "import/wire.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::import::testing {

namespace stdfs = std::filesystem;
using cache::testing::make_repo;
using cache::testing::read_text;
using cache::testing::revision_of;
using cache::testing::test_runtime;
using cache::testing::write_text;

// Runs a coroutine on the test runtime and waits (generously) for its value.
template <typename T>
T run_async(boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(test_runtime().executor(), std::move(op), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within 60 s";
    std::abort();
  }
  return future.get();
}

// A node with its primary cache root in a temporary folder and no manifest.
class ImportNode {
 public:
  ImportNode()
      : primary_(dir_.path() / "primary"),
        cache_env_("VREL_CACHE_HOST_PATH", primary_.string()),
        manifest_env_("VREL_MANIFEST_PATH", (dir_.path() / "etc" / "manifest.json").string()),
        hf_home_("HF_HOME", nullptr),
        hub_cache_("HF_HUB_CACHE", nullptr),
        shared_("VREL_MODELS_SHARED_PATH", nullptr),
        runtime_("VREL_ENGINE_RUNTIME", nullptr) {
    stdfs::create_directories(primary_);
    auto [tx, rx] = core::make_outbound_queue(test_runtime().executor(), 8192);
    receiver_.emplace(std::move(rx));
    context_ = cache::testing::make_context(std::move(tx), dir_.path() / "etc" / "manifest.json");
  }

  const stdfs::path& root() const { return dir_.path(); }
  const stdfs::path& primary() const { return primary_; }
  stdfs::path hub() const { return primary_ / "hub"; }
  core::ModuleContext& context() { return *context_; }

  // Every message the module queued so far.
  std::vector<core::WsMessage> drain() {
    std::vector<core::WsMessage> out;
    while (auto m = receiver_->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  core::CommandResult send(core::WorkerModule& module, std::string_view type, const Json& payload) {
    return run_async(module.handle(type, payload, *context_));
  }

 private:
  quorvel::testing::TempDir dir_;
  stdfs::path primary_;
  quorvel::testing::ScopedEnv cache_env_;
  quorvel::testing::ScopedEnv manifest_env_;
  quorvel::testing::ScopedEnv hf_home_;
  quorvel::testing::ScopedEnv hub_cache_;
  quorvel::testing::ScopedEnv shared_;
  quorvel::testing::ScopedEnv runtime_;
  std::optional<core::OutboundReceiver> receiver_;
  std::shared_ptr<core::ModuleContext> context_;
};

inline std::uint64_t file_size(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

inline Json probe_payload(const stdfs::path& path) { return Json{{"path", path.string()}}; }

inline Json import_payload(std::string operation_id, const Json& expected, std::string mode,
                           std::vector<std::string> selected, std::optional<std::string> slug = std::nullopt,
                           std::optional<std::string> root = std::nullopt) {
  Json p = Json::object();
  p["operationId"] = operation_id;
  p["path"] = expected["canonicalPath"];
  p["mode"] = mode;
  p["slug"] = slug ? Json(*slug) : Json(nullptr);
  p["expectedRootSha256"] = root ? Json(*root) : Json(nullptr);
  p["expected"] = expected;
  Json ids = Json::array();
  for (auto& id : selected) ids.push_back(id);
  p["selectedUnitIds"] = ids;
  return p;
}

inline std::vector<std::string> all_unit_ids(const Json& probe) {
  std::vector<std::string> out;
  for (const auto& u : probe["units"]) out.push_back(u["id"].get<std::string>());
  return out;
}

}  // namespace quorvel::import::testing
