// LAN discovery datagrams and the directed search against a real UDP peer on loopback:
// which announces are accepted, how answers are merged and chosen, that only the queried
// address and port is believed, and that junk datagrams do not turn into a query flood.
#include "identity/discovery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/async_time.hpp"
#include "base/runtime.hpp"
#include "discovery_udp.hpp"

namespace quorvel::identity {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Checks the discovery datagrams and the directed search, first as plain function calls and then
// over loopback UDP. announce() builds an acceptable datagram that the decoding cases alter, and
// the choice cases feed answers through merge_lan_answer into a list that choose_lan_controller
// turns into an outcome. For the search, a second thread plays the controller on a blocking
// UdpPeer while the test thread waits in discover(). That thread must be joined before the test
// reads what it counted or lets its peers go out of scope.
std::string announce(std::string cluster = "blue", std::string mode = "approval", std::uint16_t port = 8443) {
  Json a = Json::object();
  a["v"] = 2;
  a["kind"] = "dadirazodu.announce";
  a["cluster"] = std::move(cluster);
  a["host"] = "10.1.2.3";
  a["mtls_port"] = port;
  a["spki_pin"] = "PIN";
  a["enrollment_mode"] = std::move(mode);
  a["enrollment_expires_at"] = "2030-01-01T00:00:00Z";
  return a.dump();
}

TEST(DecodeAnnounce, AcceptsOnlyAnnouncesPassingEveryRule) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  const std::string base = announce();
  // Parses a new copy for every case, so a case differs from the accepted datagram in this one key
  // and its result can be put down to that key.
  auto with = [&](const char* key, Json value) {
    Json a = Json::parse(base);
    a[key] = std::move(value);
    return a.dump();
  };
  auto without = [&](const char* key) {
    Json a = Json::parse(base);
    a.erase(key);
    return a.dump();
  };
  // The array form goes by position and needs all eight elements, with null written out for a
  // missing expiry. The object form may leave the expiry key out altogether, which is why one
  // short form is accepted and the other refused.
  const Case cases[] = {
      {"plain", base, true},
      {"extra keys", with("managerVersion", "x"), true},
      {"no expiry", without("enrollment_expires_at"), true},
      {"null expiry", with("enrollment_expires_at", nullptr), true},
      {"eight-element array", R"([2,"dadirazodu.announce","blue","h",8443,"P","approval",null])", true},
      {"seven-element array", R"([2,"dadirazodu.announce","blue","h",8443,"P","approval"])", false},
      {"version 3", with("v", 3), false},
      {"query kind", with("kind", "dadirazodu.query"), false},
      {"cluster case", with("cluster", "Blue"), false},
      {"cluster blanks", with("cluster", " blue"), false},
      {"empty host", with("host", ""), false},
      {"empty pin", with("spki_pin", ""), false},
      {"port 0", with("mtls_port", 0), false},
      {"port above 65535", with("mtls_port", 70000), false},
      {"port as text", with("mtls_port", "8443"), false},
      {"unknown mode", with("enrollment_mode", "open"), false},
      {"missing host", without("host"), false},
      {"repeated key", R"({"v":2,"v":2,"kind":"dadirazodu.announce","cluster":"blue","host":"h","mtls_port":1,"spki_pin":"P","enrollment_mode":"approval"})", false},
      {"trailing text", base + " x", false},
      {"not JSON", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_discovery_announce(c.bytes, "blue");
    EXPECT_EQ(decoded.has_value(), c.accepted);
  }
  const auto full = decode_discovery_announce(base, "blue");
  ASSERT_TRUE(full);
  // The fields of the struct follow another order than the JSON keys: host, pin, expiry, port,
  // mode.
  EXPECT_EQ(*full, (DiscoveredController{"10.1.2.3", "PIN", "2030-01-01T00:00:00Z", 8443, EnrollmentMode::approval}));
}

TEST(EncodeQuery, WritesTheKeysInOrderAndLeavesOutAnUndirectedTarget) {
  const auto directed = encode_discovery_query("blue", "ctl.lan");
  ASSERT_TRUE(directed);
  const auto d = Json::parse(*directed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "directed_to", "ts"}));
  // Writing the parsed text out again gives the same bytes, so the encoder emits compact JSON
  // without spaces or repeated keys.
  EXPECT_EQ(*directed, d.dump());
  EXPECT_EQ(d["v"], 2);
  EXPECT_EQ(d["kind"], "dadirazodu.query");
  EXPECT_EQ(d["directed_to"], "ctl.lan");
  // A current Unix time in milliseconds passes this bound, while one in seconds, near 1.7 billion,
  // falls far short of it.
  EXPECT_GT(d["ts"].get<std::uint64_t>(), 1'600'000'000'000u);
  const auto undirected = Json::parse(encode_discovery_query("blue", std::nullopt).value());
  EXPECT_FALSE(undirected.contains("directed_to"));
}

TEST(LanChoice, MergesByPinAndChoosesTheFirstEnabled) {
  // The host is derived from the pin, so two answers with the same pin also agree on host and port
  // and can differ only in their mode.
  auto c = [](std::string pin, EnrollmentMode mode) {
    return DiscoveredController{"h-" + pin, pin, std::nullopt, 8443, mode};
  };
  using M = EnrollmentMode;
  using K = LanSearchOutcome::Kind;
  struct Case {
    std::string name;
    std::vector<DiscoveredController> answers;
    K kind;
    std::size_t count_or_index;  // Ambiguous: count; Found: index into the merged list
  };
  // The first entry that is not disabled decides. If it needs approval it is chosen whatever
  // follows; if it is automatic it is chosen only when the merged list has no other entry. For a
  // disabled "a" and an automatic "b", the deciding entry is b, the list holds two, and the
  // outcome is Ambiguous with a count of 2. Two answers with one pin count as a single entry.
  const Case cases[] = {
      {"nothing", {}, K::NotFound, 0},
      {"single automatic", {c("a", M::automatic)}, K::Found, 0},
      {"only disabled", {c("a", M::disabled), c("b", M::disabled)}, K::NotFound, 0},
      {"approval then automatic", {c("a", M::approval), c("b", M::automatic)}, K::Found, 0},
      {"automatic then approval", {c("a", M::automatic), c("b", M::approval)}, K::Ambiguous, 2},
      {"disabled counts for ambiguity", {c("a", M::disabled), c("b", M::automatic)}, K::Ambiguous, 2},
      {"same pin twice, disabled then approval", {c("a", M::disabled), c("a", M::approval)}, K::Found, 0},
      {"same pin twice, approval then automatic", {c("a", M::approval), c("a", M::automatic)}, K::Found, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<DiscoveredController> merged;
    for (const auto& a : cs.answers) merge_lan_answer(merged, a);
    const auto outcome = choose_lan_controller(merged);
    EXPECT_EQ(outcome.kind, cs.kind);
    if (cs.kind == K::Ambiguous) {
      EXPECT_EQ(outcome.controllers, cs.count_or_index);
    }
    if (cs.kind == K::Found) {
      ASSERT_TRUE(outcome.controller);
      // Compared with the merged list and not with the answers, since merging can drop entries and
      // change a mode.
      EXPECT_EQ(*outcome.controller, merged[cs.count_or_index]);
    }
  }
  // One controller through two paths stays one entry and takes the enabled mode.
  std::vector<DiscoveredController> merged;
  merge_lan_answer(merged, c("a", M::disabled));
  merge_lan_answer(merged, c("a", M::approval));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].enrollment_mode, M::approval);
}

class DirectedDiscovery : public ::testing::Test {
 protected:
  DirectedDiscovery() { runtime.start(); }
  std::optional<DiscoveredController> discover(std::vector<std::string> targets, std::uint16_t port,
                                                milliseconds window) {
    auto search = discover_controllers(window, "blue", std::move(targets), port);
    // The 60 second deadline is a guard outside the search's own window, so a search that never
    // ends is reported as a failure instead of hanging the test run.
    auto bounded = runtime.block_on(base::with_deadline(milliseconds(60000), std::move(search)));
    EXPECT_TRUE(bounded.has_value()) << "search overran its window";
    return bounded ? *bounded : std::nullopt;
  }
  base::Runtime runtime{2};
};

TEST_F(DirectedDiscovery, NothingToQueryEndsAtOnce) {
  // None of these gives an address to query: no target, an empty host, a port that is not a
  // number, an IPv6 literal, and a name under .invalid, which is reserved so that it never
  // resolves.
  for (const auto& targets : std::vector<std::vector<std::string>>{
           {}, {"wss://:8443"}, {"ctl:notaport"}, {"[::1]:8443"}, {"no-such-host.invalid"}}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(discover(targets, 48700, milliseconds(60000)));
    // The window is a full minute, so ending within five seconds shows that the search returned
    // early instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST_F(DirectedDiscovery, BelievesOnlyTheQueriedAddressAndPortAndPacesResends) {
  test::UdpPeer peer;
  test::UdpPeer stranger;
  ASSERT_TRUE(peer.bound() && stranger.bound());
  int queries = 0;
  std::string directed_to;
  std::thread controller([&] {
    auto query = peer.receive(30000);
    if (!query) return;
    ++queries;
    directed_to = Json::parse(query->bytes).value("directed_to", "");
    stranger.send_to(announce(), query->from);  // right answer, wrong port
    // With the stranger's announce before and the announce for another cluster after, these make 1
    // + 40 + 1 = 42 datagrams the search must ignore.
    for (int i = 0; i < 40; ++i) peer.send_to("junk", query->from);
    peer.send_to(announce("other"), query->from);
    // Count what the junk provoked before answering properly.
    while (auto more = peer.receive(100)) ++queries;
    // Port 9443 and the automatic mode occur only in this announce. The stranger's copy says 8443
    // and approval, so the checks below can tell which one was believed.
    peer.send_to(announce("blue", "automatic", 9443), query->from);
  });
  // Scheme, path and port variants of one host give one query per pass.
  const auto found = discover({"wss://127.0.0.1:8443/ws/worker", "127.0.0.1", "https://127.0.0.1:1/"}, peer.port(),
                              milliseconds(30000));
  // queries and directed_to are plain variables written by the thread, so they may be read only
  // after the join.
  controller.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->mtls_port, 9443);
  EXPECT_EQ(found->enrollment_mode, EnrollmentMode::automatic);
  EXPECT_EQ(directed_to, "127.0.0.1");
  // 42 unusable datagrams within a fraction of a second: a handful of passes, not 42.
  EXPECT_GE(queries, 1);
  EXPECT_LE(queries, 4);
}

TEST_F(DirectedDiscovery, AnAnswerAfterTheWindowIsNeverRead) {
  test::UdpPeer peer;
  std::thread controller([&] {
    auto query = peer.receive(3000);
    if (!query) return;
    // 400 ms is well past the 150 ms window, so the answer leaves after the search has ended.
    std::this_thread::sleep_for(milliseconds(400));
    peer.send_to(announce(), query->from);
  });
  EXPECT_FALSE(discover({"127.0.0.1"}, peer.port(), milliseconds(150)));
  // The thread may still be sleeping or sending when the search returns, and it uses peer, so the
  // join must come before peer is destroyed.
  controller.join();
}

}  // namespace
}  // namespace quorvel::identity
