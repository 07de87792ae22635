// Controller address parsing and formatting: every accepted shape, the two error texts, the
// scheme/blank stripping enrollment checks paths with, and the resolver's form of a host.
#include <gtest/gtest.h>

#include "identity/controller_address.hpp"

namespace quorvel::identity {
namespace {

struct Accepted {
  std::string text;
  std::string host;
  std::uint16_t port;
};

TEST(ControllerAddress, AcceptedShapesGiveHostAndPort) {
  const std::vector<Accepted> cases = {
      {"wss://ctl.example:9443/ws/worker", "ctl.example", 9443},
      {"https://ctl.example:9443", "ctl.example", 9443},
      {"ctl.example:9443/anything/else?x=1", "ctl.example", 9443},
      {"  ws://ctl.example:9443  ", "ctl.example", 9443},
      {"http://ctl.example:9443", "ctl.example", 9443},
      {"ctl.example", "ctl.example", 8443},
      {"ctl.example:+9443", "ctl.example", 9443},
      {"ctl.example:0", "ctl.example", 0},
      {"ctl.example:65535", "ctl.example", 65535},
      {"ctl.example:0009443", "ctl.example", 9443},  // leading zeros do not count against the range
      {"[::1]:9443", "[::1]", 9443},  // split at the last colon: the brackets stay
      {"CTL.Example:1", "CTL.Example", 1},  // no case folding
      {"\u3000ctl.example:1\u00a0", "ctl.example", 1},  // Unicode blanks of valid UTF-8 are trimmed
  };
  for (const auto& c : cases) {
    const auto parsed = parse_controller_address(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(ControllerAddress, RefusedShapesNameTheTextAsPassed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ctl.example:", "config: bad port in ctl.example:"},
      {"ctl.example:70000", "config: bad port in ctl.example:70000"},
      {"ctl.example:-1", "config: bad port in ctl.example:-1"},
      {"ctl.example: 1", "config: bad port in ctl.example: 1"},
      {"ctl.example:++1", "config: bad port in ctl.example:++1"},
      // A scheme in capitals is not a scheme: "WSS:" is the host and the port is empty.
      {"WSS://ctl.example", "config: bad port in WSS://ctl.example"},
      {"", "config: no host in "},
      {"wss:///ws/worker", "config: no host in wss:///ws/worker"},
      {" :9443", "config: no host in  :9443"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_controller_address(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), core::WorkerError::Kind::Config);
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(ControllerAddress, StripsBlanksThenOneScheme) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  wss://ctl.example:1/ws/worker ", "ctl.example:1/ws/worker"},
      {"https://ctl.example?x", "ctl.example?x"},
      {"wss://wss://ctl.example", "wss://ctl.example"},  // only one prefix goes
      {"ftp://ctl.example", "ftp://ctl.example"},
      {"\t\xff\xfe ", "\xff\xfe"},  // not UTF-8: ASCII blanks still trimmed
  };
  for (const auto& [text, rest] : cases) EXPECT_EQ(strip_controller_scheme(text), rest) << text;
}

TEST(ControllerAddress, ResolverHostAndWorkerEndpoint) {
  EXPECT_EQ(unbracketed_host("[::1]"), "::1");
  EXPECT_EQ(unbracketed_host("[]"), "");
  EXPECT_EQ(unbracketed_host("["), "[");
  EXPECT_EQ(unbracketed_host("ctl.example"), "ctl.example");
  EXPECT_EQ(controller_ws_url("127.0.0.1", 443), "wss://127.0.0.1:443/ws/worker");
  EXPECT_EQ(controller_ws_url("[::1]", 0), "wss://[::1]:0/ws/worker");
}

}  // namespace
}  // namespace quorvel::identity
