// The relay's kept-alive engine connections, seen from both ends: curl and h2load through the
// running data gateway, and an engine that counts the connections it accepts and holds. One
// runtime thread, so every client connection is on the same lane and shares its pool.
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "core/gateway_stream_gate.hpp"
#include "docker/engine_route_table.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/engine_pool.hpp"
#include "gateway/traffic.hpp"
#include "gateway/wire.hpp"
#include "gateway_fixture.hpp"
#include "running_gateway.hpp"
#include "keep_alive_engine.hpp"
#include "link/incoming.hpp"
#include "link/registration.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gateway {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;
using quorvel::testing::ScopedEnv;

constexpr const char* kPoolDataToken = "pool-data-token";
constexpr const char* kPoolOwner = "pool-engine";

class EnginePoolRelay : public ts::RunningGateway {
 protected:
  EnginePoolRelay() : RunningGateway(1) {}

  void SetUp() override {
    write_gateway_identity("node-pool", kPoolDataToken);
    serve();
  }

  void TearDown() override {
    stop_gateway();
    docker::remove_engine_routes(kPoolOwner);
    docker::remove_engine_routes("pool-engine-next");
    set_engine_pool_limits(limits_before_);
  }

  std::string url(const ts::KeepAliveEngine& engine, const std::string& tail) const {
    return gateway_url("/engine/" + std::to_string(engine.port()) + tail);
  }

  // One curl run: its requests follow each other on one client connection.
  ts::CurlResult call(std::vector<std::string> args) {
    auto all = trusted_args(kPoolDataToken);
    all.insert(all.end(), args.begin(), args.end());
    return ts::curl(all);
  }

  EnginePoolLimits limits_before_ = engine_pool_limits();
};

// curl's arguments for one request of `method` with a small body where the method has one.
std::vector<std::string> method_args(const std::string& method) {
  if (method == "GET") return {};
  if (method == "HEAD") return {"-I"};
  return {"-X", method, "-H", "Content-Type: text/plain", "-d", "payload"};
}

// Three requests in a row: one engine connection serves them all when every answer ended
// where its framing said; an answer that ends by closing, says "close", is HTTP/1.0 or is
// followed by stray bytes leaves a connection nobody may use again (a POST, which is never
// sent twice, would fail on it).
TEST_F(EnginePoolRelay, KeptOnlyAfterAWellDelimitedAnswer) {
  struct Case {
    const char* method;
    const char* tail;
    int status;
    std::string one_body;  // what the client gets for one request
    std::size_t connections;
  };
  const std::vector<Case> cases = {
      {"GET", "/ok", 200, "ok /ok", 1},          {"POST", "/ok", 200, "ok /ok", 1},
      {"HEAD", "/ok", 200, "", 1},               {"GET", "/chunked", 200, "ok /chunked", 1},
      {"GET", "/empty", 204, "", 1},             {"POST", "/close", 200, "ok /close", 3},
      {"GET", "/eof", 200, "ok /eof", 3},        {"POST", "/http10", 200, "ok /http10", 3},
      {"GET", "/extra", 200, "ok /extra", 3},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + " " + c.tail;
    ts::KeepAliveEngine engine;
    docker::insert_engine_route(engine.port(), kPoolOwner, "127.0.0.1");
    auto args = method_args(c.method);
    for (int i = 0; i < 3; ++i) args.push_back(url(engine, c.tail));
    const auto result = call(args);
    EXPECT_EQ(result.exit_code, 0) << label << result.headers;
    EXPECT_EQ(result.status, c.status) << label;
    // curl -I writes the heads where the bodies would go.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(result.body, c.one_body + c.one_body + c.one_body) << label;
    }
    EXPECT_EQ(engine.seen(label), 3u) << label;
    EXPECT_EQ(engine.accepted(), c.connections) << label;
    EXPECT_TRUE(ts::wait_until(counts_idle)) << label;
    docker::remove_engine_routes(kPoolOwner);
  }
}

// A client that closes its connection after each answer is answered "close", while the engine
// connection stays for the next client.
TEST_F(EnginePoolRelay, ClientConnectionCloseIsNotPassedToTheEngine) {
  ts::KeepAliveEngine engine;
  docker::insert_engine_route(engine.port(), kPoolOwner, "127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    const auto result = call({"-H", "Connection: close", url(engine, "/ok")});
    EXPECT_EQ(result.status, 200) << result.headers;
    EXPECT_EQ(result.body, "ok /ok");
    EXPECT_EQ(base::ascii_lowercase(ts::header_value(result, "connection")), "close") << result.headers;
  }
  EXPECT_EQ(engine.seen("GET /ok"), 3u);
  EXPECT_EQ(engine.accepted(), 1u);
}

// A kept connection the engine has closed. Closed while idle, it is noticed before use and
// every method goes out once on a fresh connection. Closed under a request without an answer,
// only a request that may be sent twice is sent again; a POST is answered 502 and reached
// the engine once.
TEST_F(EnginePoolRelay, KeptConnectionsTheEngineClosed) {
  struct Case {
    const char* method;
    bool idle_close;  // else: the engine drops every kept request unanswered
    int status;
    std::size_t engine_saw;
    std::size_t connections;
  };
  const std::vector<Case> cases = {
      {"GET", true, 200, 1, 2},  {"POST", true, 200, 1, 2}, {"GET", false, 200, 2, 2},
      {"PUT", false, 200, 2, 2}, {"POST", false, 502, 1, 1},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.method) + (c.idle_close ? " after idle close" : " dropped unanswered");
    ts::KeepAliveEngineOptions options;
    if (c.idle_close) options.idle_close = 100ms;
    options.drop_kept_requests = !c.idle_close;
    ts::KeepAliveEngine engine(options);
    docker::insert_engine_route(engine.port(), kPoolOwner, "127.0.0.1");
    ASSERT_EQ(call({url(engine, "/ok")}).status, 200) << label;
    if (c.idle_close) {
      ASSERT_TRUE(ts::wait_until([&] { return engine.idle_closed() == 1; })) << label;
    }
    auto args = method_args(c.method);
    args.push_back(url(engine, "/second"));
    const auto result = call(args);
    EXPECT_EQ(result.status, c.status) << label << result.body;
    if (c.status == 200) {
      EXPECT_EQ(result.body, "ok /second") << label;
    } else {
      EXPECT_NE(result.body.find("engine unavailable"), std::string::npos) << label << result.body;
    }
    EXPECT_EQ(engine.seen(std::string(c.method) + " /second"), c.engine_saw) << label;
    EXPECT_EQ(engine.accepted(), c.connections) << label;
    EXPECT_TRUE(ts::wait_until(counts_idle)) << label;
    docker::remove_engine_routes(kPoolOwner);
  }
}

// Server-sent events reach the client while the engine is still producing them, and the
// connection serves the next request once the stream ended.
TEST_F(EnginePoolRelay, EventStreamStreamsAndKeepsItsConnection) {
  ts::KeepAliveEngine engine;
  docker::insert_engine_route(engine.port(), kPoolOwner, "127.0.0.1");
  quorvel::testing::ProcessOptions options;
  options.args = {"-sS", "-N", "--noproxy", "*", "--cacert", (dir_ / "root.pem").string(), "-H",
                  std::string("Authorization: Bearer ") + kPoolDataToken, url(engine, "/sse")};
  auto stream = quorvel::testing::ChildProcess::start("/usr/bin/curl", options);
  ASSERT_TRUE(stream.wait_for_output("data: event-0\n\n", 30s)) << stream.out() << stream.err();
  EXPECT_EQ(stream.out().find("event-1"), std::string::npos);
  engine.release_events();
  const auto streamed = stream.wait(30s);
  EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
  EXPECT_EQ(streamed.out, "data: event-0\n\ndata: event-1\n\ndata: event-2\n\n");
  EXPECT_EQ(call({url(engine, "/ok")}).body, "ok /ok");
  EXPECT_EQ(engine.accepted(), 1u);
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// Kept connections are closed once idle for the pool's time, and a route that now names
// another workload on the same port gets a connection of its own.
TEST_F(EnginePoolRelay, IdleConnectionsCloseAndRouteChangesGetNewOnes) {
  set_engine_pool_limits({.max_idle_per_engine = 32, .idle_timeout = 300ms});
  ts::KeepAliveEngine engine;
  docker::insert_engine_route(engine.port(), kPoolOwner, "127.0.0.1");
  ASSERT_EQ(call({url(engine, "/ok")}).status, 200);
  EXPECT_EQ(engine.accepted(), 1u);
  EXPECT_TRUE(ts::wait_until([&] { return engine.open_connections() == 0; }, 10s));

  set_engine_pool_limits({.max_idle_per_engine = 32, .idle_timeout = 60s});
  ASSERT_EQ(call({url(engine, "/ok"), url(engine, "/ok")}).status, 200);
  EXPECT_EQ(engine.accepted(), 2u);
  docker::insert_engine_route(engine.port(), "pool-engine-next", "127.0.0.1");
  ASSERT_EQ(call({url(engine, "/ok"), url(engine, "/ok")}).status, 200);
  EXPECT_EQ(engine.accepted(), 3u);
  EXPECT_EQ(engine.seen("GET /ok"), 5u);
}

// h2load's clients at once: the engine never sees more connections than requests in flight,
// every answer is whole, and past the cap connections given back are closed.
TEST_F(EnginePoolRelay, ConcurrentClientsStayWithinConcurrencyAndCap) {
  const std::string bearer = std::string("authorization: Bearer ") + kPoolDataToken;
  for (const std::size_t cap : {32u, 1u}) {
    set_engine_pool_limits({.max_idle_per_engine = cap, .idle_timeout = 60s});
    ts::KeepAliveEngine engine;
    docker::insert_engine_route(engine.port(), kPoolOwner, "127.0.0.1");
    const auto load = ts::h2load({"-n", "800", "-c", "4", "-H", bearer, url(engine, "/ok")});
    EXPECT_EQ(load.status_2xx, 800u) << "cap " << cap << load.output;
    EXPECT_EQ(load.data_bytes, 800u * std::string("ok /ok").size()) << "cap " << cap;
    EXPECT_EQ(engine.seen("GET /ok"), 800u) << "cap " << cap;
    if (cap > 4) {
      EXPECT_LE(engine.accepted(), 4u) << "cap " << cap;
    }
    EXPECT_TRUE(ts::wait_until([&] { return engine.open_connections() <= cap; })) << "cap " << cap;
    EXPECT_TRUE(ts::wait_until(counts_idle));
    docker::remove_engine_routes(kPoolOwner);
  }
}

}  // namespace
}  // namespace quorvel::gateway
