// The mutual-TLS data gateway as clients see it: curl and openssl s_client against the
// running gateway on loopback, relaying to a small engine server in the test (streamed
// events, large bodies), with token rules, drain, client certificates and credential reload.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "core/gateway_stream_gate.hpp"
#include "docker/engine_route_table.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/traffic.hpp"
#include "fake_engine.hpp"
#include "gateway_fixture.hpp"
#include "running_gateway.hpp"
#include "link/incoming.hpp"
#include "link/registration.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gateway {
namespace {

namespace ts = testing_support;
using quorvel::testing::ScopedEnv;

// The data token opens the engine routes, while the scrape token is accepted for a GET of an
// engine's /metrics and refused for the POST and HEAD tried below. The wrong tokens in
// TokenAndRouteRules are near misses of this value.
constexpr const char* kDataToken = "data-token-1";
constexpr const char* kScrapeToken = "scrape-token-1";

// Runs the gateway in the test process with one fake engine behind it. SetUp puts the identity,
// the tokens, the client certificates and the engine route in place before serve(), and TearDown
// stops the gateway before it takes the route away. Most tests go through call(), then poll
// counts_idle where a stream's bookkeeping has to end as well.
class DataGateway : public ts::RunningGateway {
 protected:
  DataGateway() : RunningGateway(2) {}

  void SetUp() override {
    write_gateway_identity("node-gw", kDataToken);
    ts::write_file(identity_dir() / "metrics_scrape_token", kScrapeToken);
    const auto worker = ca_.client_leaf("peer-worker");
    ts::write_file(dir_ / "client.pem", worker.chain(quorvel::testing::Chain::LeafIntermediate));
    ts::write_file(dir_ / "client.key", worker.key_pem);
    // A second, unrelated CA. Its leaf is well formed and carries its intermediate, so a refusal
    // comes from the issuer and not from a damaged file. The CA object can go at the end of SetUp
    // because the tests use just the two files written from it.
    quorvel::testing::TestCa stranger;
    const auto foreign = stranger.client_leaf("intruder");
    ts::write_file(dir_ / "foreign.pem", foreign.chain(quorvel::testing::Chain::LeafIntermediate));
    ts::write_file(dir_ / "foreign.key", foreign.key_pem);
    // Makes the engine's port reachable under /engine/<port>/. The name "test-engine" is the
    // handle by which TearDown removes the route again.
    docker::insert_engine_route(engine_.port(), "test-engine", "127.0.0.1");
    serve();
  }

  void TearDown() override {
    // The gateway stops first, so no request is being relayed while its route disappears. The
    // route table is reached through free functions, not through the fixture, so an entry left
    // here would still be present for later tests in the process.
    stop_gateway();
    docker::remove_engine_routes("test-engine");
  }

  std::string url(const std::string& path) const { return gateway_url(path); }
  // With the engine on port 40001, a tail of "/v1/models" gives the gateway path
  // "/engine/40001/v1/models". The tail needs its own leading slash; an empty one gives the bare
  // "/engine/40001", which has no route.
  std::string engine(const std::string& tail) const { return url("/engine/" + std::to_string(engine_.port()) + tail); }

  // A null token leaves out the Authorization header altogether but still trusts the test root, so
  // the TLS part works and the answer shows the token rule alone. `extra` goes before the target
  // and may itself hold another URL, which makes curl do two transfers in one process.
  ts::CurlResult call(const std::string& target, std::vector<std::string> extra = {}, const char* token = kDataToken) {
    auto args = token != nullptr ? trusted_args(token) : std::vector<std::string>{"--cacert", (dir_ / "root.pem").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    return ts::curl(args);
  }

  // TearDown runs before any member is destroyed, so the gateway is told to stop while this server
  // still exists.
  ts::FakeEngine engine_;
};

// "Connection: x-trace" turns X-Trace into a hop-by-hop field that must end at the gateway. X-Kept
// is the counterpart: an ordinary field that has to arrive, which shows that the relay does not
// simply drop all custom headers.
TEST_F(DataGateway, RelaysWithoutCredentialsOrHopByHopHeaders) {
  const auto result = call(engine("/v1/models?x=1"), {"-H", "Connection: x-trace", "-H", "X-Trace: 1", "-H",
                                                      "X-Kept: 2", "-H", "Expect: 100-continue", "-H",
                                                      "Accept-Encoding: gzip"});
  ASSERT_EQ(result.status, 200) << result.headers << result.body;
  // The engine echoes the target it received, so this one comparison shows that the
  // "/engine/<port>" prefix was removed and the query string kept.
  EXPECT_EQ(result.body, "engine says /v1/models?x=1");
  const std::string head = engine_.last_head();
  EXPECT_TRUE(head.starts_with("GET /v1/models?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("X-Kept: 2"), std::string::npos) << head;
  // The token's value is searched for besides the header name, so a copy under another field would
  // be caught too. The search is case-sensitive and covers the head as the engine received it.
  for (const char* absent : {"X-Trace", "Authorization", "Expect", "Accept-Encoding", kDataToken}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;
  }
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(engine_.port())), std::string::npos) << head;
}

// The engine's request head, byte for byte where the relay writes it: the client's own fields
// in their order and spelling, the dropped ones left out, then Host naming the engine and the
// body's length.
TEST_F(DataGateway, EngineRequestHeadKeepsTheClientsFieldsInOrderThenHostAndLength) {
  // "x-second" is sent with two spaces after the colon and is expected with one: the name's
  // spelling survives, the padding before the value does not. "x-drop" and "X-Drop" differ in
  // case, yet the Connection field still has to match the header it names.
  const auto result = call(engine("/v1/echo?q=1"), {"-H", "X-First: 1", "-H", "x-second:  two", "-H", "Connection: x-drop",
                                                    "-H", "X-Drop: 3", "-H", "Content-Type: text/plain", "--data-binary",
                                                    "abc"});
  ASSERT_EQ(result.status, 200) << result.headers << result.body;
  const std::string head = engine_.last_head();
  EXPECT_TRUE(head.starts_with("POST /v1/echo?q=1 HTTP/1.1\r\n")) << head;
  // Comparing the end of the head, including the blank line, proves that nothing follows
  // Content-Length and nothing stands between these fields. The fields curl adds by itself come
  // earlier, so the test does not depend on them. The length 3 is that of "abc".
  const std::string tail = "X-First: 1\r\nx-second: two\r\nContent-Type: text/plain\r\nHost: 127.0.0.1:" +
                           std::to_string(engine_.port()) + "\r\nContent-Length: 3\r\n\r\n";
  EXPECT_TRUE(head.ends_with(tail)) << head;
  EXPECT_EQ(engine_.last_body_size(), 3u);
}

TEST_F(DataGateway, TokenAndRouteRules) {
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    const char* token;
    int status;
  };
  const std::string port = std::to_string(engine_.port());
  // Three groups. The scrape token passes for GET /metrics but not for POST or HEAD. Of the wrong
  // data tokens, "data-token-2" has the right length and "data-token-11" starts with the real
  // token, so neither a length nor a prefix comparison is enough. Then the paths: /other without a
  // token gives 401 but /files/x gives 404, so the latter is decided before the token check. Port
  // 70000 must not wrap to 4464 in 16 bits, and port 1 is a valid number without a route.
  const std::vector<Case> cases = {
      {engine("/metrics"), {}, kScrapeToken, 200},
      {engine("/v1/completions"), {"-X", "POST", "-d", "{}"}, kScrapeToken, 401},
      {engine("/metrics"), {"-I"}, kScrapeToken, 401},
      {engine("/metrics"), {}, "data-token-2", 401},
      {engine("/metrics"), {}, "data-token-11", 401},
      {engine("/metrics"), {}, nullptr, 401},
      {url("/other"), {}, kDataToken, 404},
      {url("/other"), {}, nullptr, 401},
      {url("/files/x"), {}, nullptr, 404},
      {url("/engine/" + port), {}, kDataToken, 404},
      {url("/engine/0/x"), {}, kDataToken, 404},
      {url("/engine/70000/x"), {}, kDataToken, 404},
      {url("/engine/abc/x"), {}, kDataToken, 404},
      {url("/engine/1/x"), {}, kDataToken, 404},
  };
  for (const auto& c : cases) {
    const auto result = call(c.target, c.extra, c.token);
    EXPECT_EQ(result.status, c.status) << c.target << " token " << (c.token ? c.token : "(none)") << result.body;
    // Refusals come from the gateway itself and carry a JSON body, whichever rule refused the
    // request.
    if (c.status != 200) { EXPECT_EQ(ts::header_value(result, "content-type"), "application/json"); }
  }
}

TEST_F(DataGateway, StreamsEventsAndReleasesCounts) {
  // -N switches off curl's output buffering, so events are written out as they arrive.
  const auto result = call(engine("/stream"), {"-N"});
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "data: event-0\n\ndata: event-1\n\ndata: event-2\n\ndata: event-3\n\ndata: event-4\n\n");
  EXPECT_EQ(ts::header_value(result, "x-engine"), "yes");
  EXPECT_EQ(ts::header_value(result, "x-engine-private"), "");
  // Polled, because the client can have the last byte before the gateway has finished its own
  // bookkeeping for the stream.
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

TEST_F(DataGateway, ClientLeavingMidStreamReleasesCounts) {
  // The client gives up after two seconds, having received one event, which is why a non-zero exit
  // code is expected. The counts must then fall back although the stream never reached its normal
  // end.
  const auto result = call(engine("/hold"), {"-N", "--max-time", "2"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.body, "data: event-0\n\n");
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

TEST_F(DataGateway, BodyCapAndLargeBodies) {
  // The cap is 64 * 1024 * 1024 = 67,108,864 bytes. The first file, at 70,000,000, is over it, and
  // the second, at 20,000,000, is well under it but still far too large to arrive in a single
  // read.
  ts::write_file(dir_ / "big.bin", std::string(70'000'000, 'a'));
  ts::write_file(dir_ / "ok.bin", std::string(20'000'000, 'a'));
  const auto refused = call(engine("/upload"), {"--data-binary", "@" + (dir_ / "big.bin").string()});
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.find("request body exceeds the 67108864-byte cap"), std::string::npos);
  // A refusal in the middle of an upload is an early exit from the relay and has to release its
  // counts as a finished stream does. Checking here keeps a leak from being blamed on the accepted
  // upload below.
  EXPECT_TRUE(ts::wait_until(counts_idle));
  const auto accepted = call(engine("/upload"), {"--data-binary", "@" + (dir_ / "ok.bin").string()});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(engine_.last_body_size(), 20'000'000u);
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

TEST_F(DataGateway, DrainingRefusesNewStreams) {
  // The gate belongs to the process, and the gateway runs in this same process, so the test can
  // close it directly.
  auto& gate = core::GatewayStreamGate::process();
  gate.stop_accepting_streams();
  const auto refused = call(engine("/v1/models"));
  // Reopened before the results are checked: the gate outlives the fixture, and one left closed
  // would answer 503 in later tests. The last call confirms that service resumes.
  gate.resume_accepting_streams();
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("\"code\":\"gateway_draining\""), std::string::npos);
  EXPECT_EQ(call(engine("/v1/models")).status, 200);
}

TEST_F(DataGateway, ClientCertificatesAreOptionalButChecked) {
  const auto with_worker_cert =
      call(engine("/v1/models"), {"--cert", (dir_ / "client.pem").string(), "--key", (dir_ / "client.key").string()});
  EXPECT_EQ(with_worker_cert.status, 200);
  const auto foreign =
      call(engine("/v1/models"), {"--cert", (dir_ / "foreign.pem").string(), "--key", (dir_ / "foreign.key").string()});
  // Status 0 means that no HTTP response arrived at all: the certificate is refused by TLS, not by
  // an HTTP error.
  EXPECT_EQ(foreign.status, 0);
  EXPECT_NE(foreign.exit_code, 0);

  // In TLS 1.3 a client can finish its side of the handshake and send a request before it learns
  // that its certificate was refused. The raw client therefore sends one at once, and the test
  // checks that no HTTP answer comes back.
  quorvel::testing::ProcessOptions s_client;
  s_client.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-CAfile", (dir_ / "root.pem").string(),
                   "-cert", (dir_ / "foreign.pem").string(), "-key", (dir_ / "foreign.key").string(), "-tls1_3"};
  s_client.stdin_data = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto refused = quorvel::testing::run_process("/usr/bin/openssl", s_client);
  EXPECT_EQ(refused.out.find("HTTP/1.1"), std::string::npos) << refused.out;
  // No certificate this time, and h2 is offered first, so the choice of http/1.1 is the server's.
  // -ign_eof keeps s_client reading after its input ends, and "Connection: close" in the request
  // is what lets it finish. The 401 shows that the handshake passed without a certificate and that
  // the token check answered.
  s_client.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-CAfile", (dir_ / "root.pem").string(),
                   "-alpn", "h2,http/1.1", "-ign_eof"};
  s_client.stdin_data = "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto anonymous = quorvel::testing::run_process("/usr/bin/openssl", s_client);
  EXPECT_NE(anonymous.out.find("ALPN protocol: http/1.1"), std::string::npos) << anonymous.out;
  EXPECT_NE(anonymous.out.find("HTTP/1.1 401"), std::string::npos) << anonymous.out;
}

TEST_F(DataGateway, ReloadsTokenAndKeepsOldLeafOnBrokenCertificate) {
  // The new token ends in a newline but is accepted without it below, so the reload has to trim
  // the file's text. The certificate written next cannot be parsed, and that must not hold back
  // the token.
  ts::write_file(dir_ / "identity" / "data_token", "data-token-rotated\n");
  ts::write_file(dir_ / "identity" / "data_gateway_cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Sent after both files are written, so the reload it triggers finds the new token and the
  // broken certificate together.
  link::gateway_credentials_changed().notify_one();
  // The reload runs on its own time, so the new token is retried until it works. Once it does, the
  // old one must already be refused, which the next check makes without waiting.
  EXPECT_TRUE(ts::wait_until([&] { return call(engine("/v1/models"), {}, "data-token-rotated").status == 200; }));
  EXPECT_EQ(call(engine("/v1/models")).status, 401);
  // Still the old leaf: the handshake verifies against the same root.
  EXPECT_EQ(call(engine("/metrics"), {}, kScrapeToken).status, 200);
}

// h2load as an independent HTTP/1.1 keep-alive client over TLS: many requests on few
// connections answered by the gateway itself, whole bodies each. (The gateway's ALPN offers
// only "http/1.1"; nghttp and h2load speak HTTP/2 over TLS only when ALPN chose it.)
TEST_F(DataGateway, H2loadKeepAliveRequests) {
  // No token is sent, so the gateway answers all 400 requests with 401 on its four connections and
  // no engine is involved.
  const auto unauthorized = ts::h2load({"-n", "400", "-c", "4", engine("/v1/models")});
  EXPECT_EQ(unauthorized.protocol, "http/1.1") << unauthorized.output;
  EXPECT_EQ(unauthorized.status_4xx, 400u) << unauthorized.output;
  // The same refusal fetched once through curl supplies the expected body size: if it is 50 bytes,
  // h2load must count 400 * 50 = 20,000. A truncated or overlong body would change the sum.
  const auto refusal = call(engine("/v1/models"), {}, nullptr);
  EXPECT_EQ(unauthorized.data_bytes, 400u * refusal.body.size());
  // For HTTP/1.1, -m 8 means up to eight pipelined requests per connection, so responses have to
  // come back in order and correctly delimited.
  const auto unknown = ts::h2load({"-n", "400", "-c", "4", "-m", "8", "-H", std::string("authorization: Bearer ") + kDataToken,
                                   url("/other")});
  EXPECT_EQ(unknown.status_4xx, 400u) << unknown.output;
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// Relayed responses on a kept-alive connection, one at a time and pipelined: sent whole (an
// answer complete with its head), streamed in chunks (one whose rest comes later) or without
// a body (204): each ends exactly where it should, so the next response parses.
TEST_F(DataGateway, RelayedResponsesOnAKeptAliveConnection) {
  const std::string bearer = std::string("authorization: Bearer ") + kDataToken;
  const std::string events = "data: event-0\n\ndata: event-1\n\ndata: event-2\n\ndata: event-3\n\ndata: event-4\n\n";
  struct Case {
    const char* tail;
    std::size_t body;
  };
  // Expected body sizes: "engine says /v1/models" is 22 bytes, so 400 answers make 8,800. The five
  // events are 15 bytes each, 75 in all, which makes 30,000. The empty answer makes 0. The totals
  // count body bytes without chunk framing, so framing that leaked into a body would show.
  for (const Case c : {Case{"/v1/models", std::string("engine says /v1/models").size()}, Case{"/later", events.size()},
                       Case{"/empty", 0}}) {
    for (const char* streams : {"1", "8"}) {
      const auto load = ts::h2load({"-n", "400", "-c", "4", "-m", streams, "-H", bearer, engine(c.tail)});
      EXPECT_EQ(load.succeeded, 400u) << c.tail << load.output;
      EXPECT_EQ(load.status_2xx, 400u) << c.tail;
      EXPECT_EQ(load.data_bytes, 400u * c.body) << c.tail;
    }
  }
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// An answer the engine sent whole with its head goes out with its length (one write); a 204
// carries neither length nor body.
TEST_F(DataGateway, WholeAnswersCarryTheirLength) {
  const auto whole = call(engine("/v1/models"));
  ASSERT_EQ(whole.status, 200) << whole.headers;
  EXPECT_EQ(ts::header_value(whole, "content-length"), std::to_string(whole.body.size())) << whole.headers;
  EXPECT_EQ(ts::header_value(whole, "transfer-encoding"), "") << whole.headers;
  const auto empty = call(engine("/empty"));
  ASSERT_EQ(empty.status, 204) << empty.headers;
  EXPECT_EQ(ts::header_value(empty, "x-engine"), "yes");
  // HTTP allows neither field in a 204. A client that believed a length here would wait for a body
  // that never comes and lose its place on a kept-alive connection.
  EXPECT_EQ(ts::header_value(empty, "content-length"), "") << empty.headers;
  EXPECT_EQ(ts::header_value(empty, "transfer-encoding"), "") << empty.headers;
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// A new leaf (of another CA) and a new worker CA arrive while h2load keeps requests going: no request fails, and new handshakes present the new leaf and accept the new CA's
// client certificates.
TEST_F(DataGateway, CredentialsRotatedUnderH2loadLoad) {
  // A CA unrelated to the fixture's, so nothing it issues verifies against the old root and
  // nothing old verifies against its root. That makes each side of the rotation visible from a
  // client.
  quorvel::testing::TestCa next_ca;
  const auto next_leaf = next_ca.server_leaf();
  ts::write_file(dir_ / "next-root.pem", next_ca.root_pem());
  const auto next_client = next_ca.client_leaf("next-worker");
  ts::write_file(dir_ / "next-client.pem", next_client.chain(quorvel::testing::Chain::LeafIntermediate));
  ts::write_file(dir_ / "next-client.key", next_client.key_pem);

  quorvel::testing::ProcessOptions options;
  options.args = {"-n", "6000", "-c", "4", "-m", "4", "-H", std::string("authorization: Bearer ") + kDataToken,
                  engine("/v1/models")};
  auto load = quorvel::testing::ChildProcess::start("/usr/bin/h2load", options);
  // The rotation waits until about 600 of the 6,000 requests are done, so the four connections are
  // established under the old credentials and there is still plenty of load to come.
  ASSERT_TRUE(load.wait_for_output("progress: 10% done", std::chrono::seconds(60))) << load.out() << load.err();

  // Each file is replaced whole, as the enrollment writes them.
  const auto identity = dir_ / "identity";
  // The text is written beside the target and then renamed over it. Within one directory the
  // rename is atomic, so a reader sees the old file or the new one, never a partial one.
  auto replace = [&](const std::string& name, const std::string& text) {
    ts::write_file(identity / (name + ".next"), text);
    std::filesystem::rename(identity / (name + ".next"), identity / name);
  };
  // After this rename the key on disk no longer matches the certificate beside it, until the next
  // line replaces that too. The notification is held back until all three files are in place.
  replace("data_gateway_key.pem", next_leaf.key_pem);
  replace("data_gateway_cert.pem", next_leaf.chain(quorvel::testing::Chain::LeafIntermediate));
  replace("ca.pem", next_ca.bundle_pem());
  link::gateway_credentials_changed().notify_one();

  const std::vector<std::string> new_root = {"--cacert", (dir_ / "next-root.pem").string()};
  // Trusts just the new root, so a 200 proves that the new leaf was presented. The client
  // certificate in `extra` tests the worker CA in the same request.
  auto fresh = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = new_root;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-H", std::string("Authorization: Bearer ") + kDataToken, engine("/v1/models")});
    return ts::curl(args);
  };
  EXPECT_TRUE(ts::wait_until([&] {
    return fresh({"--cert", (dir_ / "next-client.pem").string(), "--key", (dir_ / "next-client.key").string()}).status == 200;
  }));
  // Read before wait(), which lets the load run to its end. "finished in" is part of h2load's
  // closing summary, so its absence means that requests were still going when the new credentials
  // answered.
  const bool rotated_under_load = load.out().find("finished in") == std::string::npos;
  const auto result = load.wait(std::chrono::minutes(3));
  const auto figures = ts::parse_h2load(result.exit_code, result.out + result.err);
  EXPECT_TRUE(rotated_under_load) << "the load ended before the new credentials were served";
  EXPECT_EQ(figures.errored, 0u) << figures.output;
  EXPECT_EQ(figures.status_2xx, 6000u) << figures.output;
  // The old CA's clients are refused on new handshakes.
  const auto old_client = fresh({"--cert", (dir_ / "client.pem").string(), "--key", (dir_ / "client.key").string()});
  // The server's leaf verifies against the new root, as the successful request above showed, so
  // this failure is down to the client certificate.
  EXPECT_NE(old_client.exit_code, 0);
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// One request over a TLS connection that openssl s_client opens: a new session written to
// `session` or, with `resume`, the session read from it offered again. `extra` adds options (a
// protocol version, a client certificate).
quorvel::testing::ProcessResult s_client_request(std::uint16_t port, const std::filesystem::path& root,
                                                 const std::filesystem::path& session, bool resume,
                                                 std::vector<std::string> extra, const std::string& target) {
  // -ign_eof matters for the session file as well as for the answer: TLS 1.3 tickets arrive after
  // the handshake, so s_client has to keep reading to receive one. "Connection: close" makes the
  // gateway end the connection, and with it the process. The data token is sent regardless of
  // `extra`.
  quorvel::testing::ProcessOptions options;
  options.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", root.string(), "-ign_eof",
                  resume ? "-sess_in" : "-sess_out", session.string()};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.stdin_data = "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kDataToken +
                       "\r\nConnection: close\r\n\r\n";
  return quorvel::testing::run_process("/usr/bin/openssl", options);
}

// A client that offers the session of its last connection again resumes it, over TLS 1.2 (the
// server's session cache and tickets) and TLS 1.3 (tickets), with and without a client
// certificate, and is served on the resumed session.
TEST_F(DataGateway, SessionsResume) {
  const std::vector<std::string> worker_cert = {"-cert", (dir_ / "client.pem").string(), "-key",
                                                (dir_ / "client.key").string()};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool with_certificate;
  };
  // In TLS 1.2, -no_ticket leaves the server's session cache as the way to resume. The worker
  // certificate cases matter because a resumed handshake does not send the certificate again.
  const Case cases[] = {
      {"TLS 1.2", {"-tls1_2"}, false},
      {"TLS 1.2 without tickets", {"-tls1_2", "-no_ticket"}, false},
      {"TLS 1.3", {"-tls1_3"}, false},
      {"TLS 1.2 with a worker certificate", {"-tls1_2"}, true},
      {"TLS 1.3 with a worker certificate", {"-tls1_3"}, true},
  };
  const std::string target = "/engine/" + std::to_string(engine_.port()) + "/v1/models";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto options = c.options;
    if (c.with_certificate) options.insert(options.end(), worker_cert.begin(), worker_cert.end());
    // A file per case, so a case cannot resume a session that an earlier one left behind.
    const auto session = dir_ / ("session-" + std::to_string(i));
    const auto first = s_client_request(port_, dir_ / "root.pem", session, false, options, target);
    ASSERT_NE(first.out.find("HTTP/1.1 200"), std::string::npos) << c.name << first.out << first.err;
    // s_client reports a full handshake on a line beginning "New, " and a resumed one on a line
    // beginning "Reused, ". The leading newline ties the match to the start of a line.
    EXPECT_NE(first.out.find("\nNew, "), std::string::npos) << c.name << first.out;
    ASSERT_TRUE(std::filesystem::exists(session)) << c.name;
    const auto again = s_client_request(port_, dir_ / "root.pem", session, true, options, target);
    EXPECT_NE(again.out.find("\nReused, "), std::string::npos) << c.name << again.out << again.err;
    EXPECT_NE(again.out.find("HTTP/1.1 200"), std::string::npos) << c.name << again.out << again.err;
    EXPECT_NE(again.out.find("engine says /v1/models"), std::string::npos) << c.name << again.out;
  }
}

// libcurl keeps the session of its first connection and offers it on the next: two transfers
// in one process, each on a connection of its own, both succeed and the second resumes.
TEST_F(DataGateway, CurlResumesOnItsSecondConnection) {
  // The first entry caps the version at TLS 1.2, the second sets TLS 1.3 as the minimum, so both
  // forms of resumption are covered.
  const std::vector<std::vector<std::string>> versions = {{"--tls-max", "1.2"}, {"--tlsv1.3"}};
  for (const auto& version : versions) {
    // The URL here and the one call() appends make two transfers. "Connection: close" forces the
    // second onto a new connection; without it curl would reuse the first and have no session to
    // resume. curl numbers connections from 0, so "(#1)" below is the second.
    std::vector<std::string> extra = {"-v", "-H", "Connection: close", engine("/v1/models")};
    extra.insert(extra.end(), version.begin(), version.end());
    const auto result = call(engine("/v1/models"), extra);
    EXPECT_EQ(result.exit_code, 0) << version[0] << result.headers;
    EXPECT_EQ(result.body, "engine says /v1/modelsengine says /v1/models") << version[0] << result.headers;
    EXPECT_NE(result.headers.find("SSL re-using session ID"), std::string::npos) << version[0] << result.headers;
    // Two connections, not one kept alive.
    EXPECT_NE(result.headers.find("(#1)"), std::string::npos) << version[0] << result.headers;
  }
}

// Once the worker CA is replaced, a session made under the old one is not resumed: the client
// goes through a full handshake, where the old CA's certificate is refused, over either
// version and whichever way the session is carried (server cache, ticket).
TEST_F(DataGateway, ReplacedWorkerCaEndsOldSessions) {
  const std::vector<std::string> worker_cert = {"-cert", (dir_ / "client.pem").string(), "-key",
                                                (dir_ / "client.key").string()};
  const std::vector<std::vector<std::string>> versions = {{"-tls1_2"}, {"-tls1_2", "-no_ticket"}, {"-tls1_3"}};
  const std::string target = "/engine/" + std::to_string(engine_.port()) + "/v1/models";
  // Each session is first shown to resume. Without that, a missing "Reused" after the CA change
  // could just mean that the session had never been usable.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    auto options = versions[i];
    options.insert(options.end(), worker_cert.begin(), worker_cert.end());
    const auto first = s_client_request(port_, dir_ / "root.pem", dir_ / ("old-" + std::to_string(i)), false, options, target);
    ASSERT_NE(first.out.find("HTTP/1.1 200"), std::string::npos) << versions[i][0] << first.out << first.err;
    // Resumable while the CA stays.
    const auto resumed = s_client_request(port_, dir_ / "root.pem", dir_ / ("old-" + std::to_string(i)), true, options, target);
    ASSERT_NE(resumed.out.find("\nReused, "), std::string::npos) << versions[i][0] << resumed.out << resumed.err;
  }

  // The gateway's own certificate stays, so root.pem still verifies the server throughout, and
  // only the CA that client certificates are checked against changes.
  quorvel::testing::TestCa next_ca;
  const auto next_client = next_ca.client_leaf("next-worker");
  ts::write_file(dir_ / "next-client.pem", next_client.chain(quorvel::testing::Chain::LeafIntermediate));
  ts::write_file(dir_ / "next-client.key", next_client.key_pem);
  ts::write_file(identity_dir() / "ca.pem.next", next_ca.bundle_pem());
  std::filesystem::rename(identity_dir() / "ca.pem.next", identity_dir() / "ca.pem");
  link::gateway_credentials_changed().notify_one();
  // An assertion, not an expectation: until a client of the new CA is accepted, the old CA may
  // still be in force and the checks below would prove nothing.
  ASSERT_TRUE(ts::wait_until([&] {
    return call(engine("/v1/models"),
                {"--cert", (dir_ / "next-client.pem").string(), "--key", (dir_ / "next-client.key").string()})
               .status == 200;
  }));

  for (std::size_t i = 0; i < versions.size(); ++i) {
    auto options = versions[i];
    options.insert(options.end(), worker_cert.begin(), worker_cert.end());
    const auto again = s_client_request(port_, dir_ / "root.pem", dir_ / ("old-" + std::to_string(i)), true, options, target);
    // Both checks are needed. A missing "Reused" shows that the old session was not taken up, and
    // the missing 200 shows that the full handshake that followed did not let the old certificate
    // through.
    EXPECT_EQ(again.out.find("\nReused, "), std::string::npos) << versions[i][0] << again.out;
    EXPECT_EQ(again.out.find("HTTP/1.1 200"), std::string::npos) << versions[i][0] << again.out;
  }
  // Sessions of the new CA resume.
  const std::vector<std::string> next_cert = {"-tls1_3", "-cert", (dir_ / "next-client.pem").string(), "-key",
                                              (dir_ / "next-client.key").string()};
  // The counterpart to the loop above: resumption still works after the change, so the old
  // sessions did not fail merely because resumption had stopped altogether.
  const auto fresh = s_client_request(port_, dir_ / "root.pem", dir_ / "next-session", false, next_cert, target);
  ASSERT_NE(fresh.out.find("HTTP/1.1 200"), std::string::npos) << fresh.out << fresh.err;
  const auto resumed = s_client_request(port_, dir_ / "root.pem", dir_ / "next-session", true, next_cert, target);
  EXPECT_NE(resumed.out.find("\nReused, "), std::string::npos) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("HTTP/1.1 200"), std::string::npos) << resumed.out;
}

TEST(PeerWorkerId, FromCertificateUris) {
  quorvel::testing::TempDir dir;
  // Returns the DER bytes of a new self-signed certificate with the given subjectAltName, or with
  // no such extension when `san` is empty. Calls share the same two file names, which is fine
  // because the bytes are read before the next call overwrites them.
  auto make = [&](const std::string& san) {
    const auto key = dir / "k.pem";
    const auto cert = dir / "c.der";
    quorvel::testing::ProcessOptions options;
    options.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    key.string(), "-out", cert.string(), "-outform", "DER", "-subj", "/CN=w", "-days", "1"};
    if (!san.empty()) {
      options.args.push_back("-addext");
      options.args.push_back("subjectAltName=" + san);
    }
    const auto result = quorvel::testing::run_process("/usr/bin/openssl", options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::ifstream in(cert, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // An id needs a URI with a query part: the same URI without "?x=1" yields nothing in the next
  // check.
  EXPECT_EQ(peer_worker_id(make("URI:vrel://worker/node-7?x=1")), "node-7");
  EXPECT_EQ(peer_worker_id(make("URI:vrel://worker/node-7")), std::nullopt);
  // "%2F" decodes to a slash, and an id containing one is refused. Decoding itself works, as
  // "n%20m" giving "n m" shows further down.
  EXPECT_EQ(peer_worker_id(make("URI:vrel://worker/a%2Fb?x")), std::nullopt);
  // Two different ids in one certificate are ambiguous and give no id. The next line repeats one
  // id with different queries and adds a DNS name: the agreeing URIs count as one and the DNS
  // entry is ignored.
  EXPECT_EQ(peer_worker_id(make("URI:vrel://worker/a?x,URI:vrel://worker/b?y")), std::nullopt);
  EXPECT_EQ(peer_worker_id(make("URI:vrel://worker/a?x,URI:vrel://worker/a?y,DNS:x")), "a");
  EXPECT_EQ(peer_worker_id(make("URI:vrel://worker/n%20m?x")), "n m");
  EXPECT_EQ(peer_worker_id(make("")), std::nullopt);
  // Bytes that are not a certificate end in an empty result, not in an exception.
  EXPECT_EQ(peer_worker_id("not a certificate"), std::nullopt);
}

// "/v2/..." is served by the registry routes the settings carry (a layer above the gateway),
// with the run's relay state; without them those paths have no route.
class DataGatewayRegistryRoutes : public ts::RunningGateway {
 protected:
  DataGatewayRegistryRoutes() : RunningGateway(2) {}
  // Writes the identity but does not start the gateway, because the two tests start it with
  // different settings: one with registry routes, one without.
  void SetUp() override { write_gateway_identity("node-gw", kDataToken); }
  // Sends no token, so the status shows whether a path was decided before the relay's token check
  // or by it.
  ts::CurlResult get(const std::string& path) {
    return ts::curl({"--cacert", (dir_ / "root.pem").string(), gateway_url(path)});
  }
};

TEST_F(DataGatewayRegistryRoutes, ServeTheRegistryPaths) {
  DataGatewaySettings settings;
  // The coroutine lambda captures nothing and takes its arguments by value. They therefore live in
  // the coroutine's own frame, and it does not depend on how long the lambda object lasts.
  settings.registry_routes = [](HttpRequest request, std::shared_ptr<RelayState> state,
                                std::optional<std::string>) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse response;
    // Joins the path with the node id from the relay state. Getting "node-gw" back, the name given
    // in SetUp, proves that the handler received the state of this running gateway.
    response.body = std::string(request.path()) + " of " + *state->source_node_id.load();
    co_return response;
  };
  serve(std::move(settings));
  const auto routed = get("/v2/library/x/manifests/1");
  EXPECT_EQ(routed.status, 200) << routed.body;
  EXPECT_EQ(routed.body, "/v2/library/x/manifests/1 of node-gw");
  EXPECT_EQ(get("/v3/x").status, 401);  // other paths still go to the relay's token check
}

TEST_F(DataGatewayRegistryRoutes, WithoutThemTheRegistryPathsHaveNoRoute) {
  serve();
  const auto refused = get("/v2/library/x/manifests/1");
  // 404 although no token was sent: without registry routes these paths are turned away before the
  // token check, unlike /v3/x in the test above, which gets 401.
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(ts::header_value(refused, "content-type"), "application/json");
}

}  // namespace
}  // namespace quorvel::gateway
