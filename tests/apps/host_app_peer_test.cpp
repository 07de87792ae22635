// The host application container end to end against the real dockerd and docker CLI: a first
// apply, an update whose release migrates the database and fails (rolled back with the
// snapshot), a good update, and proxy generations swapped while the old one drains. The
// images are built locally from the offline busybox image: one script serves "/health" with
// busybox httpd as the application and, with VREL_ROLE=proxy, writes its ready file and ends
// on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "apps/docker_cli.hpp"
#include "base/fs.hpp"
#include "apps/health_wait.hpp"
#include "apps/host_app.hpp"
#include "core/manifest_file.hpp"
#include "support/docker_peer.hpp"
#include "support/process.hpp"
#include "support/file_text.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kAppScript = R"SH(#!/bin/sh
if [ "$VREL_ROLE" = "proxy" ]; then
  trap 'echo "proxy draining"; exit 0' TERM
  mkdir -p /run/vrel-proxy && touch /run/vrel-proxy/ready
  while true; do sleep 1 & wait $!; done
fi
if [ -n "$APP_MIGRATE" ]; then
  echo migrated > "$VREL_PGDATA/MIGRATED"
  echo "[controller] FATAL: migration broke the schema"
  exit 1
fi
if [ -f "$VREL_PGDATA/MIGRATED" ] && [ -z "$APP_NEW" ]; then
  echo "[controller] FATAL: database is newer than this release"
  exit 1
fi
mkdir -p /www && echo ok > /www/health
echo "serving on ${VREL_PORT:-8080}"
exec httpd -f -p "${VREL_PORT:-8080}" -h /www
)SH";

// Builds a tag from the offline base image with the script and extra Dockerfile lines.
void build_image(const std::string& tag, const std::string& extra) {
  TempDir ctx;
  std::ofstream(ctx / "app.sh") << kAppScript;
  stdfs::permissions(ctx / "app.sh", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read |
                                         stdfs::perms::group_exec | stdfs::perms::others_exec);
  std::ofstream(ctx / "Dockerfile") << "FROM " << quorvel::testing::kDockerPeerImage << "\nCOPY app.sh /app.sh\n"
                                    << extra << "CMD [\"/app.sh\"]\n";
  quorvel::testing::ProcessOptions options;
  options.args = {"docker", "-H", *quorvel::testing::docker_peer_raw_host(), "build", "-q", "-t", tag, ctx.path().string()};
  options.env = {{"DOCKER_BUILDKIT", "0"}};
  options.unset_env = {"DOCKER_HOST", "DOCKER_CONTEXT"};
  options.timeout = std::chrono::minutes(5);
  const auto built = quorvel::testing::run_process("/usr/bin/env", options);
  ASSERT_TRUE(built.exited && built.exit_code == 0) << built.out << built.err;
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

using quorvel::testing::read_text;

class HostAppPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_DOCKER_PEER();
    docker_host_.emplace("DOCKER_HOST", quorvel::testing::docker_peer_raw_host()->c_str());
    tag_ = quorvel::testing::unique_docker_name("local/qapp");
    build_image(tag_ + ":v1", "");
    build_image(tag_ + ":v2bad", "ENV APP_MIGRATE=1\n");
    build_image(tag_ + ":v2", "ENV APP_NEW=1\n");
    name_ = quorvel::testing::unique_docker_name("qapp");
    port_ = quorvel::testing::free_port();
    stdfs::create_directories(tmp_ / "run");
    const stdfs::path data = tmp_ / "data";
    stdfs::create_directories(data / "pgdata");
    std::ofstream(data / "pgdata" / "PG_VERSION") << "16\n";
    std::ofstream(data / "pgdata" / "rows") << "before the update\n";
    manifest_.image = tag_ + ":v1";
    manifest_.container_name = name_;
    manifest_.mode = "controller";
    manifest_.network_mode = "host";
    manifest_.gpus.value = std::string("none");
    manifest_.restart_policy = "no";
    manifest_.data_root = data.string();
    manifest_.env = {{"VREL_PORT", std::to_string(port_)}, {"VREL_PGDATA", (data / "pgdata").string()}};
  }

  void TearDown() override {
    if (name_.empty()) return;
    for (const auto& prefix : {name_}) {
      auto listed = quorvel::testing::docker_cli({"ps", "-aq", "--filter", "name=" + prefix});
      std::vector<std::string> args = {"rm", "-f"};
      std::string_view ids = listed.out;
      while (!ids.empty()) {
        const auto nl = ids.find('\n');
        if (nl != 0) args.emplace_back(ids.substr(0, nl));
        if (nl == std::string_view::npos) break;
        ids.remove_prefix(nl + 1);
      }
      if (args.size() > 2) quorvel::testing::docker_cli(args);
    }
    for (const char* v : {":v1", ":v2bad", ":v2"}) quorvel::testing::docker_cli({"rmi", "-f", tag_ + v});
  }

  std::expected<Json, std::string> apply(std::optional<bool> snapshot, ProxyTiming timing = {}) {
    const core::Manifest manifest = manifest_;
    HealthWait wait = [manifest](std::string_view name) { return wait_host_app_healthy(manifest, name); };
    return apply_host_app(manifest_, tmp_ / "run", snapshot, wait, timing);
  }

  std::optional<ScopedEnv> docker_host_;
  TempDir tmp_;
  std::string tag_;
  std::string name_;
  std::uint16_t port_ = 0;
  core::Manifest manifest_;
};

TEST_F(HostAppPeerTest, ApplyThenFailedUpdateRollsBackWithTheSnapshotThenAGoodUpdate) {
  // A worker-mode application (no proxy): its health port is VREL_WORKER_HEALTH_PORT.
  manifest_.mode = "worker";
  manifest_.env["VREL_WORKER_HEALTH_PORT"] = std::to_string(port_);
  auto first = apply_host_app_manifest(manifest_, tmp_ / "run");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["note"], fmt::format("HTTP 200 on 127.0.0.1:{}/health", port_));
  EXPECT_EQ((*first)["database"], nullptr);
  EXPECT_EQ((*first)["container"]["running"], true);
  EXPECT_EQ((*first)["container"]["image"], tag_ + ":v1");
  EXPECT_TRUE(probe_health("127.0.0.1", port_).has_value());
  // The engine socket the worker uses is mounted, the folders at their own paths.
  const std::string mounts = quorvel::testing::docker_cli_ok({"inspect", "-f", "{{json .Mounts}}", name_});
  EXPECT_NE(mounts.find("/var/run/docker.sock"), std::string::npos) << mounts;
  EXPECT_NE(mounts.find(manifest_.data_root), std::string::npos) << mounts;

  manifest_.image = tag_ + ":v2bad";
  auto failed = apply(true);
  ASSERT_FALSE(failed.has_value());
  const std::string& text = failed.error();
  EXPECT_TRUE(text.starts_with("new container failed health check: container exited (status: exited)\n"
                               "[controller] FATAL: migration broke the schema\n"
                               "the failed container is kept, stopped, as " + name_ + "-failed"))
      << text;
  EXPECT_NE(text.find("\ndatabase recovery: snapshot_restored — the previous image failed on the migrated database"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n--- last lines of the container ---\n"), std::string::npos);
  const stdfs::path data = stdfs::canonical(manifest_.data_root);
  EXPECT_FALSE(stdfs::exists(data / "pgdata" / "MIGRATED"));
  EXPECT_EQ(read_text(data / "pgdata" / "rows"), "before the update\n");
  EXPECT_TRUE(stdfs::exists(data / "pgdata.after-failed-update" / "MIGRATED"));
  const AppContainerState back = inspect_app_container(name_);
  EXPECT_TRUE(back.running);
  EXPECT_EQ(back.image, tag_ + ":v1");
  const AppContainerState kept = inspect_app_container(name_ + "-failed");
  EXPECT_TRUE(kept.exists);
  EXPECT_FALSE(kept.running);
  EXPECT_FALSE(inspect_app_container(name_ + "-old").exists);
  EXPECT_TRUE(eventually([&] { return probe_health("127.0.0.1", port_).has_value(); }));

  manifest_.image = tag_ + ":v2";
  auto updated = apply(true);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ((*updated)["database"], (Json{{"snapshot", (data / "pgdata.pre-update").string()}}));
  EXPECT_EQ((*updated)["container"]["image"], tag_ + ":v2");
  EXPECT_EQ(read_text(data / "pgdata.pre-update" / "rows"), "before the update\n");
  EXPECT_FALSE(inspect_app_container(name_ + "-old").exists);
  EXPECT_FALSE(inspect_app_container(name_ + "-failed").exists);
}

TEST_F(HostAppPeerTest, ProxyGenerationsSwapAndTheOldOneDrains) {
  core::ProxyContainer proxy;
  proxy.container_name = name_ + "-proxy";
  proxy.listen_port = quorvel::testing::free_port();
  proxy.drain_timeout_secs = 30;
  manifest_.proxy = proxy;
  const std::string p = proxy.container_name;
  const ProxyTiming timing{std::chrono::seconds(120), std::chrono::milliseconds(500), std::chrono::milliseconds(200)};

  auto first = apply(std::nullopt, timing);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["proxy"], (Json{{"container", p}, {"handover", false}, {"draining", nullptr}}));
  const LabeledContainerState serving = inspect_container_status_label(p);
  EXPECT_EQ(serving.state, "running");
  EXPECT_EQ(serving.label.size(), 64u);
  const std::string env = quorvel::testing::docker_cli_ok({"inspect", "-f", "{{json .Config.Env}}", p});
  EXPECT_NE(env.find(fmt::format("VREL_CONTROLLER_URLS=http://127.0.0.1:{}", port_)), std::string::npos) << env;
  EXPECT_NE(env.find("VREL_ROLE=proxy"), std::string::npos);
  EXPECT_TRUE(stdfs::is_directory(stdfs::path(manifest_.data_root) / "proxy"));
  EXPECT_EQ(stdfs::status(stdfs::path(manifest_.data_root) / "proxy").permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  auto same = apply(std::nullopt, timing);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ((*same)["proxy"], (Json{{"container", p}, {"handover", false}, {"note", "up to date"}}));

  manifest_.proxy->env = {{"PROXY_FLAVOUR", "2"}};
  auto rolled = apply(std::nullopt, timing);
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  const Json& outcome = (*rolled)["proxy"];
  EXPECT_EQ(outcome["container"], p);
  EXPECT_EQ(outcome["handover"], true);
  ASSERT_TRUE(outcome["draining"].is_string()) << outcome.dump();
  const std::string draining = outcome["draining"];
  EXPECT_TRUE(draining.starts_with(p + "-draining-")) << draining;
  const LabeledContainerState next = inspect_container_status_label(p);
  EXPECT_EQ(next.state, "running");
  EXPECT_NE(next.label, serving.label);
  // The old generation ends on SIGTERM and its drainer removes it.
  EXPECT_TRUE(eventually([&] { return !inspect_container_status_label(draining).exists; })) << draining;
  EXPECT_FALSE(inspect_container_status_label(p + "-next").exists);
}

// Two GPUs reach the engine as one device request for both; this engine has no GPU runtime,
// so the start fails and the created container is kept, stopped, under the kept-failure name.
TEST_F(HostAppPeerTest, SeveralGpusReachTheEngineAsOneRequestForAllOfThem) {
  struct Case {
    std::vector<std::uint32_t> gpus;
    std::string device_ids;
  };
  const std::vector<Case> cases = {{{0, 1}, R"(["0","1"])"}, {{2}, R"(["2"])"}, {{0, 2, 3}, R"(["0","2","3"])"}};
  manifest_.mode = "worker";
  manifest_.env["VREL_WORKER_HEALTH_PORT"] = std::to_string(port_);
  for (const auto& c : cases) {
    manifest_.gpus.value = c.gpus;
    auto applied = apply(std::nullopt);
    ASSERT_FALSE(applied.has_value()) << "no GPU runtime here";
    EXPECT_TRUE(applied.error().starts_with("docker start failed: ")) << applied.error();
    const auto requests =
        base::json::parse(quorvel::testing::docker_cli_ok({"inspect", "-f", "{{json .HostConfig.DeviceRequests}}", name_ + "-failed"}));
    ASSERT_TRUE(requests.has_value());
    ASSERT_TRUE(requests->is_array());
    ASSERT_EQ(requests->size(), 1u) << requests->dump();
    EXPECT_EQ((*requests)[0]["DeviceIDs"].dump(), c.device_ids) << requests->dump();
    EXPECT_EQ((*requests)[0]["Count"], 0) << requests->dump();
    EXPECT_EQ((*requests)[0]["Capabilities"].dump(), R"([["gpu"]])");
  }
}

// The environment the container was created with, by name (several entries of one name kept).
std::map<std::string, std::vector<std::string>> container_env(const std::string& name) {
  std::map<std::string, std::vector<std::string>> values;
  const auto env = base::json::parse(quorvel::testing::docker_cli_ok({"inspect", "-f", "{{json .Config.Env}}", name}));
  EXPECT_TRUE(env.has_value() && env->is_array());
  if (!env || !env->is_array()) return values;
  for (const auto& entry : *env) {
    const std::string text = entry;
    const auto eq = text.find('=');
    values[text.substr(0, eq)].push_back(eq == std::string::npos ? "<no value>" : text.substr(eq + 1));
  }
  return values;
}

// A secret wins over an `env` entry of the same name, and secrets reach the container whatever
// text they hold.
TEST_F(HostAppPeerTest, SecretsOfAnyTextReachTheContainerAndWinOverEnv) {
  manifest_.mode = "worker";
  manifest_.env["VREL_WORKER_HEALTH_PORT"] = std::to_string(port_);
  manifest_.env["APP_TOKEN"] = "from-env";
  base::fs::write_new_private_file(tmp_ / "token", "from-the-secret\n").value();
  manifest_.secrets_ref = {{"APP_TOKEN", (tmp_ / "token").string()}};
  HealthWait up = [](std::string_view) -> std::expected<std::string, std::string> { return std::string("up"); };
  auto applied = apply_host_app(manifest_, tmp_ / "run", std::nullopt, up);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  auto values = container_env(name_);
  EXPECT_EQ(values["APP_TOKEN"], std::vector<std::string>{"from-the-secret"});
  EXPECT_EQ(values["VREL_PGDATA"], std::vector<std::string>{manifest_.env["VREL_PGDATA"]});

  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIDc3ZmRhN2Yx\n-----END PRIVATE KEY-----";
  const std::string odd = "a=b \"c\" $HOME `x` 'y'\tz";
  base::fs::write_new_private_file(tmp_ / "key.pem", "\n" + pem + "\n").value();
  base::fs::write_new_private_file(tmp_ / "odd", odd).value();
  manifest_.secrets_ref["APP_KEY"] = (tmp_ / "key.pem").string();
  manifest_.secrets_ref["APP_ODD"] = (tmp_ / "odd").string();
  applied = apply_host_app(manifest_, tmp_ / "run", std::nullopt, up);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  values = container_env(name_);
  EXPECT_EQ(values["APP_KEY"], std::vector<std::string>{pem});
  EXPECT_EQ(values["APP_ODD"], std::vector<std::string>{odd});
  EXPECT_EQ(values["APP_TOKEN"], std::vector<std::string>{"from-the-secret"});
}

TEST_F(HostAppPeerTest, ApplyModeOfTheCommandLineStartsTheContainer) {
  manifest_.mode = "worker";
  manifest_.env["VREL_WORKER_HEALTH_PORT"] = std::to_string(port_);
  const stdfs::path manifest_path = tmp_ / "manifest.json";
  ASSERT_TRUE(core::write_manifest(manifest_path, manifest_).has_value());
  quorvel::testing::ProcessOptions options;
  options.args = {"apply"};
  options.env = {{"VREL_MANIFEST_PATH", manifest_path.string()},
                 {"VREL_RUNTIME_DIR", (tmp_ / "run").string()},
                 {"DOCKER_HOST", *quorvel::testing::docker_peer_raw_host()}};
  options.timeout = std::chrono::minutes(3);
  const auto applied = quorvel::testing::run_process(quorvel::testing::worker_binary(), options);
  ASSERT_TRUE(applied.exited) << applied.out << applied.err;
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  auto reply = base::json::parse(applied.out.substr(0, applied.out.find('\n')));
  ASSERT_TRUE(reply.has_value()) << applied.out;
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["container"]["running"], true);
  EXPECT_TRUE(inspect_app_container(name_).running);
}

}  // namespace
}  // namespace quorvel::apps
