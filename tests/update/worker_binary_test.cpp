// The built worker as a daemon after a self-update: a build that crash-loops is rolled back
// to its backup at its third start (a daemon start or an "apply") and ends with status 70; a
// replacement started without a live predecessor refuses to run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "core/manifest_file.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"
#include "update/worker_build.hpp"

namespace quorvel::update {
namespace {

using namespace std::chrono_literals;

class WorkerAfterUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ProcessOptions probe;
    probe.args = {"--mount", "--propagation", "private", "--", "/bin/true"};
    if (testing::run_process("/usr/bin/unshare", probe).exit_code != 0) GTEST_SKIP() << "needs mount namespaces";
    std::filesystem::create_directories(dir_ / "lock");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(testing::worker_binary(), exe_);
    // The installed build's own id (read from the original: the copy is not run before a
    // test overwrites it): a marker naming another build is not its marker.
    version_ = test::reported_build_id(testing::worker_binary());
  }

  // Runs the installed copy in `mode` (the daemon by default) with the node lock and the
  // marker folder of this test.
  testing::ProcessResult run(std::map<std::string, std::string> extra = {}, const std::string& mode = "run") {
    testing::ProcessOptions o;
    o.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mount --bind \"$0\" /run/lock && mkdir -p /var/lib/gpu-quorvel && mount --bind \"$1\" /var/lib/gpu-quorvel "
              "&& exec \"$2\" \"$3\"",
              (dir_ / "lock").string(), (dir_ / "state").string(), exe_.string(), mode};
    o.env = {{"VREL_IDENTITY_DIR", (dir_ / "identity").string()},
             {"VREL_MACHINE_ID_FILE", (dir_ / "machine-id").string()},
             {"VREL_MANIFEST_PATH", (dir_ / "node.json").string()},
             {"VREL_RUNTIME_DIR", (dir_ / "run").string()},
             {"VREL_WORKER_HEALTH_PORT", std::to_string(testing::free_port())},
             {"VREL_LOG_FORMAT", "json"},
             {"DISCOVERY_ENABLED", "false"},
             {"HOME", dir_.path().string()}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.unset_env = {"VREL_CONTROLLER_URLS", "NOTIFY_SOCKET", "INVOCATION_ID"};
    o.timeout = 30s;
    return testing::run_process("/usr/bin/unshare", o);
  }

  testing::TempDir dir_;
  std::filesystem::path exe_ = dir_ / "bin" / "gpu-quorvel-worker";
  std::string version_;
};

TEST_F(WorkerAfterUpdate, CrashLoopingBuildIsRolledBack) {
  test::spit(backup_path(exe_), "#!/bin/sh\nexit 0\n");
  const std::int64_t now = unix_now_ms();
  UpdateMarker marker{"fresh", version_, now - 5000, {now - 2000, now - 1000}, false, std::nullopt};
  ASSERT_TRUE(write_update_marker(update_marker_path(dir_ / "state"), marker));
  auto ended = run();
  EXPECT_EQ(ended.exit_code, 70) << ended.err << ended.out;
  EXPECT_NE(ended.out.find("rolled back a crash-looping self-update; restarting"), std::string::npos) << ended.out;
  EXPECT_EQ(test::slurp(exe_), "#!/bin/sh\nexit 0\n");
  auto after = read_update_marker(update_marker_path(dir_ / "state"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "rolled_back");
  EXPECT_EQ(after->rollback_reason, "3 restarts within 120s of update to \"" + marker.version + "\"");
}

// "apply" starts from the same executable as the daemon and counts as a start of the build.
TEST_F(WorkerAfterUpdate, ApplyRunsTheCrashLoopCheck) {
  const std::string version = version_;
  struct Case {
    const char* name;
    std::size_t earlier_boots;
    int exit_code;
    const char* state;
  };
  const Case cases[] = {
      {"third start rolls back", 2, 70, "rolled_back"},
      {"first start is counted", 0, 1, "fresh"},  // then fails: this test's node has no manifest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(testing::worker_binary(), exe_, std::filesystem::copy_options::overwrite_existing);
    test::spit(backup_path(exe_), "#!/bin/sh\nexit 0\n");
    const std::int64_t now = unix_now_ms();
    UpdateMarker marker{"fresh", version, now - 5000, {}, false, std::nullopt};
    for (std::size_t i = 0; i < c.earlier_boots; ++i) marker.boots.push_back(now - 2000 + static_cast<std::int64_t>(i));
    ASSERT_TRUE(write_update_marker(update_marker_path(dir_ / "state"), marker));
    auto ended = run({}, "apply");
    EXPECT_EQ(ended.exit_code, c.exit_code) << ended.err << ended.out;
    auto after = read_update_marker(update_marker_path(dir_ / "state"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, c.state);
    EXPECT_EQ(after->boots.size(), c.earlier_boots + 1);
    EXPECT_EQ(test::slurp(exe_) == "#!/bin/sh\nexit 0\n", c.exit_code == 70);
  }
}

// A kill between the install's swap and its marker leaves the new build under the marker of
// the build before it: the built worker puts itself on probation under a marker of its own,
// and its third start within the window rolls it back.
TEST_F(WorkerAfterUpdate, BuildUnderAnotherBuildsMarkerStartsItsProbation) {
  test::spit(backup_path(exe_), "#!/bin/sh\nexit 0\n");
  const std::int64_t now = unix_now_ms();
  const UpdateMarker previous{"stable", test::build("20000101000000"), now - 900'000, {}, false, std::nullopt};
  ASSERT_TRUE(write_update_marker(update_marker_path(dir_ / "state"), previous));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto ended = run({}, "apply");
    EXPECT_EQ(ended.exit_code, start < 3 ? 1 : 70) << ended.err << ended.out;  // 1: this node has no manifest
    auto after = read_update_marker(update_marker_path(dir_ / "state"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->version, version_);
    EXPECT_EQ(after->boots.size(), static_cast<std::size_t>(start));
    EXPECT_EQ(after->state, start < 3 ? "fresh" : "rolled_back");
  }
  EXPECT_EQ(test::slurp(exe_), "#!/bin/sh\nexit 0\n");
}

TEST_F(WorkerAfterUpdate, ReplacementWithoutPredecessorRefuses) {
  auto ended = run({{"VREL_HANDOVER_GENERATION", "g"},
                    {"VREL_HANDOVER_TOKEN", "t"},
                    {"VREL_HANDOVER_GATEWAY_PORT", "8302"},
                    {"VREL_HANDOVER_OLD_PID", "1"}});
  EXPECT_EQ(ended.exit_code, 1) << ended.out;
  EXPECT_NE(ended.err.find("handover replacement started without a live lock holder"), std::string::npos) << ended.err;
}

// The handover hand-off is read and taken out of the environment at the very start, in every
// mode: no program the worker starts inherits it ("apply" runs the docker command-line tool).
TEST_F(WorkerAfterUpdate, HandoverVariablesReachNoChildProcess) {
  std::filesystem::create_directories(dir_ / "fakebin");
  test::spit(dir_ / "fakebin" / "docker", "#!/bin/sh\nenv >> '" + (dir_ / "docker.env").string() + "'\nexit 1\n");
  std::filesystem::permissions(dir_ / "fakebin" / "docker", std::filesystem::perms::owner_all);
  core::Manifest manifest;
  manifest.image = "quorvel.invalid/app:v1";
  manifest.container_name = "quorvel-handover-env";
  manifest.mode = "worker";
  manifest.network_mode = "host";
  manifest.gpus.value = std::string("none");
  manifest.restart_policy = "no";
  manifest.data_root = (dir_ / "data").string();
  ASSERT_TRUE(core::write_manifest(dir_ / "node.json", manifest));
  const char* path = std::getenv("PATH");
  auto ended = run({{"VREL_HANDOVER_GENERATION", "g"},
                    {"VREL_HANDOVER_TOKEN", "t"},
                    {"VREL_HANDOVER_GATEWAY_PORT", "8302"},
                    {"VREL_HANDOVER_OLD_PID", "1"},
                    {"PATH", (dir_ / "fakebin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}},
                   "apply");
  EXPECT_EQ(ended.exit_code, 1) << ended.err << ended.out;  // the fake docker has no image
  const std::string seen = test::slurp(dir_ / "docker.env");
  ASSERT_NE(seen.find("VREL_MANIFEST_PATH="), std::string::npos) << "docker never ran: " << ended.err << ended.out;
  EXPECT_EQ(seen.find("VREL_HANDOVER_"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quorvel::update
