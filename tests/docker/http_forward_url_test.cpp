// The rebuilt URL of an HTTP-forward target names exactly the host and port that were checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docker/http_forward.hpp"

namespace quorvel::docker {
namespace {

TEST(ForwardUrlRebuild, RefusesTextGluedToAnIpLiteral) {
  const std::vector<ForwardHostEntry> allow = {{"fd00::1", 80}};
  struct Case {
    const char* url;
    std::string outcome;  // the checked URL, or the error
  };
  const std::vector<Case> cases = {
      // Once rebuilt as "http://[fd00::1]:80" + "80:/" this would ask port 8080.
      {"http://[fd00::1]80:/", "http_forward: invalid URL http://[fd00::1]80:/: invalid authority"},
      {"http://[::1]9/x", "http_forward: invalid URL http://[::1]9/x: invalid authority"},
      {"http://[::1]x", "http_forward: invalid URL http://[::1]x: invalid authority"},
      {"http://[fd00::1]/a", "http://[fd00::1]:80/a"},
      {"http://[fd00::1]", "http://[fd00::1]:80/"},
      {"http://[::1]:9?q", "http://[::1]:9/?q"},
  };
  for (const auto& c : cases) {
    const auto checked = check_http_forward_url(c.url, allow);
    EXPECT_EQ(checked ? checked->url : checked.error(), c.outcome) << c.url;
    if (!checked) continue;
    const auto again = check_http_forward_url(checked->url, allow);
    ASSERT_TRUE(again) << checked->url;
    EXPECT_EQ(again->url, checked->url);
    EXPECT_EQ(again->port, checked->port);
  }
}

}  // namespace
}  // namespace quorvel::docker
