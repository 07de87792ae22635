// What stands at an import destination: absent, present with the expected content, or a
// conflict the import must not overwrite; and the measure of a destination tree.
#include "cache/ownership.hpp"
#include "import/destination.hpp"
#include "import/publish.hpp"
#include "import_fixture.hpp"

namespace quorvel::import {
namespace {

namespace stdfs = std::filesystem;
using testing::ImportNode;
using testing::make_repo;
using testing::revision_of;
using testing::write_text;

std::string verdict_text(const ImportResult<Verdict>& v) {
  if (!v) return "error: " + v.error().text();
  if (std::holds_alternative<Absent>(*v)) return "absent";
  if (const auto* p = std::get_if<Present>(&*v)) return "present " + std::to_string(p->size);
  return std::get<Conflict>(*v).message;
}

class ImportDestination : public ::testing::Test {
 protected:
  ImportNode node;
  ProbeRepository target(std::uint64_t size) const {
    ProbeRepository t;
    t.hf_repo = "org/m";
    t.revision = revision_of('a');
    t.size_bytes = size;
    return t;
  }
};

TEST_F(ImportDestination, WholeRepositoryVerdicts) {
  const stdfs::path dest = node.hub() / "models--org--m";
  EXPECT_EQ(verdict_text(check_existing_destination(dest, target(0), false)), "absent");
  make_repo(node.primary(), "org/m", revision_of('a'), {{"w.bin", "12345"}});
  EXPECT_EQ(verdict_text(check_existing_destination(dest, target(0), false)), "org/m is not owned by GPU Quorvel");
  ASSERT_TRUE(cache::write_lock_marker(dest, cache::lock_marker_json("org/m", revision_of('a'), "n", "import")));
  // Blobs count, snapshot links do not; refs/main counts 40 bytes.
  EXPECT_EQ(verdict_text(check_existing_destination(dest, target(45), false)), "present 45");
  EXPECT_EQ(verdict_text(check_existing_destination(dest, target(9), false)),
            "org/m has an unexpected volume: 45 bytes, expected 9");
  ProbeRepository other = target(45);
  other.revision = revision_of('b');
  EXPECT_EQ(verdict_text(check_existing_destination(dest, other, true)),
            "org/m holds revision " + revision_of('a') + ", expected " + revision_of('b') +
                ". Choose a new slug, or delete the existing model and import it again");
  EXPECT_EQ(verdict_text(check_existing_destination(dest, target(45), true)), "org/m has absent or incoherent private metadata");
  stdfs::remove_all(dest / "snapshots");
  EXPECT_EQ(verdict_text(check_existing_destination(dest, target(45), false)), "org/m is present but incomplete");
}

TEST_F(ImportDestination, SelectedFilesVerdicts) {
  const stdfs::path dest = node.hub() / "models--org--m";
  const std::vector<SnapshotFile> selected{SnapshotFile{"w.bin", {}, 5, true, 0, 0}};
  make_repo(node.primary(), "org/m", revision_of('a'), {{"w.bin", "12345"}});
  EXPECT_EQ(verdict_text(check_selected_files_present(dest, "org/m", revision_of('a'), selected)),
            "refusing to write into a model cache not owned by GPU Quorvel");
  ASSERT_TRUE(cache::write_lock_marker(dest, cache::lock_marker_json("org/m", revision_of('a'), "n", "import")));
  // Another tool's layout: snapshot entries are links into blobs.
  EXPECT_EQ(verdict_text(check_selected_files_present(dest, "org/m", revision_of('a'), selected)),
            "org/m has a non-regular destination entry at w.bin");
  const stdfs::path file = dest / "snapshots" / revision_of('a') / "w.bin";
  stdfs::remove(file);
  EXPECT_EQ(verdict_text(check_selected_files_present(dest, "org/m", revision_of('a'), selected)), "absent");
  write_text(file, "123");
  EXPECT_EQ(verdict_text(check_selected_files_present(dest, "org/m", revision_of('a'), selected)),
            "org/m has 3 bytes at w.bin, expected 5");
  write_text(file, "12345");
  EXPECT_EQ(verdict_text(check_selected_files_present(dest, "org/m", revision_of('a'), selected)), "present 0");
  EXPECT_EQ(verdict_text(check_selected_files_present(dest, "org/m", revision_of('b'), selected)),
            "org/m holds revision " + revision_of('a') + ", expected " + revision_of('b'));
}

TEST_F(ImportDestination, TreeDepthAndPublicationConflicts) {
  stdfs::path deep = node.root() / "tree";
  for (int i = 0; i < 16; ++i) deep /= "d";
  write_text(deep / "f", "abc");
  EXPECT_EQ(*verify_destination_tree(node.root() / "tree", 0), 3u);
  stdfs::create_directories(deep / "e");
  EXPECT_EQ(verify_destination_tree(node.root() / "tree", 0).error().text(), "destination tree is too deep to verify");

  // Publishing onto the same revision discards the staged copy; another revision is a conflict
  // (revisions compare as exact text).
  const stdfs::path dest = make_repo(node.primary(), "org/p", revision_of('a'), {{"w.bin", "x"}});
  const stdfs::path staged = node.hub() / ".models--org--p.vrel-import-a";
  stdfs::create_directories(staged);
  base::CancelFlag cancel;
  ASSERT_TRUE(publish_imported_repository(PublishTarget{staged, dest, "org/p", revision_of('a'), "n"}, cancel, true));
  EXPECT_FALSE(stdfs::exists(staged));
  EXPECT_FALSE(cache::is_owned_repo(dest));  // nothing else was written
  stdfs::create_directories(staged);
  std::string upper = revision_of('a');
  for (char& c : upper) c = 'A';
  auto conflict = publish_imported_repository(PublishTarget{staged, dest, "org/p", upper, "n"}, cancel, true);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "publish conflict: destination already holds revision " + revision_of('a'));
  // A dangling link at the destination counts as absent; the failed rename takes the marker back.
  const stdfs::path dangling = node.hub() / "models--org--dangling";
  stdfs::create_symlink(node.root() / "nowhere", dangling);
  auto renamed = publish_imported_repository(PublishTarget{staged, dangling, "org/dangling", revision_of('a'), "n"}, cancel, true);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().text().starts_with("publish imported repository: ")) << renamed.error().text();
  EXPECT_FALSE(stdfs::exists(cache::lock_marker_path(dangling)));
  cancel.cancel();
  EXPECT_EQ(publish_imported_repository(PublishTarget{staged, dangling, "org/dangling", revision_of('a'), "n"}, cancel, true)
                .error()
                .text(),
            "Model folder import canceled by the operator");
}

}  // namespace
}  // namespace quorvel::import
