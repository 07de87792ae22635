// The data gateway served by a runtime of the test's own on a free port, with an identity
// folder, the gateway's credentials and the CA's root for curl. The environment it reads is
// set for the fixture's lifetime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "core/gateway_stream_gate.hpp"
#include "core/inference_activity.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway_fixture.hpp"
#include "link/registration.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gateway::testing_support {

class RunningGateway : public ::testing::Test {
 protected:
  explicit RunningGateway(std::size_t threads)
      : port_(quorvel::testing::free_port()),
        identity_env_("VREL_IDENTITY_DIR", (dir_ / "identity").string()),
        port_env_("VREL_DATA_PORT", std::to_string(port_)),
        gateway_env_("VREL_DATA_GATEWAY", nullptr),
        runtime_(threads) {}

  void TearDown() override { stop_gateway(); }

  std::filesystem::path identity_dir() const { return dir_ / "identity"; }

  // The identity of worker `node`, a server leaf and `token` as the data token.
  void write_gateway_identity(const std::string& node, const std::string& token) {
    write_identity(identity_dir(), ca_, node);
    write_gateway_credentials(identity_dir(), ca_, token);
    write_file(dir_ / "root.pem", ca_.root_pem());
  }

  // Serves until the test ends; returns once the listener is bound.
  void serve(DataGatewaySettings settings = {}) {
    runtime_.start();
    started_ = true;
    settings.bound_port = bound_port_;
    task_ = base::spawn(runtime_.executor(), serve_data_gateway(std::move(settings)));
    ASSERT_TRUE(wait_until([&] { return bound_port_->get() == port_; }));
  }

  void stop_gateway() {
    if (!started_) return;
    started_ = false;
    task_.abort();
    runtime_.stop();
    runtime_.join();
  }

  std::string gateway_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  // curl's arguments that trust the gateway and present `token`.
  std::vector<std::string> trusted_args(const std::string& token) const {
    return {"--cacert", (dir_ / "root.pem").string(), "-H", "Authorization: Bearer " + token};
  }

  // No relayed stream or inference request is still counted.
  static bool counts_idle() {
    return core::GatewayStreamGate::process().active_stream_count() == 0 &&
           core::InferenceActivity::process().count() == 0;
  }

  quorvel::testing::TempDir dir_;
  quorvel::testing::TestCa ca_;
  std::uint16_t port_;
  quorvel::testing::ScopedEnv identity_env_;
  quorvel::testing::ScopedEnv port_env_;
  quorvel::testing::ScopedEnv gateway_env_;
  base::Runtime runtime_;
  base::TaskHandle task_;
  std::shared_ptr<link::GatewayBoundPort> bound_port_ = std::make_shared<link::GatewayBoundPort>();

 private:
  bool started_ = false;
};

}  // namespace quorvel::gateway::testing_support
