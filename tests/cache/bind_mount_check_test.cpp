// The bind-mount source check on real folders and links.
#include "cache/bind_mount_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quorvel::cache {
namespace {

using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

TEST(BindMountSourceCheck, BlankSourcesAreEmpty) {
  for (const char* source : {"", "   ", "\t\n "}) {
    const BindMountCheck check = check_bind_mount_source(source);
    ASSERT_TRUE(std::holds_alternative<BindMountEmpty>(check)) << '"' << source << '"';
    EXPECT_EQ(bind_mount_refusal_text(check), "refusing an empty bind-mount source");
  }
}

TEST(BindMountSourceCheck, MissingSourceCannotResolveWithTheTrimmedText) {
  TempDir tmp;
  const std::string missing = (tmp / "absent").string();
  // The padding must be gone both before the path is resolved and in the refusal text, which
  // quotes the bare path.
  const BindMountCheck check = check_bind_mount_source("  " + missing + " ");
  ASSERT_TRUE(std::holds_alternative<BindMountUnresolvable>(check));
  EXPECT_EQ(bind_mount_refusal_text(check),
            "refusing to bind-mount " + missing + ": cannot resolve path (No such file or directory)");
  // The check must not create the folder it was asked about.
  EXPECT_FALSE(stdfs::exists(missing));
}

TEST(BindMountSourceCheck, UsableSourceIsCanonical) {
  TempDir tmp;
  stdfs::create_directories(tmp / "data" / "sub");
  stdfs::create_directory_symlink(tmp / "data", tmp / "link");
  // One source combines outer blanks, a folder link and a "." step; all three must vanish, giving
  // data/sub.
  const BindMountCheck check = check_bind_mount_source(" " + (tmp / "link").string() + "/./sub ");
  ASSERT_TRUE(std::holds_alternative<BindMountUsable>(check));
  // The expected path goes through canonical as well, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(std::get<BindMountUsable>(check).canonical, stdfs::canonical(tmp / "data" / "sub").string());
  EXPECT_EQ(bind_mount_refusal_text(check), "");
  auto usable = usable_bind_mount_source((tmp / "link").string());
  ASSERT_TRUE(usable.has_value()) << usable.error();
  EXPECT_EQ(*usable, stdfs::canonical(tmp / "data").string());
}

TEST(BindMountSourceCheck, PolicyRefusesSystemTreesAndBroadRootsThroughLinks) {
  TempDir tmp;
  // The policy has to judge the resolved target: by its own name this link is an ordinary
  // temporary folder, yet it is refused as /etc. The link to / is likewise refused as a broad
  // root.
  stdfs::create_directory_symlink("/etc", tmp / "innocent");
  stdfs::create_directory_symlink("/", tmp / "root");
  struct Case {
    std::string source;
    std::string text;
  } cases[] = {
      {(tmp / "innocent").string(), "\"/etc\" is at or under the system directory /etc"},
      {"/usr/lib", "\"/usr/lib\" is at or under the system directory /usr"},
      {(tmp / "root").string(), "Browse to a specific subdirectory before selecting a cache folder."},
      {"/home", "Browse to a specific subdirectory before selecting a cache folder."},
  };
  // Each source goes through both entry points, so the refusal text of the check and the error of
  // usable_bind_mount_source cannot drift apart.
  for (const auto& c : cases) {
    const BindMountCheck check = check_bind_mount_source(c.source);
    ASSERT_TRUE(std::holds_alternative<BindMountRefused>(check)) << c.source;
    EXPECT_EQ(bind_mount_refusal_text(check), c.text) << c.source;
    EXPECT_EQ(usable_bind_mount_source(c.source).error(), c.text);
  }
}

TEST(BindMountSourceCheck, NonBlankText) {
  // Blank means empty or made of whitespace; a single other character, even ".", is enough to
  // count as text.
  EXPECT_FALSE(is_non_blank(""));
  EXPECT_FALSE(is_non_blank(" \t\n"));
  EXPECT_TRUE(is_non_blank(" x "));
  EXPECT_TRUE(is_non_blank("."));
}

}  // namespace
}  // namespace quorvel::cache
