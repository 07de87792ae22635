// The NFS session, the timed procedure wrappers and the path-safe walks against nfs-ganesha.
#include <gtest/gtest.h>

#include "nfs/origin_ops.hpp"
#include "nfs/session.hpp"
#include "nfs/walk.hpp"
#include "nfs_fixture.hpp"

namespace quorvel::nfs {
namespace {

using namespace testing;

// Takes the session by value, so callers move it in and must not use it afterwards. Nothing checks
// how the close went, so it cannot fail a test.
void close(Session s) { run(close_session(std::move(s))); }

// The lookup result has two layers: the outer one is false when the call failed, the inner one
// when the name does not exist. EXPECT is used because ASSERT needs a void function, so after a
// failure the test goes on with an empty handle.
FileHandle lookup_dir(Session& s, const FileHandle& dir, std::string name) {
  auto hit = run(nfs_lookup_optional(s, dir, name));
  EXPECT_TRUE(hit && *hit) << name;
  return hit && *hit ? **hit : FileHandle{};
}

// Each literal becomes its own std::string. As the result has a named type, several calls can also
// stand in one braced list that a range-for deduces.
std::vector<std::string> components(std::initializer_list<const char*> parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

TEST(NfsSession, OpensTheSubpathWithCappedSizesAndReportsMissingComponents) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  stdfs::create_directories(folder.path / "models" / "shared");
  write_text(folder.path / "plain", "x");

  Origin origin = folder.origin;
  // The leading, doubled and trailing slashes must not count as empty components. The display
  // checked below drops the outer slashes but keeps the doubled one.
  origin.subpath = "/" + folder.name + "//models/shared/";
  Session s = open_ok(origin);
  EXPECT_GT(s.read_size, 0u);
  EXPECT_LE(s.read_size, kTransferSizeCap);
  EXPECT_LE(s.write_size, kTransferSizeCap);
  EXPECT_EQ(s.display, "nfs://127.0.0.1/export/" + folder.name + "//models/shared");
  // "shared" was created empty, so an empty listing shows that s.base is the last folder of the
  // subpath and not the export's root, which holds at least this test's folder.
  auto empty = run(nfs_read_dir(s, s.base));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  close(std::move(s));

  // "plain" exists but is a file, and is refused with the same text as a missing name. For
  // "absent/x" the error names the first component that fails, not the last one.
  const struct {
    std::string subpath;
    std::string component;
  } refused[] = {{folder.name + "/plain", "plain"}, {folder.name + "/absent/x", "absent"}};
  for (const auto& c : refused) {
    origin.subpath = c.subpath;
    auto failed = run(open_session(origin));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nfs origin: subpath component \"" + c.component + "\" not found under " +
                                  origin_display(origin));
  }

  // An export the server does not have: the mount text of the second attempt, no NFSv4 hint.
  origin = folder.origin;
  origin.export_path = "/no-such-export";
  auto unmounted = run(open_session(origin));
  ASSERT_FALSE(unmounted);
  // Only the start is compared, because the reason that follows "failed: " is not fixed here.
  EXPECT_TRUE(unmounted.error().starts_with("nfs origin: mount nfs://127.0.0.1/no-such-export/" + folder.name +
                                            " failed: "))
      << unmounted.error();
  EXPECT_EQ(unmounted.error().find("NFSv4"), std::string::npos);
}

TEST(NfsSession, LookupsListingsAndTheMainRef) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const std::string rev = revision_of('a');
  // Without "main" the first ref by name counts, so "dev" wins over "v1". A line end is cut off,
  // and 64 hex digits pass with their case kept. 39 or 41 digits, or 40 characters with a "g"
  // among them, give no revision.
  const struct {
    std::string name;
    std::map<std::string, std::string> refs;
    std::optional<std::string> expected;
  } cases[] = {
      {"main-and-dev", {{"main", rev}, {"dev", revision_of('b')}}, rev},
      {"first-by-name", {{"v1", revision_of('c')}, {"dev", revision_of('d')}}, revision_of('d')},
      {"line-end", {{"main", rev + "\n"}}, rev},
      {"sha256", {{"main", std::string(64, 'F')}}, std::string(64, 'F')},
      {"short", {{"main", std::string(39, 'a')}}, std::nullopt},
      {"long", {{"main", std::string(41, 'a')}}, std::nullopt},
      {"not-hex", {{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {"no-refs", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // "no-refs" needs this: the loop below writes nothing for it, so its folder would not exist
    // and the lookup would fail.
    stdfs::create_directories(folder.path / c.name);
    for (const auto& [ref, text] : c.refs) write_text(folder.path / c.name / "refs" / ref, text);
  }
  Session s = open_ok(folder.origin);
  for (const auto& c : cases) {
    const FileHandle repo = lookup_dir(s, s.base, c.name);
    // A repository without a usable ref is a successful read with an empty optional, so the outer
    // check must pass for the nullopt cases too.
    auto ref = run(nfs_read_main_ref(s, repo));
    ASSERT_TRUE(ref) << c.name << ": " << ref.error();
    EXPECT_EQ(*ref, c.expected) << c.name;
  }
  auto missing = run(nfs_lookup(s, s.base, "absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto listing = run(nfs_read_dir(s, s.base));
  ASSERT_TRUE(listing);
  // One entry for each case folder, so the listing leaves out "." and "..".
  EXPECT_EQ(listing->size(), std::size(cases));
  close(std::move(s));
}

TEST(NfsSession, ListsADirectoryOfManyPages) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  // Long names so that the listing needs several READDIRPLUS pages.
  for (int i = 0; i < 3000; ++i) write_text(folder.path / "many" / (std::string(180, 'n') + std::to_string(i)), "");
  Session s = open_ok(folder.origin);
  const FileHandle many = lookup_dir(s, s.base, "many");
  // Cookie 0 with a zeroed verifier asks for the start of the directory. The names alone take more
  // than 540,000 bytes, and eof being false proves that one reply did not hold them all, without
  // which the full listing below would not test paging.
  auto first = run(nfs_readdirplus(s, many, 0, CookieVerifier{}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->eof);
  auto all = run(nfs_read_dir(s, many));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 3000u);
  close(std::move(s));
}

TEST(NfsWalk, ResolvesLinksInsideTheRepositoryOnly) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const stdfs::path repo = folder.path / "repo";
  const stdfs::path snap = repo / "snapshots" / "r1";
  write_text(repo / "blobs" / "x", "blob!");
  write_text(snap / "b.json", "{}");
  stdfs::create_directories(snap / "a");
  // Link targets count from the folder that holds the link: two steps up from snapshots/r1 is the
  // repository, so this one stays inside.
  stdfs::create_symlink("../../blobs/x", snap / "good");
  // Three steps up from snapshots/r1 is the folder above the repository. The file "outside" is
  // created there below, so the refusal comes from the boundary and not from a missing target.
  stdfs::create_symlink("../../../outside", snap / "escape");
  stdfs::create_symlink("/etc/passwd", snap / "absolute");
  stdfs::create_symlink("self", snap / "self");
  stdfs::create_symlink("../../blobs", snap / "to-dir");
  // chain8 -> l1 -> ... -> l8 -> b.json: 8 hops; chain9 adds one more.
  stdfs::create_symlink("b.json", snap / "l8");
  for (int i = 7; i >= 0; --i) stdfs::create_symlink("l" + std::to_string(i + 1), snap / ("l" + std::to_string(i)));
  write_text(folder.path / "outside", "no");

  Session s = open_ok(folder.origin);
  const FileHandle repo_h = lookup_dir(s, s.base, "repo");
  // The handle stack starts with the repository root alone, so a ".." that would climb above it
  // has no parent to go to.
  auto resolve = [&](std::vector<std::string> path) {
    return run(nfs_resolve_path(s, HandleStack{repo_h}, repo_h, std::move(path), 0));
  };
  auto dotted = resolve(components({"snapshots", "r1", "a", "..", "b.json"}));
  ASSERT_TRUE(dotted && *dotted) << (dotted ? "nothing" : dotted.error());
  EXPECT_EQ((*dotted)->attrs.size, 2u);
  // 5 is the length of "blob!", whereas the link's own target text has 13 characters: the
  // attributes are those of the file behind the link.
  auto good = resolve(components({"snapshots", "r1", "good"}));
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->attrs.size, 5u);
  auto l1 = resolve(components({"snapshots", "r1", "l1"}));  // 8 links
  ASSERT_TRUE(l1 && *l1) << (l1 ? "nothing" : l1.error());
  const struct {
    const char* name;
    const char* error;
  } refused[] = {{"escape", "nfs origin: symlink escapes the repository"},
                 {"absolute", "nfs origin: absolute symlink target refused"},
                 {"self", "nfs origin: symlink chain too deep"},
                 {"l0", "nfs origin: symlink chain too deep"}};
  for (const auto& c : refused) {
    auto r = resolve(components({"snapshots", "r1", c.name}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // A name below a plain file, a folder as the last component and a missing name are no errors:
  // the call succeeds and returns nothing.
  for (auto path : {components({"snapshots", "r1", "b.json", "x"}), components({"snapshots", "r1", "a"}),
                    components({"snapshots", "r1", "absent"})}) {
    auto r = resolve(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }

  // The snapshot walk: links into blobs count with the blob's size, a link to a folder is skipped,
  // and a failing link fails the walk.
  stdfs::remove(snap / "escape");
  stdfs::remove(snap / "absolute");
  stdfs::remove(snap / "self");
  stdfs::remove(snap / "l0");
  close(std::move(s));
}

TEST(NfsWalk, SnapshotRepositoryAndSizeWalks) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  const stdfs::path repo = folder.path / "repo";
  const stdfs::path snap = repo / "snapshots" / "r1";
  write_text(repo / "blobs" / "x", "blob!");
  write_text(snap / "sub" / "plain.txt", "abc");
  stdfs::create_symlink("../../blobs/x", snap / "good");
  stdfs::create_symlink("../../blobs", snap / "to-dir");
  stdfs::path deep = folder.path / "deep";
  // With the starting folder as level 0, the file's folder is at level 17 here and at level 16 in
  // the tree below. The pair pins the limit from both sides: 16 is still walked, 17 is not.
  for (int i = 0; i < 17; ++i) deep /= "d";
  write_text(deep / "f", "12345");
  stdfs::path sixteen = folder.path / "sixteen";
  for (int i = 0; i < 16; ++i) sixteen /= "d";
  write_text(sixteen / "f", "12345");

  Session s = open_ok(folder.origin);
  const FileHandle repo_h = lookup_dir(s, s.base, "repo");
  const FileHandle snaps_h = lookup_dir(s, repo_h, "snapshots");
  const FileHandle rev_h = lookup_dir(s, snaps_h, "r1");
  // The stack lists the handles from the repository down to the revision. The link "../../blobs/x"
  // climbs two levels from r1, so both ancestors must be on it.
  auto files = run(nfs_walk_snapshot_tree(s, HandleStack{repo_h, snaps_h, rev_h}, "", 0));
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, std::uint64_t> got;
  for (const auto& f : *files) got[f.rel_path] = f.size;
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{{"good", 5}, {"sub/plain.txt", 3}}));

  RepoTree tree;
  // This walk records links instead of following them, so "to-dir" is listed here although the
  // snapshot walk skips it. The starting folder itself is not among the directories.
  auto walked = run(walk_nfs_repo(s, repo_h, "", tree, 0));
  ASSERT_TRUE(walked) << walked.error();
  // The order of a listing is the server's choice, so the names are sorted before they are
  // compared.
  std::sort(tree.directories.begin(), tree.directories.end());
  EXPECT_EQ(tree.directories,
            (std::vector<std::string>{"blobs", "snapshots", "snapshots/r1", "snapshots/r1/sub"}));
  ASSERT_EQ(tree.links.size(), 2u);
  std::map<std::string, std::string> links;
  for (const auto& l : tree.links) links[l.rel_path] = l.target;
  EXPECT_EQ(links["snapshots/r1/good"], "../../blobs/x");
  EXPECT_EQ(tree.files.size(), 2u);

  auto size = run(nfs_tree_size(s, repo_h, 0));
  ASSERT_TRUE(size);
  // A link counts with the length of its target text and folders add nothing: 5 + 3 + 13 + 11 =
  // 32.
  EXPECT_EQ(*size, 5u + 3u + std::string("../../blobs/x").size() + std::string("../../blobs").size());

  const FileHandle deep_h = lookup_dir(s, s.base, "deep");
  auto too_deep = run(nfs_walk_snapshot_tree(s, HandleStack{deep_h}, "", 0));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "nfs origin: snapshot tree too deep");
  RepoTree deep_tree;
  auto repo_too_deep = run(walk_nfs_repo(s, deep_h, "", deep_tree, 0));
  ASSERT_FALSE(repo_too_deep);
  EXPECT_EQ(repo_too_deep.error(), "nfs origin: repo tree too deep");
  // Unlike the two walks above, the size does not fail beyond its depth limit: it leaves out what
  // lies deeper and still succeeds.
  auto deep_size = run(nfs_tree_size(s, deep_h, 0));
  ASSERT_TRUE(deep_size);
  EXPECT_EQ(*deep_size, 0u);  // the file sits at level 17
  const FileHandle sixteen_h = lookup_dir(s, s.base, "sixteen");
  auto ok16 = run(nfs_walk_snapshot_tree(s, HandleStack{sixteen_h}, "", 0));
  ASSERT_TRUE(ok16) << ok16.error();
  EXPECT_EQ(ok16->size(), 1u);
  close(std::move(s));
}

TEST(NfsRead, SpansInCallsOfTheReadSizeAndShortFiles) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  std::string content(3 * 1048576 + 17, '\0');
  // The pattern repeats every 251 bytes, and 262144 leaves a remainder of 100 when divided by 251.
  // Each block of the read size therefore starts at another point of the pattern, and a swapped or
  // repeated block shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  write_text(folder.path / "big", content);
  Session s = open_ok(folder.origin);
  // Set by hand so that the number of calls does not hang on what the server offered: 3 MiB and 17
  // bytes take 12 full reads and one of 17 bytes.
  s.read_size = 262144;
  auto hit = run(nfs_lookup(s, s.base, "big"));
  ASSERT_TRUE(hit && *hit);
  const FileHandle fh = (*hit)->handle;
  auto whole = run(nfs_read_file(s, fh, 0, content.size()));
  ASSERT_TRUE(whole) << whole.error();
  // EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
  EXPECT_TRUE(std::string(whole->begin(), whole->end()) == content);
  auto middle = run(nfs_read_file(s, fh, 1000, 5));
  ASSERT_TRUE(middle);
  EXPECT_EQ(std::string(middle->begin(), middle->end()), content.substr(1000, 5));
  auto none = run(nfs_read_file(s, fh, 0, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // From 0 the whole file arrives and one byte is missing; from the file's size there is nothing
  // to read at all. Both must fail rather than return fewer bytes than asked for.
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{content.size()}}) {
    auto beyond = run(nfs_read_file(s, fh, start, content.size() + 1));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "origin file ended before the planned size");
  }
  close(std::move(s));
}

TEST(NfsWrite, WholeFilesTruncateRemovalsAndRefusals) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  Session s = open_ok(folder.origin);
  s.write_size = 262144;
  // 614400 bytes at a write size of 262144 need at least three writes, the last one of 90112
  // bytes.
  std::vector<std::uint8_t> long_content(600 * 1024, 'L');
  ASSERT_TRUE(run(nfs_write_file(s, s.base, "f", long_content)));
  EXPECT_EQ(stdfs::file_size(folder.path / "f"), long_content.size());
  const std::vector<std::uint8_t> short_content{'s', 'h', 'o', 'r', 't'};
  ASSERT_TRUE(run(nfs_write_file(s, s.base, "f", short_content)));
  EXPECT_EQ(read_text(folder.path / "f"), "short");  // no stale tail

  // Removing a name that does not exist counts as success, while mkdir of an existing name and
  // rename of a missing one report the server's status.
  auto gone = run(nfs_remove(s, s.base, "absent"));
  EXPECT_TRUE(gone) << gone.error();
  auto dir = run(nfs_mkdir(s, s.base, "d"));
  ASSERT_TRUE(dir) << dir.error();
  auto again = run(nfs_mkdir(s, s.base, "d"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "nfs origin mkdir d: NFS3ERR_EXIST");
  ASSERT_TRUE(run(nfs_write_file(s, *dir, "inner", short_content)));
  auto sub = run(nfs_mkdir(s, *dir, "empty"));
  ASSERT_TRUE(sub);
  ASSERT_TRUE(run(nfs_symlink(s, *dir, "link", "inner")));
  EXPECT_EQ(stdfs::read_symlink(folder.path / "d" / "link"), "inner");
  ASSERT_TRUE(run(nfs_rename(s, *dir, "inner", s.base, "moved")));
  EXPECT_EQ(read_text(folder.path / "moved"), "short");
  auto renamed_missing = run(nfs_rename(s, s.base, "absent", s.base, "x"));
  ASSERT_FALSE(renamed_missing);
  EXPECT_EQ(renamed_missing.error(), "nfs origin rename absent \u2192 x: NFS3ERR_NOENT");

  // By now "d" holds a link whose target has been moved away and an empty folder. Both must go
  // first, since NFS refuses to remove a folder that is not empty.
  ASSERT_TRUE(run(remove_remote_tree(s, s.base, "d")));
  EXPECT_FALSE(stdfs::exists(folder.path / "d"));
  ASSERT_TRUE(run(remove_remote_tree(s, s.base, "d")));  // already gone
  ASSERT_TRUE(run(remove_remote_tree(s, s.base, "moved")));
  EXPECT_FALSE(stdfs::exists(folder.path / "moved"));

  auto stat = run(nfs_fsstat(s, s.base));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->status, kNfsOk);
  EXPECT_GT(stat->tbytes, 0u);
  close(std::move(s));
}

TEST(NfsDeadline, SilentServersCostTheirDeadlines) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  SilentListener silent;

  Origin mount_silent = folder.origin;
  mount_silent.mount_port = silent.port();
  const auto started = std::chrono::steady_clock::now();
  auto failed = run(open_session(mount_silent));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin: " + origin_display(mount_silent) + " did not answer after 8s");
  // The message names the 8 s of a single attempt, but both attempts run into it, so the caller
  // waits at least 16 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(16));  // two attempts

  // MOUNT answers, NFS does not: FSINFO falls back to the default sizes and the next call times out.
  Origin nfs_silent = folder.origin;
  nfs_silent.nfs_port = silent.port();
  // Without a subpath the handle from MOUNT is enough. With one, opening would need lookups from
  // the silent NFS port and would fail before the fallback sizes could be checked.
  nfs_silent.subpath.reset();
  Session s = open_ok(nfs_silent);
  EXPECT_EQ(s.read_size, kDefaultTransferSize);
  EXPECT_EQ(s.write_size, kDefaultTransferSize);
  auto lookup = run(nfs_lookup(s, s.base, "x"));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), "nfs origin lookup: no answer after 20s");
  close(std::move(s));
}

TEST(NfsDeadline, HostNamesResolveUnderTheDeadline) {
  QUORVEL_REQUIRE_NFS_PEER(peer);
  ExportFolder folder(peer);
  Origin named = folder.origin;
  named.host = "localhost";
  auto address = run(resolve_origin_host(named));
  ASSERT_TRUE(address) << address.error();
  EXPECT_TRUE(address->is_v4());
  named.host = "10.0.0.5";
  auto literal = run(resolve_origin_host(named));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->to_string(), "10.0.0.5");
}

}  // namespace
}  // namespace quorvel::nfs
