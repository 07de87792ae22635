// The "docker" module's background tasks against a dockerd of the test's own, which the test
// stops and starts again: the poll's GPU registrations of running engine containers and their
// release once the container is gone, the poll noticing that Docker came back, and the events
// watch subscribing again after Docker restarted. The shared peer is left alone (other tests
// use it); this dockerd runs with the same recipe in the test's temporary folder.
//
// GPU device requests need a registered device driver: dockerd registers its GPU driver when
// the driver's prestart hook program is on its PATH, so the test puts a hook of its own there
// that does nothing. The containers then start with their device requests recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/async.hpp"
#include "base/async_time.hpp"
#include "base/json.hpp"
#include "docker/docker_module.hpp"
#include "docker/watchers.hpp"
#include "docker/workload_gpu_registry.hpp"
#include "support/docker_peer.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::docker {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::ProcessOptions;
using quorvel::testing::ProcessResult;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

ProcessResult run(std::vector<std::string> args, std::chrono::seconds timeout = 60s) {
  ProcessOptions options;
  options.args = std::move(args);
  options.unset_env = {"DOCKER_HOST", "DOCKER_CONTEXT"};
  options.timeout = timeout;
  return quorvel::testing::run_process("/usr/bin/env", options);
}

// A dockerd (and the version proxy in front of it) under `dir`, stopped and started at will.
class OwnDockerd {
 public:
  explicit OwnDockerd(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "bin");
    const auto hook = dir_ / "bin" / "nvidia-container-runtime-hook";
    std::ofstream(hook) << "#!/bin/sh\ncat >/dev/null\nexit 0\n";
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  ~OwnDockerd() {
    if (running()) {
      auto ids = cli({"ps", "-aq"});
      std::vector<std::string> rm = {"rm", "-f"};
      std::string id;
      for (std::istringstream in(ids.out); in >> id;) rm.push_back(id);
      if (rm.size() > 2) cli(rm);
    }
    stop();
    if (proxy_) {
      proxy_->send_signal(SIGTERM);
      proxy_->wait(30s);
    }
  }

  std::string raw_host() const { return "unix://" + (dir_ / "docker.sock").string(); }
  std::string proxy_host() const { return "unix://" + (dir_ / "proxy.sock").string(); }
  bool running() const { return daemon_.has_value(); }

  // Starts dockerd and waits until it answers.
  ::testing::AssertionResult start() {
    ProcessOptions options;
    options.args = {"dockerd",
                    "--storage-driver=overlay2",
                    "--bridge=none",
                    "--iptables=false",
                    "--ip-masq=false",
                    "--ip-forward=false",
                    "--data-root=" + (dir_ / "data").string(),
                    "--exec-root=" + (dir_ / "exec").string(),
                    "--pidfile=" + (dir_ / "dockerd.pid").string(),
                    "-H",
                    raw_host()};
    const char* path = std::getenv("PATH");
    options.env["PATH"] = (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    options.unset_env = {"DOCKER_HOST"};
    daemon_.emplace(quorvel::testing::ChildProcess::start("/usr/bin/env", options));
    if (!eventually([&] { return curl("/_ping").out == "OK"; }, 60s))
      return ::testing::AssertionFailure() << "dockerd did not answer: " << daemon_->err();
    return ::testing::AssertionSuccess();
  }

  // Stops dockerd (it ends its containers' processes with it).
  void stop() {
    if (!daemon_) return;
    daemon_->send_signal(SIGTERM);
    daemon_->wait(60s);
    daemon_.reset();
    // dockerd leaves the mount of its default network namespace behind.
    run({"sh", "-c", "if mountpoint -q " + (dir_ / "exec/netns/default").string() + "; then umount " +
                         (dir_ / "exec/netns/default").string() + "; fi"});
  }

  ::testing::AssertionResult start_proxy() {
    auto version = base::json::parse(curl("/version").out);
    if (!version || !version->contains("ApiVersion")) return ::testing::AssertionFailure() << "no engine version";
    ProcessOptions options;
    options.args = {"python3", QUORVEL_SOURCE_DIR "/scripts/docker_proxy.py", (dir_ / "proxy.sock").string(),
                    (dir_ / "docker.sock").string(), "1.45", (*version)["ApiVersion"].get<std::string>()};
    proxy_.emplace(quorvel::testing::ChildProcess::start("/usr/bin/env", options));
    if (!eventually([&] { return fs::exists(dir_ / "proxy.sock"); }))
      return ::testing::AssertionFailure() << "the proxy did not start: " << proxy_->err();
    return ::testing::AssertionSuccess();
  }

  // The offline image: busybox with the few applets the containers run.
  ::testing::AssertionResult import_image() {
    const auto rootfs = dir_ / "rootfs";
    fs::create_directories(rootfs / "bin");
    fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
    for (const char* applet : {"sh", "sleep", "true"}) fs::create_symlink("busybox", rootfs / "bin" / applet);
    auto imported = run({"sh", "-c", "tar -C " + rootfs.string() + " -c . | docker -H " + raw_host() + " import - " +
                                         std::string(quorvel::testing::kDockerPeerImage)});
    if (!imported.exited || imported.exit_code != 0) return ::testing::AssertionFailure() << imported.err;
    return ::testing::AssertionSuccess();
  }

  ProcessResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"docker", "-H", raw_host()});
    return run(std::move(args));
  }
  std::string cli_ok(std::vector<std::string> args) {
    auto r = cli(std::move(args));
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

 private:
  ProcessResult curl(const std::string& path) {
    return run({"curl", "-sf", "--max-time", "5", "--unix-socket", (dir_ / "docker.sock").string(), "http://docker" + path},
               10s);
  }

  fs::path dir_;
  std::optional<quorvel::testing::ChildProcess> daemon_;
  std::optional<quorvel::testing::ChildProcess> proxy_;
};

class DockerPollPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared peer's presence says this machine runs dockerd for tests.
    QUORVEL_REQUIRE_DOCKER_PEER();
    ASSERT_EQ(::geteuid(), 0u) << "dockerd needs root";
    set_docker_poll_period_for_testing(200ms);
    dockerd_.emplace(dir_.path());
    ASSERT_TRUE(dockerd_->start());
    ASSERT_TRUE(dockerd_->start_proxy());
    runtime_.start();
    started_ = true;
    auto [tx, rx] = core::make_outbound_queue(runtime_.executor(), 256);
    rx_.emplace(std::move(rx));
    ctx_ = std::make_shared<core::ModuleContext>(
        core::ModuleContext{"node-p", {}, {}, {}, {}, {}, std::move(tx), std::make_shared<base::Notify>()});
  }
  void TearDown() override {
    for (auto& t : tasks_) t.abort();
    module_.reset();
    if (started_) {
      runtime_.stop();
      runtime_.join();
    }
    dockerd_.reset();
  }

  // The module as a session builds it: with a client when Docker answered at the start.
  void make_module(bool with_client) {
    DockerModuleSetup setup;
    setup.status_detail = with_client ? "docker socket reachable" : "docker ping failed";
    if (with_client) {
      auto client = connect_docker_host(dockerd_->proxy_host());
      ASSERT_TRUE(client) << client.error();
      setup.client.emplace(std::move(*client));
    }
    // Process workloads reach the registries as the daemon's do (without metrics targets).
    module_ = make_docker_module(ctx_, runtime_.executor(), std::move(setup),
                                 std::make_shared<const workload::WorkloadHooks>(process_workload_hooks()));
    tasks_ = module_->start(ctx_);
  }

  std::optional<Json> container_event(const std::string& id, std::string_view event, std::chrono::seconds limit) {
    std::optional<Json> found;
    eventually(
        [&] {
          while (auto m = rx_->try_recv())
            if (m->type == "worker:container_event" && m->payload["containerId"] == id && m->payload["event"] == event)
              found = m->payload;
          return found.has_value();
        },
        limit);
    return found;
  }

  quorvel::testing::TempDir dir_;
  std::optional<OwnDockerd> dockerd_;
  base::Runtime runtime_{2};
  bool started_ = false;
  std::optional<core::OutboundReceiver> rx_;
  core::SharedModuleContext ctx_;
  std::shared_ptr<core::WorkerModule> module_;
  std::vector<base::TaskHandle> tasks_;
};

TEST_F(DockerPollPeerTest, ThePollRegistersTheGpusOfRunningEnginesAndReleasesThemWhenTheyAreGone) {
  ASSERT_TRUE(dockerd_->import_image());
  const std::string engine = quorvel::testing::unique_docker_name("engine-test-poll");
  const std::string other = quorvel::testing::unique_docker_name("quorvel-web");
  const std::string id = dockerd_->cli_ok({"run", "-d", "--name", engine, "--network", "none", "--gpus", "\"device=1,3\"",
                                           std::string(quorvel::testing::kDockerPeerImage), "sleep", "300"});
  const std::string other_id = dockerd_->cli_ok({"run", "-d", "--name", other, "--network", "none", "--gpus", "\"device=2\"",
                                                 std::string(quorvel::testing::kDockerPeerImage), "sleep", "300"});
  ASSERT_FALSE(id.empty());
  make_module(true);
  ASSERT_EQ(tasks_.size(), 2u);
  auto& registry = WorkloadGpuRegistry::process();
  ASSERT_TRUE(eventually([&] { return registry.entry(id).has_value(); }));
  EXPECT_EQ(registry.entry(id)->gpus, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(registry.entry(id)->owner, WorkloadOwner::Container);
  EXPECT_FALSE(registry.entry(id)->released_at);
  EXPECT_FALSE(registry.entry(other_id)) << "only engine containers are registered";

  // Without the events watch only the poll can notice that the engine is gone.
  tasks_[1].abort();
  ASSERT_TRUE(eventually([&] { return tasks_[1].is_finished(); }));
  dockerd_->cli_ok({"rm", "-f", engine});
  EXPECT_TRUE(eventually([&] { return registry.entry(id) && registry.entry(id)->released_at.has_value(); }));
  EXPECT_EQ(registry.entry(id)->gpus, (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(DockerPollPeerTest, DockerThatComesBackEndsTheSessionToRefreshTheCapabilities) {
  // Docker was down when the session began: the module has no client.
  dockerd_->stop();
  quorvel::testing::ScopedEnv host("DOCKER_HOST", dockerd_->proxy_host());
  make_module(false);
  ASSERT_EQ(tasks_.size(), 1u) << "no events watch without a client";
  const bool early = runtime_.block_on(base::with_deadline(1s, ctx_->reconnect->notified()));
  EXPECT_FALSE(early) << "a Docker that does not answer is not reported back";

  ASSERT_TRUE(dockerd_->start());
  const bool reconnect = runtime_.block_on(base::with_deadline(30s, ctx_->reconnect->notified()));
  EXPECT_TRUE(reconnect) << "the session was asked to reconnect";
  EXPECT_TRUE(eventually([&] { return tasks_[0].is_finished(); })) << "the poll ends with its session's request";
}

TEST_F(DockerPollPeerTest, TheEventsWatchSubscribesAgainAfterDockerRestarted) {
  ASSERT_TRUE(dockerd_->import_image());
  make_module(true);
  const std::string image(quorvel::testing::kDockerPeerImage);
  // Events are only delivered while subscribed: containers are started until one's start is
  // seen, with `rounds` tries of 3 seconds.
  auto seen_start = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const std::string name = quorvel::testing::unique_docker_name("engine-test-ev");
      const std::string id = dockerd_->cli_ok({"run", "-d", "--name", name, "--network", "none", image, "true"});
      if (auto event = container_event(id, "started", 3s)) {
        EXPECT_EQ(event->dump(),
                  Json({{"nodeId", "node-p"}, {"event", "started"}, {"containerId", id}, {"containerName", name}}).dump());
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(seen_start(10)) << "the watch never saw a container start";

  dockerd_->stop();
  ASSERT_TRUE(dockerd_->start());
  // The watch retries every 5 seconds; 20 rounds leave it a minute.
  EXPECT_TRUE(seen_start(20)) << "no event after the restart: the watch did not subscribe again";
}

}  // namespace
}  // namespace quorvel::docker
