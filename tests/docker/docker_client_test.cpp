// The Docker Engine API client against the fake engine API on a Unix socket: request
// encoding (version prefix, query, hostile ids), listing decoders, error texts, time-outs,
// connection reuse and streams; and connect_docker's socket rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "base/async.hpp"
#include "docker/docker_client.hpp"
#include "docker/engine_containers.hpp"
#include "support/fake_engine_api.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::docker {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::EngineApiReply;
using quorvel::testing::EngineApiRequest;
using quorvel::testing::FakeEngineApi;
using Json = nlohmann::ordered_json;

// Members are built in declaration order, so dir_ exists before api_ takes its socket path, and
// the directory is destroyed last. A test registers replies with api_.on, drives a client
// coroutine through run, and then reads what reached the fake from api_.requests().
class DockerClientTest : public ::testing::Test {
 protected:
  // The runtime is started here so that a test body can call run at once; the destructor pairs it
  // with stop and join.
  DockerClientTest() : api_(dir_.path() / "engine.sock"), runtime_(2) { runtime_.start(); }
  // A destructor body runs before the members are destroyed, so the runtime has been stopped and
  // joined by the time api_ and dir_ go away.
  ~DockerClientTest() override {
    runtime_.stop();
    runtime_.join();
  }

  // Blocks the test thread until the coroutine has finished. An asio::awaitable can only be moved,
  // hence the by-value parameter and the move.
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }
  // Builds a new client per call. Tests that depend on connection reuse keep one client in a
  // variable instead of calling this twice.
  DockerClient client(std::chrono::steady_clock::duration timeout = kDockerRequestTimeout) const {
    return DockerClient(api_.socket_path(), timeout);
  }

  quorvel::testing::TempDir dir_;
  FakeEngineApi api_;
  base::Runtime runtime_;
};

// Leaves the method at its default; the requests built here are answered by routes registered for
// GET.
DockerRequest get(std::string path) {
  DockerRequest r;
  r.path = std::move(path);
  return r;
}

// No route is registered for the ping, so the fake answers it by itself. Exactly one recorded
// request shows that the client sends no extra round trip, such as a version negotiation, before
// its first call.
TEST_F(DockerClientTest, PingNamesApiVersion145) {
  // The temporary client lives until the end of the full expression, and run blocks inside it, so
  // the coroutine may refer to the client while it is running.
  const auto result = run(client().ping());
  ASSERT_TRUE(result) << result.error().message();
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1.45/_ping");
  EXPECT_EQ(requests[0].version, "1.45");
  // HTTP/1.1 demands a Host header even over a Unix socket, where no host name is involved.
  EXPECT_TRUE(requests[0].header("Host"));
}

// The three entries are a full one, one whose lists are null and one without an id. Nulls must
// decode like empty lists, and a missing id must leave the optional empty without failing the
// whole listing.
TEST_F(DockerClientTest, ContainerListingSendsOptionsAndDecodesNullsAndPorts) {
  api_.on("GET", "/containers/json", [](const EngineApiRequest&) {
    return EngineApiReply::json(200, Json::parse(R"([
      {"Id": "abc123", "Names": ["/recipe-one"], "Image": "img:1", "Created": 1700000000,
       "Ports": [{"IP": "127.0.0.1", "PrivatePort": 8000, "PublicPort": 18000, "Type": "tcp"},
                 {"PrivatePort": 9000, "Type": "udp"}],
       "Labels": {"vrel.workload": "w1"}, "State": "running", "Status": "Up 1 minute",
       "Mounts": [], "HostConfig": {"NetworkMode": "host"}},
      {"Id": "def456", "Names": null, "Ports": null, "Labels": null, "State": "exited"},
      {"Names": ["/no-id"]}
    ])"));
  });
  ListContainersOptions options;
  options.all = true;
  options.filters = {{"status", {"running"}}, {"label", {"a=b c"}}};
  const auto listed = run(client().list_containers(options));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);

  const auto& first = (*listed)[0];
  EXPECT_EQ(first.id, "abc123");
  EXPECT_EQ(first.names, std::vector<std::string>{"/recipe-one"});
  EXPECT_EQ(first.image, "img:1");
  EXPECT_EQ(first.created, 1700000000);
  // The second port has neither IP nor PublicPort in the reply: the absent address becomes an
  // empty string, the absent public port an empty optional rather than 0.
  const std::vector<PortSummary> ports = {{"127.0.0.1", 8000, 18000, "tcp"}, {"", 9000, std::nullopt, "udp"}};
  EXPECT_EQ(first.ports, ports);
  EXPECT_EQ(first.labels, (std::map<std::string, std::string>{{"vrel.workload", "w1"}}));
  EXPECT_EQ(first.state, "running");
  EXPECT_TRUE((*listed)[1].names.empty());
  EXPECT_TRUE((*listed)[1].labels.empty());
  EXPECT_FALSE((*listed)[2].id);

  const auto request = api_.requests().at(0);
  EXPECT_EQ(request.path, "/containers/json");
  EXPECT_EQ(request.query_value("all"), "true");
  EXPECT_EQ(request.query_value("size"), "false");
  // An unset limit is left out of the query altogether, while all and size are sent even when
  // false.
  EXPECT_FALSE(request.query_value("limit"));
  // ordered_json compares objects including their key order, so this also fixes that label goes
  // out before status although the options name status first. The fallback text null parses, so a
  // missing filters value fails the comparison instead of throwing.
  EXPECT_EQ(Json::parse(request.query_value("filters").value_or("null")),
            Json::parse(R"({"label": ["a=b c"], "status": ["running"]})"));
  // The filter value a=b c contains a space. Sent raw, it would end the target early in the
  // request line, so it has to be percent-encoded.
  EXPECT_EQ(request.target.find(' '), std::string::npos) << request.target;
}

// Default options still send all=false explicitly, but an empty filter map produces no filters
// parameter at all.
TEST_F(DockerClientTest, ListingWithoutStoppedOnesSendsAllFalseAndNoFilters) {
  api_.on("GET", "/containers/json", [](const EngineApiRequest&) { return EngineApiReply::json(200, Json::array()); });
  const auto listed = run(client().list_containers(ListContainersOptions{}));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  const auto request = api_.requests().at(0);
  EXPECT_EQ(request.query_value("all"), "false");
  EXPECT_FALSE(request.query_value("filters"));
}

// Null RepoTags and RepoDigests, which the second image has, must read as empty lists, and keys
// such as Created or Containers may be missing from an entry.
TEST_F(DockerClientTest, ImageListingReadsTagsDigestsAndSize) {
  api_.on("GET", "/images/json", [](const EngineApiRequest&) {
    return EngineApiReply::json(200, Json::parse(R"([
      {"Id": "sha256:aa", "RepoTags": ["engine:1", "engine:latest"],
       "RepoDigests": ["registry.local/engine@sha256:bb"], "Size": 123456789012, "Created": 5,
       "SharedSize": -1, "Containers": -1, "Labels": null},
      {"Id": "sha256:cc", "RepoTags": null, "RepoDigests": null, "Size": 1}
    ])"));
  });
  const auto images = run(client().list_images());
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].id, "sha256:aa");
  EXPECT_EQ((*images)[0].repo_tags, (std::vector<std::string>{"engine:1", "engine:latest"}));
  EXPECT_EQ((*images)[0].repo_digests, std::vector<std::string>{"registry.local/engine@sha256:bb"});
  // 123456789012 is above 4294967295, the largest 32-bit unsigned value, so this fails if the size
  // is narrowed on its way through the decoder.
  EXPECT_EQ((*images)[0].size, 123456789012);
  EXPECT_TRUE((*images)[1].repo_tags.empty());
  EXPECT_TRUE((*images)[1].repo_digests.empty());
  EXPECT_TRUE(api_.requests().at(0).query.empty()) << "the engine's default options";
}

// A field of the wrong type fails the whole listing, in contrast to a missing container id, which
// is tolerated. The message names the value found and the type wanted.
TEST_F(DockerClientTest, MalformedListingIsADecodeError) {
  api_.on("GET", "/images/json", [](const EngineApiRequest&) {
    return EngineApiReply::json(200, Json::parse(R"([{"Id": 5}])"));
  });
  const auto images = run(client().list_images());
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().kind, DockerError::Kind::Decode);
  EXPECT_EQ(images.error().message(),
            "Docker engine reply could not be decoded: invalid type: integer `5`, expected a string");
}

// The engine's reason can arrive in a JSON error object or as plain text. Both must end up in
// detail, with the HTTP status beside it and the kind set to Status.
TEST_F(DockerClientTest, RefusalCarriesStatusAndEngineMessage) {
  api_.on("GET", "/containers/{id}/json", [](const EngineApiRequest& r) {
    return EngineApiReply::error(404, "No such container: " + r.params.at("id"));
  });
  api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) {
    // The text ends in a newline that detail must not keep, because the detail is placed into
    // one-line messages.
    return EngineApiReply::text(409, "removal of container x is already in progress\n");
  });
  const auto inspected = run(client().request_json(get(container_path("missing", "json"))));
  ASSERT_FALSE(inspected);
  // The comparison covers kind, status and detail together; message() is then composed from the
  // last two, as the next check shows.
  EXPECT_EQ(inspected.error(), (DockerError{DockerError::Kind::Status, 404, "No such container: missing"}));
  EXPECT_EQ(inspected.error().message(), "Docker engine answered status 404: No such container: missing");

  DockerRequest remove;
  remove.method = "DELETE";
  remove.path = container_path("x");
  const auto removed = run(client().request(remove));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().status, 409);
  EXPECT_EQ(removed.error().detail, "removal of container x is already in progress");

  // Unrouted: the fake's 404.
  const auto unknown = run(client().request(get("/nowhere")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail, "page not found");
}

// container_path must encode an id so that the server decodes the same bytes from a single
// segment. For example, the id . sent raw gives /containers/./json, which normalises to
// /containers/json, the listing route. That route answers 500 here, so such a slip fails the
// request.
TEST_F(DockerClientTest, HostileIdsStayOnePathSegmentAndOneQueryValue) {
  api_.on("GET", "/containers/{id}/json", [](const EngineApiRequest& r) {
    return EngineApiReply::json(200, Json{{"Id", r.params.at("id")}});
  });
  api_.on("GET", "/containers/json", [](const EngineApiRequest&) {
    return EngineApiReply::error(500, "reached the listing");
  });
  // Each id aims at a different rule. An id of %2F must have its percent sign encoded again, or it
  // would decode to a slash; a+b must not come back with a space; the control characters must not
  // reach the request line.
  const std::string ids[] = {"a/b", "..", ".", "../json", "x?all=1", "y#frag", "%2F", "a b&c=d", "ü\n\r\x01", "a+b"};
  for (const auto& id : ids) {
    // Clearing per round makes at(0) the request of the current id.
    api_.clear_requests();
    const auto reply = run(client().request_json(get(container_path(id, "json"))));
    ASSERT_TRUE(reply) << id << ": " << reply.error().message();
    EXPECT_EQ((*reply)["Id"], id);
    const auto request = api_.requests().at(0);
    // The three segments are containers, the id and json. An id such as a/b that was not encoded
    // would give four.
    EXPECT_EQ(request.segments.size(), 3u) << request.target;
    EXPECT_TRUE(request.query.empty()) << request.target;
    EXPECT_EQ(request.target.find_first_of("?# \r\n"), std::string::npos) << request.target;
  }

  api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
  DockerRequest remove;
  remove.method = "DELETE";
  remove.path = container_path("id");
  // Sent raw, force=true&v=true would arrive as two parameters and switch on v. The fake must see
  // exactly two pairs with their values whole.
  remove.query = {{"force", "true&v=true"}, {"link", "a=b"}};
  ASSERT_TRUE(run(client().request(remove)));
  // The last request of the loop is still recorded, so the removal is taken from the back.
  const auto request = api_.requests().back();
  EXPECT_EQ(request.query, (std::vector<std::pair<std::string, std::string>>{{"force", "true&v=true"}, {"link", "a=b"}}));
}

// Image names legitimately contain slashes, colons and @, as in registry.lan:5000/team/model:v1,
// yet image_path has to deliver the name as one segment that decodes to the same text.
TEST_F(DockerClientTest, ImageNamesStayOnePathSegmentAndARemoveKeepsVolumesAndLinks) {
  api_.on("GET", "/images/{name}/json", [](const EngineApiRequest& r) {
    return EngineApiReply::json(200, Json{{"Id", r.params.at("name")}});
  });
  const std::string names[] = {"registry.lan:5000/team/model:v1", "model@sha256:0f1e", "..", "x?all=1", "a b#c"};
  for (const auto& name : names) {
    api_.clear_requests();
    const auto reply = run(client().request_json(engine_request("GET", image_path(name, "json"))));
    ASSERT_TRUE(reply) << name << ": " << reply.error().message();
    EXPECT_EQ((*reply)["Id"], name);
    const auto request = api_.requests().at(0);
    EXPECT_EQ(request.segments.size(), 3u) << request.target;
    EXPECT_TRUE(request.query.empty()) << request.target;
  }

  api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
  api_.clear_requests();
  ASSERT_TRUE(run(client().request(remove_container_request("forced"))));
  // The second argument is the force flag, and leaving it out means true. Both forms send v and
  // link as false explicitly, so a removal leaves the container's volumes and links alone.
  ASSERT_TRUE(run(client().request(remove_container_request("gentle", false))));
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].params.at("id"), "forced");
  EXPECT_EQ(requests[0].query, (QueryParams{{"force", "true"}, {"v", "false"}, {"link", "false"}}));
  EXPECT_EQ(requests[1].query, (QueryParams{{"force", "false"}, {"v", "false"}, {"link", "false"}}));
}

// The test sets no content type itself: the client must add application/json when a body is
// present, and Content-Length: 0 when a POST has none.
TEST_F(DockerClientTest, BodiesGoOutAsJson) {
  api_.on("POST", "/containers/create", [](const EngineApiRequest&) {
    return EngineApiReply::json(201, Json{{"Id", "new"}, {"Warnings", Json::array()}});
  });
  DockerRequest create;
  create.method = "POST";
  create.path = "/containers/create";
  create.query = {{"name", "recipe-x"}};
  // The body is JSON text handed over as it stands. The empty Driver and the zero Count sit beside
  // explicit DeviceIDs, and the nested list must reach the fake unchanged.
  create.body = R"({"Image":"img","HostConfig":{"DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","1"]}]}})";
  const auto created = run(client().request_json(create));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)["Id"], "new");
  const auto request = api_.requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.json()["HostConfig"]["DeviceRequests"][0]["DeviceIDs"], Json::parse(R"(["0","1"])"));
  EXPECT_EQ(request.query_value("name"), "recipe-x");

  // A POST without a body still says so.
  api_.on("POST", "/containers/{id}/start", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
  DockerRequest start;
  start.method = "POST";
  start.path = container_path("new", "start");
  ASSERT_TRUE(run(client().request(start)));
  EXPECT_EQ(api_.requests().back().header("Content-Length"), "0");
}

// The client gives up after 200 ms while the reply is due after 120 s. The 60 s bound lies far
// from both, so it proves that the client did not wait for the answer and still passes on a slow
// machine.
TEST_F(DockerClientTest, RequestTimeOutIsReported) {
  api_.on("GET", "/slow", [](const EngineApiRequest&) {
    auto reply = EngineApiReply::text(200, "late");
    reply.delay = 120s;  // far beyond any slowness of the machine
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(client(200ms).request(get("/slow")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DockerError::Kind::Timeout);
  EXPECT_EQ(result.error().message(), "Docker engine request timed out: no complete answer within 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// The client keeps its default time-out here, and the outer 150 ms deadline is what ends the
// request. An empty outcome means the deadline fired; a DockerResult inside it, even one holding a
// Timeout error, would mean the request finished by itself.
TEST_F(DockerClientTest, CallersDeadlineCancelsARequestInFlight) {
  api_.on("GET", "/slow", [](const EngineApiRequest&) {
    auto reply = EngineApiReply::text(200, "late");
    reply.delay = 120s;
    return reply;
  });
  const auto c = client();
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run(base::with_deadline(150ms, c.request(get("/slow"))));
  EXPECT_FALSE(outcome.has_value()) << "the caller's deadline wins, not an error value";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// The first three requests share one connection: two pings, one of them from a copy, and then
// /bye. The fake closes it after that answer, so the last ping needs a second one. That makes two
// connections for four requests.
TEST_F(DockerClientTest, KeepAliveConnectionsAreReusedAndStaleOnesReplaced) {
  const auto c = client();
  ASSERT_TRUE(run(c.ping()));
  const DockerClient copy = c;  // copies share the pool
  ASSERT_TRUE(run(copy.ping()));
  EXPECT_EQ(api_.connections_accepted(), 1u);

  // The engine hangs up after answering; the next request must not fail for it.
  api_.on("GET", "/bye", [](const EngineApiRequest&) {
    auto reply = EngineApiReply::text(200, "bye");
    reply.hang_up_after = true;
    return reply;
  });
  ASSERT_TRUE(run(c.request(get("/bye"))));
  const auto after = run(c.ping());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(api_.connections_accepted(), 2u);
  // Four also means that replacing the stale connection did not deliver a request to the engine
  // twice.
  EXPECT_EQ(api_.requests().size(), 4u);
}

// The connection itself succeeds and is then closed without a reply, so the kind is Io. Connect is
// kept for a socket that cannot be reached, as in the test of the dead daemon.
TEST_F(DockerClientTest, DroppedConnectionIsAnIoError) {
  api_.on("GET", "/drop", [](const EngineApiRequest&) {
    EngineApiReply reply;
    reply.drop = true;
    return reply;
  });
  const auto result = run(client().request(get("/drop")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DockerError::Kind::Io);
  EXPECT_EQ(result.error().message(), "Docker engine connection failed: connection closed before the reply was complete");
}

TEST_F(DockerClientTest, StreamDeliversChunksAsTheyArrive) {
  api_.on("GET", "/containers/{id}/logs", [](const EngineApiRequest&) {
    EngineApiReply reply;
    reply.content_type = "application/vnd.docker.multiplexed-stream";
    reply.chunks = {quorvel::testing::docker_log_frame(1, "hello\n"), quorvel::testing::docker_log_frame(2, "oops\n")};
    // The pause keeps the two frames apart on the socket, so a client that passes data on as it
    // arrives yields at least two pieces.
    reply.chunk_interval = 50ms;
    return reply;
  });
  const auto c = client();
  // The client is a parameter and not a capture: a coroutine frame keeps its own copy of a
  // by-value parameter, whereas captures stay in the lambda object.
  const auto collected = run([](DockerClient client) -> asio::awaitable<DockerResult<std::vector<std::string>>> {
    DockerRequest req;
    req.path = container_path("c1", "logs");
    req.query = {{"follow", "true"}};
    auto stream = co_await client.open_stream(req);
    if (!stream) co_return std::unexpected(stream.error());
    std::vector<std::string> pieces;
    for (;;) {
      // A read has three outcomes: an error, an empty optional at the end of the stream, or a
      // piece of data. The loop must tell the first two apart, or a broken stream would look
      // complete.
      auto piece = co_await stream->read_some();
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) break;
      pieces.push_back(std::move(**piece));
    }
    co_return pieces;
  }(c));
  ASSERT_TRUE(collected) << collected.error().message();
  // Pieces need not match the frames the engine wrote, so only their concatenation is compared.
  std::string joined;
  for (const auto& p : *collected) joined += p;
  EXPECT_EQ(joined, quorvel::testing::docker_log_frame(1, "hello\n") + quorvel::testing::docker_log_frame(2, "oops\n"));
  EXPECT_GE(collected->size(), 2u) << "chunks 50 ms apart are not held back until the end";
}

// The client's limit is 300 ms and the second read is given 600 ms. If the request time-out also
// covered the stream, that read would return an error at about 300 ms, second would hold a value,
// and the text would end in second instead of quiet.
TEST_F(DockerClientTest, StreamIsBoundedByTheCallerNotTheRequestTimeOut) {
  api_.on("GET", "/events", [](const EngineApiRequest&) {
    EngineApiReply reply;
    reply.chunks = {R"({"status":"start"})"};
    // Keeps the response unfinished after its one chunk, so the second read meets silence and not
    // the end of the stream.
    reply.keep_open = true;
    return reply;
  });
  const auto c = client(300ms);
  const auto outcome = run([](DockerClient client) -> asio::awaitable<std::string> {
    DockerRequest req;
    req.path = "/events";
    auto stream = co_await client.open_stream(req);
    if (!stream) co_return "open: " + stream.error().message();
    auto first = co_await stream->read_some();
    if (!first || !*first) co_return "no first piece";
    // Quiet for longer than the request time-out: still open, only our own deadline ends it.
    auto second = co_await base::with_deadline(std::chrono::milliseconds(600), stream->read_some());
    co_return **first + (second ? " second" : " quiet");
  }(c));
  EXPECT_EQ(outcome, R"({"status":"start"} quiet)");
}

// A refusal has to come out of open_stream itself, with the same Status error a plain request
// gives, so a caller never receives a stream over an error body.
TEST_F(DockerClientTest, RefusedStreamIsAStatusError) {
  api_.on("GET", "/containers/{id}/logs", [](const EngineApiRequest&) {
    return EngineApiReply::error(404, "No such container: nope");
  });
  const auto c = client();
  const auto result = run([](DockerClient client) -> asio::awaitable<DockerResult<unsigned>> {
    DockerRequest req;
    req.path = container_path("nope", "logs");
    auto stream = co_await client.open_stream(req);
    if (!stream) co_return std::unexpected(stream.error());
    co_return stream->status();
  }(c));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (DockerError{DockerError::Kind::Status, 404, "No such container: nope"}));
}

// Only entries 1 and 6 survive. Entry 1 shows that leading slashes are stripped, even two, and
// that its first name is the one used; 2 and 7 have other prefixes, 3 and 5 have no usable name,
// and the fourth has no id.
TEST_F(DockerClientTest, EngineContainersFromTheListing) {
  api_.on("GET", "/containers/json", [](const EngineApiRequest&) {
    return EngineApiReply::json(200, Json::parse(R"([
      {"Id": "1", "Names": ["//recipe-a", "/other"]},
      {"Id": "2", "Names": ["/inference-x"]},
      {"Id": "3", "Names": []},
      {"Names": ["/infer-no-id"]},
      {"Id": "5", "Names": ["/"]},
      {"Id": "6", "Names": ["/bench-infer-b"]},
      {"Id": "7", "Names": ["/vrel-app-web"]}
    ])"));
  });
  const auto pairs = run(list_engine_containers(client()));
  EXPECT_EQ(pairs, (std::vector<EngineContainer>{{"1", "recipe-a"}, {"6", "bench-infer-b"}}));
  // Stopped containers must be included, so the listing asks for all of them.
  EXPECT_EQ(api_.requests().at(0).query_value("all"), "true");
  EXPECT_EQ(api_.requests().at(0).query_value("size"), "false");

  // Registering the route again replaces the earlier handler. The listing function has no error
  // channel: a failing engine gives an empty list, which a caller cannot tell from an engine
  // without matches.
  api_.on("GET", "/containers/json", [](const EngineApiRequest&) { return EngineApiReply::error(500, "boom"); });
  EXPECT_TRUE(run(list_engine_containers(client())).empty());
}

// ---- connect_docker ----

TEST(ConnectDocker, DockerHostRule) {
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, "/var/run/docker.sock"},
      {"", "/var/run/docker.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"unix:///tmp/d.sock", "/tmp/d.sock"},
      {"unix://relative.sock", "relative.sock"},
      {"UNIX:///tmp/d.sock", "/var/run/docker.sock"},
      {"/tmp/d.sock", "/var/run/docker.sock"},
      {"unix://", ""},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(docker_socket_path(host), expected) << host.value_or("<unset>");
}

TEST(ConnectDocker, MissingSocketFailsAtOnceWithTheFixedText) {
  quorvel::testing::TempDir dir;
  const auto path = (dir.path() / "absent.sock").string();
  const auto client = connect_docker_host("unix://" + path);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "docker socket unavailable: Socket not found: " + path);

  // Through the environment: a tcp:// address falls back to the default socket.
  if (std::filesystem::exists("/var/run/docker.sock")) GTEST_SKIP() << "this machine has /var/run/docker.sock";
  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
  // The environment belongs to the whole process, so the variable is set just for this call and
  // removed before the assertions, which may leave the test early. The skip above comes before it
  // is set.
  const auto fallback = connect_docker();
  ::unsetenv("DOCKER_HOST");
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error(), "docker socket unavailable: Socket not found: /var/run/docker.sock");
}

// connect_docker looks for the socket file and does not talk to the daemon. A socket that exists
// but has no listener therefore yields a client, and the refusal appears with the ping.
TEST(ConnectDocker, DeadDaemonIsFoundOnlyByTheFirstRequest) {
  quorvel::testing::TempDir dir;
  const auto path = (dir.path() / "dead.sock").string();
  {  // A socket file nobody listens on.
    // bind creates the socket file and close does not delete it. Without a call to listen, a later
    // connect is answered with Connection refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ::setenv("DOCKER_HOST", ("unix://" + path).c_str(), 1);
  auto client = connect_docker();
  ::unsetenv("DOCKER_HOST");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->socket_path(), path);

  // This test has no fixture, so it owns a runtime. It is stopped and joined before the assertions
  // because a failing ASSERT returns from the function at once.
  base::Runtime runtime(1);
  runtime.start();
  const auto pinged = runtime.block_on(client->ping());
  runtime.stop();
  runtime.join();
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().kind, DockerError::Kind::Connect);
  EXPECT_EQ(pinged.error().message(), "cannot connect to the Docker engine at " + path + ": Connection refused");
}

}  // namespace
}  // namespace quorvel::docker
