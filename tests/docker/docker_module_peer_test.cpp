// The "docker" module against the real dockerd of the test peers: the container lifecycle,
// logs of both streams, a following log stream, a health check of a container serving HTTP
// on the host network, and "worker:container_event" from the events watch. Every container
// carries a name unique to the test and is removed at the end.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/async.hpp"
#include "docker/docker_module.hpp"
#include "support/docker_peer.hpp"

namespace quorvel::docker {
namespace {

using core::Json;
using quorvel::testing::docker_cli;
using quorvel::testing::docker_cli_ok;
using quorvel::testing::kDockerPeerImage;
using quorvel::testing::unique_docker_name;

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back in
// network byte order. Closing the socket gives the port up again so that the container's httpd can
// bind it; the number is therefore a choice, not a reservation.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Commands enter the module through command, and its messages come out through the queue read by
// events. Containers get their names from name, which records them for removal, so a test that
// creates one under another name would leave it on the shared daemon.
class DockerModulePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_DOCKER_PEER();
    runtime_.start();
    // The sending end goes into the module context and the receiving end stays with the test, so
    // whatever the module reports can be read from rx_.
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 256);
    rx_.emplace(std::move(rx));
    // The fields are filled by position. The first is the node id, which comes back as nodeId in
    // the event payloads.
    ctx_ = std::make_shared<core::ModuleContext>(
        core::ModuleContext{"node-p", {}, {}, {}, {}, {}, std::move(tx), std::make_shared<base::Notify>()});
    DockerModuleSetup setup;
    setup.status_detail = "docker socket reachable";
    auto client = connect_docker_host(*quorvel::testing::docker_peer_host());
    ASSERT_TRUE(client) << client.error();
    setup.client.emplace(std::move(*client));
    // Process workloads reach the registries as the daemon's do (without metrics targets).
    module_ = make_docker_module(ctx_, runtime_.executor(), std::move(setup),
                                 std::make_shared<const workload::WorkloadHooks>(process_workload_hooks()));
    started_ = true;
  }
  // The background tasks are aborted first, then the containers are removed, then the module is
  // released, and the runtime is stopped last. The result of rm is ignored because a test may have
  // removed a container already, as the lifecycle test does with its second one.
  void TearDown() override {
    for (auto& t : tasks_) t.abort();
    if (!names_.empty()) {
      std::vector<std::string> args = {"rm", "-f"};
      args.insert(args.end(), names_.begin(), names_.end());
      docker_cli(args);
    }
    module_.reset();
    // GoogleTest calls TearDown even when SetUp ended early by a skip or a failure; the flag tells
    // whether SetUp reached its end.
    if (started_) {
      runtime_.stop();
      runtime_.join();
    }
  }

  // Everything the coroutine uses is passed by value, so its frame owns the text and the payload
  // and holds the module and context through shared pointers until handle has finished.
  core::CommandResult command(std::string type, Json payload) {
    return runtime_.block_on([](std::shared_ptr<core::WorkerModule> m, core::SharedModuleContext ctx, std::string t,
                                Json p) -> asio::awaitable<core::CommandResult> {
      co_return co_await m->handle(t, std::move(p), *ctx);
    }(module_, ctx_, std::move(type), std::move(payload)));
  }
  // The name is recorded before any container exists, so the clean-up covers a container whose
  // test fails right after creating it.
  std::string name(std::string_view prefix) {
    names_.push_back(unique_docker_name(prefix));
    return names_.back();
  }
  // Other tests share the daemon, so `mine` keeps only the messages about this test's own objects.
  std::vector<core::WsMessage> events(std::string_view type, std::size_t at_least, std::chrono::seconds limit,
                                      const std::function<bool(const core::WsMessage&)>& mine = {}) {
    // Messages of another type, or not accepted by mine, are taken off the queue and dropped, so a
    // later call cannot find them. The result can exceed at_least because the queue is emptied
    // each round, and it falls short when the limit passes; callers check the size themselves.
    std::vector<core::WsMessage> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && out.size() < at_least) {
      while (auto m = rx_->try_recv())
        if (m->type == type && (!mine || mine(*m))) out.push_back(std::move(*m));
      if (out.size() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  // Declared first and so destroyed last, after the queue end, context and module that were built
  // on its executor.
  base::Runtime runtime_{2};
  bool started_ = false;
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  std::shared_ptr<core::WorkerModule> module_;
  std::vector<std::string> names_;
  // Filled by the test that starts the module's background work; TearDown aborts whatever is in
  // here.
  std::vector<base::TaskHandle> tasks_;
};

// Containers are created with the CLI: the peers' version-rewriting proxy misses a request
// line that follows a request body on a kept-alive connection, so the launch's create-then-
// start is asserted on the fake engine API instead.
TEST_F(DockerModulePeerTest, StartInspectWaitStopAndRemoveARealContainer) {
  const std::string n = name("quorvel-life");
  // create prints the id of the new container. It has not run yet, so its exit code 7 can appear
  // only after the start command below.
  const std::string id = docker_cli_ok({"create", "--name", n, "--network", "none", std::string(kDockerPeerImage), "sh", "-c", "exit 7"});
  ASSERT_FALSE(id.empty());
  auto created = command("cmd:docker_inspect", {{"containerId", n}});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ((*created)["state"]["status"], "created");
  // Created but never started counts as not running.
  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", id}, {"timeoutMs", 0}}).value().dump(), R"({"exitCode":0})");
  EXPECT_EQ(command("cmd:docker_start", {{"containerId", id}}), Json(nullptr));
  // Waits by name where the start went by id: the engine accepts either. The script ends at once,
  // so the 10 s are a margin and not an expected duration.
  auto waited = command("cmd:docker_wait_exit", {{"containerId", n}, {"timeoutMs", 10000}});
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(waited->dump(), R"({"exitCode":7})");

  const std::string s = name("quorvel-sleep");
  // A sleep of 300 s keeps this container running through the checks, so each state change comes
  // from a command and not from the process ending.
  docker_cli_ok({"run", "-d", "--name", s, "--network", "none", std::string(kDockerPeerImage), "sleep", "300"});
  auto inspected = command("cmd:docker_inspect", {{"containerId", s}});
  ASSERT_TRUE(inspected.has_value());
  EXPECT_EQ((*inspected)["state"]["running"], true);
  EXPECT_EQ((*inspected)["state"]["status"], "running");
  // A container without a health check has no healthStatus key at all, rather than an empty or
  // null one.
  EXPECT_FALSE((*inspected)["state"].contains("healthStatus"));
  // With timeoutMs 0 a running container is reported straight away. The text repeats the reference
  // the caller gave, here the name.
  EXPECT_EQ(command("cmd:docker_wait_exit", {{"containerId", s}, {"timeoutMs", 0}}).error().message(),
            "container " + s + " did not exit within 0ms");
  EXPECT_EQ(command("cmd:docker_stop", {{"containerId", s}, {"force", true}}), Json(nullptr));
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", s}}).value()["state"]["running"], false);
  EXPECT_EQ(command("cmd:docker_restart", {{"containerId", s}}), Json(nullptr));
  EXPECT_EQ(command("cmd:docker_inspect", {{"containerId", s}}).value()["state"]["running"], true);
  EXPECT_EQ(command("cmd:docker_remove", {{"containerId", s}, {"force", true}}), Json(nullptr));
  EXPECT_EQ(command("cmd:docker_remove", {{"containerId", s}}), Json(nullptr));  // already gone: 404
  const auto missing = command("cmd:docker_inspect", {{"containerId", s}});
  ASSERT_FALSE(missing.has_value());
  // Only the prefix naming the failed operation is compared, since the rest carries the engine's
  // own wording.
  EXPECT_TRUE(missing.error().message().starts_with("inspect_container: ")) << missing.error().message();
}

TEST_F(DockerModulePeerTest, LogsOfBothStreamsAndAStreamThatFollows) {
  const std::string n = name("quorvel-logs");
  // err1 goes to stderr. The one-second pause puts late after the stream has begun in the normal
  // case, and the final sleep keeps the container alive so that following does not end by itself.
  docker_cli_ok({"run", "-d", "--name", n, "--network", "none", std::string(kDockerPeerImage), "sh", "-c",
                 "echo out1; echo err1 >&2; sleep 1; echo late; sleep 300"});
  std::string text;
  // Output reaches the daemon a little after the container starts, so the logs are polled up to
  // 100 times with 20 ms between tries. The loop waits for err1 because it is the last line before
  // the pause.
  for (int i = 0; i < 100; ++i) {
    auto logs = command("cmd:docker_logs", {{"containerId", n}, {"tail", 100}});
    ASSERT_TRUE(logs) << logs.error().message();
    text = logs->get<std::string>();
    if (text.find("err1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The lines are looked for separately, so the test does not depend on the order in which the two
  // streams arrive.
  EXPECT_NE(text.find("out1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err1\n"), std::string::npos) << text;

  // The tail of 100 replays what was already printed, which is why out1 is expected in the stream
  // as well as the later line.
  ASSERT_TRUE(command("cmd:log_stream_start", {{"containerId", n}, {"streamId", "f1"}, {"tail", 100}}));
  std::string streamed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  // Chunks are joined before searching because a line may be split between them. The loop ends at
  // late or after about 8 s, and the checks below then show the text collected so far.
  while (streamed.find("late\n") == std::string::npos && std::chrono::steady_clock::now() < end)
    for (auto& chunk : events("worker:log_chunk", 1, std::chrono::seconds(1))) {
      EXPECT_EQ(chunk.payload["streamId"], "f1");
      // eof marks the last chunk of a stream, so it must be absent while the container is still
      // running.
      EXPECT_FALSE(chunk.payload.contains("eof"));
      streamed += chunk.payload["data"].get<std::string>();
    }
  EXPECT_NE(streamed.find("out1\n"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("late\n"), std::string::npos) << streamed;
  // True means that the stream was still registered: the container sleeps on, so nothing had ended
  // the stream before this.
  EXPECT_EQ(command("cmd:log_stream_stop", {{"streamId", "f1"}}).value()["stopped"], true);
}

TEST_F(DockerModulePeerTest, HealthCheckOfAContainerServingHttpOnTheHostNetwork) {
  const std::uint16_t port = free_loopback_port();
  const std::string n = name("quorvel-httpd");
  // The host network puts httpd on the daemon host's own loopback address, where the health check
  // looks for it. The server has one file, /health, so other paths get an error status.
  docker_cli_ok({"run", "-d", "--name", n, "--network", "host", std::string(kDockerPeerImage), "sh", "-c",
                 "mkdir -p /www && echo ok > /www/health && httpd -f -p 127.0.0.1:" + std::to_string(port) + " -h /www"});
  // The container may still be starting, so the check is given up to 15 s to see its first good
  // answer.
  auto healthy = command("cmd:health_check", {{"port", port}, {"path", "/health"}, {"timeoutMs", 15000}});
  EXPECT_EQ(healthy, Json(nullptr)) << (healthy ? "" : healthy.error().message());
  // The server is up but has no such file. A status that is not 2xx ends in the same time-out text
  // as no answer, with port and path written together.
  EXPECT_EQ(command("cmd:health_check", {{"port", port}, {"path", "/absent"}, {"timeoutMs", 0}}).error().message(),
            "health check on port " + std::to_string(port) + "/absent timed out after 0ms");
}

TEST_F(DockerModulePeerTest, EventsOfEngineContainersReachTheController) {
  // Kept in the fixture so that TearDown aborts the tasks even if an assertion ends the test
  // early.
  tasks_ = module_->start(ctx_);
  ASSERT_EQ(tasks_.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the watch subscribe
  const std::string n = name("engine-test-quorvel");
  const std::string ignored = name("quorvel-web");
  // The container to be ignored runs first. If its events were forwarded, they would arrive ahead
  // of the engine's and fail the checks on got. The command true exits at once, so one run
  // produces both a start and a death.
  docker_cli_ok({"run", "-d", "--name", ignored, "--network", "none", std::string(kDockerPeerImage), "true"});
  const std::string id = docker_cli_ok({"run", "-d", "--name", n, "--network", "none", std::string(kDockerPeerImage), "true"});
  // The filter lets both names through on purpose: accepting just the engine's name would hide an
  // event about the other container instead of failing on it.
  const auto about_mine = [&](const core::WsMessage& m) {
    const std::string name = m.payload.value("containerName", std::string());
    return name == n || name == ignored;
  };
  auto got = events("worker:container_event", 2, std::chrono::seconds(10), about_mine);
  ASSERT_EQ(got.size(), 2u);
  // Comparing the dumped text checks the complete payload, so an additional or missing key fails
  // too.
  EXPECT_EQ(got[0].payload.dump(), Json({{"nodeId", "node-p"}, {"event", "started"}, {"containerId", id}, {"containerName", n}}).dump());
  EXPECT_EQ(got[1].payload["event"], "died");
  EXPECT_EQ(got[1].payload["containerId"], id);
  // "quorvel-web" is neither an engine nor an application container: nothing about it.
  EXPECT_TRUE(events("worker:container_event", 1, std::chrono::seconds(1), about_mine).empty());
}

}  // namespace
}  // namespace quorvel::docker
