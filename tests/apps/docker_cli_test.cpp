// The docker command-line runner and its small operations against a PATH-stub docker.
#include "apps/docker_cli.hpp"

#include <gtest/gtest.h>

#include "stub_docker.hpp"

namespace quorvel::apps {
namespace {

using stubtest::StubDocker;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;

TEST(DockerCliRunner, MissingProgramFailsAndFoldsIntoAbsentResults) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  auto out = run_docker_cli({"ps"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "failed to exec docker: No such file or directory");
  EXPECT_FALSE(image_present("x:1"));
  const AppContainerState state = inspect_app_container("app");
  EXPECT_FALSE(state.exists);
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.status, "");
  EXPECT_EQ(container_log_tail("app"), "");
  auto pulled = docker_pull_with_deadline("x:1");
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), "failed to exec docker: No such file or directory");
}

TEST(DockerCliRunner, CapturesOutputsAndExitStatus) {
  StubDocker docker;
  docker.rule("version", 3, "out text", "  err text \\n");
  auto out = run_docker_args({"version"});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->stdout_text, "out text\n");
  EXPECT_EQ(out->trimmed_stderr(), "err text");
  auto ok = run_docker_args({"ps", "-a"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(docker.joined_calls(), (std::vector<std::string>{"version", "ps -a"}));
}

TEST(DockerCliRunner, InspectReadsStateHealthImageAndAddress) {
  StubDocker docker;
  docker.rule("inspect --type container -f", 0, "running|abc123  ");
  docker.rule("inspect --type container -- plain", 0,
              R"([{"State":{"Running":true,"Status":"running"},"Config":{"Image":"img:1"},)"
              R"("NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{"a":{"IPAddress":""},"b":{"IPAddress":"172.18.0.5"}}}}])");
  docker.rule("inspect --type container -- healthy", 0,
              R"([{"State":{"Running":"yes","Status":"restarting","Health":{"Status":"starting"}},"NetworkSettings":{"IPAddress":"10.0.0.9"}}])");
  docker.rule("inspect --type container -- empty", 0, "[]");
  const AppContainerState plain = inspect_app_container("plain");
  EXPECT_TRUE(plain.exists);
  EXPECT_TRUE(plain.running);
  EXPECT_EQ(plain.status, "running");
  EXPECT_EQ(plain.health, std::nullopt);
  EXPECT_EQ(plain.image, "img:1");
  EXPECT_EQ(plain.address, "172.18.0.5");
  const AppContainerState healthy = inspect_app_container("healthy");
  EXPECT_FALSE(healthy.running);  // not a boolean
  EXPECT_EQ(healthy.status, "restarting");
  EXPECT_EQ(healthy.health, "starting");
  EXPECT_EQ(healthy.address, "10.0.0.9");
  EXPECT_FALSE(inspect_app_container("empty").exists);
  const LabeledContainerState labeled = inspect_container_status_label("p");
  EXPECT_TRUE(labeled.exists);
  EXPECT_EQ(labeled.state, "running");
  EXPECT_EQ(labeled.label, "abc123");
  ASSERT_EQ(docker.calls().size(), 4u);
  EXPECT_EQ(docker.calls()[3],
            (std::vector<std::string>{"inspect", "--type", "container", "-f",
                                      "{{.State.Status}}|{{index .Config.Labels \"io.dadirazodu.proxy-spec\"}}", "--", "p"}));
}

TEST(DockerCliRunner, PullReportsFailureAndGivesUpAtTheDeadline) {
  StubDocker docker;
  docker.rule("pull -- bad", 1, "", "manifest unknown");
  auto failed = docker_pull_with_deadline("bad");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "docker pull failed: manifest unknown");
  EXPECT_TRUE(docker_pull_with_deadline("good").has_value());
  docker.sleep_on("pull", 30);
  const auto started = std::chrono::steady_clock::now();
  auto slow = docker_pull_with_deadline("slow", std::chrono::seconds(1));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), "docker pull gave up after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST(DockerCliRunner, KeepFailedContainerRenamesOrRemoves) {
  StubDocker docker;
  EXPECT_EQ(keep_failed_container("app", "app-failed"),
            "\nthe failed container is kept, stopped, as app-failed — full log: docker logs app-failed");
  EXPECT_EQ(docker.joined_calls(), (std::vector<std::string>{"stop -- app", "rename -- app app-failed"}));
  docker.clear_calls();
  docker.rule("rename", 1, "", "conflict");
  EXPECT_EQ(keep_failed_container("app", "app-failed"), "");
  EXPECT_EQ(docker.joined_calls(), (std::vector<std::string>{"stop -- app", "rename -- app app-failed", "rm -f -- app"}));
  docker.clear_calls();
  restore_previous_container("app", "app-old", true, true);
  restore_previous_container("app", "app-old", true, false);
  restore_previous_container("app", "app-old", false, true);
  EXPECT_EQ(docker.joined_calls(),
            (std::vector<std::string>{"rename -- app-old app", "start -- app", "rename -- app-old app"}));
}

TEST(DockerCliRunner, LogTailJoinsBothOutputsWhateverTheStatus) {
  StubDocker docker;
  docker.rule("logs --tail 40 -- app", 1, "line one", "line two");
  EXPECT_EQ(container_log_tail("app"), "line one\nline two");
}

}  // namespace
}  // namespace quorvel::apps
