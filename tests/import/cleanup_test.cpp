// Deleting probed units through the module: whole repositories, one GGUF quantisation with
// its blobs, units already gone, and the checks that refuse a folder that changed.
#include <sys/stat.h>

#include "import/module.hpp"
#include "import_fixture.hpp"

namespace quorvel::import {
namespace {

namespace stdfs = std::filesystem;
using testing::all_unit_ids;
using testing::ImportNode;
using testing::make_repo;
using testing::probe_payload;
using testing::revision_of;
using testing::write_text;

class ImportCleanup : public ::testing::Test {
 protected:
  ImportNode node;
  std::shared_ptr<core::WorkerModule> module = make_model_import_module(testing::test_runtime().executor(),
                                                                         std::make_shared<cache::OriginServices>());
  stdfs::path source() const { return node.root() / "src"; }

  Json probe_of(const stdfs::path& path) {
    auto r = node.send(*module, "cmd:probe_model_folder", probe_payload(path));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Json();
  }

  core::CommandResult remove(const Json& expected, const std::vector<std::string>& ids) {
    Json payload = {{"path", expected["canonicalPath"]}, {"expected", expected}, {"selectedUnitIds", ids}};
    return node.send(*module, "cmd:delete_model_folder_units", payload);
  }
};

TEST_F(ImportCleanup, OneQuantisationLeavesSharedFilesAndOtherQuantisations) {
  const stdfs::path repo = make_repo(source(), "org/g", revision_of('a'),
                                     {{"config.json", "{}"}, {"m-Q4_0.gguf", "4444"}, {"m-Q8_0.gguf", "88888888"}});
  // A second revision links the same Q4 blob, which must then survive.
  const stdfs::path other = repo / "snapshots" / revision_of('b');
  stdfs::create_directories(other);
  const stdfs::path q4 = repo / "snapshots" / revision_of('a') / "m-Q4_0.gguf";
  stdfs::create_symlink(stdfs::read_symlink(q4), other / "m-Q4_0.gguf");
  const Json expected = probe_of(source());
  ASSERT_EQ(expected["units"].size(), 2u) << expected.dump();
  const std::string q4_id = expected["units"][0]["id"];
  const std::string q8_id = expected["units"][1]["id"];
  const stdfs::path q4_blob = stdfs::canonical(q4);
  const stdfs::path q8_blob = stdfs::canonical(repo / "snapshots" / revision_of('a') / "m-Q8_0.gguf");

  auto reply = remove(expected, {q8_id, q4_id});
  ASSERT_TRUE(reply) << reply.error().message();
  std::vector<std::string> sorted_ids{q4_id, q8_id};
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ((*reply)["deletedUnitIds"], Json(sorted_ids));
  EXPECT_EQ((*reply)["alreadyAbsentUnitIds"], Json::array());
  // Not fully listed (a second revision): only the units' weight files went.
  EXPECT_TRUE(stdfs::exists(repo / "snapshots" / revision_of('a') / "config.json"));
  EXPECT_FALSE(stdfs::exists(q4));
  EXPECT_TRUE(stdfs::exists(q4_blob));  // still linked from the other revision
  EXPECT_FALSE(stdfs::exists(q8_blob));
}

TEST_F(ImportCleanup, WholeRepositoriesAndUnitsAlreadyGone) {
  make_repo(source(), "org/a", revision_of('a'), {{"a.bin", "aa"}});
  make_repo(source(), "org/b", revision_of('b'), {{"b.bin", "bb"}});
  const Json expected = probe_of(source());
  const auto ids = all_unit_ids(expected);
  // A new repository beside the probed ones refuses everything.
  make_repo(source(), "org/c", revision_of('c'), {{"c.bin", "c"}});
  auto refused = remove(expected, ids);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cleanup source contains a new repository since the probe");
  stdfs::remove_all(source() / "hub" / "models--org--c");
  // A repository that grew is refused as well.
  write_text(source() / "hub" / "models--org--a" / "blobs" / "new", "new content");
  EXPECT_EQ(remove(expected, ids).error().message(), "repository org/a contains new content since the cleanup probe");
  stdfs::remove(source() / "hub" / "models--org--a" / "blobs" / "new");
  // org/b is gone already; org/a is removed whole.
  stdfs::remove_all(source() / "hub" / "models--org--b");
  auto reply = remove(expected, ids);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["deletedUnitIds"], Json::array({expected["repositories"][0]["unitIds"][0]}));
  EXPECT_EQ((*reply)["alreadyAbsentUnitIds"], Json::array({expected["repositories"][1]["unitIds"][0]}));
  EXPECT_FALSE(stdfs::exists(source() / "hub" / "models--org--a"));
  // The whole source gone: every selected unit is already absent, in the payload's order.
  stdfs::remove_all(source());
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  auto gone = remove(expected, reversed);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ((*gone)["alreadyAbsentUnitIds"], Json(reversed));
}

TEST_F(ImportCleanup, RawFoldersAndRefusedRequests) {
  const stdfs::path raw = node.root() / "raw";
  write_text(raw / "w.bin", "weights");
  const Json expected = probe_of(raw);
  Json referenced = expected;
  referenced["sourceOwnership"] = "referenced";
  EXPECT_EQ(remove(referenced, all_unit_ids(expected)).error().message(), "bad payload: referenced cache sources are read-only");
  write_text(raw / "more.bin", "x");
  EXPECT_EQ(remove(expected, all_unit_ids(expected)).error().message(), "model-folder cleanup source changed since the probe");
  stdfs::remove(raw / "more.bin");
  auto reply = remove(expected, all_unit_ids(expected));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["deletedUnitIds"], Json(all_unit_ids(expected)));
  EXPECT_FALSE(stdfs::exists(raw));
}

}  // namespace
}  // namespace quorvel::import
