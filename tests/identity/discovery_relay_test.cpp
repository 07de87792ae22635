// The discovery relay module with its real task and socket on loopback: command validation,
// the response for each relay state, and which queries get which announce.
#include "identity/discovery_relay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "discovery_udp.hpp"

namespace quorvel::identity {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Drives a DiscoveryRelayModule through its command and through real UDP queries on loopback. The
// fixture starts a runtime and then the module's task; command() blocks until a configuration has
// been applied or refused, and ask() then sends a datagram to the configured port and waits for
// the announce. config_payload and query build valid input that the tests alter. A test has to
// send a configuration before it asks, because the relay learns its port and its identity from
// that payload.
Json config_payload(std::uint16_t port, bool enabled = true) {
  Json c = Json::object();
  c["enabled"] = enabled;
  c["cluster"] = "blue";
  c["host"] = "ctl.lan";
  c["hostDetected"] = false;
  c["mtlsPort"] = 9443;
  c["spkiPin"] = "PIN";
  c["enrollmentMode"] = "approval";
  c["enrollmentExpiresAt"] = nullptr;
  c["directedAuthorities"] = Json::array({"Alias.Lan"});
  c["discoveryPort"] = port;
  return c;
}

// The directed_to key is left out, not set to null, when no target is given. The fixed ts of 1
// shows that the relay answers without holding the query's time against it.
std::string query(std::string cluster, std::optional<std::string> directed_to = std::nullopt) {
  Json q = Json::object();
  q["v"] = 2;
  q["kind"] = "dadirazodu.query";
  q["cluster"] = std::move(cluster);
  if (directed_to) q["directed_to"] = *directed_to;
  q["ts"] = 1;
  return q.dump();
}

class DiscoveryRelay : public ::testing::Test {
 protected:
  // The runtime has to be running before the module starts, because the module's task lives on its
  // executor.
  DiscoveryRelay() {
    runtime.start();
    module = std::make_shared<DiscoveryRelayModule>(runtime.executor());
    tasks = module->start(nullptr);
  }
  // Aborts the tasks while the runtime is still alive, since members are destroyed only after this
  // body has run.
  ~DiscoveryRelay() override {
    for (auto& t : tasks) t.abort();
  }
  core::CommandResult command(Json payload) {
    // Blocks until the command has its result, so a test can query the port straight afterwards
    // without sleeping.
    return runtime.block_on(module->lan_discovery_config_command(std::move(payload)));
  }
  // The announce the relay sends back for `q`, if any, within a generous wait (answers come at once).
  std::optional<Json> ask(std::uint16_t port, const std::string& q, int wait_ms = 30000) {
    // A fresh socket for each call keeps a late answer to an earlier query from being read as the
    // answer to this one.
    test::UdpPeer client;
    client.send_to_port(q, port);
    auto answer = client.receive(wait_ms);
    if (!answer) return std::nullopt;
    return Json::parse(answer->bytes);
  }

  // Declared first so that it is destroyed last: the module and the task handles below depend on
  // its executor.
  base::Runtime runtime{2};
  std::shared_ptr<DiscoveryRelayModule> module;
  std::vector<base::TaskHandle> tasks;
};

TEST_F(DiscoveryRelay, ModuleDescribesItself) {
  EXPECT_EQ(module->name(), "discovery_relay");
  ASSERT_EQ(module->commands().size(), 1u);
  EXPECT_EQ(module->commands()[0], "cmd:lan_discovery_config");
  auto queue = core::make_outbound_queue(runtime.executor(), 4);
  const core::ModuleContext ctx{"", core::WorkerConfig{}, {}, {}, {}, nullptr, queue.first, nullptr};
  // No configuration has been sent at this point, so the module counts as available even before it
  // is told to listen.
  const auto status = module->status(ctx);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "host-network UDP responder controlled by the controller");
}

TEST_F(DiscoveryRelay, InvalidConfigurationsAreRefusedAndTakeNoGeneration) {
  auto with = [](const char* key, Json value) {
    Json c = config_payload(48000);
    c[key] = std::move(value);
    return c;
  };
  // Merges several top-level keys over the valid payload, where the helper above replaces just
  // one. The accepted cases need this, as they also switch enabled off so that port 48000 is not
  // bound.
  auto patched = [](const Json& patch) {
    Json c = config_payload(48000);
    c.update(patch);
    return c;
  };
  struct Case {
    std::string name;
    Json payload;
    std::string error;  // empty: accepted
  };
  Json missing = config_payload(48000);
  missing.erase("spkiPin");
  const std::string three_byte = "\xE2\x82\xAC";
  std::string forty_euros;
  // Forty characters of three bytes each make 120 bytes. The case below expects a refusal, so the
  // limit of 64 is applied to bytes even though the message speaks of characters.
  for (int i = 0; i < 40; ++i) forty_euros += three_byte;
  const Case cases[] = {
      {"missing key", missing, "bad payload: missing field `spkiPin`"},
      {"blank cluster", with("cluster", "   "), "bad payload: cluster must contain 1..64 characters"},
      {"64 letters", patched(Json{{"enabled", false}, {"cluster", std::string(64, 'c')}}), ""},
      {"65 letters", with("cluster", std::string(65, 'c')), "bad payload: cluster must contain 1..64 characters"},
      {"120 bytes", with("cluster", forty_euros), "bad payload: cluster must contain 1..64 characters"},
      {"port 0", with("mtlsPort", 0), "bad payload: ports must be non-zero"},
      {"no host", with("host", " "), "bad payload: enabled discovery requires host and spkiPin"},
      {"disabled without host", patched(Json{{"enabled", false}, {"host", ""}, {"spkiPin", ""}}), ""},
      {"mode case", with("enrollmentMode", "Approval"), "bad payload: invalid enrollmentMode"},
      {"token-only", with("enrollmentMode", "disabled"), "bad payload: discovery cannot be enabled in token-only mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each command so that a refused one can be shown to leave the status, including
    // its generation, exactly as it was.
    const auto before = module->relay_status();
    const auto result = command(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Comparing the dumped text fixes the order of the keys as well as their values. Both
      // accepted cases are disabled, hence inactive without an error.
      EXPECT_EQ(result->dump(), R"({"enabled":false,"discoveryPort":48000,"active":false,"error":null})");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(module->relay_status(), before);
    }
  }
}

TEST_F(DiscoveryRelay, AnswersMatchingQueriesWithTheConfiguredAnnounce) {
  const std::uint16_t port = test::free_udp_port();
  const auto enabled = command(config_payload(port));
  ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
  EXPECT_EQ((*enabled)["active"], true);
  EXPECT_TRUE((*enabled)["error"].is_null());

  const auto answer = ask(port, query("blue"));
  ASSERT_TRUE(answer);
  // Collected in the order they were sent, because ordered_json keeps it, so the comparison checks
  // the order of the keys and not just their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "host", "mtls_port", "spki_pin", "enrollment_mode",
                                            "enrollment_expires_at", "managerVersion", "managerBuildInfo", "ts"}));
  EXPECT_EQ((*answer)["host"], "ctl.lan");
  EXPECT_EQ((*answer)["mtls_port"], 9443);
  EXPECT_EQ((*answer)["enrollment_mode"], "approval");
  EXPECT_TRUE((*answer)["enrollment_expires_at"].is_null());
  // What the relay sends is an announce the worker's own decoder accepts.
  EXPECT_TRUE(decode_discovery_announce(answer->dump(), "blue"));

  struct Case {
    std::string name;
    std::string query;
    bool answered;
  };
  std::string padded = query("blue");
  // Inserted just before the closing brace, so the text is still valid JSON but longer than 5000
  // bytes. Cut at 4096 bytes it loses its end and no longer parses, so no answer is expected.
  padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(5000, 'p') + "\"");
  // Target names match regardless of case and surrounding blanks, so the configured "Alias.Lan" is
  // reached as "alias.lan", while the cluster must match exactly. The last case gives version,
  // kind, cluster and a null target by position instead of by key.
  const Case cases[] = {
      {"directed at the host in upper case", query("blue", "CTL.LAN"), true},
      {"directed with blanks", query("blue", "  ctl.lan "), true},
      {"directed at an alias", query("blue", "alias.lan"), true},
      {"directed elsewhere", query("blue", "other.lan"), false},
      {"cluster in another case", query("Blue"), false},
      {"cut at 4096 bytes", padded, false},
      {"positional query", R"([2,"dadirazodu.query","blue",null])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An expected answer may take up to 30 seconds, so a slow machine does not fail the test.
    // Expected silence can only be shown by waiting, and 200 ms keeps each such case short.
    EXPECT_EQ(ask(port, c.query, c.answered ? 30000 : 200).has_value(), c.answered);
  }
}

TEST_F(DiscoveryRelay, DetectedHostIsTheRelaysOwnAddressTowardsTheQuerier) {
  const std::uint16_t port = test::free_udp_port();
  Json payload = config_payload(port);
  payload["hostDetected"] = true;
  payload["host"] = "configured.lan";
  ASSERT_TRUE(command(payload).has_value());
  const auto answer = ask(port, query("blue"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["host"], "127.0.0.1");
}

TEST_F(DiscoveryRelay, BindFailureIsReportedAndARepeatRebinds) {
  // Holds its port until the end of the test, so the relay's bind to it fails.
  test::UdpPeer holder;
  ASSERT_TRUE(holder.bound());
  const auto busy = command(config_payload(holder.port()));
  // A failed bind is not a failed command: the result has a value, and the failure is told by
  // active being false and error holding a text.
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ((*busy)["active"], false);
  EXPECT_TRUE((*busy)["error"].is_string());
  EXPECT_FALSE((*busy)["error"].get<std::string>().empty());

  const std::uint16_t port = test::free_udp_port();
  // The second round sends the same configuration while the relay already holds that port. It must
  // come back active and still answer, not fail on its own earlier socket.
  for (int i = 0; i < 2; ++i) {
    const auto again = command(config_payload(port));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["active"], true);
    EXPECT_TRUE(ask(port, query("blue")));
  }
  const auto off = command(config_payload(port, false));
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)["active"], false);
  // Disabling has to silence the port that answered a moment ago.
  EXPECT_FALSE(ask(port, query("blue"), 200));
}

TEST_F(DiscoveryRelay, WithoutItsTaskCommandsTimeOut) {
  for (auto& t : tasks) t.abort();
  // This second module is never started, so nothing takes up its command and the 100 ms limit runs
  // out. The runtime itself is still running, which block_on needs.
  auto idle = std::make_shared<DiscoveryRelayModule>(runtime.executor(), milliseconds(100));
  // The payload is a valid one with discovery disabled, so neither validation nor a bind can be
  // the cause of the error.
  const auto result = runtime.block_on(idle->lan_discovery_config_command(config_payload(48000, false)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "discovery relay activation timed out");
}

}  // namespace
}  // namespace quorvel::identity
