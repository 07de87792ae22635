// The origin as a whole against nfs-ganesha: inventory, probes, snapshot lookup, the
// repository listing and per-file resolution of the fetches, striped and single-session
// copies, and deletion; each through the installed origin services where callers use them.
#include <gtest/gtest.h>

#include "cache/ownership.hpp"
#include "nfs/origin_ops.hpp"
#include "nfs/services.hpp"
#include "nfs/striped.hpp"
#include "nfs_fixture.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;
using quorvel::testing::TempDir;

// Builds repositories directly in the export's folder on disk, runs the origin operations on them
// over NFS and checks results, error texts and what is left on disk. Each test works in an
// ExportFolder of its own, whose origin names that folder as subpath, and is skipped when no peer
// is configured. Operations are coroutines that run() drives to completion on the test runtime.
// Most results are checked in two steps, first that the operation succeeded and then what it
// returned, since finding nothing is often a success. The generator here yields repeatable bytes
// for the large copy test.
std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low byte of such a generator repeats within 256 steps, and
    // a chunk written at the wrong offset could then look right.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The repositories are made in the order b, a, so the expected order cannot come from creation
// order.
TEST(NfsOrigin, InventoryInNameOrderWithoutStagingFoldersAndWithLimit) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  make_repo(folder.path, "b/x", revision_of('b'), {{"config.json", "{}"}});
  make_repo(folder.path, "a/y", revision_of('a'), {{"w.bin", "12345"}, {"sub/t.json", "[]"}});
  // Has the name of a model folder but is a plain file, so it must not be listed.
  write_text(folder.path / "hub" / "models--c--z", "a file");
  // Publications in progress and imports are never models.
  make_repo(folder.path, "a/y.staging-tmp-" + revision_of('a'), revision_of('a'), {{"w.bin", "1"}});
  make_repo(folder.path, "d/w.staging-tmp", revision_of('d'), {{"w.bin", "1"}});
  stdfs::create_directories(folder.path / "hub" / ".models--e--v.vrel-import-1" / "refs");
  // Not listed: no valid revision, empty snapshots.
  write_text(folder.path / "hub" / "models--f--short" / "refs" / "main", std::string(39, 'a'));
  // The ref written below is valid, so the empty snapshots folder alone keeps this one out.
  stdfs::create_directories(folder.path / "hub" / "models--g--empty" / "snapshots");
  write_text(folder.path / "hub" / "models--g--empty" / "refs" / "main", revision_of('g'));
  // Listed on an NFS origin though the folder of its revision is missing.
  make_repo(folder.path, "h/other", revision_of('h'), {{"f", "x"}});
  write_text(folder.path / "hub" / "models--h--other" / "refs" / "main", revision_of('e'));

  auto services = std::make_shared<NfsOriginServices>();
  const core::SharedOrigin origin(folder.origin);
  auto listed = run(services->list_inventory(origin, 100));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> repos;
  for (const auto& e : *listed) repos.push_back(e.repo_id);
  EXPECT_EQ(repos, (std::vector<std::string>{"a/y", "b/x", "h/other"}));
  const auto& ay = (*listed)[0];
  EXPECT_EQ(ay.revision, revision_of('a'));
  EXPECT_FALSE(ay.private_metadata);
  // Blobs, the links' own sizes and the ref.
  const std::uint64_t link_bytes = std::string("../../blobs/").size() * 2 + 64 * 2 + 3;
  // 7 bytes of blobs, 155 of links and the 40 characters of refs/main make 202. A change in how
  // make_repo links its files changes this sum.
  EXPECT_EQ(ay.size_bytes, 5 + 2 + link_bytes + 40);

  // With a limit of one the first name must come back, not the repository that was created first.
  auto one = run(services->list_inventory(origin, 1));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].repo_id, "a/y");

  // No hub: empty, not an error.
  ExportFolder bare(peer);
  auto none = run(services->list_inventory(core::SharedOrigin(bare.origin), 100));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(NfsOrigin, PrivateModelsNeedMetadataMatchingTheirSnapshot) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const std::map<std::string, std::string> files{{"model.safetensors", "weights!"}};
  // A private revision is the root hash of its manifest.
  auto metadata_for = [&](const std::string& name, std::uint64_t size) {
    // The hash is computed after the size is replaced, so the metadata agrees with itself for any
    // size. Only a comparison with the snapshot can show that the size is wrong.
    cache::PrivateModelMetadata m;
    m.handle = "vrel/" + name;
    m.manifest = cache::testing::manifest_of(files);
    m.manifest.files[0].size = size;
    m.manifest.total_size = size;
    m.manifest.root_sha256 = cache::manifest_root_hash(m.manifest.files);
    return m;
  };
  auto private_repo = [&](const stdfs::path& root, const std::string& name, std::uint64_t size) {
    const auto m = metadata_for(name, size);
    // The snapshot is named by the same root hash the metadata carries, so the revision matches
    // even in the wrong-size case.
    const stdfs::path repo = make_repo(root, "vrel/" + name, m.manifest.root_sha256, files);
    write_text(repo / ".vrel-private.json", cache::serialize_private_metadata(m).dump());
    return repo;
  };
  // "weights!" is 8 bytes long, so 8 matches the snapshot and 9 does not.
  private_repo(folder.path, "good", 8);
  private_repo(folder.path, "wrong-size", 9);
  const stdfs::path unparsable = private_repo(folder.path, "unparsable", 8);
  write_text(unparsable / ".vrel-private.json", "{not json");
  // The link leads from the repository folder up to elsewhere.json and its content is still valid.
  // The model is left out because its metadata is a symlink.
  const stdfs::path linked = private_repo(folder.path, "linked", 8);
  stdfs::rename(linked / ".vrel-private.json", folder.path / "elsewhere.json");
  stdfs::create_symlink("../../elsewhere.json", linked / ".vrel-private.json");

  auto listed = run(nfs_origin_inventory(folder.origin, 100));
  ASSERT_TRUE(listed) << listed.error();
  // The three bad repositories are dropped one by one without an error, unlike the deep tree
  // below.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].repo_id, "vrel/good");
  ASSERT_TRUE((*listed)[0].private_metadata);
  EXPECT_EQ(*(*listed)[0].private_metadata, metadata_for("good", 8));

  // A private snapshot nested 17 levels deep fails the whole inventory.
  ExportFolder third(peer);
  // The metadata is valid here, so the extra depth is what makes the inventory fail.
  const stdfs::path repo3 = private_repo(third.path, "deep", 8);
  stdfs::path deep3 = repo3 / "snapshots" / metadata_for("deep", 8).manifest.root_sha256;
  for (int i = 0; i < 17; ++i) deep3 /= "d";
  write_text(deep3 / "f", "x");
  auto failed = run(nfs_origin_inventory(third.origin, 100));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin: snapshot tree too deep");
}

TEST(NfsOrigin, SnapshotLookupPresenceAndProbes) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  // A blob of 2 MiB, so that the measured rate cannot round to nothing.
  make_repo(folder.path, "org/m", revision_of('a'),
            {{"config.json", "{}"}, {"sub/w.bin", "12345"}, {"big.bin", std::string(2 * 1048576, 'b')}});
  // A valid ref and an existing revision folder, but no files in it: the lookup must find nothing.
  stdfs::create_directories(folder.path / "hub" / "models--org--empty" / "snapshots" / revision_of('e'));
  write_text(folder.path / "hub" / "models--org--empty" / "refs" / "main", revision_of('e'));
  // A bare repository folder without refs. The snapshot lookup finds nothing in it, while the
  // presence lookup below still reports it as present.
  stdfs::create_directories(folder.path / "hub" / "models--org--norev");

  auto services = std::make_shared<NfsOriginServices>();
  const core::SharedOrigin origin(folder.origin);
  auto found = run(services->fetch_origin_snapshot(origin, "org/m"));
  ASSERT_TRUE(found && *found) << (found ? "nothing" : found.error());
  EXPECT_EQ((*found)->revision, revision_of('a'));
  // 2 + 5 bytes of the small files plus the 2 MiB blob; the links and the ref are not counted,
  // unlike in the inventory's size.
  EXPECT_EQ((*found)->total_bytes, 7u + 2 * 1048576);
  EXPECT_EQ((*found)->files.size(), 3u);
  // The outer result must be a success and the inner optional empty. An error here would make a
  // missing model look like a failing origin.
  for (const char* repo : {"org/empty", "org/norev", "org/absent"}) {
    auto nothing = run(services->fetch_origin_snapshot(origin, repo));
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing) << repo;
  }

  auto present = run(services->lookup_origin_repo(origin, "org/m"));
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, (cache::OriginRepoPresence{true, revision_of('a')}));
  auto norev = run(services->lookup_origin_repo(origin, "org/norev"));
  ASSERT_TRUE(norev);
  // Present without a revision is a state of its own, distinct from absent.
  EXPECT_EQ(*norev, (cache::OriginRepoPresence{true, std::nullopt}));
  auto absent = run(services->lookup_origin_repo(origin, "org/absent"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->present);

  auto measured = run(services->measure_read_mbps(origin));
  ASSERT_TRUE(measured);
  EXPECT_GT(*measured, 0.0);

  EXPECT_TRUE(run(services->probe(origin)));
  const auto status = run(services->probe_nfs_status(folder.origin));
  EXPECT_TRUE(status.opened);
  EXPECT_TRUE(status.readable);
  EXPECT_TRUE(status.writable);
  EXPECT_TRUE(status.total_bytes && status.free_bytes);
  // The writable check must leave no probe file behind in the origin.
  EXPECT_FALSE(stdfs::exists(folder.path / ".vrel-write-probe"));

  // A refused mount reaches callers in two ways: probe returns the error text, while
  // probe_nfs_status returns a status whose opened is false.
  Origin wrong = folder.origin;
  wrong.export_path = "/nope";
  auto refused = run(services->probe(core::SharedOrigin(wrong)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("nfs origin: mount ")) << refused.error();
  EXPECT_FALSE(run(services->probe_nfs_status(wrong)).opened);
}

TEST(NfsOrigin, RepositoryListingAndPerFileResolution) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const stdfs::path repo = make_repo(folder.path, "org/m", revision_of('a'), {{"config.json", "{}"}, {"sub/w.bin", "12345"}});
  // Two steps up from the revision folder reach the repository and this target takes four, so it
  // leaves the repository.
  stdfs::create_symlink("../../../../outside", repo / "snapshots" / revision_of('a') / "escape");
  write_text(folder.path / "hub" / "outside", "no");
  auto services = std::make_shared<NfsOriginServices>();

  auto listing = run(services->list_origin_repo(folder.origin, "org/m"));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->revision, revision_of('a'));
  EXPECT_EQ(listing->files.size(), 3u);  // two blobs and refs/main
  // The links of the two files and the escaping one: the listing reports a link without judging
  // its target, and only resolving it below is refused.
  EXPECT_EQ(listing->links.size(), 3u);
  // Only membership is checked, so the order of the directories is free.
  for (const std::string& dir : std::vector<std::string>{"refs", "blobs", "snapshots", "snapshots/" + revision_of('a')}) {
    EXPECT_NE(std::find(listing->directories.begin(), listing->directories.end(), dir), listing->directories.end()) << dir;
  }
  const struct {
    const char* repo;
    std::string error;
  } missing[] = {{"org/absent", "nfs origin: repo models--org--absent not found"}};
  for (const auto& c : missing) {
    auto r = run(services->list_origin_repo(folder.origin, c.repo));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Without a hub folder the listing is an error, whereas the inventory of the same layout is an
  // empty success.
  ExportFolder bare(peer);
  auto nohub = run(services->list_origin_repo(bare.origin, "org/m"));
  ASSERT_FALSE(nohub);
  EXPECT_EQ(nohub.error(), "nfs origin: hub dir not found");

  auto file = run(services->resolve_origin_file(folder.origin, "org/m", revision_of('a'), "sub/w.bin"));
  ASSERT_TRUE(file) << file.error();
  // The size is the blob's, so the link was followed; the link itself is 79 bytes long.
  EXPECT_EQ(file->size, 5u);
  EXPECT_TRUE(file->regular);
  auto escape = run(services->resolve_origin_file(folder.origin, "org/m", revision_of('a'), "escape"));
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "nfs origin: symlink escapes the repository");
  auto absent = run(services->resolve_origin_file(folder.origin, "org/m", revision_of('a'), "nope.bin"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "nfs origin: file nope.bin not found");
  // The same condition has another text here: a repository missing at resolution has "vanished",
  // one missing at listing is "not found".
  auto vanished = run(services->resolve_origin_file(folder.origin, "org/gone", revision_of('a'), "x"));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "nfs origin: repo models--org--gone vanished");

  // The file copy: single session below 8 MiB, appending to a partial file.
  TempDir local;
  const stdfs::path dest = local / "w.bin";
  // Two of the five bytes are already there, so the copy starts at offset 2 and must append "345"
  // without touching them.
  write_text(dest, "12");
  std::uint64_t reported = 0;
  auto copied = run(services->copy_origin_file(folder.origin, file->handle, dest, 2, 5, {},
                                               [&](std::uint64_t n) { reported += n; }));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_text(dest), "12345");
  // Progress counts the bytes copied now, 5 - 2 = 3, and not those already in the file.
  EXPECT_EQ(reported, 3u);
}

TEST(NfsOrigin, StripedReadsCopyLargeTailsWithSeveralReaders) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const std::string content = pattern(40 * 1048576 + 12345, 7);
  write_text(folder.path / "big.bin", content);
  auto session = run(open_session(folder.origin));
  ASSERT_TRUE(session) << session.error();
  auto hit = run(nfs_lookup(*session, session->base, "big.bin"));
  ASSERT_TRUE(hit && *hit);
  const FileHandle fh = (*hit)->handle;
  // Only the file handle is kept. The copies below are given the origin and the handle, not this
  // session, so it can be closed first.
  run(close_session(std::move(*session)));

  TempDir local;
  // The whole file, a resumed copy from an offset that is not aligned, a 2.5 MiB head that ends
  // inside the file, and an empty span.
  const struct {
    std::uint64_t start;
    std::uint64_t end;
  } spans[] = {{0, content.size()}, {5 * 1048576 + 3, content.size()}, {0, 2621440}, {0, 0}};
  for (const auto& span : spans) {
    const stdfs::path dest = local / "part";
    // Gives the destination the bytes an earlier, interrupted copy would have left, so the copy
    // continues at span.start.
    write_text(dest, content.substr(0, span.start));
    std::uint64_t reported = 0;
    std::size_t calls = 0;
    // The counters are plain integers, so the test relies on progress calls not overlapping, even
    // with several readers.
    auto progress = [&](std::uint64_t n) {
      reported += n;
      ++calls;
    };
    cache::ByteLimiter none;
    auto copied = run(striped_read(folder.origin, fh, dest, span.start, span.end, none, progress));
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_EQ(stdfs::file_size(dest), span.end);
    // Comparing inside EXPECT_TRUE keeps gtest from printing two strings of up to 40 MiB on a
    // mismatch; the span is printed instead.
    EXPECT_TRUE(read_text(dest) == content.substr(0, span.end)) << span.start << ".." << span.end;
    EXPECT_EQ(reported, span.end - span.start);
    // The division rounds up: one progress call per chunk, with a shorter last chunk counted as
    // one. The empty span gives (kStripeChunk - 1) / kStripeChunk = 0 calls.
    EXPECT_EQ(calls, (span.end - span.start + kStripeChunk - 1) / kStripeChunk);
  }

  // A file shorter than the span: the readers' text, with what came before it kept.
  const stdfs::path short_dest = local / "short";
  // The planned end lies 3 MiB past the real one, so reads there find no data and the copy must
  // fail, not leave a short file as a success.
  auto beyond = run(striped_read(folder.origin, fh, short_dest, 0, content.size() + 3 * 1048576, {}, {}));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "origin file ended before the planned size");

  // Readers that cannot open a session: with the first one the read ends with its text.
  Origin unreachable = folder.origin;
  unreachable.export_path = "/nope";
  // The handle is valid, so the failure comes from mounting the wrong export.
  auto refused = run(striped_read(unreachable, fh, local / "x", 0, content.size(), {}, {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("nfs origin: mount ")) << refused.error();

  // An unwritable destination.
  auto unopened = run(striped_read(folder.origin, fh, local / "no" / "dir" / "x", 0, content.size(), {}, {}));
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().starts_with("open partial file: ")) << unopened.error();
}

TEST(NfsOrigin, DeletesARepositoryAndItsMarker) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const stdfs::path repo = make_repo(folder.path, "org/m", revision_of('a'), {{"config.json", "{}"}});
  // Written by hand as a stand-alone file, so the test can see that deletion takes the marker
  // along with the repository.
  write_text(cache::lock_marker_path(repo), "{}");
  auto services = std::make_shared<NfsOriginServices>();
  const core::SharedOrigin origin(folder.origin);
  auto deleted = run(services->delete_origin_model(origin, "org/m"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  // Checked through the export's folder on disk and not over NFS, so no client-side answer can
  // hide a leftover.
  EXPECT_FALSE(stdfs::exists(repo));
  EXPECT_FALSE(stdfs::exists(cache::lock_marker_path(repo)));
  // Deleting what is already gone succeeds with false, so a repeated deletion is not an error.
  auto again = run(services->delete_origin_model(origin, "org/m"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace quorvel::nfs
