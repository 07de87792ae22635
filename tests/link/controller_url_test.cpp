// The link's normal form of controller URLs and the placeholder an unusable address turns
// into (the parse itself is tested with the identity library).
#include <gtest/gtest.h>

#include "link/controller_url.hpp"

namespace quorvel::link {
namespace {

TEST(ControllerUrl, NormalFormOfUsableAddresses) {
  EXPECT_EQ(normalize_controller_url("  ws://ctl.example:9443  "), "wss://ctl.example:9443/ws/worker");
  EXPECT_EQ(normalize_controller_url("ctl.example"), "wss://ctl.example:8443/ws/worker");
  EXPECT_EQ(normalize_controller_url("[::1]:9443"), "wss://[::1]:9443/ws/worker");
  EXPECT_EQ(normalize_controller_url("https://ctl.example:+1/x?y"), "wss://ctl.example:1/ws/worker");
}

TEST(ControllerUrl, UnusableAddressesBecomeThePlaceholder) {
  for (const std::string_view text : {"", "wss:///ws/worker", "ctl.example:70000", "WSS://ctl.example"}) {
    EXPECT_EQ(normalize_controller_url(text), kPlaceholderControllerUrl) << text;
  }
  // The placeholder parses, so a connection attempt to it fails rather than the parse.
  const auto placeholder = parse_controller_address(kPlaceholderControllerUrl);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->host, "controller.invalid");
  EXPECT_EQ(placeholder->port, 0);
  EXPECT_EQ(normalize_controller_url(kPlaceholderControllerUrl), kPlaceholderControllerUrl);
}

}  // namespace
}  // namespace quorvel::link
