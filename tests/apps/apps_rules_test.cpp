// The companion applications' payloads, naming and data-folder rules, preflight helpers, the
// launch arguments and the purge fence on real folders.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/apps_module.hpp"
#include "apps/host_dirs.hpp"
#include "apps/preflight_checks.hpp"
#include "core/manifest_file.hpp"
#include "core/outbound.hpp"
#include "registry/image_reference.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// Checks the rules behind the companion application commands by calling them as plain functions,
// with no engine or runtime. The payload, naming, parsing and launch argument tests work on values
// alone. The purge, containment and planned folder tests use real temp folders with symbolic
// links, because those rules turn on where a path resolves and not on how it is spelled.
// PurgeFixture ties a manifest, its data root and a context together for the purge cases.
TEST(AppPayloads, ObjectAndArrayFormsDecodeAlike) {
  const Json object = {{"dataSubdir", "apps/chat"}, {"hostPort", 8080}, {"minFreeBytes", 1},
                       {"minMemoryBytes", 2},       {"proxyBaseUrl", "http://x:1"}, {"extra", true}};
  // The array gives the same fields by position. The two nulls at the end stand for the kernel
  // fields, which the object form simply leaves out.
  const Json array = Json::array({"apps/chat", 8080, 1, 2, "http://x:1", nullptr, nullptr});
  auto a = decode_preflight_payload(object);
  auto b = decode_preflight_payload(array);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->data_subdir, b->data_subdir);
  EXPECT_EQ(a->host_port, b->host_port);
  EXPECT_EQ(a->kernel_incompatible_from, std::nullopt);
  EXPECT_FALSE(decode_preflight_payload(Json{{"dataSubdir", "apps/x"}}).has_value());
  // 70000 does not fit a 16-bit port, whose largest value is 65535, so decoding fails and the
  // number is not cut down.
  auto bad_port = decode_preflight_payload(Json{{"dataSubdir", "apps/chat"}, {"hostPort", 70000}, {"minFreeBytes", 1},
                                                {"minMemoryBytes", 2}, {"proxyBaseUrl", "u"}});
  ASSERT_FALSE(bad_port.has_value());
  auto missing = decode_launch_payload(Json{{"name", "vrel-app-x"}});
  ASSERT_FALSE(missing.has_value());
  // The error has to name a missing field, so that the sender can tell what to add.
  EXPECT_NE(missing.error().find("image"), std::string::npos) << missing.error();
}

TEST(AppRules, ContainerNamesAndDataSubdirs) {
  // A leading slash is accepted because the Docker engine itself reports container names in that
  // form.
  for (const char* good : {"vrel-app-chat", "/vrel-app-chat", "vrel-app-x"}) EXPECT_TRUE(app_container_name(good)) << good;
  // The prefix with nothing after it is refused, as are capitals and names without the prefix.
  for (const char* bad : {"vrel-app-", "VREL-APP-chat", "bridge", "app-chat"}) {
    auto refused = app_container_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), std::string("bad payload: refusing to launch ") + bad +
                                             ": a companion app container must be named vrel-app-<slug>");
  }
  for (const char* good : {"apps/chat", "apps/chat/db"}) EXPECT_TRUE(check_data_subdir(good)) << good;
  // The bare apps folder is refused with or without its slash, since an app may use only a folder
  // beneath it.
  for (const char* bad : {"apps", "apps/", "data/chat"}) {
    auto refused = check_data_subdir(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), std::string("bad payload: invalid dataSubdir ") + bad + ": expected a path under apps/");
  }
  // These have a different fault and message: absolute paths, empty components and dot components
  // are refused, not normalised.
  for (const char* bad : {"/apps/chat", "apps//chat", "apps/../x", "apps/./x"}) {
    auto refused = check_data_subdir(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "bad payload: invalid dataSubdir: expected a canonical relative path") << bad;
  }
}

TEST(AppPreflightHelpers, KernelSizesMemoryAndPullReferences) {
  using V = std::pair<std::uint32_t, std::uint32_t>;
  // Only the first two numbers count. What follows them, such as .0-45-generic, is ignored.
  EXPECT_EQ(parse_kernel_version("6.8.0-45-generic"), V(6, 8));
  EXPECT_EQ(parse_kernel_version(" 6 "), V(6, 0));
  // A missing or empty minor number is read as 0, whereas the leading v in the next case leaves no
  // major number and gives no version.
  EXPECT_EQ(parse_kernel_version("6..2"), V(6, 0));
  EXPECT_EQ(parse_kernel_version("v6.8"), std::nullopt);
  // Larger than 32 bits can hold, so the result is no version instead of a wrapped number.
  EXPECT_EQ(parse_kernel_version("99999999999.1"), std::nullopt);
  EXPECT_EQ(size_text(3ull << 30), "3.0 GiB");
  // 3 shifted left by 29 is 1610612736 bytes, which is one and a half times 2 to the power of 30.
  EXPECT_EQ(size_text(3ull << 29), "1.5 GiB");
  // The value is in kB, so 2048 becomes 2097152 bytes. The MemTotal line before it must be passed
  // over.
  EXPECT_EQ(mem_available_bytes("MemTotal: 10 kB\nMemAvailable:   2048 kB\n"), 2048u * 1024u);
  // Multiplying this by 1024 would overflow, so the result stays at the largest 64-bit value and
  // does not wrap to a small one.
  EXPECT_EQ(mem_available_bytes("MemAvailable: 18446744073709551615 kB\n"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(mem_available_bytes("MemFree: 1 kB\n"), std::nullopt);
  using R = std::pair<std::string, std::string>;
  // Apps pull with the registry's canonical key: the engine names the same image either way.
  EXPECT_EQ(registry::canonical_image_key("registry:5000/team/app"), R("registry:5000/team/app", "latest"));
  EXPECT_EQ(registry::canonical_image_key("team/app:1.2"), R("docker.io/team/app", "1.2"));
  // With a digest the tag is dropped and the second part is empty, because the digest alone fixes
  // the image.
  EXPECT_EQ(registry::canonical_image_key("app:1@sha256:ab"), R("docker.io/library/app@sha256:ab", ""));
  EXPECT_EQ(registry::canonical_image_key("host:5000/app@sha256:ab"), R("host:5000/app@sha256:ab", ""));
}

// First builds the least a launch can ask for and checks which keys are left out, then fills in
// the options and builds again.
TEST(AppLaunchSpec, SettingsFromThePayload) {
  LaunchPayload p;
  p.name = "vrel-app-chat";
  p.image = " img:1";
  p.container_port = 8080;
  p.data_subdir = "apps/chat";
  p.container_data_path = " /data ";
  p.env = {{"B", "2"}, {"A", "1"}};
  p.restart_policy = "always";
  Json spec = app_container_spec(p, "/srv/apps/chat");
  // The builder copies text as it is: the blanks around the image and the container path survive,
  // here and in the bind below.
  EXPECT_EQ(spec["Image"], " img:1");
  EXPECT_EQ(spec["Env"], Json::array({"A=1", "B=2"}));
  EXPECT_EQ(spec["ExposedPorts"], (Json{{"8080/tcp", Json::object()}}));
  // A container port without a host port is exposed but not published, so there is no binding.
  EXPECT_EQ(spec["HostConfig"]["PortBindings"], Json::object());
  EXPECT_EQ(spec["HostConfig"]["Binds"], Json::array({"/srv/apps/chat: /data "}));
  EXPECT_FALSE(spec["HostConfig"].contains("ExtraHosts"));
  EXPECT_FALSE(spec.contains("Cmd"));
  EXPECT_FALSE(spec.contains("NetworkingConfig"));
  // Each container's log is capped at three files of 10 MB, so a talkative app cannot fill the
  // disk.
  EXPECT_EQ(spec["HostConfig"]["LogConfig"], (Json{{"Type", "json-file"}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}}));
  p.host_port = 18080;
  p.network = "vrel-app-net";
  p.network_alias = "chat";
  p.extra_hosts = {"db:10.0.0.2"};
  p.command = std::vector<std::string>{"run"};
  spec = app_container_spec(p, "/srv/apps/chat");
  EXPECT_EQ(spec["HostConfig"]["PortBindings"],
            (Json{{"8080/tcp", Json::array({Json{{"HostIp", "0.0.0.0"}, {"HostPort", "18080"}}})}}));
  EXPECT_EQ(spec["HostConfig"]["NetworkMode"], "vrel-app-net");
  EXPECT_EQ(spec["NetworkingConfig"], (Json{{"EndpointsConfig", {{"vrel-app-net", {{"Aliases", Json::array({"chat"})}}}}}}));
  EXPECT_EQ(spec["Cmd"], Json::array({"run"}));
  // The host port is still set, but without a container port there is nothing to map it to, so
  // both maps come out empty.
  p.container_port.reset();
  spec = app_container_spec(p, "/srv/apps/chat");
  EXPECT_EQ(spec["ExposedPorts"], Json::object());
  EXPECT_EQ(spec["HostConfig"]["PortBindings"], Json::object());
}

// The io_context is static because the queue in the returned context keeps using its executor
// after this function ends. It is never run, as the purge is an ordinary call that needs no event
// loop.
core::ModuleContext context_for(const stdfs::path& manifest) {
  static boost::asio::io_context io;
  auto [tx, rx] = core::make_outbound_queue(io.get_executor(), 8);
  return core::ModuleContext{"node", {}, manifest, {}, {}, {}, std::move(tx), nullptr};
}

// Holds the temp folder and the context together. tmp comes first because the initialiser of ctx
// uses its path.
struct PurgeFixture {
  TempDir tmp;
  core::ModuleContext ctx = context_for(tmp / "manifest.json");
  explicit PurgeFixture(bool with_root = true) {
    core::Manifest m;
    // The blanks around the data root are deliberate: the purge tests pass only if the root is
    // trimmed before use.
    if (with_root) m.data_root = " " + (tmp / "data").string() + " ";
    ctx.manifest_path = tmp / "manifest.json";
    EXPECT_TRUE(core::write_manifest(ctx.manifest_path, m).has_value());
    stdfs::create_directories(tmp / "data" / "apps");
  }
  core::CommandResult purge(const std::string& subdir) { return app_purge_data(Json{{"dataSubdir", subdir}}, ctx); }
};

// The tree is built up step by step, and each link or file added tests one way a purge could reach
// too far.
TEST(AppPurge, RemovesOnlyWhatLiesStrictlyInsideTheAppsRoot) {
  PurgeFixture f;
  const stdfs::path apps = f.tmp / "data" / "apps";
  // Purging a folder that never existed succeeds with removed false, so a purge can be repeated.
  EXPECT_EQ(*f.purge("apps/never"), (Json{{"ok", true}, {"removed", false}}));
  stdfs::create_directories(apps / "x" / "y" / "deep");
  std::ofstream(apps / "x" / "y" / "deep" / "f") << "1";
  stdfs::create_directories(f.tmp / "outside");
  std::ofstream(f.tmp / "outside" / "keep") << "1";
  stdfs::create_directory_symlink(f.tmp / "outside", apps / "x" / "y" / "link");
  EXPECT_EQ(*f.purge("apps/x/y"), (Json{{"ok", true}, {"removed", true}}));
  // Only the named folder goes. Its parent apps/x stays, even though it is now empty.
  EXPECT_TRUE(stdfs::is_directory(apps / "x"));
  EXPECT_FALSE(stdfs::exists(apps / "x" / "y"));
  EXPECT_TRUE(stdfs::exists(f.tmp / "outside" / "keep"));  // the link inside was removed, not followed

  // Here the purge target itself is the link. It resolves to the outside folder, so the request is
  // refused and nothing is deleted.
  stdfs::create_directory_symlink(f.tmp / "outside", apps / "out");
  auto outside = f.purge("apps/out");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "refusing to purge " + stdfs::canonical(f.tmp / "outside").string() +
                                           ": it resolves outside " + apps.string());
  // This link leads back to the apps root. That is not outside, so it needs its own refusal, or
  // one app's purge would delete every app's data.
  stdfs::create_directory_symlink(apps, apps / "self");
  auto whole = f.purge("apps/self");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "refusing to purge the whole apps data root");
  // The target must be a folder. A plain file at that path is reported as an error and left in
  // place.
  std::ofstream(apps / "file") << "1";
  auto file = f.purge("apps/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "cannot purge " + stdfs::canonical(apps / "file").string() + ": Not a directory");
  EXPECT_TRUE(stdfs::exists(apps / "file"));
  EXPECT_TRUE(stdfs::exists(f.tmp / "outside" / "keep"));
  EXPECT_EQ(f.purge("apps/../x").error().kind(), core::CommandError::Kind::bad_payload);
}

// Without a data root there is no boundary to check a path against, so the purge refuses. An
// unreadable manifest is told apart by its message.
TEST(AppPurge, ManifestWithoutDataRoot) {
  PurgeFixture f(false);
  EXPECT_EQ(f.purge("apps/x").error().message(), "the node manifest declares no dataRoot — nothing to purge");
  f.ctx.manifest_path = f.tmp / "missing.json";
  EXPECT_TRUE(f.purge("apps/x").error().message().starts_with("cannot read manifest: "));
}

// The folder apps2 begins with the same letters as apps, so a plain text prefix test would wrongly
// accept it.
TEST(AppContainment, ResolvesWithinComparesWholeComponents) {
  TempDir tmp;
  stdfs::create_directories(tmp / "apps");
  stdfs::create_directories(tmp / "apps2");
  const stdfs::path apps = stdfs::canonical(tmp / "apps");
  // The root counts as within itself, so a caller that must spare the root has to check for that
  // separately.
  EXPECT_TRUE(resolves_within(apps, {tmp / "apps"}));
  EXPECT_TRUE(resolves_within(apps / "x", {tmp / "apps"}));
  EXPECT_FALSE(resolves_within(stdfs::canonical(tmp / "apps2"), {tmp / "apps"}));
  // A root that does not exist contains nothing, so the answer is false and not an error.
  EXPECT_FALSE(resolves_within(apps / "x", {tmp / "missing"}));
}

// Planning and creating are separate steps, so the folders can change in between. The test does
// exactly that, then checks what undo() leaves behind.
TEST(PlannedDirs, MadeBeneathTheCheckedAncestorWithoutFollowingALink) {
  TempDir tmp;
  stdfs::create_directories(tmp / "real" / "have");
  stdfs::create_directories(tmp / "target");
  stdfs::create_directory_symlink(tmp / "real", tmp / "via");
  // The plan is the path as it will be: existing levels resolved, missing ones kept.
  auto plan = plan_dir(tmp / "via" / "have" / "a" / "b");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ancestor, stdfs::canonical(tmp / "real" / "have"));
  EXPECT_EQ(plan->missing, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plan->path(), stdfs::canonical(tmp / "real" / "have") / "a" / "b");
  // A parent step among levels that do not exist yet cannot be resolved, so planning refuses it.
  EXPECT_EQ(plan_dir(tmp / "new" / ".." / "x").error(), std::make_error_code(std::errc::invalid_argument));

  // A missing level that turns out to be a link (dangling when planned) is never followed.
  stdfs::create_directory_symlink(tmp / "target" / "gone", tmp / "real" / "have" / "dl");
  auto dangling = plan_dir(tmp / "real" / "have" / "dl" / "x");
  ASSERT_TRUE(dangling.has_value());
  // The link dl exists but its target does not, so the plan counts dl as missing along with x.
  EXPECT_EQ(dangling->missing, (std::vector<std::string>{"dl", "x"}));
  // Now the link has a real target, and following it would succeed. The refusal therefore comes
  // from not following links, not from a missing folder.
  stdfs::create_directories(tmp / "target" / "gone");
  auto refused = create_planned_dir(*dangling);
  ASSERT_FALSE(refused.has_value());
  // ENOTDIR or ELOOP, as the kernel reports a link opened as a folder without following it.
  EXPECT_TRUE(refused.error() == std::errc::not_a_directory || refused.error() == std::errc::too_many_symbolic_link_levels)
      << refused.error().message();
  EXPECT_FALSE(stdfs::exists(tmp / "target" / "gone" / "x"));

  // undo() removes the levels the call made, deepest first and only while empty.
  auto made = create_planned_dir(*plan);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(stdfs::is_directory(tmp / "real" / "have" / "a" / "b"));
  // Both a and b were made by this call, so both go, while have was there before and stays.
  made->undo();
  EXPECT_FALSE(stdfs::exists(tmp / "real" / "have" / "a"));
  EXPECT_TRUE(stdfs::is_directory(tmp / "real" / "have"));
  stdfs::create_directories(tmp / "real" / "have" / "a");
  std::ofstream(tmp / "real" / "have" / "a" / "keep") << "x";
  // The old plan is used again although a now exists. A planned level that has appeared as a real
  // folder is accepted, and only b is created.
  made = create_planned_dir(*plan);
  ASSERT_TRUE(made.has_value());
  made->undo();
  EXPECT_FALSE(stdfs::exists(tmp / "real" / "have" / "a" / "b"));
  EXPECT_TRUE(stdfs::exists(tmp / "real" / "have" / "a" / "keep")) << "a level that was there stays";
}

}  // namespace
}  // namespace quorvel::apps
