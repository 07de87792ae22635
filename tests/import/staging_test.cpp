// The engines below the import operations, on real trees: staging folders that planted
// symbolic links cannot redirect, resumable copies, cross-device moves, the 100 MiB floor,
// and files that change between hashing and import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/disk_space.hpp"
#include "cache/inventory.hpp"
#include "import/copy_engine.hpp"
#include "import/private_engine.hpp"
#include "import/publish.hpp"
#include "import/staging.hpp"
#include "import_fixture.hpp"

namespace quorvel::import {
namespace {

namespace stdfs = std::filesystem;
using testing::ImportNode;
using testing::make_repo;
using testing::read_text;
using testing::revision_of;
using testing::write_text;

// Members are initialised in the order they are declared, and the reporter is built from
// node.context(), so node has to stay first. A cancel flag that has been set stays set for the
// rest of the test.
class ImportStaging : public ::testing::Test {
 protected:
  ImportNode node;
  base::CancelFlag cancel;
  Reporter reporter = start_model_activity(node.context(), "op", "subject");
};

// Records size, device and inode as they are now, which lets the engine notice later that a path
// leads to another file. stat follows links, so a link gets its target's identity; a path that
// cannot be read leaves the numbers at zero.
SnapshotFile snapshot_file(const stdfs::path& source, std::string rel) {
  struct stat st {};
  ::stat(source.c_str(), &st);
  return SnapshotFile{std::move(rel), source, static_cast<std::uint64_t>(st.st_size), true,
                      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Goes through the places where a link could stand in a staging path: the folder itself, a parent
// folder and the file to be written. In each case the link is replaced, and keep.txt behind it
// shows that nothing was written or deleted through it.
TEST_F(ImportStaging, PlantedLinksAreReplacedNotFollowed) {
  const stdfs::path staging = node.hub() / ".models--org--m.vrel-import-x";
  const stdfs::path outside = node.root() / "outside";
  write_text(outside / "keep.txt", "keep");
  // A staging folder that is a link to a directory is removed and made real.
  stdfs::create_directories(node.hub());
  stdfs::create_directory_symlink(outside, staging);
  ASSERT_TRUE(prepare_resumable_staging(staging, kSelectedFilesIdentity));
  EXPECT_FALSE(stdfs::is_symlink(staging));
  EXPECT_TRUE(stdfs::is_directory(staging));
  // The identity records which kind of content the staging folder holds; a later run resumes there
  // only if the text matches.
  EXPECT_EQ(read_text(*staging_identity_path(staging)), "selected-files-v1");
  // A link planted where a parent folder belongs is removed; its target is untouched.
  stdfs::create_directory_symlink(outside, staging / "sub");
  // Creates the folders above the file, "sub" and "sub/deeper", but not the file.
  ASSERT_TRUE(ensure_parent_directories(staging, "sub/deeper/file.bin"));
  EXPECT_FALSE(stdfs::is_symlink(staging / "sub"));
  EXPECT_TRUE(stdfs::is_directory(staging / "sub" / "deeper"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  // A path with ".." is refused and not reduced to "b", since such a part could lead out of the
  // staging folder.
  EXPECT_EQ(ensure_parent_directories(staging, "a/../b").error().text(), "private import path is no longer canonical");
  // A staged link never counts as staged content.
  stdfs::create_symlink(outside / "keep.txt", staging / "linked.bin");
  // Counting the link would make a resumed copy take keep.txt for bytes it had already staged.
  EXPECT_FALSE(staged_file_size(staging, "linked.bin"));
  // A copy onto a planted link writes a real file and leaves the link's target alone.
  const stdfs::path src = node.root() / "src.bin";
  write_text(src, "fresh content");
  std::vector<SnapshotFile> files{snapshot_file(src, "linked.bin")};
  ASSERT_TRUE(stage_selected_files(files, staging, ImportMode::copy, cancel, reporter));
  EXPECT_FALSE(stdfs::is_symlink(staging / "linked.bin"));
  EXPECT_EQ(read_text(staging / "linked.bin"), "fresh content");
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  // An identity with a line end does not match and resets the staging folder.
  write_text(*staging_identity_path(staging), "selected-files-v1\n");
  // The comparison is exact, so a single extra line end is a mismatch. The staging folder is
  // emptied, as content of unknown origin must not be resumed.
  ASSERT_TRUE(prepare_resumable_staging(staging, kSelectedFilesIdentity));
  EXPECT_FALSE(stdfs::exists(staging / "linked.bin"));
}

// Starts with a copy that resumes, then changes the source, and finally calls copy_file_resumable
// directly to check the digest, a short source and cancellation.
TEST_F(ImportStaging, CopiesResumeAndCheckDigestsAndSources) {
  const stdfs::path staging = node.hub() / ".models--org--r.vrel-import-x";
  const stdfs::path src = node.root() / "big.bin";
  std::string content(3 << 20, 'a');
  // The step is one more than 4096, so the marks shift by a byte from one 4 KiB block to the next:
  // offset 0 gets 'b', offset 4097 gets 'd' (4097 % 13 = 2). A resume at the wrong offset would
  // therefore change the content.
  for (std::size_t i = 0; i < content.size(); i += 4097) content[i] = static_cast<char>('b' + i % 13);
  write_text(src, content);
  ASSERT_TRUE(prepare_resumable_staging(staging, kSelectedFilesIdentity));
  // The first of 3 MiB, a true prefix of the source. The finished file has to equal the source
  // over its full length, across the point where the copy resumed.
  write_text(staging / "big.bin", content.substr(0, 1 << 20));  // an interrupted copy
  std::vector<SnapshotFile> files{snapshot_file(src, "big.bin")};
  ASSERT_TRUE(stage_selected_files(files, staging, ImportMode::copy, cancel, reporter));
  EXPECT_EQ(read_text(staging / "big.bin"), content);

  // A source replaced since the walk (another inode) is refused rather than copied.
  stdfs::remove(staging / "big.bin");
  stdfs::rename(src, node.root() / "old.bin");  // keeps the old inode alive, so the new one differs
  write_text(src, content);
  // The list still carries the inode of the old file. Path, size and bytes are all the same, so
  // only the file's identity can give the swap away.
  auto swapped = stage_selected_files(files, staging, ImportMode::copy, cancel, reporter);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text(), "source file " + src.string() + " is no longer the file the probe listed; probe the folder again");
  // A source that is a link now is not followed.
  stdfs::remove(src);
  stdfs::create_symlink(node.root() / "elsewhere", src);
  EXPECT_FALSE(stage_selected_files(files, staging, ImportMode::copy, cancel, reporter));

  // A wrong planned digest removes the copied file.
  const stdfs::path other = node.root() / "other.bin";
  write_text(other, "abc");
  // copy_file_resumable draws on a reservation that its caller holds, so the direct calls below
  // need one; stage_selected_files is called without one.
  auto reservation = cache::reserve_disk_space(staging, 3);
  ASSERT_TRUE(reservation);
  // The size is right and the digest has the length of a SHA-256, so the copy runs to its end and
  // only the final comparison fails.
  CopyRequest rq{other, staging / "other.bin", 3, "copying", 3, std::string(64, '0'), std::nullopt};
  auto mismatch = copy_file_resumable(rq, cancel, reporter, *reservation);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "copied file " + (staging / "other.bin").string() + " does not match its planned sha256");
  // The file has its full planned size. If it stayed, a later run could take it for a finished
  // copy.
  EXPECT_FALSE(stdfs::exists(staging / "other.bin"));
  // A source shorter than planned leaves its partial copy.
  CopyRequest shorter{other, staging / "other.bin", 5, "copying", 5, std::nullopt, std::nullopt};
  EXPECT_EQ(copy_file_resumable(shorter, cancel, reporter, *reservation).error().text(),
            "copy source " + other.string() + " ended before its planned size");
  EXPECT_EQ(read_text(staging / "other.bin"), "abc");
  // A cancelled copy stops with the operator's text.
  cancel.cancel();
  CopyRequest again{other, staging / "x.bin", 3, "copying", 3, std::nullopt, std::nullopt};
  EXPECT_EQ(copy_file_resumable(again, cancel, reporter, *reservation).error().text(), "Model folder import canceled by the operator");
}

TEST_F(ImportStaging, MovesAcrossFilesystemsFailAndLeaveTheSource) {
  cache::testing::TmpfsMount other(16);
  if (!other.ok()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const stdfs::path repo = make_repo(other.path(), "org/far", revision_of('f'), {{"w.bin", "abc"}});
  const stdfs::path dest = node.hub() / "models--org--far";
  // A rename needs both parent folders to exist before it can report EXDEV, so the hub is created
  // first.
  stdfs::create_directories(node.hub());
  // The repository goes from its source to the staging name in the hub and from there to its final
  // name. Here the first step already fails, so the source keeps its refs and no destination
  // appears.
  MoveRequest rq{repo, node.hub() / ".models--org--far.vrel-import-f", dest, "org/far", revision_of('f'), "node", 3};
  auto moved = move_repository_into_hub(rq, cancel, reporter);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "move repository: " + errno_text(EXDEV));
  EXPECT_TRUE(stdfs::exists(repo / "refs" / "main"));
  EXPECT_FALSE(stdfs::exists(dest));
  // Hard links across file systems fail without a copy fallback.
  const stdfs::path staging = node.hub() / ".models--org--far.vrel-import-g";
  std::vector<SnapshotFile> files{snapshot_file(repo / "snapshots" / revision_of('f') / "w.bin", "w.bin")};
  // Resolves a snapshot entry that is itself a link to the real file, which is the path the
  // expected error names.
  files[0].source = stdfs::canonical(files[0].source);
  auto linked = stage_selected_files(files, staging, ImportMode::link, cancel, reporter);
  ASSERT_FALSE(linked);
  // Link mode promises to take no extra space, so a failed link is reported and not quietly turned
  // into a copy.
  EXPECT_EQ(linked.error().text(), "hardlink " + files[0].source.string() + " without fallback: " + errno_text(EXDEV));
  // A publication that fails puts the moved repository back at its source.
  const stdfs::path local = make_repo(node.root() / "local", "org/back", revision_of('b'), {{"w.bin", "x"}});
  const stdfs::path blocked = node.hub() / "models--org--back";
  // The move expects to clear an unfinished destination folder, and a regular file in its place
  // makes that step fail. By then the repository has left its source and has to be brought back.
  write_text(blocked, "a regular file stands here");
  MoveRequest back{local, node.hub() / ".models--org--back.vrel-import-b", blocked, "org/back", revision_of('b'), "node", 1};
  auto failed = move_repository_into_hub(back, cancel, reporter);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("remove incomplete import destination: ")) << failed.error().text();
  EXPECT_TRUE(stdfs::exists(local / "refs" / "main"));
}

// The mount is smaller than the space that must stay free, so even a source of 7 bytes is refused;
// the floor decides here, not the size of the file.
TEST_F(ImportStaging, TheHundredMebibyteFloorStopsCopies) {
  cache::testing::TmpfsMount small(64);
  if (!small.ok()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const stdfs::path staging = small.path() / "hub" / ".models--org--m.vrel-import-x";
  const stdfs::path src = node.root() / "w.bin";
  write_text(src, "weights");
  std::vector<SnapshotFile> files{snapshot_file(src, "w.bin")};
  auto copied = stage_selected_files(files, staging, ImportMode::copy, cancel, reporter);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().text().starts_with("not enough usable disk space on ")) << copied.error().text();
  EXPECT_TRUE(copied.error().text().ends_with("GPU Quorvel must leave 100 MiB free")) << copied.error().text();
  // The source is on another file system, where a link would fail with EXDEV as in the test above.
  // Getting the space error shows that the floor is checked before the link is tried.
  auto linked = stage_selected_files(files, staging, ImportMode::link, cancel, reporter);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text().ends_with("GPU Quorvel must leave 100 MiB free")) << linked.error().text();
}

// Between hashing and import the file gets other bytes. Each mode has to notice this in its own
// way, publish nothing and leave no verification marker, since that marker would vouch for a
// manifest the bytes no longer match.
TEST_F(ImportStaging, FilesChangedAfterHashingAreNotPublished) {
  for (const ImportMode mode : {ImportMode::copy, ImportMode::link, ImportMode::move}) {
    SCOPED_TRACE(std::string(mode_word(mode)));
    const stdfs::path raw = node.root() / ("raw-" + std::string(mode_word(mode)));
    write_text(raw / "w.bin", "original");
    // An old modification time, so that the change below shows even within one clock tick.
    stdfs::last_write_time(raw / "w.bin", stdfs::file_time_type::clock::now() - std::chrono::hours(24));
    // The manifest and its root digest are fixed here, and the import below works from them.
    auto hashed = hash_private_source(raw, std::string("m"), cancel, reporter);
    ASSERT_TRUE(hashed) << hashed.error().text();
    // Same size, other bytes, after the hash.
    {
      // Opened without truncation and written in place, so path, inode and size (8 bytes) stay the
      // same. What differs is the content and the modification time.
      const int fd = ::open((raw / "w.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "ORIGINAL", 8, 0), 8);
      ::close(fd);
    }
    const std::string root = hashed->metadata.manifest.root_sha256;
    const stdfs::path dest = node.hub() / ("models--vrel--m-" + std::string(mode_word(mode)));
    stdfs::create_directories(node.hub());
    // The staging path is derived from the destination and the root digest, so another run with
    // the same content finds the same folder.
    PrivateImport input{*hashed, raw, *import_staging_path(dest, root), dest, "vrel/m", root, "node", mode};
    auto imported = import_private_model(input, cancel, reporter);
    ASSERT_FALSE(imported);
    // A copy compares the digest of what it copied with the planned one. Link and move instead
    // report that the file itself changed, which is why the old modification time set above
    // matters.
    if (mode == ImportMode::copy) {
      EXPECT_TRUE(imported.error().text().ends_with("does not match its planned sha256")) << imported.error().text();
    } else {
      EXPECT_EQ(imported.error().text(), (raw / "w.bin").string() + ": changed while it was being hashed; probe the folder again");
    }
    EXPECT_FALSE(stdfs::exists(dest));
    EXPECT_FALSE(stdfs::exists(cache::verification_marker_path(dest)));
    EXPECT_EQ(read_text(raw / "w.bin"), "ORIGINAL");  // a move puts the folder back
  }
}

// Checks what the walk of a private folder accepts, by adding one entry at a time and removing the
// refused ones before the next step.
TEST_F(ImportStaging, PrivateWalkRules) {
  const stdfs::path raw = node.root() / "rules";
  write_text(raw / "a.bin", "a");
  // Begins with ".vrel" but is not reserved, so the rule is more than a test of those first
  // characters.
  write_text(raw / ".vrelish", "allowed");
  EXPECT_TRUE(hash_private_source(raw, std::string("r"), cancel, reporter));
  // Reserved names are refused at any depth, not just at the top, and the message gives the path
  // relative to the source.
  write_text(raw / "sub" / ".vrel.lock", "x");
  EXPECT_EQ(hash_private_source(raw, std::string("r"), cancel, reporter).error().text(),
            "private model source contains reserved GPU Quorvel entry sub/.vrel.lock");
  stdfs::remove(raw / "sub" / ".vrel.lock");
  write_text(node.root() / "out.bin", "o");
  stdfs::create_symlink(node.root() / "out.bin", raw / "esc.bin");
  EXPECT_EQ(hash_private_source(raw, std::string("r"), cancel, reporter).error().text(),
            "private model symlink esc.bin escapes its source");
  stdfs::remove(raw / "esc.bin");
  // The target is inside the source, so the file is accepted, but the result is flagged: an
  // absolute link would go on pointing at the old place after a move.
  stdfs::create_symlink(raw / "a.bin", raw / "abs.bin");
  auto with_abs = hash_private_source(raw, std::string("r"), cancel, reporter);
  ASSERT_TRUE(with_abs);
  EXPECT_TRUE(with_abs->absolute_link);
  EXPECT_EQ(with_abs->files.size(), 3u);  // ".vrelish", "a.bin", "abs.bin"; "sub" is empty
  const stdfs::path empty = node.root() / "nothing";
  stdfs::create_directories(empty);
  EXPECT_EQ(hash_private_source(empty, std::string("r"), cancel, reporter).error().text(),
            "raw model folder contains no files to import");
}

TEST_F(ImportStaging, ArchitectureFromConfig) {
  const stdfs::path raw = node.root() / "cfg";
  // Values are looked for under several names and in more than one form: the zero in n_head is
  // passed over for num_heads, "+12" reads as 12, and " 7 " is found inside llm_config and
  // trimmed.
  write_text(raw / "config.json", R"({"n_head":0,"num_heads":"+12","llm_config":{"n_layer":" 7 "},"n_ctx":4096})");
  const auto a = read_architecture(raw);
  EXPECT_EQ(a.num_attention_heads, 12u);
  // The config gives no separate count for key and value heads, so the 12 attention heads are
  // used.
  EXPECT_EQ(a.num_key_value_heads, 12u);
  EXPECT_EQ(a.num_hidden_layers, 7u);
  EXPECT_EQ(a.max_position_embeddings, 4096u);
  // A value that is not in the config stays empty and is not reported as zero.
  EXPECT_FALSE(a.hidden_size);
  // Valid JSON but not an object, so there are no keys to look up; the result is empty fields and
  // not an error.
  write_text(raw / "config.json", "[1,2]");
  EXPECT_FALSE(read_architecture(raw).num_attention_heads);
}

}  // namespace
}  // namespace quorvel::import
