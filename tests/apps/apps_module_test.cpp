// The companion applications module against a fake Engine API: pull with its marker and image
// inventory, launch with its network and start-failure clean-up, network removal and the
// preflight's checks.
#include "apps/apps_module.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/runtime.hpp"
#include "core/manifest_file.hpp"
#include "core/outbound.hpp"
#include "docker/image_use.hpp"
#include "support/fake_engine_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using quorvel::testing::EngineApiReply;
using quorvel::testing::EngineApiRequest;
using quorvel::testing::FakeEngineApi;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Runs the companion application commands against a fake engine that listens on a socket in a temp
// folder and keeps the requests it gets. A test registers replies per method and path, sends a
// command through command(), then compares the reply with the recorded requests, the folders on
// disk and the events queued for the controller side. Many cases check what did not happen: a
// refused command must leave the engine uncalled and folders uncreated. launch_payload() supplies
// a valid launch that tests alter field by field.
class AppsModuleTest : public ::testing::Test {
 protected:
  // DOCKER_HOST takes its value from the fake engine, so engine_ has to be built first, and tmp_
  // before both. The order of the member declarations guarantees this.
  AppsModuleTest() : engine_(tmp_ / "engine.sock"), host_("DOCKER_HOST", engine_.docker_host().c_str()) {
    runtime_.start();
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 64);
    rx_.emplace(std::move(rx));
    core::Manifest manifest;
    manifest.data_root = (tmp_ / "data").string();
    EXPECT_TRUE(core::write_manifest(tmp_ / "manifest.json", manifest).has_value());
    ctx_ = std::make_shared<core::ModuleContext>(core::ModuleContext{
        "node-a", {}, tmp_ / "manifest.json", tmp_ / "run", {}, {}, std::move(tx), nullptr});
    // A successful pull is followed by an image report, so the listing needs a reply in place. An
    // empty list is enough.
    engine_.on("GET", "/images/json", [](const EngineApiRequest&) { return EngineApiReply::json(200, Json::array()); });
  }
  // The module goes first, while the runtime still runs, and the runtime is joined before the fake
  // engine and the temp folder are destroyed.
  ~AppsModuleTest() override {
    module_.reset();
    runtime_.stop();
    runtime_.join();
  }

  // Type and payload are passed as coroutine parameters, so they live in the frame until the
  // operation is done.
  core::CommandResult command(std::string type, Json payload) {
    return runtime_.block_on([](std::shared_ptr<core::WorkerModule> m, core::SharedModuleContext ctx, std::string t,
                                Json p) -> boost::asio::awaitable<core::CommandResult> {
      auto op = m->handle(t, std::move(p), *ctx);
      co_return co_await std::move(op);
    }(module_, ctx_, std::move(type), std::move(payload)));
  }
  // Empties the queue without waiting, so a later call returns only events queued since the
  // previous one.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto m = rx_->try_recv()) out.push_back(m->type);
    return out;
  }
  // Valid as it stands and without a network. A test that changes one field can therefore put the
  // refusal down to that field.
  Json launch_payload() const {
    return Json{{"name", "vrel-app-chat"}, {"image", "img:1"}, {"hostPort", 8080}, {"containerPort", 80},
                {"dataSubdir", "apps/chat"}, {"containerDataPath", "/data"}, {"env", {{"A", "1"}}},
                {"extraHosts", Json::array()}, {"restartPolicy", "unless-stopped"}};
  }

  TempDir tmp_;
  FakeEngineApi engine_;
  ScopedEnv host_;
  base::Runtime runtime_{2};
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  std::shared_ptr<core::WorkerModule> module_ = make_apps_module();
};

TEST_F(AppsModuleTest, StatusAndCommandList) {
  EXPECT_EQ(module_->name(), "apps");
  // Compared as an ordered list, so adding, dropping or moving a command shows up here.
  EXPECT_EQ(std::vector<std::string_view>(module_->commands().begin(), module_->commands().end()),
            (std::vector<std::string_view>{"cmd:app_preflight", "cmd:app_pull", "cmd:app_launch", "cmd:app_network_remove",
                                           "cmd:app_purge_data"}));
  const core::ModuleStatus status = module_->status(*ctx_);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "companion application containers");
  EXPECT_EQ(command("cmd:nope", Json::object()).error().message(), "capability unavailable: apps owns no command cmd:nope");
}

TEST_F(AppsModuleTest, PullRecordsUseAndReportsImages) {
  engine_.on("POST", "/images/create", [](const EngineApiRequest&) {
    EngineApiReply reply = EngineApiReply::text(200, "");
    // The engine reports pull progress as JSON lines in the response body, sent here as two
    // separate chunks.
    reply.chunks = {R"({"status":"Pulling"})" "\n", R"({"status":"Done"})" "\n"};
    return reply;
  });
  // A blank image is refused before the engine is contacted, as the empty request list confirms.
  EXPECT_EQ(command("cmd:app_pull", Json{{"image", "  "}}).error().message(), "bad payload: image is required");
  EXPECT_TRUE(engine_.requests().empty());
  auto pulled = command("cmd:app_pull", Json{{"image", " registry:5000/team/app "}});
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(*pulled, (Json{{"ok", true}}));
  const auto requests = engine_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].query_value("fromImage"), "registry:5000/team/app");
  // The colon in registry:5000 belongs to the port, not to a tag. The name therefore has no tag,
  // and latest is asked for.
  EXPECT_EQ(requests[0].query_value("tag"), "latest");
  // The marker is found by the trimmed image name and holds that same name, without the tag that
  // was added for the pull.
  std::ifstream marker(docker::image_use_marker_path(tmp_ / "run", "registry:5000/team/app"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "registry:5000/team/app");
  EXPECT_EQ(event_types(), std::vector<std::string>{"worker:images_event"});
}

// The engine has already answered 200 when the pull fails, so success can only be judged by
// reading the stream to its end.
TEST_F(AppsModuleTest, PullFailingMidStreamLeavesNoMarker) {
  engine_.on("POST", "/images/create", [](const EngineApiRequest&) {
    EngineApiReply reply = EngineApiReply::text(200, "");
    // The second chunk carries the failure inside the body. Its text ends up in the command's
    // error behind the image name.
    reply.chunks = {R"({"status":"Pulling"})" "\n", R"({"errorDetail":{"message":"unauthorized"},"error":"unauthorized"})" "\n"};
    return reply;
  });
  auto pulled = command("cmd:app_pull", Json{{"image", "team/app:2"}});
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message(), "pull team/app:2: unauthorized");
  // A failed pull must not count as use of the image, and it queues no image report either.
  EXPECT_FALSE(stdfs::exists(docker::image_use_marker_path(tmp_ / "run", "team/app:2")));
  EXPECT_TRUE(event_types().empty());
}

// Takes a launch through a race over the network and then a failed start, to show that the
// container it created is removed again.
TEST_F(AppsModuleTest, LaunchPreparesTheDataFolderAndCleansUpAFailedStart) {
  engine_.on("GET", "/networks/{name}", [](const EngineApiRequest&) { return EngineApiReply::error(404, "no such network"); });
  int network_reads = 0;
  // The first read says the network is missing, so the launch tries to create it. Later reads find
  // it, as if someone else had made it in between.
  engine_.on("GET", "/networks/{name}", [&network_reads](const EngineApiRequest&) {
    return ++network_reads == 1 ? EngineApiReply::error(404, "no such network") : EngineApiReply::json(200, Json::object());
  });
  // A conflict on create is not fatal: the launch goes on because the network exists when it is
  // read again.
  engine_.on("POST", "/networks/create", [](const EngineApiRequest&) { return EngineApiReply::error(409, "already exists"); });
  engine_.on("POST", "/containers/create", [](const EngineApiRequest&) { return EngineApiReply::json(201, Json{{"Id", "c1"}}); });
  // The engine's long text about the port is turned into the short message expected below, which
  // names host port 8080.
  engine_.on("POST", "/containers/{id}/start", [](const EngineApiRequest&) {
    return EngineApiReply::error(500, "driver failed: Bind for 0.0.0.0:8080 failed: port is already allocated");
  });
  engine_.on("DELETE", "/containers/{id}", [](const EngineApiRequest&) { return EngineApiReply::text(204, ""); });
  // The data root is a link: the bind names the folder it resolves to.
  stdfs::create_directories(tmp_ / "real");
  // The manifest's data root is tmp/data, so the bind must name tmp/real/apps/chat instead.
  stdfs::create_directory_symlink(tmp_ / "real", tmp_ / "data");
  Json payload = launch_payload();
  payload["network"] = "vrel-app-net";
  payload["networkAlias"] = "chat";
  auto launched = command("cmd:app_launch", payload);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().message(), "host port 8080 is already in use");
  const stdfs::path dir = stdfs::canonical(tmp_ / "real") / "apps" / "chat";
  // The folder is made and restricted to its owner before the container is started, and it stays
  // after the failed start.
  EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  std::vector<std::string> seen;
  Json body;
  for (const auto& r : engine_.requests()) {
    // The query part is cut off, so entries are just a method and a path.
    seen.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
    if (r.path.ends_with("/containers/create")) body = r.json();
  }
  // Six is the least this course takes: read the network, try to create it, read it again, create
  // the container, start it, delete it.
  ASSERT_GE(seen.size(), 6u) << ::testing::PrintToString(seen);
  // Deletion has to be the last request, since a container left behind would keep the name and
  // block the next launch.
  EXPECT_TRUE(seen.back().starts_with("DELETE ")) << seen.back();
  EXPECT_EQ(body["HostConfig"]["Binds"], Json::array({dir.string() + ":/data"}));
  EXPECT_EQ(body["NetworkingConfig"]["EndpointsConfig"]["vrel-app-net"]["Aliases"], Json::array({"chat"}));
}

// Each case spoils one field of a valid payload, and the loop demands the exact message for it.
TEST_F(AppsModuleTest, LaunchRefusals) {
  struct Case {
    std::string key;
    Json value;
    std::string error;
  };
  // The restart policy is matched exactly, without trimming or folding case. A colon in the
  // container path is refused because it separates the parts of a bind.
  const std::vector<Case> cases = {
      {"restartPolicy", "Always", "bad payload: unsupported restartPolicy Always"},
      {"restartPolicy", " always", "bad payload: unsupported restartPolicy  always"},
      {"containerDataPath", "   ", "bad payload: containerDataPath is required"},
      {"containerDataPath", "/data:/etc", "bad payload: refusing to bind at /data:/etc: containerDataPath must not hold \":\" or \",\""},
      {"network", "bridge", "bad payload: refusing to launch bridge: a companion app container must be named vrel-app-<slug>"},
      {"name", "chat", "bad payload: refusing to launch chat: a companion app container must be named vrel-app-<slug>"},
  };
  for (const auto& c : cases) {
    Json payload = launch_payload();
    payload[c.key] = c.value;
    auto launched = command("cmd:app_launch", payload);
    ASSERT_FALSE(launched.has_value()) << c.key;
    EXPECT_EQ(launched.error().message(), c.error);
  }
  // These refusals come before any side effect: no request was sent, and not even the data root
  // was created.
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_FALSE(stdfs::exists(tmp_ / "data"));
  // A data folder that a link leads out of the apps root is never bound or restricted.
  stdfs::create_directories(tmp_ / "data" / "apps");
  stdfs::create_directories(tmp_ / "elsewhere");
  // Opened to everyone on purpose, so that a launch which tightened the wrong folder to owner-only
  // would be noticed below.
  stdfs::permissions(tmp_ / "elsewhere", stdfs::perms::all);
  stdfs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "data" / "apps" / "chat");
  // The payload is the valid one. Only the link at apps/chat, which resolves to elsewhere, makes
  // the launch fail.
  auto outside = command("cmd:app_launch", launch_payload());
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().message().starts_with("refusing to bind " + stdfs::canonical(tmp_ / "elsewhere").string() +
                                                    ": it resolves outside "))
      << outside.error().message();
  EXPECT_EQ(stdfs::status(tmp_ / "elsewhere").permissions() & stdfs::perms::all, stdfs::perms::all);
}

// A folder the launch would refuse is never made: not through a link an app planted in its
// own data folder, not in a system tree.
TEST_F(AppsModuleTest, LaunchCreatesNothingWhereItWouldRefuse) {
  // The process id keeps parallel runs apart. The folder has to lie under /run because the system
  // directory rule is what the last case tests.
  const stdfs::path system_dir = "/run/quorvel-apps-test-" + std::to_string(::getpid());
  stdfs::create_directories(system_dir);
  stdfs::create_directories(tmp_ / "data" / "apps" / "chat");
  stdfs::create_directories(tmp_ / "elsewhere");
  // Both links sit inside the app's own folder, so the subdirs below look harmless as text and
  // only resolving them shows where they lead.
  stdfs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "data" / "apps" / "chat" / "x");
  stdfs::create_directory_symlink(system_dir, tmp_ / "data" / "apps" / "chat" / "sys");
  // The field never_made holds the first level the launch would have had to create. For
  // apps/chat/x/a/b that is elsewhere/a, since a parent made early would already be a trace.
  struct Case {
    std::string subdir;
    stdfs::path never_made;
    std::string error;
  };
  // The messages name the resolved path, including the levels that do not exist yet:
  // apps/chat/x/new is reported as elsewhere/new.
  const std::vector<Case> cases = {
      {"apps/chat/x/new", tmp_ / "elsewhere" / "new",
       "refusing to bind " + (stdfs::canonical(tmp_ / "elsewhere") / "new").string() + ": it resolves outside " +
           (tmp_ / "data" / "apps").string()},
      {"apps/chat/x/a/b", tmp_ / "elsewhere" / "a",
       "refusing to bind " + (stdfs::canonical(tmp_ / "elsewhere") / "a" / "b").string() + ": it resolves outside " +
           (tmp_ / "data" / "apps").string()},
      {"apps/chat/sys/new", system_dir / "new",
       "\"" + (system_dir / "new").string() + "\" is at or under the system directory /run"},
  };
  for (const auto& c : cases) {
    Json payload = launch_payload();
    payload["dataSubdir"] = c.subdir;
    auto launched = command("cmd:app_launch", payload);
    ASSERT_FALSE(launched.has_value()) << c.subdir;
    EXPECT_EQ(launched.error().message(), c.error) << c.subdir;
    EXPECT_FALSE(stdfs::exists(c.never_made)) << c.subdir << ": " << c.never_made;
  }
  // This folder lies outside the temp folder and has to be removed by hand. The error code form
  // keeps a failed removal from throwing.
  std::error_code ec;
  stdfs::remove_all(system_dir, ec);
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(AppsModuleTest, NetworkRemoval) {
  // The fake answers 404 for one name and 204 for others, which the command turns into removed
  // false and removed true.
  engine_.on("DELETE", "/networks/{name}", [](const EngineApiRequest& r) {
    return r.params.at("name") == "vrel-app-gone" ? EngineApiReply::error(404, "not found") : EngineApiReply::text(204, "");
  });
  EXPECT_EQ(*command("cmd:app_network_remove", Json{{"network", "vrel-app-net"}}), (Json{{"removed", true}}));
  EXPECT_EQ(*command("cmd:app_network_remove", Json{{"network", "vrel-app-gone"}}), (Json{{"removed", false}}));
  // Drops the two successful removals, so that the empty list at the end speaks for the refused
  // name alone.
  engine_.clear_requests();
  // Names outside the vrel-app- pattern are refused before a request is sent, which protects the
  // engine's own bridge network.
  EXPECT_EQ(command("cmd:app_network_remove", Json{{"network", "bridge"}}).error().kind(), core::CommandError::Kind::bad_payload);
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(AppsModuleTest, PreflightChecks) {
  // A listener for the proxy probe and a held port for the port check.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then tells
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(held, 4);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  engine_.on("GET", "/networks/{name}", [](const EngineApiRequest&) {
    return EngineApiReply::json(200, Json{{"IPAM", {{"Config", Json::array({Json{{"Subnet", "x"}}, Json{{"Gateway", "127.0.0.1"}}})}}}});
  });
  stdfs::create_directories(tmp_ / "data");
  // Chosen for known verdicts: zero free bytes is met by any disk, the held port is busy, and a
  // running kernel is newer than 1.0.
  Json payload = {{"dataSubdir", "apps/chat"}, {"hostPort", port}, {"minFreeBytes", 0}, {"minMemoryBytes", 1},
                  {"proxyBaseUrl", fmt::format("http://host.docker.internal:{}/v1", port)},
                  {"kernelIncompatibleFrom", "1.0"}, {"kernelIncompatibleReason", "its image is too old"}};
  // Failed checks do not fail the command. It succeeds and carries a verdict for each check.
  auto checked = command("cmd:app_preflight", payload);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  const Json& checks = (*checked)["checks"];
  // Five checks are always listed, and the kernel check joins them because both of its fields are
  // given.
  ASSERT_EQ(checks.size(), 6u) << checks.dump();
  std::vector<std::string> verdicts;
  for (const auto& c : checks) verdicts.push_back(c["id"].get<std::string>() + "=" + c["verdict"].get<std::string>());
  EXPECT_EQ(verdicts, (std::vector<std::string>{"docker=pass", "disk=pass", "port=fail", "memory=pass", "proxy=pass",
                                                "kernel=fail"}))
      << checks.dump();
  // A check that passes offers no remedy, so its fix text is empty.
  EXPECT_EQ(checks[0]["fix"], "");
  EXPECT_EQ(checks[2]["detail"], fmt::format("port {} is already in use (Address already in use)", port));
  EXPECT_EQ(checks[4]["detail"], fmt::format("the proxy answers at host.docker.internal (127.0.0.1:{})", port));
  EXPECT_TRUE(checks[5]["detail"].get<std::string>().ends_with(", and its image is too old"));
  ::close(held);

  // Turns the outcomes around: no disk has the largest 64-bit number of bytes free, port 0 can be
  // bound because the kernel chooses, and the proxy address has no scheme.
  payload = {{"dataSubdir", "apps/chat"}, {"hostPort", 0}, {"minFreeBytes", std::numeric_limits<std::uint64_t>::max()},
             {"minMemoryBytes", 0}, {"proxyBaseUrl", "no-scheme"}, {"kernelIncompatibleFrom", "v6"}};
  checked = command("cmd:app_preflight", payload);
  ASSERT_TRUE(checked.has_value());
  ASSERT_EQ((*checked)["checks"].size(), 5u);  // one kernel field alone adds no check
  EXPECT_EQ((*checked)["checks"][1]["verdict"], "fail");
  EXPECT_EQ((*checked)["checks"][2]["detail"], "port 0 is free");
  EXPECT_EQ((*checked)["checks"][4]["detail"], "no-scheme is not an address this check can parse");
}

TEST_F(AppsModuleTest, PreflightWithoutDockerStillChecksTheRest) {
  // Overrides the fixture's DOCKER_HOST for this test only, with a socket path where nothing
  // exists.
  ScopedEnv gone("DOCKER_HOST", ("unix://" + (tmp_ / "missing.sock").string()).c_str());
  Json payload = {{"dataSubdir", "apps/chat"}, {"hostPort", 0}, {"minFreeBytes", 0}, {"minMemoryBytes", 0},
                  {"proxyBaseUrl", "https://host.docker.internal"}};
  auto checked = command("cmd:app_preflight", payload);
  ASSERT_TRUE(checked.has_value());
  const Json& checks = (*checked)["checks"];
  // Losing Docker does not shorten the list: the remaining checks still run and report.
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0]["verdict"], "fail");
  EXPECT_EQ(checks[0]["fix"], "Install Docker on this node, or pick another one.");
  EXPECT_TRUE(checks[0]["detail"].get<std::string>().starts_with(
      "no Docker socket on this node: capability unavailable: docker socket unavailable: "))
      << checks[0].dump();
  // The host's gateway address is learned from Docker, so without it the proxy can be neither
  // confirmed nor ruled out, and the verdict is unknown, not fail.
  EXPECT_EQ(checks[4]["verdict"], "unknown");
  EXPECT_TRUE(checks[4]["detail"].get<std::string>().starts_with("the host gateway could not be resolved without Docker: "));
  // The data root is not there yet: free space comes from its nearest existing ancestor.
  EXPECT_EQ(checks[1]["verdict"], "pass");
}

}  // namespace
}  // namespace quorvel::apps
