// Cache roots, hub names, shard groups, folder walks and the browse policy on real folders.
#include "cache/layout.hpp"

#include <gtest/gtest.h>

#include "cache_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::cache {
namespace {

using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using testing::make_repo;
using testing::write_text;
namespace stdfs = std::filesystem;

// Builds a manifest disk with a fixed label. `is_default_download` is left alone, so where a test
// finds it set, `resolve_cache_roots` has set it.
core::CacheDisk disk(std::string path, bool read_only = false, std::optional<std::string> container = std::nullopt) {
  core::CacheDisk d;
  d.host_path = std::move(path);
  d.read_only = read_only;
  d.container_path = std::move(container);
  d.label = "disk";
  return d;
}

// Unsets the three variables that influence the roots, so the machine's own settings can't change
// a result. Declare it first in a test: later `ScopedEnv` objects are then destroyed before it and
// undo their values in the right order.
struct CleanEnv {
  ScopedEnv a{"VREL_CACHE_HOST_PATH", nullptr};
  ScopedEnv b{"HF_HOME", nullptr};
  ScopedEnv c{"VREL_MODELS_SHARED_PATH", nullptr};
};

// A read-only disk can't take downloads, so the fallback folder is added behind it and becomes
// both primary and download target. The read-only disk stays in `disks` and is also listed in
// `read_only_roots`.
TEST(CacheRootsResolve, OnlyReadOnlyDiskAppendsTheFallbackAsPrimary) {
  CleanEnv env;
  TempDir tmp;
  ScopedEnv home("VREL_CACHE_HOST_PATH", (tmp / "fallback").c_str());
  core::Manifest manifest;
  manifest.cache_disks = {disk((tmp / "ro").string(), true)};
  const CacheRoots roots = resolve_cache_roots(manifest, std::nullopt, true);
  ASSERT_EQ(roots.disks.size(), 2u);
  EXPECT_EQ(roots.disks[1].label, "models-local");
  EXPECT_TRUE(roots.disks[1].is_default_download);
  EXPECT_FALSE(roots.disks[0].is_default_download);
  EXPECT_EQ(roots.primary, roots.disks[1]);
  EXPECT_EQ(roots.primary.host_path, (tmp / "fallback").string());
  EXPECT_EQ(roots.read_only_roots, std::vector<std::string>{(tmp / "ro").string()});
  // The last argument of `resolve_cache_roots` asks for the folder to be created. It didn't exist
  // before the call.
  EXPECT_TRUE(stdfs::is_directory(tmp / "fallback"));
  EXPECT_EQ(roots.primary.container_path, "/root/.cache/huggingface");
  EXPECT_TRUE(roots.shared_origin_inventory);
}

// One writable manifest disk is enough to rule out every fallback. Neither the environment path
// nor the "/nowhere" argument may appear, and the environment folder isn't even created.
TEST(CacheRootsResolve, FirstWritableDiskIsPrimaryAndTheEnvironmentIsIgnored) {
  CleanEnv env;
  TempDir tmp;
  ScopedEnv host("VREL_CACHE_HOST_PATH", (tmp / "env").c_str());
  core::Manifest manifest;
  // The two container paths differ on purpose: one is only blanks and counts as unset, the other
  // has text with blanks around it and is not trimmed.
  manifest.cache_disks = {disk((tmp / "a").string(), false, std::string("  ")), disk((tmp / "b").string(), false, std::string(" /c "))};
  manifest.eviction.allow_unmanaged = true;
  manifest.eviction.free_space_floor_gb = 5;
  const CacheRoots roots = resolve_cache_roots(manifest, std::string("/nowhere"), true);
  ASSERT_EQ(roots.disks.size(), 2u);
  EXPECT_EQ(roots.primary.host_path, (tmp / "a").string());
  EXPECT_TRUE(roots.disks[0].is_default_download);
  EXPECT_FALSE(roots.disks[1].is_default_download);
  EXPECT_TRUE(roots.read_only_roots.empty());
  EXPECT_EQ(roots.disks[0].container_path, "/root/.cache/huggingface");  // blank: the hub home
  EXPECT_EQ(roots.disks[1].container_path, " /c ");                      // kept as written
  EXPECT_FALSE(stdfs::exists(tmp / "env"));
  EXPECT_TRUE(roots.allow_unmanaged);
  EXPECT_EQ(roots.free_space_floor_gb, 5.0);
}

// Runs each step in its own block, so that a variable set for one step is gone in the next.
// Creation is off throughout, which lets the paths be compared without touching the folders.
TEST(CacheRootsResolve, FallbackOrderAndSharedOriginRules) {
  CleanEnv env;
  TempDir tmp;
  {
    ScopedEnv hf("HF_HOME", (tmp / "hf").c_str());
    const CacheRoots roots = resolve_cache_roots(std::nullopt, std::string((tmp / "local").string()), false);
    EXPECT_EQ(roots.primary.host_path, (tmp / "hf").string());
    // A root taken from `HF_HOME` uses the same path inside the container, unlike one from
    // `VREL_CACHE_HOST_PATH`, which is mapped to the hub home.
    EXPECT_EQ(roots.primary.container_path, (tmp / "hf").string());
    EXPECT_FALSE(stdfs::exists(tmp / "hf"));  // create off
  }
  {
    // Same arguments as above, but `HF_HOME` is unset again, so the local path now wins. This
    // shows it ranks below the variable.
    const CacheRoots roots = resolve_cache_roots(std::nullopt, std::string((tmp / "local").string()), false);
    EXPECT_EQ(roots.primary.host_path, (tmp / "local").string());
    EXPECT_FALSE(roots.shared.has_value());
  }
  // A shared path that is the primary through a link is dropped; another folder is kept.
  stdfs::create_directories(tmp / "primary");
  // The alias has a different spelling but leads to the same folder, so comparing the two paths as
  // text would miss the match.
  stdfs::create_directory_symlink(tmp / "primary", tmp / "alias");
  {
    ScopedEnv host("VREL_CACHE_HOST_PATH", (tmp / "primary").c_str());
    ScopedEnv shared("VREL_MODELS_SHARED_PATH", (tmp / "alias").c_str());
    EXPECT_FALSE(resolve_cache_roots(std::nullopt, std::nullopt, false).shared.has_value());
  }
  {
    ScopedEnv host("VREL_CACHE_HOST_PATH", (tmp / "primary").c_str());
    // This folder doesn't exist, and the origin is kept all the same: only being identical to the
    // primary removes it.
    ScopedEnv shared("VREL_MODELS_SHARED_PATH", (tmp / "origin").c_str());
    const auto roots = resolve_cache_roots(std::nullopt, std::nullopt, false);
    ASSERT_TRUE(roots.shared.has_value());
    EXPECT_EQ(std::get<core::SharedOriginPath>(*roots.shared).host_path, (tmp / "origin").string());
  }
  core::Manifest manifest;
  manifest.cache_disks = {disk((tmp / "primary").string())};
  // The blank subpath is dropped during resolution, so later code sees "no subpath" instead of a
  // folder named with spaces. The other trailing fields stay empty.
  manifest.shared_origin = core::SharedOriginNfs{"10.0.0.1", "/export/", std::string("  "), {}, {}, {}, {}};
  manifest.shared_origin_inventory = false;
  const auto roots = resolve_cache_roots(manifest, std::nullopt, false);
  ASSERT_TRUE(roots.shared.has_value());
  EXPECT_FALSE(std::get<core::SharedOriginNfs>(*roots.shared).subpath.has_value());
  EXPECT_FALSE(roots.shared_origin_inventory);
}

TEST(CacheRootsResolve, CacheRootsReadsTheStoredLocalModelsPath) {
  CleanEnv env;
  TempDir tmp;
  ScopedEnv manifest_env("VREL_MANIFEST_PATH", (tmp / "manifest.json").c_str());
  // The state file is looked up beside the manifest named by `VREL_MANIFEST_PATH`, so that
  // variable must be set before the read. The manifest itself is never written in this test.
  write_text(tmp / "worker-state.json", R"({"version":1,"localModelsPath":")" + (tmp / "models").string() + "\"}");
  auto stored = read_local_models_path();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (tmp / "models").string());
  // A missing manifest is no error here. Resolution goes on as if there were none, falls back to
  // the stored local path and creates that folder.
  const CacheRoots roots = cache_roots_from_manifest(tmp / "manifest.json");  // no manifest file
  EXPECT_EQ(roots.primary.host_path, (tmp / "models").string());
  EXPECT_TRUE(stdfs::is_directory(tmp / "models"));
  // This file has another version and no path. The result is empty rather than an error or the
  // value read earlier.
  write_text(tmp / "worker-state.json", R"({"version":7})");
  EXPECT_FALSE(read_local_models_path().has_value());
}

TEST(CacheLayoutNames, RepositoryFolderNames) {
  EXPECT_EQ(hf_repo_dir_name("org/name"), "models--org--name");
  EXPECT_EQ(hf_repo_dir_name("name"), "models--name");
  EXPECT_EQ(hub_repo_dir("/c", "a/b"), stdfs::path("/c/hub/models--a--b"));
  // The first "--" after the prefix separates owner and name, so "models--a---b" gives "a" and
  // "-b". A bare prefix leaves no name and gives nothing, as does a folder of another kind.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"models--org--name", "org/name"}, {"models--a---b", "a/-b"}, {"models--", std::nullopt},
      {"datasets--x", std::nullopt},     {"models--x", "x"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(repo_id_from_dir_name(name), id) << name;
}

TEST(CacheLayoutNames, RepositoryIdCheck) {
  for (const char* ok : {"org/name", "vrel/x", "a--b", "Qwen/Qwen2.5-7B"}) EXPECT_TRUE(validate_repo_id(ok)) << ok;
  // The string with the embedded NUL needs its explicit length of 3. Built from the literal alone
  // it would end at the NUL and become plain "a".
  for (const std::string& bad : {std::string(""), std::string("a//b"), std::string("../x"), std::string("a/./b"),
                                std::string("a/.."), std::string("a\\b"), std::string("a\nb"), std::string("a\0b", 3),
                                std::string("/abs")}) {
    auto r = validate_repo_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid repository id \"")) << r.error();
  }
  // The checked variant applies the id rule before it gives out a path, so an id with ".."
  // segments can't lead out of the hub folder.
  EXPECT_FALSE(checked_hub_repo_dir("/c", "x/../../etc"));
}

// The one revision rule of the tree: the staging, import, peer-file and origin checks all ask it.
TEST(CacheLayoutNames, RevisionsThatMayNameASnapshot) {
  // The two accepted lengths are 40 and 64 digits. Upper, lower and mixed case all pass, and the
  // third sample is a mixed one of 40 digits.
  const std::string sha1(40, 'a');
  const std::string sha256 = std::string(32, '0') + std::string(32, 'F');
  for (const std::string& ok : {sha1, sha256, std::string("0123456789abcdefABCDEF0123456789abcdefAB")})
    EXPECT_TRUE(is_hex_revision(ok)) << ok;
  // The samples sit one digit below and above each length. Three others have exactly 40 characters
  // but end in "g", a space or a NUL, so a check of the length alone, or one that stops at a NUL,
  // would accept them.
  for (const std::string& bad : {std::string(), std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'),
                                 std::string(65, 'a'), std::string(39, 'a') + "g", std::string(39, 'a') + " ",
                                 std::string(39, 'a') + '\0', std::string("main")})
    EXPECT_FALSE(is_hex_revision(bad)) << bad;
}

// Only a suffix of two five-digit numbers before a gguf extension counts as a shard, in either
// case. A shard name is lower-cased as a whole, while any other name comes back unchanged:
// "a-0001-of-00002.gguf" has four digits and stays as it is.
TEST(CacheLayoutNames, GgufShardGroups) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Model-Q4_K_M-00001-of-00003.gguf", "model-q4_k_m.gguf"},
      {"Model-Q4_K_M.gguf", "Model-Q4_K_M.gguf"},
      {"a-00001-of-00002.gguf", "a.gguf"},
      {"-00001-of-00002.gguf", ".gguf"},
      {"a-0001-of-00002.gguf", "a-0001-of-00002.gguf"},
      {"a-00001-of-00002.bin", "a-00001-of-00002.bin"},
      {"dir/A-00002-OF-00002.GGUF", "dir/a.gguf"},
  };
  for (const auto& [name, group] : cases) EXPECT_EQ(gguf_shard_group_name(name), group) << name;
}

TEST(CacheLayoutWalks, ScanAndSizeFollowLinksButStopAtCycles) {
  TempDir tmp;
  EXPECT_TRUE(scan_hub_repos(tmp / "missing").empty());
  EXPECT_EQ(dir_size_bytes(tmp / "missing"), 0u);
  make_repo(tmp.path(), "org/m", testing::revision_of('a'), {{"w.bin", std::string(100, 'x')}});
  // Both folders must be skipped by the scan: one is a staging copy of the same repository, the
  // other lacks the "models--" prefix.
  stdfs::create_directories(tmp / "hub" / "models--org--m.staging-tmp-abc");
  stdfs::create_directories(tmp / "hub" / "other");
  // A link cycle inside a repository.
  stdfs::create_directory_symlink("..", hub_repo_dir(tmp.path(), "org/m") / "blobs" / "loop");
  const auto repos = scan_hub_repos(hub_dir(tmp.path()));
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].name, "models--org--m");
  // The blob and the snapshot link to it, once each despite the cycle.
  EXPECT_EQ(repos[0].size_bytes, 200u + testing::revision_of('a').size());
  EXPECT_GT(repos[0].modified_secs, 0);
}

TEST(CacheLayoutWalks, InUseAndDiscovery) {
  // The match is by substring, so "org/model" counts as in use when only "org/model-large" is
  // loaded. The error falls on the side of keeping a repository. The folder name inside a path
  // matches too.
  EXPECT_TRUE(repo_in_use("models--org--model", {"org/model-large"}));
  EXPECT_TRUE(repo_in_use("models--org--model", {"/x/models--org--model/snap"}));
  EXPECT_FALSE(repo_in_use("models--org--model", {"org/other"}));
  TempDir tmp;
  // Makes more user folders than the limit, so the 64 below is the cap and not the number found.
  // The folders are empty, which shows that a candidate need not exist.
  for (int i = 0; i < 70; ++i) stdfs::create_directories(tmp / ("u" + std::to_string(i)));
  const auto candidates = home_hf_cache_candidates(tmp.path());
  EXPECT_EQ(candidates.size(), 64u);
  EXPECT_EQ(candidates[0].filename(), "huggingface");
  EXPECT_TRUE(home_hf_cache_candidates(tmp / "none").empty());
  EXPECT_FALSE(dir_has_hub_repos(tmp.path()));
  stdfs::create_directories(tmp / "models--x");
  EXPECT_TRUE(dir_has_hub_repos(tmp.path()));
  // Repeated and trailing slashes don't matter, but ".." is not resolved, so "/a/c/../b" is not
  // taken for "/a/b".
  EXPECT_TRUE(path_list_contains("/a/b/", {"/x", "/a//b"}));
  EXPECT_FALSE(path_list_contains("/a/b", {"/a/c/../b"}));
  // Neither path exists, so there is no real folder to compare and the cleaned-up text decides. A
  // ".." segment stays significant there as well.
  EXPECT_TRUE(same_path("/nonexistent//x/", "/nonexistent/x"));
  EXPECT_FALSE(same_path("/nonexistent/a/../x", "/nonexistent/x"));
}

TEST(CacheBrowsePolicy, FixedPolicyTable) {
  struct Case {
    std::string path;
    BrowseKind kind;
    std::string message;
  };
  // The system-directory check runs on the path as written and before the ".." rule, so
  // "/usr/../data" is denied for /usr, while "/data/../etc" is denied for its "..". Matching is by
  // whole segments, which lets "/usrdata" pass. "/var" itself is too broad, yet "/var/lib/models"
  // below it is allowed.
  const std::vector<Case> cases = {
      {"/", BrowseKind::too_broad, "Browse to a specific subdirectory before selecting a cache folder."},
      {"/var/", BrowseKind::too_broad, "Browse to a specific subdirectory before selecting a cache folder."},
      {"/home", BrowseKind::too_broad, "Browse to a specific subdirectory before selecting a cache folder."},
      {"/var/run/x", BrowseKind::denied, "\"/var/run/x\" is at or under the system directory /var/run"},
      {"/usr/../data", BrowseKind::denied, "\"/usr/../data\" is at or under the system directory /usr"},
      {"/etc", BrowseKind::denied, "\"/etc\" is at or under the system directory /etc"},
      {"/var/lib/docker/x", BrowseKind::denied, "\"/var/lib/docker/x\" is at or under the system directory /var/lib/docker"},
      {"/data/../etc", BrowseKind::denied, "\"/data/../etc\" must not contain \"..\" segments"},
      {"/var/lib/models", BrowseKind::allowed, "Allowed by the fixed node policy."},
      {"/usrdata", BrowseKind::allowed, "Allowed by the fixed node policy."},
  };
  for (const auto& c : cases) {
    const BrowseVerdict v = classify_browse_path(c.path);
    EXPECT_EQ(v.kind, c.kind) << c.path;
    EXPECT_EQ(v.message, c.message) << c.path;
  }
}

TEST(CacheBrowsePolicy, LinksAreJudgedByTheirCanonicalPath) {
  TempDir tmp;
  // Nothing in the link's own path is forbidden, so only resolving it can lead to a denial. The
  // message quotes the path as asked for and names the system directory that the target lies in.
  stdfs::create_directory_symlink("/etc", tmp / "innocent");
  const BrowseVerdict linked = classify_browse_path((tmp / "innocent").string());
  EXPECT_EQ(linked.kind, BrowseKind::denied);
  EXPECT_EQ(linked.message, "\"" + (tmp / "innocent").string() + "\" is at or under the system directory /etc");
  stdfs::create_directories(tmp / "models");
  stdfs::create_directory_symlink(tmp / "models", tmp / "alias");
  const BrowseVerdict ok = classify_browse_path((tmp / "alias").string());
  EXPECT_EQ(ok.kind, BrowseKind::allowed);
  // The verdict carries the link's target rather than the alias. The expected value is made
  // canonical too, because the temp folder may itself be reached through a link.
  EXPECT_EQ(ok.canonical, stdfs::canonical(tmp / "models").string());
}

}  // namespace
}  // namespace quorvel::cache
