// The folder probe on real trees: kinds, ownership, refusals, GGUF groups, root listing,
// link rules, limits and the mode reasons.
#include <sys/stat.h>
#include <unistd.h>

#include "import/probe.hpp"
#include "import_fixture.hpp"

namespace quorvel::import {
namespace {

using testing::ImportNode;
using testing::make_repo;
using testing::revision_of;
using testing::write_text;

// Calls probe_model_folder directly, without the module, and with a cancel check that never fires.
// The manifest stays empty unless a test needs further cache disks or a data root.
CmdResult<ModelFolderProbe> probe(const stdfs::path& path, const std::optional<core::Manifest>& manifest = std::nullopt) {
  return probe_model_folder(manifest, path.string(), never_canceled());
}

// Turns the outcome into one string, with "ok" for success, so a probe that is wrongly accepted
// shows up as a plain text mismatch and the error of a successful result is never read.
std::string probe_error(const stdfs::path& path, const std::optional<core::Manifest>& manifest = std::nullopt) {
  auto r = probe(path, manifest);
  return r ? std::string("ok") : r.error().message();
}

// Each test gets its own ImportNode and with it a new temporary tree and its own environment
// settings, so no folder made in one test is visible to another.
class ImportProbe : public ::testing::Test {
 protected:
  ImportNode node;
  // Lies beside "primary" under the temporary root, neither inside it nor around it, which is why
  // probes of it report external ownership. Nothing creates the folder up front; each test fills
  // it.
  stdfs::path source() const { return node.root() / "src"; }
};

TEST_F(ImportProbe, HubCacheWithTwoRepositoriesAndGgufGroups) {
  // Created before org/gguf, so the repository order checked below cannot come from the order of
  // creation.
  make_repo(source(), "org/zeta", revision_of('a'), {{"config.json", "{}"}, {"model.safetensors", "0123456789"}});
  // The sizes feed the sums below: the Q4 shards hold 30 + 20 = 50 weight bytes, Q8_0 holds 40,
  // and "readme" (6) plus "proj" (4) make 10 shared bytes.
  make_repo(source(), "org/gguf", revision_of('b'),
            {{"README.md", "readme"},
             {"model-Q4_K_M-00001-of-00002.gguf", std::string(30, 'q')},
             {"model-Q4_K_M-00002-of-00002.gguf", std::string(20, 'q')},
             {"model-Q8_0.gguf", std::string(40, 'e')},
             {"mmproj-model-f16.gguf", "proj"}});
  // An incomplete repository is left out of a hub cache.
  stdfs::create_directories(source() / "hub" / "models--org--broken" / "refs");
  auto r = probe(source());
  ASSERT_TRUE(r) << r.error().message();
  const auto& resp = r->response;
  EXPECT_EQ(resp.kind, ModelFolderKind::hub_cache);
  EXPECT_EQ(resp.source_ownership, SourceOwnership::external);
  ASSERT_EQ(resp.repositories.size(), 2u);
  EXPECT_EQ(resp.repositories[0].hf_repo, "org/gguf");  // sorted by repository id
  EXPECT_EQ(resp.repositories[0].source_relative_path, "hub/models--org--gguf");
  ASSERT_EQ(resp.units.size(), 3u);
  // Two quantisations sorted by weight bytes; shards form one group; mmproj and readme shared.
  EXPECT_EQ(resp.units[0].label, "Q8_0");
  // The smaller weight total comes first: 40 bytes against 50, although "Q4_K_M" would sort ahead
  // of "Q8_0" by name.
  EXPECT_EQ(resp.units[0].weight_bytes, 40u);
  EXPECT_EQ(resp.units[1].label, "Q4_K_M");
  EXPECT_EQ(resp.units[1].shard_count, 2u);
  // The key is the file name in lower case with the "-00001-of-00002" part dropped, so both shards
  // map to the same group.
  EXPECT_EQ(resp.units[1].group_key, "model-q4_k_m.gguf");
  EXPECT_EQ(resp.units[1].weight_bytes, 50u);
  EXPECT_EQ(resp.units[1].shared_bytes, 10u);
  // 50 weight bytes plus the 10 shared ones. Shared files are needed whichever quantisation is
  // chosen, so they count towards a unit's size but not its weight.
  EXPECT_EQ(resp.units[1].size_bytes, 60u);
  EXPECT_EQ(resp.units[2].kind, UnitKind::repository);
  // The id is derived from the kind, repository and revision, with an empty last part, so it can
  // be computed again without a probe.
  EXPECT_EQ(resp.units[2].id, import_unit_id("repository", "org/zeta", revision_of('a'), ""));
  // sizeBytes counts the whole folder (blobs and refs), not only the snapshot's files.
  EXPECT_EQ(resp.repositories[1].size_bytes, 2u + 10u + 40u);
  EXPECT_EQ(resp.units[2].size_bytes, 12u);
  EXPECT_TRUE(resp.repositories[0].root_fully_listed);
  EXPECT_TRUE(resp.modes.move.available) << resp.modes.move.reason.value_or("");
  // A hub repository already has a name to be published under; a slug is suggested for a raw
  // folder, as the raw folder test shows.
  EXPECT_FALSE(resp.suggested_slug);
  // Two probes of an unchanged folder are equal.
  auto again = probe(source());
  ASSERT_TRUE(again);
  // An import request carries the probe result back as its "expected" value, so repeated probes of
  // unchanged files have to agree.
  EXPECT_TRUE(plan_equal(resp, again->response));
}

// A move takes the repository folder as a whole, so anything in it that the probe does not list
// would travel along unannounced. Each case adds one such entry to a complete repository: the
// probe still succeeds, but root_fully_listed turns false and the move carries the matching
// reason.
TEST_F(ImportProbe, RootListingReasonsMakeMovesUnavailable) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& repo)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"second snapshot", [](const stdfs::path& repo) { stdfs::create_directories(repo / "snapshots" / revision_of('9')); },
       "repository contains another snapshot revision that is not listed"},
      {"unreferenced blob", [](const stdfs::path& repo) { write_text(repo / "blobs" / "orphan", "x"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"extra root file", [](const stdfs::path& repo) { write_text(repo / ".DS_Store", "x"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"refs/pr folder", [](const stdfs::path& repo) { stdfs::create_directories(repo / "refs" / "pr"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"gguf beside safetensors", [](const stdfs::path& repo) {
         // Lands inside the listed snapshot itself, while the other cases add their entry
         // elsewhere in the repository.
         write_text(repo / "snapshots" / revision_of('a') / "model-Q4_0.gguf", "qqq");
       }, "repository contains weights in another format that are not listed"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Every case starts from a new repository. An entry left by the case before could otherwise
    // decide the reason.
    stdfs::remove_all(source(), ec);
    const auto repo = make_repo(source(), "org/m", revision_of('a'), {{"model.safetensors", "w"}});
    c.change(repo);
    auto r = probe(repo);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The probe is pointed at the repository folder and not at a cache around it, hence the other
    // kind and the relative path "." below.
    EXPECT_EQ(r->response.kind, ModelFolderKind::hub_repository) << c.name;
    EXPECT_FALSE(r->response.repositories[0].root_fully_listed) << c.name;
    EXPECT_EQ(r->response.repositories[0].modes.move.reason.value_or(""), c.reason) << c.name;
    EXPECT_EQ(r->response.repositories[0].source_relative_path, ".") << c.name;
  }
}

// Walks from malformed paths to folders whose place rules them out. Position relative to the
// primary cache, its hub, the other disks and the data root decides between a refusal and an
// ownership value.
TEST_F(ImportProbe, RefusalsOfPathsAndRoots) {
  make_repo(source(), "org/m", revision_of('a'), {{"a.bin", "x"}});
  EXPECT_EQ(probe_error("relative/path"), "bad payload: path must be absolute");
  // Joining paths with "/" does not normalise them, so the ".." reaches the probe even though the
  // path resolves to an existing folder.
  EXPECT_EQ(probe_error(node.root() / "src" / ".." / "src"), "path traversal ('..') is not allowed");
  EXPECT_EQ(probe_error(node.primary()), "source folder cannot be the primary cache or contain it");
  // The temporary root is the parent of the primary cache, so this is the "contain it" half of the
  // rule.
  EXPECT_EQ(probe_error(node.root()), "source folder cannot be the primary cache or contain it");
  make_repo(node.primary(), "org/inside", revision_of('c'), {{"f", "x"}});
  // Content in the primary's hub is already imported. A folder in the primary but outside its hub,
  // like "raw" below, is accepted and counts as managed.
  EXPECT_EQ(probe_error(node.hub() / "models--org--inside"), "source folder is already inside the managed primary hub");
  write_text(node.primary() / "raw" / "w.bin", "abc");
  auto managed = probe(node.primary() / "raw");
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_EQ(managed->response.source_ownership, SourceOwnership::managed);
  EXPECT_EQ(probe_error("/etc"), "source folder is outside the fixed browse scope and cache roots");

  // Another cache disk, and the host application data root, are never an import source.
  core::Manifest manifest;
  // The primary is listed as a disk too, as the first entry; the refusal for another cache disk is
  // then checked on the second one.
  core::CacheDisk first;
  first.host_path = node.primary().string();
  manifest.cache_disks.push_back(first);
  core::CacheDisk second;
  second.host_path = (node.root() / "disk2").string();
  second.read_only = true;
  stdfs::create_directories(second.host_path);
  manifest.cache_disks.push_back(second);
  manifest.data_root = (node.root() / "appdata").string();
  write_text(node.root() / "appdata" / "db" / "w.bin", "abc");
  write_text(node.root() / "disk2" / "raw" / "w.bin", "abc");
  write_text(node.root() / "outer" / "w.bin", "abc");
  // The root of another disk is refused, whereas a folder below it, probed further down, is
  // accepted as a referenced source that can't be moved.
  EXPECT_EQ(probe_error(node.root() / "disk2", manifest), "source folder cannot be another cache disk or the shared origin, or contain one");
  // The probed folder is a child of the data root, which covers the "lie inside" part of the rule.
  EXPECT_EQ(probe_error(node.root() / "appdata" / "db", manifest),
            "source folder cannot be, contain or lie inside the host application data root");
  auto referenced = probe(node.root() / "disk2" / "raw", manifest);
  ASSERT_TRUE(referenced) << referenced.error().message();
  EXPECT_EQ(referenced->response.source_ownership, SourceOwnership::referenced);
  EXPECT_EQ(referenced->response.modes.move.reason.value_or(""), "referenced cache sources are read-only");
}

// Covers how the probe finds repositories in a folder and where it refuses links. Each shape gets
// its own folder, so one refusal cannot hide the next.
TEST_F(ImportProbe, HubShapesAndSymlinkRules) {
  // A "hub" subfolder decides even when the folder itself holds models-- entries.
  make_repo(source(), "org/a", revision_of('a'), {{"f.bin", "x"}});
  stdfs::create_directories(source() / "models--org--ignored");
  auto r = probe(source());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->response.repositories.size(), 1u);

  const stdfs::path linked = node.root() / "linked";
  stdfs::create_directories(linked);
  stdfs::create_directory_symlink(source() / "hub", linked / "hub");
  // The link is refused although its target is a valid hub that was probed successfully just
  // above; being a link is enough.
  EXPECT_EQ(probe_error(linked), "symlinked directory " + (linked / "hub").string() + " is not allowed in an import source");

  const stdfs::path repo_link = node.root() / "repolink";
  stdfs::create_directories(repo_link);
  stdfs::create_directory_symlink(source() / "hub" / "models--org--a", repo_link / "models--org--b");
  // The same holds one level down: the target is a complete repository, yet the entry itself has
  // to be a real directory.
  EXPECT_EQ(probe_error(repo_link), "repository directory " + (repo_link / "models--org--b").string() + " cannot be a symlink");

  const stdfs::path only_broken = node.root() / "broken";
  // Holds refs but no snapshot. Incomplete repositories are skipped, and when none is left the
  // probe reports an error and not an empty list.
  stdfs::create_directories(only_broken / "models--org--x" / "refs");
  EXPECT_EQ(probe_error(only_broken), "Hugging Face cache contains no complete repositories");

  const stdfs::path many = node.root() / "many";
  // 513 is one past the limit of 512. The folders are empty, so the limit must be applied before
  // completeness is judged; otherwise the error would be the one checked just above.
  for (int i = 0; i < 513; ++i) stdfs::create_directories(many / ("models--o--m" + std::to_string(i)));
  EXPECT_EQ(probe_error(many), "source contains more than 512 Hugging Face repositories");
}

// Changes one raw folder step by step. Each planted link is removed again before the next check,
// so every refusal has a single cause.
TEST_F(ImportProbe, RawFoldersLinksAndDepth) {
  const stdfs::path raw = node.root() / "Raw Model";
  write_text(raw / "weights.bin", "12345");
  stdfs::create_symlink("weights.bin", raw / "alias.bin");
  auto r = probe(raw);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->response.kind, ModelFolderKind::raw_weights);
  // 5 bytes for weights.bin and 5 more for alias.bin, which is counted at its target's size.
  EXPECT_EQ(r->response.total_bytes, 10u);  // the link's target counts once more
  // The slug comes from the folder name "Raw Model", in lower case and with the space turned into
  // a hyphen.
  EXPECT_EQ(r->response.suggested_slug.value_or(""), "raw-model");
  ASSERT_EQ(r->response.units.size(), 1u);
  // A raw folder has no repository or revision, so its path takes their place in the id and the
  // last two parts stay empty.
  EXPECT_EQ(r->response.units[0].id, import_unit_id("raw_weights", raw.string(), "", ""));
  EXPECT_TRUE(r->response.modes.move.available);

  // The target is inside the folder, so the probe succeeds. After a rename the link would still
  // name the old path, so only the move becomes unavailable.
  stdfs::create_symlink(raw / "weights.bin", raw / "absolute.bin");
  auto absolute = probe(raw);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->response.modes.move.reason.value_or(""),
            "source cannot be renamed safely (different filesystem or absolute symlink)");
  stdfs::remove(raw / "absolute.bin");

  write_text(node.root() / "outside.bin", "o");
  stdfs::create_symlink(node.root() / "outside.bin", raw / "escape.bin");
  // A link that leads out of the folder fails the whole probe, unlike the absolute link above,
  // which only costs the move.
  EXPECT_EQ(probe_error(raw), "symlink " + (raw / "escape.bin").string() + " escapes the selected source folder");
  stdfs::remove(raw / "escape.bin");
  stdfs::create_directories(raw / "sub");
  stdfs::create_directory_symlink(raw / "sub", raw / "dirlink");
  EXPECT_EQ(probe_error(raw), "symlink " + (raw / "dirlink").string() + " does not target a regular file");
  stdfs::remove(raw / "dirlink");

  const stdfs::path empty = node.root() / "empty";
  // Directories alone do not make a model; at least one regular file has to be found.
  stdfs::create_directories(empty / "a" / "b");
  EXPECT_EQ(probe_error(empty), "raw model folder contains no regular files");

  stdfs::path deep = node.root() / "deep";
  // Builds 16 nested folders below "deep", exactly the limit, and the file in the last one is
  // still accepted. The "e" added afterwards is the 17th level and is refused even though it is
  // empty.
  for (int i = 0; i < 16; ++i) deep /= "d";
  write_text(deep / "w.bin", "x");
  EXPECT_EQ(probe_error(node.root() / "deep"), "ok");
  stdfs::create_directories(deep / "e");
  EXPECT_EQ(probe_error(node.root() / "deep"), "source tree exceeds the maximum depth of 16");
}

// Hard links and renames work only within one file system, so a source on a separate mount loses
// both modes. The reason is given at three levels, each with its own wording: the repository, the
// unit and the whole probe.
TEST_F(ImportProbe, OtherFilesystemDisablesLinkAndMove) {
  cache::testing::TmpfsMount other(8);
  if (!other.ok()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  make_repo(other.path(), "org/far", revision_of('f'), {{"w.bin", "abc"}});
  auto r = probe(other.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->response.repositories[0].modes.move.reason.value_or(""),
            "source repository and primary cache are on different filesystems");
  EXPECT_EQ(r->response.units[0].modes.link.reason.value_or(""), "source files and primary cache are on different filesystems");
  EXPECT_EQ(r->response.modes.link.reason.value_or(""), "at least one selected source file is on another filesystem");
  EXPECT_EQ(r->response.modes.move.reason.value_or(""), "at least one repository cannot be moved safely");
}

TEST_F(ImportProbe, CancellationStopsWithinOneEntry) {
  make_repo(source(), "org/a", revision_of('a'), {{"f.bin", "x"}});
  base::CancelFlag flag;
  // Set before the probe starts, so the very first check already sees it and no result is
  // produced.
  flag.cancel();
  auto r = probe_model_folder(std::nullopt, source().string(), check_import_canceled(flag));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Model folder import canceled by the operator");
}

}  // namespace
}  // namespace quorvel::import
