// The "docker" module against the fake engine API (what the real engine of the peers cannot
// show: API 1.45 request bodies, GPU device requests, error replies), against real child
// processes for the process runtime, and against a loopback HTTP server for health checks
// and forwarding.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <thread>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "docker/container_commands.hpp"
#include "docker/docker_module.hpp"
#include "docker/engine_route_table.hpp"
#include "docker/http_forward.hpp"
#include "docker/log_stream.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "workload/process_workloads.hpp"
#include "support/fake_engine_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::docker {
namespace {

using core::Json;
using quorvel::testing::EngineApiReply;
using quorvel::testing::EngineApiRequest;
using quorvel::testing::FakeEngineApi;

// A loopback HTTP/1.1 server answering each request with `handler` and closing.
class LoopbackHttp {
 public:
  using Handler = std::function<std::string(const std::string& head, const std::string& body)>;
  // The socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns. Port 0 lets the kernel choose, and port() reports the choice. The handler
  // runs on the server thread, not on the test's.
  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started in the constructor body, when all members are already initialised, including the
    // mutex and the list declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept. On Linux, shutting down the listening socket makes that
  // call fail, serve returns, and join can finish; destroying a thread that was not joined would
  // end the process.
  ~LoopbackHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may append at the same time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Handles one connection at a time and one request per connection: read the head, read the body,
  // record both, answer, close. Recording comes before the answer, so a caller that has its reply
  // will find the request in requests().
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      // The blank line that ends the head may be split between two reads, so the whole buffer is
      // searched again after each one.
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      // The peer closed before sending a full head; the connection is dropped without being
      // recorded or answered.
      if (head_end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string head = data.substr(0, head_end);
      std::string body = data.substr(head_end + 4);
      // Header names are case-insensitive. The copy is used just for searching, and lowering keeps
      // the length, so a position found in it is valid in head too.
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = lower.find("content-length:"); p != std::string::npos) {
        // 15 is the length of content-length: with its colon. stoul skips the blank after it and
        // stops at the line end, so Content-Length: 9 gives 9.
        const std::size_t want = std::stoul(head.substr(p + 15));
        // The reads for the head may already have brought part of the body along. With 4 of 9
        // bytes present, the loop goes on for the remaining 5.
        while (body.size() < want) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          body.append(buf, static_cast<std::size_t>(n));
        }
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(head + "\r\n\r\n" + body);
      }
      const std::string reply = handler_(head, body);
      std::size_t off = 0;
      while (off < reply.size()) {
        // send may accept only part of a large reply, so the loop advances by what was taken.
        // MSG_NOSIGNAL turns a peer that has hung up, as one may on an oversized body, into an
        // error return instead of a SIGPIPE that would kill the test.
        const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the thread that destroys the object and read by the server thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// extra_headers must be empty or consist of complete lines ending in CRLF, because the CRLF added
// after it closes the head. The length is computed from the body, so a test needing a false length
// writes its reply by hand, as the /announced case does.
std::string http_reply(int status, const std::string& extra_headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// The constructor prepares the queue and context but no module. A test calls module first,
// choosing whether there is a client and whether the process runtime is on; command uses whichever
// module was made last.
class DockerModuleTest : public ::testing::Test {
 protected:
  DockerModuleTest() : api_(dir_.path() / "engine.sock") {
    runtime_.start();
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 256);
    rx_.emplace(std::move(rx));
    // The fourth field is the run directory, where the process runtime writes
    // process-workloads.json; it lies in the temporary directory so that tests do not share a
    // table file.
    ctx_ = std::make_shared<core::ModuleContext>(
        core::ModuleContext{"node-7", {}, {}, dir_.path() / "run", {}, {}, std::move(tx), std::make_shared<base::Notify>()});
  }
  ~DockerModuleTest() override {
    // The module goes first, while the runtime it was built on is still running.
    module_.reset();
    runtime_.stop();
    runtime_.join();
  }

  // Without a client, commands that need the engine answer capability unavailable: docker, which
  // several tests use as a sign that decoding had succeeded. allow becomes the list of hosts the
  // forward command may reach besides loopback.
  std::shared_ptr<core::WorkerModule> module(bool with_client, bool process_runtime = false,
                                             std::vector<ForwardHostEntry> allow = {}) {
    DockerModuleSetup setup;
    setup.status_detail = "docker socket reachable";
    if (with_client) setup.client.emplace(api_.socket_path());
    setup.forward_hosts = std::move(allow);
    setup.process_runtime = process_runtime;
    // Process workloads reach the registries as the daemon's do (without metrics targets).
    module_ = make_docker_module(ctx_, runtime_.executor(), std::move(setup),
                                 std::make_shared<const workload::WorkloadHooks>(process_workload_hooks()));
    return module_;
  }

  // The arguments are copied into the coroutine's parameters, so the type text no longer depends
  // on the caller's view and the shared pointers hold module and context for the whole call.
  core::CommandResult command(std::string_view type, Json payload) {
    auto m = module_;
    auto ctx = ctx_;
    std::string t(type);
    return runtime_.block_on([](std::shared_ptr<core::WorkerModule> m, core::SharedModuleContext ctx, std::string t,
                                Json payload) -> asio::awaitable<core::CommandResult> {
      co_return co_await m->handle(t, std::move(payload), *ctx);
    }(m, ctx, t, std::move(payload)));
  }
  // Folds both outcomes into one string, so a table can expect a success beside errors, and a
  // failing check shows the unexpected reply.
  static std::string error_of(const core::CommandResult& r) { return r ? std::string("<ok: ") + r->dump() + ">" : r.error().message(); }

  // Takes everything off the queue and keeps the wanted type; the others are lost to later calls.
  // A caller can also pass a short limit and expect an empty result, which proves silence for that
  // long.
  std::vector<core::WsMessage> drain_events(std::string_view type, std::size_t at_least,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<core::WsMessage> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && out.size() < at_least) {
      while (auto m = rx_->try_recv())
        if (m->type == type) out.push_back(std::move(*m));
      if (out.size() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  // dir_ precedes api_, which puts its socket there, and runtime_ precedes the queue end, context
  // and module, so it outlives them on destruction.
  quorvel::testing::TempDir dir_;
  FakeEngineApi api_;
  base::Runtime runtime_{2};
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  std::shared_ptr<core::WorkerModule> module_;
};

// With no client, the error tells which check came first: a bad payload is reported as such, and a
// payload that decodes gets as far as the missing client.
TEST_F(DockerModuleTest, PayloadsAreDecodedBeforeTheClientIsRequired) {
  module(false);
  struct Case {
    const char* type;
    Json payload;
    std::string error;
  };
  // A payload may also be an array holding the fields by position: two elements are enough for a
  // launch, eight are one too many. A GPU id of -1 and null ports decode, while port 70000 does
  // not fit 16 bits and a health path must start with a slash.
  const std::vector<Case> cases = {
      {"cmd:docker_launch", {{"image", "x"}}, "bad payload: missing field `name`"},
      {"cmd:docker_launch", {{"image", "x"}, {"name", "n"}, {"gpuIds", {-1}}, {"ports", nullptr}}, "capability unavailable: docker"},
      {"cmd:docker_launch", Json::array({"img", "n"}), "capability unavailable: docker"},
      {"cmd:docker_launch", Json::array({"img", "n", nullptr, nullptr, nullptr, nullptr, nullptr, 1}), "bad payload: invalid length 8, expected fewer elements in array"},
      {"cmd:health_check", {{"port", 70000}, {"path", "/"}, {"timeoutMs", 0}}, "bad payload: invalid value: integer `70000`, expected u16"},
      {"cmd:health_check", {{"port", 1}, {"path", "health"}, {"timeoutMs", 0}}, "bad payload: path must start with \"/\""},
      {"cmd:docker_stop", {{"containerId", "c"}, {"force", nullptr}}, "capability unavailable: docker"},
      {"cmd:docker_inspect", "c", "bad payload: invalid type: string \"c\", expected struct ContainerRefPayload"},
      {"cmd:docker_wait_exit", {{"containerId", "c"}, {"timeoutMs", -1}}, "bad payload: invalid value: integer `-1`, expected u64"},
      {"cmd:docker_logs", {{"containerId", "c"}, {"tail", 1.5}}, "bad payload: invalid type: floating point `1.5`, expected i64"},
      {"cmd:log_stream_start", Json::object(), "capability unavailable: docker"},  // the client comes first here
      {"cmd:log_stream_stop", {{"streamId", "none"}}, "<ok: {\"stopped\":false}>"},
      {"cmd:http_forward", {{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", nullptr}}, "bad payload: invalid type: null, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(command(c.type, c.payload)), c.error) << c.type << " " << c.payload.dump();
  // The underlying list of the ordered object is filled directly, because setting a key twice in
  // the usual way would overwrite the first value and leave no duplicate to detect.
  Json duplicate = Json::object();
  duplicate.get_ref<Json::object_t&>().emplace_back("containerId", "a");
  duplicate.get_ref<Json::object_t&>().emplace_back("containerId", "b");
  EXPECT_EQ(error_of(command("cmd:docker_start", duplicate)), "bad payload: duplicate field `containerId`");
  // The detail is passed through from the set-up; availability is false because there is no client
  // and the process runtime is off.
  EXPECT_EQ(module_->status(*ctx_), (core::ModuleStatus{"docker socket reachable", "docker", false}));
  // Commands the table does not know have no deadline of their own.
  EXPECT_EQ(docker_command_deadline("cmd:docker_stop"), std::chrono::milliseconds(60000));
  EXPECT_EQ(docker_command_deadline("cmd:other"), std::nullopt);
}

// Two launches are compared: one on the host network that succeeds, and one on a bridge network
// whose start the fake refuses. The GPU registry must hold both under the ids returned by the
// engine.
TEST_F(DockerModuleTest, LaunchBuildsTheCreateRequestAndRecordsGpusUnderTheEngineId) {
  module(true);
  // Numbers the created containers cid-1 and cid-2, so the start route can refuse just the second.
  // It is atomic because the handler may run on another thread than the test.
  std::atomic<int> created{0};
  api_.on("POST", "/containers/create", [&](const EngineApiRequest&) {
    const int n = ++created;
    return EngineApiReply::json(201, {{"Id", "cid-" + std::to_string(n)}, {"Warnings", Json::array()}});
  });
  api_.on("POST", "/containers/{id}/start", [](const EngineApiRequest& r) {
    if (r.params.at("id") == "cid-2") return EngineApiReply::error(500, "no GPU driver");
    return EngineApiReply::text(204, "");
  });
  api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
  ::setenv("BACKEND_DOCKER_NETWORK", "enginenet", 1);
  ::unsetenv("VREL_ENGINE_BIND_IP");

  // On the host network the port mapping is left out of the create body, and no DeviceRequests are
  // sent for GPUs 0 and 1 although they are still recorded. BACKEND_DOCKER_NETWORK does not
  // override the requested mode.
  auto host = command("cmd:docker_launch", {{"image", "img:1"}, {"name", "recipe-a"}, {"gpuIds", {0, 1}},
                                            {"ports", {{"8000/tcp", 31000}}}, {"networkMode", "host"}});
  ASSERT_EQ(host, Json("cid-1")) << error_of(host);
  // Host with a capital letter is not the host mode, so this launch takes the bridge path: the
  // network comes from BACKEND_DOCKER_NETWORK and the port is published. The doubled and outer
  // blanks in the command must not produce empty arguments.
  auto failed = command("cmd:docker_launch", {{"image", "img:1"}, {"name", "recipe b"}, {"gpuIds", {3}},
                                              {"ports", {{"8000/tcp", 31000}}}, {"env", {{"A", "1"}}},
                                              {"command", "  serve  --port 8000 "}, {"networkMode", "Host"}});
  EXPECT_EQ(error_of(failed), "start_container: Docker engine answered status 500: no GPU driver");
  ::unsetenv("BACKEND_DOCKER_NETWORK");

  std::vector<EngineApiRequest> creates, deletes;
  for (auto& r : api_.requests()) {
    EXPECT_EQ(r.version, "1.45");
    if (r.method == "POST" && r.path == "/containers/create") creates.push_back(r);
    if (r.method == "DELETE") deletes.push_back(r);
  }
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].query_value("name"), "recipe-a");
  // Fields without a value are left out and not sent as null: no Cmd, Env or ExposedPorts appear.
  EXPECT_EQ(creates[0].json().dump(), R"({"Image":"img:1","HostConfig":{"NetworkMode":"host"}})");
  EXPECT_EQ(creates[1].query_value("name"), "recipe b");
  EXPECT_EQ(creates[1].json().dump(),
            R"({"Image":"img:1","Cmd":["serve","--port","8000"],"Env":["A=1"],"ExposedPorts":{"8000/tcp":{}},)"
            R"("HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"31000"}]},)"
            R"("DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["3"],"Capabilities":[["gpu"]],"Options":{}}],)"
            R"("NetworkMode":"enginenet"}})");
  // A launch whose start fails removes the container it had created, by force, so the name is free
  // for the next attempt. The single delete shows that cid-1 was left alone.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].segments.back(), "cid-2");
  EXPECT_EQ(deletes[0].query_value("force"), "true");
  // GPUs are recorded under the engine's id, also for the launch whose start failed.
  EXPECT_EQ(WorkloadGpuRegistry::process().entry("cid-1")->gpus, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(WorkloadGpuRegistry::process().entry("cid-2")->gpus, (std::vector<std::uint32_t>{3}));
  // The registry is not keyed by the container's name, so a lookup by name finds nothing.
  EXPECT_FALSE(WorkloadGpuRegistry::process().entry("recipe-a"));
}

TEST_F(DockerModuleTest, EngineErrorsAndHostileIdsStayOnTheirEndpoint) {
  module(true);
  // The id selects the reply: absent, removal under way, a refusal, or success.
  api_.on("DELETE", "/containers/{id}", [](const EngineApiRequest& r) {
    const auto& id = r.params.at("id");
    if (id == "gone") return EngineApiReply::error(404, "No such container: gone");
    if (id == "busy") return EngineApiReply::error(409, "removal of container busy is already in progress");
    if (id == "running") return EngineApiReply::error(409, "cannot remove a running container");
    return EngineApiReply::text(204, "");
  });
  // The plain reply has no State object at all, which shows the defaults used by inspect.
  api_.on("GET", "/containers/{id}/json", [](const EngineApiRequest& r) {
    if (r.params.at("id") == "plain") return EngineApiReply::json(200, {{"Id", "plain"}});
    return EngineApiReply::json(200, {{"State", {{"Running", false}, {"ExitCode", 137}, {"OOMKilled", true},
                                                 {"Status", "exited"}, {"Health", {{"Status", "unhealthy"}}}}}});
  });
  // Removal aims at the container being gone, so a 404 and the 409 for a removal already in
  // progress count as success. The 409 for a running container has the same status but a different
  // text, and must be reported.
  EXPECT_EQ(command("cmd:docker_remove", {{"containerId", "gone"}}), Json(nullptr));
  EXPECT_EQ(command("cmd:docker_remove", {{"containerId", "busy"}}), Json(nullptr));
  EXPECT_EQ(error_of(command("cmd:docker_remove", {{"containerId", "running"}})),
            "remove_container: Docker engine answered status 409: cannot remove a running container");
  // The engine's capitalised keys are mapped to the module's own names, and Health.Status is
  // flattened to healthStatus.
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", "x"}}).value().dump(),
            R"({"state":{"running":false,"exitCode":137,"oomKilled":true,"status":"exited","healthStatus":"unhealthy"}})");
  // A missing state reads as not running with exit code 0 and an empty status, and healthStatus is
  // omitted.
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", "plain"}}).value().dump(),
            R"({"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})");
  // The container is not running, so even a time-out of 0 gives its exit code at once.
  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", "x"}, {"timeoutMs", 0}}).value().dump(), R"({"exitCode":137})");

  api_.clear_requests();
  // Pasted raw into the path, this id would climb out of /containers towards an image and bring
  // its own force=1. It must arrive as one segment, with force still false as the payload said.
  const std::string hostile = "../../images/evil?force=1#x";
  (void)command("cmd:docker_remove", {{"containerId", hostile}, {"force", false}});
  auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].segments, (std::vector<std::string>{"containers", hostile}));
  EXPECT_EQ(requests[0].query_value("force"), "false");
  EXPECT_EQ(requests[0].query_value("v"), "false");
}

// The limit counts log text, not frame headers. The exact case adds up to the limit from two
// streams, limit - 10 plus 10 bytes, and must come back whole and without a note.
TEST_F(DockerModuleTest, LogsAreCutAtTwoMebibytesWithANote) {
  module(true);
  api_.on("GET", "/containers/{id}/logs", [](const EngineApiRequest& r) {
    EngineApiReply reply;
    reply.content_type = "application/vnd.docker.multiplexed-stream";
    const std::string id = r.params.at("id");
    if (id == "exact") {
      reply.chunks = {quorvel::testing::docker_log_frame(1, std::string(kLogsReplyLimit - 10, 'o')),
                      quorvel::testing::docker_log_frame(2, std::string(10, 'e'))};
    } else if (id == "over") {
      // One byte over: the first frame fills the limit, so z is dropped and the note is appended
      // after the cut.
      reply.chunks = {quorvel::testing::docker_log_frame(1, std::string(kLogsReplyLimit, 'o')),
                      quorvel::testing::docker_log_frame(1, "z")};
    } else {
      // The lone byte 0xFF is not valid UTF-8 and could not be carried in a JSON string, so it is
      // replaced by U+FFFD, the bytes EF BF BD expected below.
      reply.chunks = {quorvel::testing::docker_log_frame(1, "out\n") + quorvel::testing::docker_log_frame(2, "err \xff\n")};
    }
    return reply;
  });
  auto exact = command("cmd:docker_logs", {{"containerId", "exact"}, {"tail", 10000}});
  ASSERT_TRUE(exact) << error_of(exact);
  EXPECT_EQ(exact->get<std::string>(), std::string(kLogsReplyLimit - 10, 'o') + std::string(10, 'e'));
  auto over = command("cmd:docker_logs", {{"containerId", "over"}, {"tail", 1}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->get<std::string>(), std::string(kLogsReplyLimit, 'o') + "\n[GPU Quorvel: log output truncated at 2 MiB]\n");
  EXPECT_EQ(command("cmd:docker_logs", {{"containerId", "small"}, {"tail", 5}}), Json("out\nerr \xEF\xBF\xBD\n"));
  // Both ends of the range are accepted above, 1 and 10000; these values lie just outside it or
  // are negative.
  for (int tail : {0, 10001, -5})
    EXPECT_EQ(error_of(command("cmd:docker_logs", {{"containerId", "small"}, {"tail", tail}})),
              "bad payload: tail must be between 1 and 10000");
  const auto logs = api_.requests().back();
  EXPECT_EQ(logs.query_value("follow"), "false");
  EXPECT_EQ(logs.query_value("stderr"), "true");
}

// Starting a stream returns before the engine has answered, so failures arrive as messages. The
// test then follows the stream table through reuse of an id, the limit on streams, and a slot
// becoming free.
TEST_F(DockerModuleTest, StreamsEndWithAnErrorChunkAndAReusedIdStopsTheEarlierStream) {
  module(true);
  api_.on("GET", "/containers/{id}/logs", [](const EngineApiRequest& r) {
    if (r.params.at("id") == "missing") return EngineApiReply::error(404, "No such container: missing");
    EngineApiReply reply;
    reply.content_type = "application/vnd.docker.multiplexed-stream";
    reply.chunks = {quorvel::testing::docker_log_frame(1, r.params.at("id") + "\n")};
    // The response stays open after its one frame, so these streams end only when something stops
    // them.
    reply.keep_open = true;
    return reply;
  });
  // The reply is started: true although the container does not exist; the refusal follows as a
  // single chunk with eof and the error text. A tail of -1 is accepted here, unlike in the logs
  // command.
  ASSERT_EQ(command("cmd:log_stream_start", {{"containerId", "missing"}, {"streamId", "s0"}, {"tail", -1}}).value().dump(),
            R"({"started":true})");
  auto chunks = drain_events("worker:log_chunk", 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload.dump(),
            R"({"nodeId":"node-7","streamId":"s0","seq":0,"data":"","eof":true,"error":"Docker engine answered status 404: No such container: missing"})");

  ASSERT_TRUE(command("cmd:log_stream_start", {{"containerId", "first"}, {"streamId", "s1"}, {"tail", 5}}));
  chunks = drain_events("worker:log_chunk", 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload["data"], "first\n");
  // The same stream id now names another container. The earlier stream is stopped, and the
  // sequence starts again at 0 for the new one.
  ASSERT_TRUE(command("cmd:log_stream_start", {{"containerId", "second"}, {"streamId", "s1"}, {"tail", 5}}));
  chunks = drain_events("worker:log_chunk", 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payload["data"], "second\n");
  EXPECT_EQ(chunks[0].payload["seq"], 0);
  // The first stream was aborted: it sends no last chunk and leaves the second's entry alone.
  EXPECT_TRUE(drain_events("worker:log_chunk", 1, std::chrono::milliseconds(700)).empty());
  // s0 has ended and no longer counts. s1 is still open, and s2 to s32 add 31 more, which fills
  // the table with 32 streams.
  for (int i = 2; i <= 32; ++i)
    ASSERT_TRUE(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s" + std::to_string(i)}, {"tail", 1}}));
  EXPECT_EQ(error_of(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s33"}, {"tail", 1}})),
            "too many log streams");
  // Stopping s1 frees its slot, so the start of s33 that was refused a moment ago now succeeds.
  EXPECT_EQ(command("cmd:log_stream_stop", {{"streamId", "s1"}}).value().dump(), R"({"stopped":true})");
  EXPECT_TRUE(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s33"}, {"tail", 1}}));
  // Stops the remaining streams s2 to s33, which would otherwise stay open on the fake.
  for (int i = 2; i <= 33; ++i) (void)command("cmd:log_stream_stop", {{"streamId", "s" + std::to_string(i)}});
}

TEST(LogFrames, SplitsFramesAcrossReadsAndPassesRawOutputThrough) {
  LogFrameReader mux;
  const std::string body = quorvel::testing::docker_log_frame(1, "hello ") + quorvel::testing::docker_log_frame(2, "world");
  std::vector<std::string> got;
  // Pieces of 3 bytes cut through the 8-byte frame headers as well as the text, so the reader has
  // to keep partial input between calls and give a frame out only when it is complete.
  for (std::size_t i = 0; i < body.size(); i += 3)
    for (auto& f : mux.feed(std::string_view(body).substr(i, 3))) got.push_back(f);
  EXPECT_EQ(got, (std::vector<std::string>{"hello ", "world"}));
  LogFrameReader raw;
  // Two bytes are too few to tell raw output from the start of a frame header, so they are held
  // back. With the next three the reader can decide, and it must return the held bytes as well.
  EXPECT_EQ(raw.feed("ab"), std::vector<std::string>{});
  EXPECT_EQ(raw.feed("cd\n"), std::vector<std::string>{"abcd\n"});
}

// The same command names are answered here from the table of child processes, with no Docker
// client present. Some replies differ in shape from the engine side: the exit key is statusCode,
// for example, and inspect carries the id.
TEST_F(DockerModuleTest, ProcessRuntimeAnswersContainerCommandsFromTheWorkloadTable) {
  module(false, true);
  EXPECT_EQ(module_->status(*ctx_).available, true);
  ::setenv("VREL_ENGINE_IMAGE_DIGEST", "engine@sha256:1", 1);
  ::unsetenv("VREL_PROCESS_ENGINE_COMMAND");
  // These refusals are plain texts; only the baked-digest check speaks as an unavailable capability.
  EXPECT_EQ(error_of(command("cmd:docker_launch", {{"image", "engine@sha256:1"}})),
            "VREL_PROCESS_ENGINE_COMMAND is required for process runtime");
  ::setenv("VREL_PROCESS_ENGINE_COMMAND", " \t ", 1);  // blank counts as unset
  EXPECT_EQ(error_of(command("cmd:docker_launch", {{"image", "engine@sha256:1"}})),
            "VREL_PROCESS_ENGINE_COMMAND is required for process runtime");
  // The engine command is still blank at this point, yet the complaint is about the image: the
  // image is checked first. A value that is not a string counts as missing.
  EXPECT_EQ(error_of(command("cmd:docker_launch", {{"name", "x"}})), "image is required");
  EXPECT_EQ(error_of(command("cmd:docker_launch", {{"image", 7}})), "image is required");
  // The digest check, too, comes before the missing engine command is noticed.
  EXPECT_EQ(error_of(command("cmd:docker_launch", {{"image", "other"}})),
            "capability unavailable: engine mismatch: baked=engine@sha256:1, requested=other");
  // The engine: a script that prints what it was given, or exits at once with status 4.
  const auto engine = dir_.path() / "engine.sh";
  {
    // The inner block closes the file before the launch; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(engine);
    // The output shows the variables and arguments the child received. exec replaces the shell
    // with sleep, so the process that was launched is also the one that stays alive and is stopped
    // later.
    script << "#!/bin/sh\nif [ \"$1\" = quick ]; then exit 4; fi\n"
              "echo \"got:$MODEL:$VREL_SECRET_FOR_TEST:$CUDA_VISIBLE_DEVICES:$*\"\nexec sleep 30\n";
  }
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  const std::string engine_command = engine.string() + " serve";
  ::setenv("VREL_PROCESS_ENGINE_COMMAND", engine_command.c_str(), 1);
  // The record keeps 16 bits: a larger port is refused before anything starts.
  EXPECT_EQ(error_of(command("cmd:docker_launch", {{"image", "engine@sha256:1"}, {"port", 65536}})),
            "bad payload: port must be at most 65535");
  ::setenv("VREL_SECRET_FOR_TEST", "s", 1);
  // The payload mixes usable and unusable values: a doubled blank in the command, a number as an
  // environment value, and a string among the GPU ids. The secret is set both in this process and
  // in the payload, and neither value may reach the child.
  auto launched = command("cmd:docker_launch", {{"image", "engine@sha256:1"}, {"command", "--model  m1"},
                                                {"env", {{"MODEL", "m1"}, {"N", 3}, {"VREL_SECRET_FOR_TEST", "t"}}},
                                                {"gpuIds", {2, "x", -1}}, {"port", 8001}});
  ASSERT_TRUE(launched) << error_of(launched);
  const std::string id = launched->get<std::string>();
  // No name was given, so the id is built with engine in its place; the launch named llm below
  // gets process-llm- instead.
  EXPECT_TRUE(id.starts_with("process-engine-")) << id;
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", id}}).value().dump(),
            R"({"id":")" + id + R"(","state":{"running":true}})");
  // The script prints some time after the launch has answered, so the log is polled for up to 200
  // rounds with 10 ms between them.
  for (int i = 0; i < 200 && command("cmd:docker_logs", {{"containerId", id}, {"tail", 1}}).value() == Json(""); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The fields are the model, the empty secret, the GPU ids with the string x left out, and the
  // arguments: serve from the configured command, followed by the payload's split at blanks.
  EXPECT_EQ(command("cmd:docker_logs", {{"containerId", id}, {"tail", 1}}), Json("got:m1::2,-1:serve --model m1\n"));
  EXPECT_EQ(WorkloadGpuRegistry::process().entry(id)->owner, WorkloadOwner::HostProcess);
  // The table is also kept on disk in the run directory, and the port of the launch must be in it.
  auto file = base::json::parse(*base::fs::read_file(dir_.path() / "run" / "process-workloads.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["workloads"][0]["port"], 8001);
  // A wait that expires has its own wording here, without the container id or the time.
  EXPECT_EQ(error_of(command("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 0}})), "process wait timed out");

  workload::set_stop_grace_for_testing(std::chrono::milliseconds(2000));
  EXPECT_EQ(command("cmd:docker_stop", {{"containerId", id}}), Json(nullptr));
  // Stopping does not delete the entry: inspect still finds it, now as not running.
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", id}}).value()["state"]["running"], false);
  // The process was stopped and did not exit by itself, so there is no exit code and the reply
  // holds null. The wait needs no timeoutMs.
  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", id}}).value().dump(), R"({"statusCode":null})");
  // The GPU entry stays after the stop as well, marked with the time of release.
  EXPECT_TRUE(WorkloadGpuRegistry::process().entry(id)->released_at.has_value());
  EXPECT_EQ(command("cmd:docker_remove", {{"containerId", id}}), Json(nullptr));

  ::setenv("VREL_PROCESS_ENGINE_COMMAND", engine.c_str(), 1);
  // The configured command is now the bare script, without serve, so quick becomes its first
  // argument and the script exits with 4.
  auto quick = command("cmd:docker_launch", {{"image", "engine@sha256:1"}, {"name", "llm"}, {"command", "quick"}});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->get<std::string>().starts_with("process-llm-"));
  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", *quick}, {"timeoutMs", 5000}}).value().dump(), R"({"statusCode":4})");
  // Unknown ids are treated by command: a wait gives a null code, a stop succeeds because nothing
  // is running, and only the start is an error.
  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", "process-none-1"}}).value().dump(), R"({"statusCode":null})");
  EXPECT_EQ(command("cmd:docker_stop", {{"containerId", "process-none-1"}}), Json(nullptr));
  EXPECT_EQ(error_of(command("cmd:docker_start", {{"containerId", "process-none-1"}})), "process workload not found");
  EXPECT_EQ(error_of(command("cmd:docker_stop", {{"id", "x"}})), "bad payload: containerId is required");
  // Not a container command: the engine side answers it, and there is no client.
  EXPECT_EQ(error_of(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s"}, {"tail", 1}})),
            "capability unavailable: docker");
  (void)command("cmd:docker_remove", {{"containerId", *quick}});
  ::unsetenv("VREL_SECRET_FOR_TEST");
}

// A wait may answer only after the exit has been dealt with completely: GPU released, route
// removed, event queued. Otherwise a start sent right after the wait could have its new run undone
// by the old run's clean-up.
TEST_F(DockerModuleTest, AStartAfterAWaitSawTheExitFollowsItsCleanUpUnderOneSupervisor) {
  module(false, true);
  ::setenv("VREL_ENGINE_IMAGE_DIGEST", "engine@sha256:1", 1);
  // The first run ends at once with status 5; a start again keeps running.
  const auto engine = dir_.path() / "once.sh";
  // The flag file lets one script behave differently on each run: the first creates it and exits
  // with 5, and a later run finds it and sleeps.
  const auto flag = dir_.path() / "ran-once";
  {
    std::ofstream script(engine);
    script << "#!/bin/sh\nif [ -e " << flag.string() << " ]; then exec sleep 30; fi\ntouch " << flag.string()
           << "\nexit 5\n";
  }
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  ::setenv("VREL_PROCESS_ENGINE_COMMAND", engine.c_str(), 1);
  auto launched = command("cmd:docker_launch", {{"image", "engine@sha256:1"}, {"name", "once"}, {"gpuIds", {7}}});
  ASSERT_TRUE(launched) << error_of(launched);
  const std::string id = launched->get<std::string>();
  // The route is put in by hand so that its disappearance shows that the clean-up ran.
  insert_engine_route(8093, id, "127.0.0.1");

  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 30000}}).value().dump(), R"({"statusCode":5})");
  // The wait answered after the exit was cleaned up and announced.
  EXPECT_TRUE(WorkloadGpuRegistry::process().entry(id)->released_at.has_value());
  EXPECT_EQ(read_engine_routes().find(8093), nullptr);
  // Offered before the wait answered: on the queue now.
  auto queued = [this] {
    // Unlike drain_events, this does not wait. An event queued after the wait's answer could be
    // missed, and the size check below would then fail, which is the point.
    std::vector<core::WsMessage> out;
    while (auto m = rx_->try_recv())
      if (m->type == "worker:container_event") out.push_back(std::move(*m));
    return out;
  };
  auto died = queued();
  ASSERT_EQ(died.size(), 1u);
  // The payload carries the plain name once, while the id is the generated one.
  EXPECT_EQ(died[0].payload.dump(),
            Json({{"nodeId", "node-7"}, {"event", "died"}, {"containerId", id}, {"containerName", "once"}}).dump());

  // The start reuses the id, so table entry, GPU record and supervisor count all refer to the same
  // workload.
  EXPECT_EQ(command("cmd:docker_start", {{"containerId", id}}), Json(nullptr));
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", id}}).value()["state"]["running"], true);
  // The supervisor of the first run must have ended; two for one id would both react to the next
  // exit.
  EXPECT_EQ(workload::process_supervisor_count(id), 1u);
  EXPECT_FALSE(WorkloadGpuRegistry::process().entry(id)->released_at) << "the new run holds the GPU";

  workload::set_stop_grace_for_testing(std::chrono::milliseconds(2000));
  // Removing a workload that is still running also ends its process, for which the grace period
  // was set just above.
  EXPECT_EQ(command("cmd:docker_remove", {{"containerId", id}}), Json(nullptr));
  // The supervisor may finish after the removal has answered, so its end is polled for, up to 30
  // s, instead of being checked once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (workload::process_supervisor_count(id) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(workload::process_supervisor_count(id), 0u);
  EXPECT_TRUE(queued().empty()) << "one announcement for the one exit";
}

TEST(ForwardPolicy, ChecksTheCanonicalHost) {
  // An entry without a port allows any port of its host, one with a port just that one. The
  // metadata address is listed on purpose, to show that link-local addresses stay refused even
  // when allowed by name.
  const std::vector<ForwardHostEntry> allow = {{"metrics.internal", 9100}, {"10.0.0.5", std::nullopt},
                                               {"fd00::1", 8080}, {"169.254.169.254", std::nullopt}};
  struct Case {
    const char* url;
    std::string outcome;  // the checked URL, or the error
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/v1?q=1", "http://127.0.0.1:8000/v1?q=1"},
      {"http://LOCALHOST/x", "http://localhost:80/x"},
      {"https://Metrics.Internal:9100/m", "https://metrics.internal:9100/m"},
      {"https://metrics.internal/m", "http_forward: host metrics.internal is not allowed — add it to VREL_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"http://10.0.0.5:1234/", "http://10.0.0.5:1234/"},
      {"http://0xa.0.0.5:1/", "http://10.0.0.5:1/"},
      {"http://[fd00:0::1]:8080/", "http://[fd00::1]:8080/"},
      {"http://[fd00::1]:8081/", "http_forward: host fd00::1 is not allowed — add it to VREL_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"http://10.0.0.6/", "http_forward: host 10.0.0.6 is not allowed — add it to VREL_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
      {"http://169.254.169.254/latest", "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://2852039166/latest", "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://0251.0376.0251.0376/", "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://[::ffff:169.254.169.254]/", "http_forward: link-local address 169.254.169.254 is never an allowed target"},
      {"http://[fe80::1]/", "http_forward: link-local address fe80::1 is never an allowed target"},
      {"http://0x7f.1:9/", "http://127.0.0.1:9/"},
      {"http://[::ffff:127.0.0.1]:9/", "http://127.0.0.1:9/"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"ftp://127.0.0.1/", "http_forward: scheme ftp is not allowed (http/https only)"},
      {"file:///etc/passwd", "http_forward: scheme file is not allowed (http/https only)"},
      {"http://:80/", "http_forward: URL has no host"},
      {"http://256.1.1.1/", "http_forward: invalid URL http://256.1.1.1/: invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto checked = check_http_forward_url(c.url, allow);
    // The outcome is the URL in canonical form, default port included, so a caller that sends this
    // text contacts the host that was checked.
    EXPECT_EQ(checked ? checked->url : checked.error(), c.outcome) << c.url;
  }
  auto bad = check_http_forward_url("not a url", allow);
  ASSERT_FALSE(bad);
  // What follows the prefix is the URL parser's own wording, so it is not compared.
  EXPECT_TRUE(bad.error().starts_with("http_forward: invalid URL not a url: ")) << bad.error();
}

TEST_F(DockerModuleTest, ForwardAnswersTheTargetAndChecksEveryRedirect) {
  module(false);
  // The request path selects the behaviour: an error status, an endless redirect chain, a redirect
  // to a refused address, and bodies at and above the size cap.
  LoopbackHttp target([](const std::string& head, const std::string&) {
    if (head.starts_with("GET /missing")) return http_reply(404, "X-Multi: a\r\nX-Multi: b\r\nX-Bad: \x01\r\n", "nope");
    if (head.starts_with("GET /hop")) {
      // GET /hop has 8 characters, so the rest of the head starts with the hop number. stoi stops
      // at the blank after it, and the reply points to the next number without end.
      const int n = std::stoi(head.substr(8));
      return http_reply(302, "Location: /hop" + std::to_string(n + 1) + "\r\n", "");
    }
    if (head.starts_with("GET /metadata")) return http_reply(302, "Location: http://169.254.169.254/latest\r\n", "");
    // The cap itself is still allowed; the next case is one byte longer.
    if (head.starts_with("GET /exact")) return http_reply(200, "", std::string(kForwardBodyCap, 'b'));
    if (head.starts_with("GET /big")) return http_reply(200, "", std::string(kForwardBodyCap + 1, 'b'));
    // Announces 9437184 bytes, above the cap of 8388608, but sends two. The cap error is expected
    // all the same, so the announced length has to be enough to refuse.
    if (head.starts_with("GET /announced"))
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9437184\r\nConnection: close\r\n\r\nxx");
    return http_reply(200, "", "echo");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(target.port());
  // An error status from the target is a successful forward: the caller gets the 404 and its body.
  // Header names come back in lower case, the last of two equal headers wins, and a header whose
  // value has a control character is left out.
  auto missing = command("cmd:http_forward", {{"url", base + "/missing"}, {"method", "GET"}, {"body", "dropped"}});
  ASSERT_TRUE(missing) << error_of(missing);
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["body"], "nope");
  EXPECT_EQ((*missing)["headers"]["x-multi"], "b");
  EXPECT_FALSE((*missing)["headers"].contains("x-bad"));
  EXPECT_EQ(target.requests().back().find("dropped"), std::string::npos);  // a GET carries no body

  auto posted = command("cmd:http_forward", {{"url", base + "/post"}, {"method", "POST"}, {"body", "payload-1"},
                                             {"headers", {{"X-Token", "t"}}}});
  ASSERT_TRUE(posted) << error_of(posted);
  EXPECT_NE(target.requests().back().find("payload-1"), std::string::npos);
  EXPECT_NE(target.requests().back().find("X-Token: t"), std::string::npos);

  // The first URL passes the check, so the refusal has to come from judging the Location address
  // again before it is followed. The final text wraps the policy's own message.
  const auto refused = error_of(command("cmd:http_forward", {{"url", base + "/metadata"}, {"method", "GET"}}));
  EXPECT_TRUE(refused.starts_with("http_forward: ")) << refused;
  EXPECT_NE(refused.find("redirect refused: http_forward: link-local address 169.254.169.254 is never an allowed target"),
            std::string::npos) << refused;
  // Counting from here leaves out the earlier requests. The target sees /hop1 to /hop6, and the
  // redirect to /hop7 is the one refused.
  const std::size_t before = target.requests().size();
  const auto many = error_of(command("cmd:http_forward", {{"url", base + "/hop1"}, {"method", "GET"}}));
  EXPECT_NE(many.find("http_forward: more than 5 redirects"), std::string::npos) << many;
  EXPECT_EQ(target.requests().size() - before, 6u);  // the first URL and five redirects

  auto exact = command("cmd:http_forward", {{"url", base + "/exact"}, {"method", "GET"}});
  ASSERT_TRUE(exact) << error_of(exact);
  EXPECT_EQ((*exact)["body"].get_ref<const std::string&>().size(), kForwardBodyCap);
  for (const char* path : {"/big", "/announced"})
    EXPECT_EQ(error_of(command("cmd:http_forward", {{"url", base + path}, {"method", "GET"}})),
              "http_forward: response body exceeds the 8388608-byte cap") << path;
  // Method and header values are validated before anything is sent. The line break in the second
  // value would otherwise add a header of the caller's choosing to the request.
  EXPECT_EQ(error_of(command("cmd:http_forward", {{"url", base}, {"method", "GE T"}})), "bad payload: method: invalid HTTP method");
  EXPECT_EQ(error_of(command("cmd:http_forward", {{"url", base}, {"method", "GET"}, {"headers", {{"X", "a\r\nInjected: 1"}}}})),
            "bad payload: header value X: failed to parse header value");
  // The first URL is judged while the payload is checked, hence the bad payload prefix that the
  // redirect refusal above does not have.
  EXPECT_EQ(error_of(command("cmd:http_forward", {{"url", "http://10.9.9.9/"}, {"method", "GET"}})),
            "bad payload: http_forward: host 10.9.9.9 is not allowed — add it to VREL_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)");
}

TEST_F(DockerModuleTest, ForwardGoesThroughTheProxyOfTheEnvironment) {
  // The target's name resolves nowhere: only a proxy can reach it.
  module(false, false, {ForwardHostEntry{"forward-target.test", std::nullopt}});
  // The loopback server plays the proxy. It answers 200 only to a request line with the full
  // target URL, and 502 to anything else, which a direct request would get.
  LoopbackHttp proxy([](const std::string& head, const std::string&) {
    // The absolute form a proxy gets (curl leaves the scheme's default port out).
    if (head.starts_with("GET http://forward-target.test/via ") || head.starts_with("GET http://forward-target.test:80/via "))
      return http_reply(200, "", "through the proxy");
    return http_reply(502, "", "unexpected request");
  });
  testing::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Both spellings are cleared because a value set on the machine could exempt the target from the
  // proxy and make the test depend on its environment.
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto forwarded = command("cmd:http_forward", {{"url", "http://forward-target.test/via"}, {"method", "GET"}});
  ASSERT_TRUE(forwarded) << error_of(forwarded);
  EXPECT_EQ((*forwarded)["status"], 200);
  EXPECT_EQ((*forwarded)["body"], "through the proxy") << ::testing::PrintToString(proxy.requests());
  // One request means that the forward went to the proxy a single time, with no probe before it.
  ASSERT_EQ(proxy.requests().size(), 1u) << ::testing::PrintToString(proxy.requests());

  // The policy judges the target, not the proxy's loopback address.
  EXPECT_EQ(error_of(command("cmd:http_forward", {{"url", "http://10.9.9.9/"}, {"method", "GET"}})),
            "bad payload: http_forward: host 10.9.9.9 is not allowed — add it to VREL_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)");
  // The count has not moved: a refused target is turned down before the proxy hears of it.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// Success is any 2xx, here a 204 with no body. A time-out of 0 still allows one attempt, which
// keeps these checks quick and makes the number of requests exact.
TEST_F(DockerModuleTest, HealthCheckWantsA2xxWithoutFollowingRedirects) {
  module(false);
  LoopbackHttp engine([](const std::string& head, const std::string&) {
    if (head.starts_with("GET /ready")) return http_reply(204, "", "");
    if (head.starts_with("GET /moved")) return http_reply(302, "Location: /ready\r\n", "");
    return http_reply(503, "", "warming up");
  });
  EXPECT_EQ(command("cmd:health_check", {{"port", engine.port()}, {"path", "/ready"}, {"timeoutMs", 0}}), Json(nullptr));
  // /moved points at /ready, which would pass, so the check would wrongly succeed if redirects
  // were followed. /busy falls through to the 503.
  for (const char* path : {"/moved", "/busy"})
    EXPECT_EQ(error_of(command("cmd:health_check", {{"port", engine.port()}, {"path", path}, {"timeoutMs", 0}})),
              "health check on port " + std::to_string(engine.port()) + path + " timed out after 0ms");
  EXPECT_EQ(engine.requests().size(), 3u);  // one attempt each, the redirect not followed
  // A port that does not answer ends in the same text as a bad status; the caller learns that the
  // check ran out of time, not why.
  EXPECT_EQ(error_of(command("cmd:health_check", {{"port", 1}, {"path", "/h"}, {"timeoutMs", 0}})),
            "health check on port 1/h timed out after 0ms");
}

}  // namespace
}  // namespace quorvel::docker
