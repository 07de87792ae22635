// The self-update job on a node without a data gateway, run in a child process of its own (a
// link to this test binary, with the node lock and the marker folder of the test bound in a
// mount namespace): the job installs the staged signed build, replies "restart" and ends the
// process a moment later. Until that exit no second job may begin, or it would install over
// the build just installed and replace its backup and marker.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "core/node_lock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "update/marker.hpp"
#include "update/minisign_fixture.hpp"
#include "update/self_update.hpp"

namespace quorvel::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

constexpr const char* kJobDirVar = "QUORVEL_RESTART_TEST_DIR";
const std::string kFirst = test::build("20991231235958");
const std::string kSecond = test::build("20991231235959");

std::string reply_text(const std::expected<Json, core::CommandError>& reply) {
  return reply ? reply->dump() : "error " + reply.error().message();
}

// The second job begins as soon as the first has replied, and the answers are printed.
asio::awaitable<void> two_jobs(fs::path run_dir, Json second_payload) {
  const auto no_gateway = std::make_shared<link::GatewayBoundPort>();
  const auto first = co_await self_update_job(std::nullopt, run_dir, Json::object(), no_gateway);
  const auto second = co_await self_update_job(std::nullopt, run_dir, std::move(second_payload), no_gateway);
  const std::string lines = "first: " + reply_text(first) + "\nsecond: " + reply_text(second) + "\n";
  (void)::write(STDOUT_FILENO, lines.data(), lines.size());
  // The restart ends this process; nothing here may end it first.
  asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
  co_await forever.async_wait(asio::use_awaitable);
}

TEST(SelfUpdateRestartHelper, DISABLED_TwoJobsBeforeTheRestart) {
  const char* dir = std::getenv(kJobDirVar);
  ASSERT_NE(dir, nullptr);
  const fs::path run_dir = fs::path(dir) / "run";
  auto lock = core::acquire_node_lock(core::node_lock_path());
  ASSERT_TRUE(lock) << lock.error().message();
  // One runtime thread: between the first job's reply and the second job's answer nothing
  // else runs, the restart's timer included.
  base::Runtime runtime(1);
  runtime.start();
  Json second = Json::object();
  second["binary"] = (run_dir / "second").string();
  second["signaturePath"] = (run_dir / "second.minisig").string();
  runtime.block_on(two_jobs(run_dir, std::move(second)));
  ADD_FAILURE() << "the restart never ended the process";
}

TEST(SelfUpdateRestart, NoSecondJobRunsBeforeTheRestartExit) {
  testing::ProcessOptions probe;
  probe.args = {"--mount", "--propagation", "private", "--", "/bin/true"};
  if (testing::run_process("/usr/bin/unshare", probe).exit_code != 0) GTEST_SKIP() << "needs mount namespaces";
  testing::TempDir dir;
  for (const char* d : {"bin", "lock", "state", "run"}) fs::create_directories(dir / d);
  // A link (a copy on another file system): the install renames the new build over its name
  // and leaves this test binary as it is.
  const fs::path exe = dir / "bin" / "gpu-quorvel-worker";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::error_code linked;
  fs::create_hard_link(self, exe, linked);
  if (linked) fs::copy_file(self, exe);

  test::MinisignKey key;
  const std::string first = "#!/bin/sh\necho first\n";
  const std::string second = "#!/bin/sh\necho second\n";
  test::spit(dir / "run" / "gpu-quorvel-worker.incoming", first);
  test::spit(dir / "run" / "gpu-quorvel-worker.incoming.minisig", key.sign(first, "gpu-quorvel-worker@" + kFirst));
  test::spit(dir / "run" / "second", second);
  test::spit(dir / "run" / "second.minisig", key.sign(second, "gpu-quorvel-worker@" + kSecond));

  testing::ProcessOptions o;
  o.args = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind \"$0\" /run/lock && mkdir -p /var/lib/gpu-quorvel && mount --bind \"$1\" /var/lib/gpu-quorvel "
            "&& exec \"$2\" --gtest_filter=SelfUpdateRestartHelper.DISABLED_TwoJobsBeforeTheRestart "
            "--gtest_also_run_disabled_tests",
            (dir / "lock").string(), (dir / "state").string(), exe.string()};
  o.env = {{kJobDirVar, dir.path().string()},
           {"VREL_RUNTIME_DIR", (dir / "run").string()},
           {"VREL_DATA_GATEWAY", "off"},
           {"VREL_UPDATE_PUBKEY", key.public_key()},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  o.unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID"};
  o.timeout = 120s;
  const auto ended = testing::run_process("/usr/bin/unshare", o);
  ASSERT_TRUE(ended.exited) << ended.out << ended.err;
  EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("first: {\"ok\":true,\"handover\":false,\"restart\":true,\"version\":\"" + kFirst + "\"}\n"),
            std::string::npos)
      << ended.out << ended.err;
  EXPECT_NE(ended.out.find("second: error a worker self-update is already being prepared\n"), std::string::npos)
      << ended.out << ended.err;
  // What the first job installed is what the restart starts, with its backup and marker.
  EXPECT_EQ(test::slurp(exe), first);
  testing::ProcessOptions compare;
  compare.args = {"-s", backup_path(exe).string(), self.string()};
  EXPECT_EQ(testing::run_process("/usr/bin/cmp", compare).exit_code, 0) << "the backup is not the running image";
  const auto marker = read_update_marker(update_marker_path(dir / "state"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "fresh");
  EXPECT_EQ(marker->version, kFirst);
}

}  // namespace
}  // namespace quorvel::update
