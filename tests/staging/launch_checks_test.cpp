// The models-cache check, the managed-engine name rule, the bind-mount error mapping and the
// module's status detail.
#include <gtest/gtest.h>

#include <unistd.h>

#include "cache/cache_fixture.hpp"
#include "staging/launch_checks.hpp"
#include "staging/staging_module.hpp"
#include "staging_fixture.hpp"

namespace quorvel::staging {
namespace {

namespace stdfs = std::filesystem;

// Takes one cache folder through its states in turn: usable, unreadable, then missing. The order
// matters, because the folder is gone after the last step. The low-space case uses a mount of its
// own.
TEST(StagingLaunchChecksTest, ModelsCacheMustExistBeReadableAndHaveSpace) {
  testing::StagingNode node;
  EXPECT_TRUE(check_models_cache(node.manifest_path()));
  const std::string quoted = "\"" + node.cache_root().string() + "\"";
  if (::geteuid() != 0) {  // root reads any folder
    stdfs::permissions(node.cache_root(), stdfs::perms::none);
    EXPECT_EQ(check_models_cache(node.manifest_path()).error(),
              "Models cache " + quoted + " is not readable by the worker.");
    // Permissions come back before the folder is removed, since remove_all has to be able to read
    // it.
    stdfs::permissions(node.cache_root(), stdfs::perms::owner_all);
  }
  stdfs::remove_all(node.cache_root());
  EXPECT_EQ(check_models_cache(node.manifest_path()).error(),
            "Models cache " + quoted + " does not exist. Configure a cache folder on the controller.");

  // Less than the 100 MiB margin free.
  cache::testing::TmpfsMount small(64);
  // The skip comes after the other cases, so where tmpfs cannot be mounted those have already been
  // checked.
  if (!small.ok()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  // The mount is far smaller than the margin, so even while empty it has no usable space.
  EXPECT_EQ(check_models_cache_dir(small.path()).error(),
            "Models cache \"" + small.path().string() + "\" has no usable space. GPU Quorvel keeps 100 MiB free for the OS.");
}

TEST(StagingLaunchChecksTest, ManagedNamesAndBindMountErrors) {
  struct Name {
    const char* name;
    bool managed;
  };
  // A name is managed if it begins with one of the prefixes, dash included and letter case
  // respected. So "recipe-" alone counts, while "infer" lacks the dash and "/recipe-x" and
  // "my-recipe-x" have the prefix too late.
  for (const Name& n : {Name{"recipe-", true}, Name{"recipe-x", true}, Name{"bench-infer-1", true},
                        Name{"engine-test-a", true}, Name{"infer-", true}, Name{"Recipe-x", false}, Name{"", false},
                        Name{"/recipe-x", false}, Name{"my-recipe-x", false}, Name{"infer", false}}) {
    EXPECT_EQ(is_managed_container_name(n.name), n.managed) << n.name;
  }
  // The texts are taken from the standard library, as their wording differs between platforms.
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  EXPECT_EQ(bind_mount_error_with_kind(cache::BindMountEmpty{}),
            (KindedError{"refusing an empty bind-mount source", std::nullopt}));
  // A missing path carries no report kind, unlike the denied one below, which is reported as a
  // disk problem. The two differ in the error message alone.
  EXPECT_EQ(bind_mount_error_with_kind(cache::BindMountUnresolvable{"/x", missing}).report_kind, std::nullopt);
  EXPECT_EQ(bind_mount_error_with_kind(cache::BindMountUnresolvable{"/x", denied}),
            (KindedError{"refusing to bind-mount /x: cannot resolve path (" + denied + ")", "storage.disk"}));
  // A refusal's own text passes through unchanged, without the "refusing to bind-mount" prefix.
  EXPECT_EQ(bind_mount_error_with_kind(cache::BindMountRefused{"no"}), (KindedError{"no", std::nullopt}));
}

TEST(StagingLaunchChecksTest, ModuleStatusNamesThePrimaryCache) {
  testing::StagingNode node;
  const auto module = make_staging_module(testing::test_runtime().executor(), StagingServices{});
  EXPECT_EQ(module->name(), "staging");
  // A new command changes this count, and one added at either end also changes the names expected
  // below.
  ASSERT_EQ(module->commands().size(), 19u);
  EXPECT_EQ(module->commands().front(), "cmd:stage_resources");
  EXPECT_EQ(module->commands().back(), "cmd:pull_inventory");
  core::ModuleStatus status = module->status(node.ctx());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "cache ready: " + node.cache_root().string());
  stdfs::remove_all(node.cache_root());
  status = module->status(node.ctx());
  // Losing the cache folder changes the detail text, but the module stays available. status()
  // looks at the folder on each call, so the same module object gives both answers.
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "primary cache dir missing: " + node.cache_root().string());
}

}  // namespace
}  // namespace quorvel::staging
