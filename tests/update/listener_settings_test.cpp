// The settings the controller link and the handover both read: the data gateway's port that
// registration announces must be the one the gateway binds, and both sides use one runtime
// directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/node_lock.hpp"
#include "support/scoped_env.hpp"
#include "update/handover.hpp"
#include "update/handover_record.hpp"

namespace quorvel::update {
namespace {

using testing::ScopedEnv;

// No handover environment: both sides fall back to VREL_DATA_PORT.
class ListenerSettings : public ::testing::Test {
 protected:
  ScopedEnv generation_{"VREL_HANDOVER_GENERATION", std::nullopt};
  ScopedEnv token_{"VREL_HANDOVER_TOKEN", std::nullopt};
  ScopedEnv gateway_port_{"VREL_HANDOVER_GATEWAY_PORT", std::nullopt};
  ScopedEnv old_pid_{"VREL_HANDOVER_OLD_PID", std::nullopt};
};

TEST_F(ListenerSettings, RegistrationAnnouncesTheDataPortTheGatewayBinds) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8300}, {"9300", 9300},  {"09300", 9300}, {"65535", 65535}, {"+9300", 8300},
      {" 9300", 8300},      {"9300 ", 8300}, {"0", 8300},     {"-1", 8300},     {"65536", 8300},
      {"", 8300},           {"93x", 8300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv port("VREL_DATA_PORT", c.value);
    EXPECT_EQ(gateway_listen_port(), c.port) << "the port the gateway binds";
    EXPECT_EQ(core::data_gateway_listen_port(std::nullopt), c.port) << "the port registration announces";
  }
}

TEST_F(ListenerSettings, RuntimeDirectoryNeedsAnUtf8ValueThatIsNotEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/run/gpu-quorvel"},
      {"/srv/quorvel run", "/srv/quorvel run"},
      {"", "/run/gpu-quorvel"},
      {"/srv/\xff\xfe", "/run/gpu-quorvel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv dir("VREL_RUNTIME_DIR", c.value);
    EXPECT_EQ(runtime_dir(), c.dir);
  }
}

}  // namespace
}  // namespace quorvel::update
