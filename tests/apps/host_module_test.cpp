// Host path browsing and folder creation on real folders.
#include "apps/host_module.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace quorvel::apps {
namespace {

using base::json::Json;
using quorvel::testing::TempDir;
namespace stdfs = std::filesystem;

// The braces hold a name and value pair, which Json reads as an object with the single key "path".
Json browse(const std::string& path) { return host_browse(Json{{"path", path}}); }

// A path that is missing, empty, blank or not a string falls back to the root. The fallback does
// not extend to trimming real paths: " /tmp" is refused as not absolute.
TEST(HostBrowse, RootAndRefusals) {
  for (const Json& payload : {Json::object(), Json{{"path", ""}}, Json{{"path", "  "}}, Json{{"path", 7}}}) {
    const Json reply = host_browse(payload);
    EXPECT_EQ(reply["path"], "/") << reply.dump();
    EXPECT_EQ(reply["verdict"], "traversable");
    EXPECT_EQ(reply["parent"], nullptr);
  }
  EXPECT_EQ(browse(" /tmp")["error"], "bad payload: path must be absolute");
  // The ".." is refused as written. The path would resolve to /etc, which has its own refusal, so
  // this message shows that the traversal check comes first.
  EXPECT_EQ(browse("/tmp/../etc")["error"], "path traversal ('..') is not allowed");
  const Json denied = browse("/etc");
  EXPECT_EQ(denied["error"], "\"/etc\" is at or under the system directory /etc");
  EXPECT_EQ(denied["scope"],
            (Json{{"root", "/"}, {"reason", "Sensitive system trees are excluded by the fixed node policy."}}));
  const Json root = browse("/");
  ASSERT_TRUE(root["dirs"].is_array() && !root["dirs"].empty()) << root.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : root["dirs"][0].items()) keys.push_back(k);
  // The keys are compared in the order they are stored, so the reply has to keep insertion order
  // instead of sorting them by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "verdict", "reason"})) << root.dump();
}

// One folder with every kind of entry the listing treats differently. Only directories, and links
// that lead to an allowed directory, may appear, sorted by name.
TEST(HostBrowse, ListsFoldersWithVerdicts) {
  TempDir tmp;
  // Replies carry resolved paths, so the expected ones must be resolved too in case the temporary
  // folder is reached through a link.
  const stdfs::path root = stdfs::canonical(tmp.path());
  stdfs::create_directories(root / "b");
  stdfs::create_directories(root / "a");
  // Dot folders are left out of the listing, but .cache is an exception and stays.
  stdfs::create_directories(root / ".hidden");
  stdfs::create_directories(root / ".cache");
  std::ofstream(root / "file") << "x";
  stdfs::create_directory_symlink(root / "a", root / "link");
  stdfs::create_symlink(root / "file", root / "filelink");
  stdfs::create_symlink(root / "gone", root / "dangling");
  // It links to a real directory, but one the policy refuses, so the entry is dropped instead of
  // being listed with a verdict.
  stdfs::create_directory_symlink("/etc", root / "etc-link");
  const Json reply = browse(root.string() + "/.");
  EXPECT_EQ(reply["path"], root.string());
  EXPECT_EQ(reply["exists"], true);
  EXPECT_EQ(reply["parent"], root.parent_path().string());
  EXPECT_EQ(reply["verdict"], "selectable");
  std::vector<std::string> names;
  for (const auto& d : reply["dirs"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".cache", "a", "b", "link"}));
  // The link keeps its own name but reports the folder it leads to, so selecting it selects "a".
  EXPECT_EQ(reply["dirs"][3]["path"], (root / "a").string());
  EXPECT_EQ(reply["dirs"][1]["verdict"], "selectable");
  EXPECT_FALSE(reply["dirs"][1].contains("error"));

  // A path that does not exist yet is not an error. It can still be selected, with "exists"
  // telling the caller that the folder has to be made.
  const Json missing = browse((root / "new" / "deeper").string());
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["path"], (root / "new" / "deeper").string());
  EXPECT_EQ(missing["dirs"], Json::array());
  EXPECT_EQ(missing["verdict"], "selectable");
}

TEST(HostBrowse, UnlistableFolderIsMarked) {
  TempDir tmp;
  stdfs::create_directories(tmp / "locked");
  stdfs::permissions(tmp / "locked", stdfs::perms::none);
  // This replaces the whole mode. Others need read and execute on the parent, or the unprivileged
  // user could not list it and would never get to "locked".
  stdfs::permissions(tmp.path(), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
  Json reply;
  {
    quorvel::testing::Unprivileged other;  // root lists every folder
    ASSERT_TRUE(other.ok());
    reply = browse(tmp.path().string());
  }
  // Restored before the assertions, which may leave the test early, so that the temporary folder
  // can be cleaned up.
  stdfs::permissions(tmp / "locked", stdfs::perms::owner_all);
  ASSERT_EQ(reply["dirs"].size(), 1u);
  EXPECT_EQ(reply["dirs"][0]["error"], "permission denied");
}

TEST(HostMkdir, CreatesWhereThePolicyAllows) {
  TempDir tmp;
  // Neither "models" nor "disk1" exists, so the call has to create the parent as well.
  const stdfs::path target = tmp / "models" / "disk1";
  auto made = host_mkdir(Json{{"path", target.string()}});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, (Json{{"ok", true}, {"path", stdfs::canonical(target).string()}, {"exists", true}}));
  // Asking again for a folder that is already there succeeds.
  EXPECT_TRUE(host_mkdir(Json{{"path", target.string()}}).has_value());
  EXPECT_EQ(host_mkdir(Json{{"path", "/home"}}).error().message(),
            "Browse to a specific subdirectory before selecting a cache folder.");
  EXPECT_EQ(host_mkdir(Json{{"path", "/usr/quorvel-test-dir"}}).error().message(),
            "\"/usr/quorvel-test-dir\" is at or under the system directory /usr");
  // The refusal has to come before the creation, not after it.
  EXPECT_FALSE(stdfs::exists("/usr/quorvel-test-dir"));
  EXPECT_EQ(host_mkdir(Json::object()).error().message(), "bad payload: path is required");
  EXPECT_EQ(host_mkdir(Json{{"path", "rel/x"}}).error().message(), "bad payload: path must be absolute");
  EXPECT_EQ(host_mkdir(Json{{"path", "/tmp/../x"}}).error().message(), "path traversal ('..') is not allowed");
}

// A folder of the selected path swapped for a link into a system tree while the folder is
// made: nothing is ever created there, and a refused request leaves nothing behind.
TEST(HostMkdir, ALinkSwappedInWhileCreatingLeadsNowhere) {
  TempDir tmp;
  const stdfs::path system_dir = "/run/quorvel-mkdir-test-" + std::to_string(::getpid());
  stdfs::create_directories(system_dir);
  stdfs::create_directories(tmp / "sel" / "x");
  // An open descriptor stays on the real folder whatever name it currently has, so the checks and
  // the cleanup below cannot be led through the link.
  const base::fs::UniqueFd real(::open((tmp / "sel" / "x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real);
  stdfs::create_directory_symlink(system_dir, tmp / "sel" / "y");
  const std::string x = (tmp / "sel" / "x").string();
  const std::string y = (tmp / "sel" / "y").string();
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step. "x" therefore exists at every moment,
  // either as the real folder or as the link into /run.
  std::thread swapper([&] {
    while (!stop) (void)::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE);
  });
  int made = 0;
  int left_after_refusal = 0;
  // Many rounds are needed because the swap has to hit the short time in which the folder is made.
  // The loop ends early once something appears behind the link, and each round removes "new" so
  // the next starts without it.
  for (int round = 0; round < 20000 && !stdfs::exists(system_dir / "new"); ++round) {
    if (host_mkdir(Json{{"path", x + "/new"}}).has_value()) {
      ++made;
    } else if (::faccessat(real.get(), "new", F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      // The request was refused, yet "new" is in the real folder: it was created and then not
      // taken back.
      ++left_after_refusal;
    }
    (void)::unlinkat(real.get(), "new", AT_REMOVEDIR);
  }
  // The flag must be set before the join, since the thread loops until it sees it.
  stop = true;
  swapper.join();
  EXPECT_FALSE(stdfs::exists(system_dir / "new")) << "made through the link";
  EXPECT_EQ(left_after_refusal, 0) << "a refused request left the folder it made";
  std::error_code ec;
  stdfs::remove_all(system_dir, ec);
  // Without a single success the two checks above would pass without having tested anything.
  EXPECT_GT(made, 0) << "no round found the real folder";
}

}  // namespace
}  // namespace quorvel::apps
