// The host application apply against a PATH-stub docker: exact create arguments, checks that
// refuse manifest values before any docker call, secrets through docker's environment, and the swap,
// restore and failure paths.
#include "apps/host_app.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "stub_docker.hpp"

namespace quorvel::apps {
namespace {

using stubtest::StubDocker;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// A `docker inspect` reply is an array with one object per container. The image here is
// local/app:1 while the fixture's manifest asks for local/app:2, so a test can tell the container
// docker reports from the one that was requested.
constexpr const char* kRunningOld =
    R"([{"State":{"Running":true,"Status":"running"},"Config":{"Image":"local/app:1"},"NetworkSettings":{}}])";

// A manifest that apply accepts as it stands, so a test has to change only the value it is about.
// DOCKER_HOST is overridden for the fixture's lifetime because the create arguments depend on it:
// a setting from the developer's shell could add a socket mount to the exact lists below.
struct HostAppFixture {
  TempDir tmp;
  ScopedEnv docker_host{"DOCKER_HOST", nullptr};
  core::Manifest manifest;

  // Makes the cache and run folders but not the data root, which lets the swap test prove that
  // apply creates it.
  HostAppFixture() {
    stdfs::create_directories(tmp / "cache");
    stdfs::create_directories(tmp / "run");
    // The blanks and the newline around the value are deliberate. The swap test expects docker to
    // receive exactly "secret-value", which holds only if the content is trimmed at both ends.
    base::fs::write_new_private_file(tmp / "token", "  secret-value \n").value();
    manifest.image = "local/app:2";
    manifest.container_name = "app";
    manifest.network_mode = "bridge";
    // Two devices, so that the argument contains a comma. Docker parses the --gpus value as
    // comma-separated fields, so the device list has to carry its own double quotes to stay one
    // field.
    manifest.gpus.value = std::vector<std::uint32_t>{0, 1};
    manifest.data_root = (tmp / "data").string();
    core::CacheDisk disk;
    disk.host_path = (tmp / "cache").string();
    disk.read_only = true;
    manifest.cache_disks = {disk};
    manifest.ports = {{"8080/tcp", 18080}};
    // Listed as B then A on purpose: the create arguments are expected in name order, "A=1" before
    // "B=2".
    manifest.env = {{"B", "2"}, {"A", "1"}};
    // The token file is written above, but no claim file is. Apply still succeeds when the claim
    // file is absent beforehand, whereas a missing token file makes it fail.
    manifest.secrets_ref = {{"TOKEN", (tmp / "token").string()}, {"VREL_CLAIM_CODE", (tmp / "claim").string()}};
  }
  stdfs::path runtime() const { return tmp / "run"; }
};

// Stands in for the HTTP health check and succeeds at once, so no test depends on a listening
// server. Apply copies the returned text into the reply's "note". The callable keeps only the
// pointer, so the vector behind `seen` has to outlive it.
HealthWait healthy_wait(std::vector<std::string>* seen = nullptr) {
  return [seen](std::string_view name) -> std::expected<std::string, std::string> {
    if (seen) seen->emplace_back(name);
    return std::string("HTTP 200 on 127.0.0.1:8080/health");
  };
}

// Compares the whole list including its order: manifest variables come first with their values,
// then the secret names in the order given. The "--" ends docker's options, so the image can only
// be read as a positional argument.
TEST(HostAppCreateArgs, ExactListWithSecretsNamedOnly) {
  HostAppFixture f;
  const std::string data = f.manifest.data_root;
  const std::string cache = (f.tmp / "cache").string();
  const std::string run = f.runtime().string();
  // B is both a manifest variable and a secret name here, and it appears in both forms. A bare "-e
  // TOKEN" tells docker to copy the value from its own environment, which keeps it off the command
  // line.
  auto args = host_app_create_args(f.manifest, f.runtime(), {"TOKEN", "B"});
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"create", "--name", "app", "--restart", "unless-stopped", "--network", "bridge",
                                             "--gpus", "\"device=0,1\"", "-v", run + ":" + run, "-v", data + ":" + data, "-v",
                                             cache + ":" + cache + ":ro", "-e", "A=1", "-e", "B=2", "-e", "TOKEN", "-e", "B",
                                             "-p", "18080:8080/tcp", "--", "local/app:2"}));
  // A single device has no comma, yet it is expected in the same quoted form.
  f.manifest.gpus.value = std::vector<std::uint32_t>{3};
  args = host_app_create_args(f.manifest, f.runtime(), {});
  ASSERT_TRUE(args.has_value());
  auto gpus = std::find(args->begin(), args->end(), "--gpus");
  ASSERT_NE(gpus, args->end());
  EXPECT_EQ(*(gpus + 1), "\"device=3\"");
  // Three settings that each remove an argument. With host networking the container shares the
  // host's ports, so there is nothing to publish; "none" asks for no GPU; and "no" is docker's own
  // default restart policy.
  f.manifest.network_mode = "host";
  f.manifest.gpus.value = std::string("none");
  f.manifest.restart_policy = "no";
  args = host_app_create_args(f.manifest, f.runtime(), {});
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(std::find(args->begin(), args->end(), "-p"), args->end());
  EXPECT_EQ(std::find(args->begin(), args->end(), "--gpus"), args->end());
  EXPECT_EQ(std::find(args->begin(), args->end(), "--restart"), args->end());
}

// The same manifest is turned into arguments twice, before and after the socket appears, so the
// file's existence is the only difference between the two results.
TEST(HostAppCreateArgs, EngineSocketIsMountedOnlyWhenItExists) {
  HostAppFixture f;
  const std::string socket_path = (f.tmp / "engine.sock").string();
  // Declared after the fixture, so this override is undone first and the fixture's own override
  // last.
  ScopedEnv host("DOCKER_HOST", ("unix://" + socket_path).c_str());
  auto args = host_app_create_args(f.manifest, f.runtime(), {});
  ASSERT_TRUE(args.has_value());
  // Nothing exists at the configured path yet. Both mount spellings are checked, so an absent
  // socket must not fall back to the default /var/run/docker.sock either.
  EXPECT_EQ(std::find(args->begin(), args->end(), "--mount"), args->end());
  EXPECT_EQ(std::find(args->begin(), args->end(), "/var/run/docker.sock:/var/run/docker.sock"), args->end());
  // Binding a Unix socket creates its file, which is all this test needs; nobody has to listen on
  // it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  args = host_app_create_args(f.manifest, f.runtime(), {});
  ::close(fd);
  ASSERT_TRUE(args.has_value());
  auto it = std::find(args->begin(), args->end(), "--mount");
  ASSERT_NE(it, args->end());
  // The source follows DOCKER_HOST, while the target is the usual path, where a docker client
  // inside the container looks by default.
  EXPECT_EQ(*(it + 1), "type=bind,source=" + socket_path + ",target=/var/run/docker.sock");
}

// The dash-led values matter most: "--privileged" as an image or "--pid=host" as a network could
// otherwise be taken for a docker option.
TEST(HostAppApply, RefusesManifestValuesBeforeAnyDockerCall) {
  struct Case {
    std::string label;
    // The temporary path is passed in because the bind case has to create a real folder with the
    // name it tests.
    std::function<void(core::Manifest&, const stdfs::path&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name", [](core::Manifest& m, const stdfs::path&) { m.container_name = "-app"; }, "invalid containerName \"-app\""},
      {"image", [](core::Manifest& m, const stdfs::path&) { m.image = "--privileged"; }, "invalid image reference"},
      {"network", [](core::Manifest& m, const stdfs::path&) { m.network_mode = "--pid=host"; }, "invalid networkMode"},
      {"port", [](core::Manifest& m, const stdfs::path&) { m.ports = {{"80/xyz", 80}}; }, "invalid container port \"80/xyz\""},
      {"bind",
       [](core::Manifest& m, const stdfs::path& tmp) {
         // The folder is created so that the refusal is about its name and not about a missing
         // path. A comma separates fields in docker's --mount syntax, and a colon separates the
         // parts of a -v argument.
         stdfs::create_directories(tmp / "a,b");
         m.cache_disks[0].host_path = (tmp / "a,b").string();
       },
       "expected an absolute path without \":\" or \",\""},
      {"container path", [](core::Manifest& m, const stdfs::path&) { m.cache_disks[0].container_path = "/x:/etc"; }, "refusing to bind"},
      {"env", [](core::Manifest& m, const stdfs::path&) { m.env = {{"A=B", "1"}}; }, "invalid environment variable name"},
      {"restart", [](core::Manifest& m, const stdfs::path&) { m.restart_policy = "sometimes"; }, "unsupported restartPolicy"},
  };
  // A fresh fixture and stub per case keep one broken value from leaking into the next, and make
  // the empty call list speak for that case alone.
  for (const auto& c : cases) {
    HostAppFixture f;
    StubDocker docker;
    c.change(f.manifest, f.tmp.path());
    auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
    ASSERT_FALSE(applied.has_value()) << c.label;
    EXPECT_NE(applied.error().find(c.error), std::string::npos) << c.label << ": " << applied.error();
    EXPECT_TRUE(docker.calls().empty()) << c.label;
  }
}

// A data root the policy refuses is refused before anything is made, also behind a link.
TEST(HostAppApply, ADataRootIsCheckedBeforeItIsCreated) {
  // /run is a real system directory, so the policy is tested on an actual path and the test needs
  // write access there. The process id keeps parallel runs apart.
  const stdfs::path system_dir = "/run/quorvel-host-app-test-" + std::to_string(::getpid());
  HostAppFixture f;
  stdfs::create_directories(system_dir / "in");
  // The link sits in the temporary folder, where a data root is fine. Only resolving it reveals
  // that the data would land under /run.
  stdfs::create_directory_symlink(system_dir / "in", f.tmp / "root-link");
  struct Case {
    std::string data_root;
    // The first path that creation would have produced. For "new/data" that is already the parent
    // "new"; behind the link "in" exists beforehand, so "in/data" is watched instead.
    stdfs::path never_made;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(system_dir / "new" / "data").string(), system_dir / "new",
       "\"" + (system_dir / "new" / "data").string() + "\" is at or under the system directory /run"},
      {(f.tmp / "root-link" / "data").string(), system_dir / "in" / "data",
       "\"" + (system_dir / "in" / "data").string() + "\" is at or under the system directory /run"},
  };
  for (const auto& c : cases) {
    StubDocker docker;
    f.manifest.data_root = c.data_root;
    auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
    ASSERT_FALSE(applied.has_value()) << c.data_root;
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_FALSE(stdfs::exists(c.never_made)) << c.never_made;
    EXPECT_TRUE(docker.calls().empty());
  }
  std::error_code ec;
  stdfs::remove_all(system_dir, ec);
}

// Pins the full sequence. The image is looked up before anything changes, the old container is
// renamed to free its name, and the new one is created while the old one still runs. The service
// is therefore down only from the stop to the start and the wait for health.
TEST(HostAppApply, SwapsTheRunningReleaseAndStopsTheOldOneFirst) {
  HostAppFixture f;
  StubDocker docker;
  // This one rule answers both inspect calls, the one that looks for a previous release and the
  // one that fills the reply at the end.
  docker.rule("inspect --type container -- app", 0, kRunningOld);
  std::vector<std::string> waited;
  auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait(&waited));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(waited, std::vector<std::string>{"app"});
  const auto calls = docker.joined_calls();
  ASSERT_EQ(calls.size(), 10u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "image inspect -- local/app:2");
  // Leftovers of an earlier apply are cleared first, because the later renames to app-old and
  // app-failed need those names to be free.
  EXPECT_EQ(calls[1], "rm -f -- app-old");
  EXPECT_EQ(calls[2], "rm -f -- app-failed");
  EXPECT_EQ(calls[3], "inspect --type container -- app");
  EXPECT_EQ(calls[4], "rename -- app app-old");
  EXPECT_TRUE(calls[5].starts_with("create --name app ")) << calls[5];
  EXPECT_EQ(calls[6], "stop -- app-old");
  EXPECT_EQ(calls[7], "start -- app");
  // The old container is removed only once the new one has passed its health check; until then it
  // is what a rollback renames back.
  EXPECT_EQ(calls[8], "rm -f -- app-old");
  EXPECT_EQ(calls[9], "inspect --type container -- app");
  // The secret went to docker in its environment, trimmed, and only its name through argv.
  EXPECT_EQ(calls[5].find("secret-value"), std::string::npos);
  // The blanks on both sides show that the argument is the bare name, with no "=value" after it.
  EXPECT_NE(calls[5].find(" -e TOKEN "), std::string::npos) << calls[5];
  EXPECT_EQ(docker.read("childenv"), "TOKEN=secret-value\n");
  EXPECT_EQ((*applied)["ok"], true);
  EXPECT_EQ((*applied)["note"], "HTTP 200 on 127.0.0.1:8080/health");
  EXPECT_EQ((*applied)["container"]["image"], "local/app:1");  // what the stub reports
  EXPECT_EQ((*applied)["database"]["snapshot"], nullptr);
  EXPECT_EQ((*applied)["proxy"], nullptr);
  EXPECT_TRUE(stdfs::is_directory(f.manifest.data_root));
}

// The environment that carries secrets is that of the docker program itself. A secret named
// DOCKER_HOST would redirect it to another engine, and LD_PRELOAD would load a library into it. A
// name with "=" cannot be expressed, since an environment entry is split at its first "=".
TEST(HostAppApply, SecretsThatCannotReachTheContainerAreRefused) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"DOCKER_HOST", "unix:///elsewhere.sock", "cannot pass the secret DOCKER_HOST: the docker program itself reads that variable"},
      {"LD_PRELOAD", "/tmp/x.so", "cannot pass the secret LD_PRELOAD: the docker program itself reads that variable"},
      {"PATH", "/tmp", "cannot pass the secret PATH: the docker program itself reads that variable"},
      {"A=B", "x", "invalid environment variable name \"A=B\""},
  };
  for (const auto& c : cases) {
    HostAppFixture f;
    StubDocker docker;
    base::fs::write_new_private_file(f.tmp / "secret", c.content).value();
    // Added beside the fixture's valid secrets, so one bad name is enough to refuse the whole
    // apply.
    f.manifest.secrets_ref[c.name] = (f.tmp / "secret").string();
    auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
    ASSERT_FALSE(applied.has_value()) << c.name;
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_TRUE(docker.calls().empty()) << c.name;
  }
  // A value the environment cannot carry: refused when it is read, and the previous release
  // comes back.
  HostAppFixture f;
  StubDocker docker;
  docker.rule("inspect --type container -- app", 0, kRunningOld);
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "a".
  base::fs::write_new_private_file(f.tmp / "nul", std::string("a\0b", 3)).value();
  f.manifest.secrets_ref["BINARY"] = (f.tmp / "nul").string();
  auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "cannot read secret files: the secret BINARY holds a NUL byte");
  const auto calls = docker.joined_calls();
  // Guards the index below, since size() - 2 on a shorter list would wrap around.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "rename -- app-old app");
  // Unlike names, which are checked up front, values are read after the old container was renamed
  // but before the new one is created. That is why a rename back is expected and a create is not.
  for (const auto& call : calls) EXPECT_FALSE(call.starts_with("create")) << call;
}

// A failing inspect with "No such object" means there is no previous release. Nothing is renamed
// or stopped, and "database" stays null even though the third argument is true.
TEST(HostAppApply, FirstApplyDecidesNoDatabasePlan) {
  HostAppFixture f;
  StubDocker docker;
  docker.rule("inspect --type container -- app", 1, "", "No such object");
  auto applied = apply_host_app(f.manifest, f.runtime(), true, healthy_wait());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ((*applied)["database"], nullptr);
  // The closing inspect gets the same "No such object" answer, so the reply has no container to
  // describe.
  EXPECT_EQ((*applied)["container"], nullptr);
  for (const auto& call : docker.joined_calls()) {
    EXPECT_FALSE(call.starts_with("rename")) << call;
    EXPECT_FALSE(call.starts_with("stop")) << call;
  }
}

// Both failures strike while the old container is renamed but not yet stopped. The rollback still
// ends with a start, which docker accepts for a container that is already running.
TEST(HostAppApply, FailuresAfterTheRenamePutThePreviousContainerBack) {
  {
    HostAppFixture f;
    StubDocker docker;
    docker.rule("inspect --type container -- app", 0, kRunningOld);
    // The fixture's manifest still refers to this file, so reading the secrets fails with the
    // system's own message.
    stdfs::remove(f.tmp / "token");
    auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "cannot read secret files: No such file or directory");
    const auto calls = docker.joined_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "rename -- app-old app");
    EXPECT_EQ(calls.back(), "start -- app");
  }
  {
    HostAppFixture f;
    StubDocker docker;
    docker.rule("inspect --type container -- app", 0, kRunningOld);
    // The last argument is the stub's error output, which apply is expected to quote after "docker
    // create failed: ".
    docker.rule("create", 1, "", "Conflict. The container name is in use");
    auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "docker create failed: Conflict. The container name is in use");
    const auto calls = docker.joined_calls();
    EXPECT_EQ(calls[calls.size() - 2], "rename -- app-old app");
    EXPECT_EQ(calls.back(), "start -- app");
  }
}

// Here the docker program itself can no longer be executed, which is a different failure from
// docker running and returning an error. The rollback has to go through even though its own docker
// calls cannot run either.
TEST(HostAppApply, StartThatCannotRunStillRollsBack) {
  HostAppFixture f;
  StubDocker docker;
  docker.rule("inspect --type container -- app", 0, kRunningOld);
  // Only the stub and the tools it and the snapshot need: no other docker can be found.
  const stdfs::path tools = f.tmp / "tools";
  stdfs::create_directories(tools);
  for (const char* tool : {"dirname", "cat", "stat", "sleep", "chmod", "cp"}) {
    // The first folder that has the tool wins; a tool found in neither is left out.
    for (const char* dir : {"/usr/bin", "/bin"}) {
      if (stdfs::exists(stdfs::path(dir) / tool)) {
        stdfs::create_symlink(stdfs::path(dir) / tool, tools / tool);
        break;
      }
    }
  }
  ScopedEnv path("PATH", (docker.dir().string() + ":" + tools.string()).c_str());
  const stdfs::path pgdata = stdfs::path(f.manifest.data_root) / "pgdata";
  stdfs::create_directories(pgdata);
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before apply looks at it.
  std::ofstream(pgdata / "PG_VERSION") << "15\n";  // an embedded database to snapshot
  f.manifest.env["VREL_PGDATA"] = pgdata.string();
  docker.unrunnable_after("stop");  // the old release's stop, just before the new one starts

  std::vector<std::string> waited;
  auto applied = apply_host_app(f.manifest, f.runtime(), true, healthy_wait(&waited));
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().starts_with("failed to exec docker: ")) << applied.error();
  // The rollback ran: the previous release was waited for on the migrated database.
  EXPECT_EQ(waited, std::vector<std::string>{"app"});
  // The error has to name the recovery outcome as well as the failed command, so the operator
  // knows which state the database was left in.
  EXPECT_NE(applied.error().find("database recovery: previous_image_on_migrated_database"), std::string::npos)
      << applied.error();
  const auto calls = docker.joined_calls();
  ASSERT_FALSE(calls.empty());
  // The stub can record only calls that reach it. The stop is the last one, so the start and the
  // rollback's commands all failed before docker ran.
  EXPECT_EQ(calls.back(), "stop -- app-old");
}

// The error is built from several parts: the health check's text, the FATAL line picked out of the
// log, where the failed container is kept, and the log tail itself.
TEST(HostAppApply, HealthFailureKeepsTheNewOneAndQuotesTheFatalLine) {
  HostAppFixture f;
  StubDocker docker;
  docker.rule("inspect --type container -- app", 0, kRunningOld);
  // The stub turns each "\\n" into a line break. The two blanks after "too new" are cut where the
  // line is quoted but kept in the log tail, and the expected text checks both.
  docker.rule("logs --tail 40 -- app", 0, "booting\\n[controller] FATAL: schema too new  \\nbye");
  HealthWait failing = [](std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("HTTP 503 on 127.0.0.1:8080/health"));
  };
  auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, failing);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(),
            "new container failed health check: HTTP 503 on 127.0.0.1:8080/health\n[controller] FATAL: schema too new"
            "\nthe failed container is kept, stopped, as app-failed — full log: docker logs app-failed"
            "\n--- last lines of the container ---\nbooting\n[controller] FATAL: schema too new  \nbye");
  const auto calls = docker.joined_calls();
  // The log is read first, while the container is still called app. It is then stopped and renamed
  // to app-failed, which frees the name for the old container before that one is started again.
  const std::vector<std::string> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"logs --tail 40 -- app", "stop -- app", "rename -- app app-failed",
                                            "rename -- app-old app", "start -- app"}));
}

// There is no previous release to return to, yet the failed container is still kept for
// inspection.
TEST(HostAppApply, StartFailureReportsTheEngineText) {
  HostAppFixture f;
  StubDocker docker;
  docker.rule("inspect --type container -- app", 1);
  docker.rule("start -- app", 1, "", "port is already allocated");
  auto applied = apply_host_app(f.manifest, f.runtime(), std::nullopt, healthy_wait());
  ASSERT_FALSE(applied.has_value());
  // Only the beginning is compared, because the rest of the message goes on to the container's
  // name and log.
  EXPECT_TRUE(applied.error().starts_with("docker start failed: port is already allocated\nthe failed container is kept"))
      << applied.error();
}

}  // namespace
}  // namespace quorvel::apps
