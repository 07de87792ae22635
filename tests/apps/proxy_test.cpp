// Proxy generations against a PATH-stub docker: the derived spec and its hash, the sweep of
// old drainers, the up-to-date case and a generation that never becomes ready.
#include "apps/proxy.hpp"

#include <gtest/gtest.h>

#include "stub_docker.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using stubtest::StubDocker;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Checks how a manifest with a proxy section becomes docker arguments and a spec hash, and what
// apply_proxy does with containers found in various states. The manifest built here names the
// proxy px and is shared by the tests, which alter single fields where needed. Tests of
// apply_proxy put a StubDocker on PATH, add their rules before the call and read the recorded
// docker calls after it. A docker call that matches no rule succeeds with no output, so a test
// scripts just the answers that steer its case.
core::Manifest proxy_manifest(const stdfs::path& root) {
  core::Manifest m;
  m.image = "local/app:1";
  m.container_name = "app";
  m.mode = "controller";
  m.network_mode = "bridge";
  m.data_root = root.string() + "/";
  m.restart_policy = "always";
  m.ports = {{"8080/tcp", 18080}};
  m.env = {{"VREL_PORT", "8080"}};
  core::ProxyContainer p;
  p.container_name = "px";
  p.listen_port = 9000;
  p.drain_timeout_secs = 60;
  p.env = {{"EXTRA", "1"}};
  m.proxy = p;
  return m;
}

TEST(ProxySpecDerivation, ArgumentsPortAndHash) {
  TempDir tmp;
  core::Manifest m = proxy_manifest(tmp.path());
  auto spec = proxy_spec(m);
  ASSERT_TRUE(spec.has_value()) << spec.error();
  // data_root already ends in a slash, so the expected path has a single one before "proxy".
  const std::string sd = tmp.path().string() + "/proxy";
  // The whole list is compared, so order matters too: the environment comes sorted by name, with
  // EXTRA ahead of the VREL_ entries. The controller URL uses host port 18080, which the manifest
  // publishes for 8080/tcp, because the proxy itself runs on the host network.
  EXPECT_EQ(spec->run_args,
            (std::vector<std::string>{"--network", "host", "--restart", "always", "--stop-timeout", "60", "-v",
                                      sd + ":/var/lib/vrel-proxy", "-e", "EXTRA=1", "-e", "VREL_CONTROLLER_URLS=http://127.0.0.1:18080",
                                      "-e", "VREL_LISTEN_ADDR=0.0.0.0:9000", "-e", "VREL_READY_FILE=/run/vrel-proxy/ready", "-e",
                                      "VREL_ROLE=proxy", "-e", "VREL_STATE_DIR=/var/lib/vrel-proxy", "local/app:1"}));
  EXPECT_EQ(spec->hash.size(), 64u);
  // Deriving the spec twice must give the same hash, and changing one environment value must
  // change it. The up-to-date check relies on both when it compares this hash with the container's
  // label.
  EXPECT_EQ(proxy_spec(m)->hash, spec->hash);
  m.proxy->env["EXTRA"] = "2";
  EXPECT_NE(proxy_spec(m)->hash, spec->hash);

  m.network_mode = "host";
  EXPECT_EQ(proxy_app_port(m), 8080);  // host networking: VREL_PORT unchanged, whatever ports holds
  m.network_mode = "bridge";
  // No entry in ports covers 8080 now, so the public port 7000 is taken rather than VREL_PORT.
  m.ports = {{"9999", 1}};
  m.env = {{"VREL_PORT", "8080"}, {"VREL_PUBLIC_PORT", "7000"}};
  EXPECT_EQ(proxy_app_port(m), 7000);
  // "x" is not a number and there is no public port left to use, so the result falls back to 8080.
  m.env = {{"VREL_PORT", "x"}};
  EXPECT_EQ(proxy_app_port(m), 8080);
}

TEST(ProxyStep, UpToDateGenerationIsLeftAlone) {
  TempDir tmp;
  const core::Manifest m = proxy_manifest(tmp.path());
  StubDocker docker;
  // Exit status 1 stands for a container that does not exist. This rule must come before the one
  // for px, because the stub takes the first matching prefix and "-- px" is also a prefix of "--
  // px-next".
  docker.rule("inspect --type container -f {{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}} -- px-next", 1);
  // The answer has the form state|label; a running px with the current hash leaves nothing to do.
  docker.rule("inspect --type container -f {{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}} -- px", 0,
              "running|" + proxy_spec(m)->hash);
  auto outcome = apply_proxy(m);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, (Json{{"container", "px"}, {"handover", false}, {"note", "up to date"}}));
  // Only listing and inspecting are allowed here, so a create, kill or rename fails the test.
  for (const auto& call : docker.joined_calls()) {
    EXPECT_TRUE(call.starts_with("ps ") || call.starts_with("inspect ")) << call;
  }
  // A manifest without a proxy section is a success with a null result, not an error.
  EXPECT_EQ(apply_proxy(core::Manifest{}).value(), nullptr);
}

TEST(ProxyStep, SweepKillsOnlyExpiredDrainers) {
  TempDir tmp;
  const core::Manifest m = proxy_manifest(tmp.path());
  StubDocker docker;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The name carries the time in milliseconds at which draining began. With a drain timeout of 60
  // s, the one started 1 s ago may go on and the one started 120 s ago has expired.
  const std::string young = "px-draining-" + std::to_string(now - 1000);
  const std::string old = "px-draining-" + std::to_string(now - 120000);
  // This one has already exited, so it is removed without a kill although its time stamp is
  // current.
  const std::string stopped = "px-draining-+" + std::to_string(now);
  // The doubled backslash keeps the rule on one line of the rules file; the stub's printf turns \n
  // into line breaks. The last two names must be left alone: "other" lacks the prefix, and
  // "px-draining-x" has no number after it, even though it has exited.
  docker.rule("ps -a --filter name=^px-draining-", 0,
              young + "|running\\n" + old + "|running\\n" + stopped + "|exited\\nother|running\\npx-draining-x|exited");
  docker.rule("inspect --type container -f {{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}} -- px-next", 1);
  docker.rule("inspect --type container -f {{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}} -- px", 0,
              "running|" + proxy_spec(m)->hash);
  ASSERT_TRUE(apply_proxy(m).has_value());
  const auto calls = docker.joined_calls();
  // The first call is the listing and the last two are the inspects, so the slice holds just the
  // sweep's own calls.
  const std::vector<std::string> cleanup(calls.begin() + 1, calls.end() - 2);
  EXPECT_EQ(cleanup, (std::vector<std::string>{"kill -- " + old, "rm -f -- " + old, "rm -f -- " + stopped}));
}

TEST(ProxyStep, GenerationThatNeverGetsReadyIsKeptAndTheOldOneServes) {
  TempDir tmp;
  const core::Manifest m = proxy_manifest(tmp.path());
  StubDocker docker;
  docker.rule("inspect --type container -f {{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}} -- px-next", 0,
              "running|");
  // A label that differs from the derived hash makes a handover due while px is still running.
  docker.rule("inspect --type container -f {{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}} -- px", 0,
              "running|old-hash");
  // Every exec fails, so the check for the ready file never succeeds and the wait runs into its
  // limit.
  docker.rule("exec", 1);
  docker.rule("logs --tail 40 -- px-next", 0, "loading snapshot");
  // The leftover "-next" of an earlier run is drained first (it runs), then the new one is made.
  ProxyTiming timing{std::chrono::seconds(1), std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
  // The one-second limit in timing keeps the test short and shows up as "within 1s" in the
  // expected error.
  auto outcome = apply_proxy(m, timing);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "proxy handover failed: the new proxy did not serve within 1s (it must load and acknowledge the current snapshot "
            "first); the running proxy px keeps serving — kept, stopped, as px-failed (docker logs px-failed)\n"
            "--- last lines of the new proxy ---\nloading snapshot");
  const auto calls = docker.joined_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "exec -- px-next test -f /run/vrel-proxy/ready"), calls.end());
  // Renaming is the last step, which frees the name px-next and keeps the failed container for its
  // logs.
  EXPECT_EQ(calls.back(), "rename -- px-next px-failed");
  // The serving generation was never put to drain.
  for (const auto& call : calls) {
    // The whole call is compared, since a prefix test would also match a signal sent to px-next.
    EXPECT_NE(call, "kill --signal=SIGTERM -- px");
    EXPECT_FALSE(call.starts_with("rename -- px px-draining-")) << call;
  }
  const auto create = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("create"); });
  ASSERT_NE(create, calls.end());
  // The new container carries its spec hash as a label, which is what a later run reads back
  // through inspect.
  EXPECT_TRUE(create->starts_with("create --name px-next --label io.dadirazodu.proxy-spec=" + proxy_spec(m)->hash +
                                  " --network host"))
      << *create;
  EXPECT_TRUE(create->ends_with(" -- local/app:1")) << *create;
  // The state directory is created under the data root with access for its owner alone.
  EXPECT_EQ(stdfs::status(tmp / "proxy").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

TEST(ProxyStep, StateDirectoryLeadingOutOfTheDataRootIsRefused) {
  TempDir tmp;
  // The data root is a subdirectory here, so that "elsewhere" lies outside it but is still removed
  // with the temporary directory.
  const core::Manifest m = proxy_manifest(tmp / "data");
  stdfs::create_directories(tmp / "data");
  stdfs::create_directories(tmp / "elsewhere");
  // Wide-open permissions make a change through the link visible in the last check.
  stdfs::permissions(tmp / "elsewhere", stdfs::perms::all);
  stdfs::create_directory_symlink(tmp / "elsewhere", tmp / "data" / "proxy");
  StubDocker docker;
  docker.rule("inspect", 1);
  auto outcome = apply_proxy(m);
  ASSERT_FALSE(outcome.has_value());
  // The message names the resolved target of the link, not the path under the data root.
  EXPECT_TRUE(outcome.error().starts_with("refusing to bind " + stdfs::canonical(tmp / "elsewhere").string())) << outcome.error();
  // The refusal must come before the directory's permissions are narrowed, or the link's target
  // would have been changed.
  EXPECT_EQ(stdfs::status(tmp / "elsewhere").permissions() & stdfs::perms::all, stdfs::perms::all);
}

}  // namespace
}  // namespace quorvel::apps
