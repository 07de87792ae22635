// Weights manifests, verification markers, verification and snapshot description, and
// private-model metadata, on real model folders with good and corrupted weights.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "cache/private_model.hpp"
#include "cache/weights.hpp"
#include "cache_fixture.hpp"

namespace quorvel::cache {
namespace {

namespace stdfs = std::filesystem;
using quorvel::testing::TempDir;
using testing::make_repo;
using testing::manifest_of;
using testing::write_text;

// Three shapes of file: a small one, one of 3 MiB that spans several hash blocks, and one in a
// subfolder. The sizes are 7, 3145728 and 3 bytes, so the manifest total is 3145738.
const std::map<std::string, std::string> kFiles = {
    {"config.json", "{\"a\":1}"}, {"model.safetensors", std::string(3 << 20, 'w')}, {"sub/tokenizer.json", "tok"}};

// A fresh repository on disk with the manifest that describes it. The manifest is computed from
// kFiles and not read from the folder, so a test can spoil either side alone and see the mismatch.
struct Model {
  TempDir tmp;
  stdfs::path repo;
  stdfs::path snapshot;
  WeightsManifest manifest = manifest_of(kFiles);
  Model() {
    repo = make_repo(tmp.path(), "org/m", testing::revision_of('a'), kFiles);
    snapshot = repo / "snapshots" / testing::revision_of('a');
  }
};

// Moves the access and modification times into the past and leaves the content alone. With flags 0
// utimensat follows links, so touching a snapshot entry changes the times of the blob behind it.
void touch(const stdfs::path& path, long seconds_ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CacheWeightsManifest, RulesAndRootDigest) {
  // The length is given for the last entry because a plain C string would end at the zero byte and
  // test just "a".
  for (const std::string& bad : {std::string(""), std::string("/a"), std::string("a//b"), std::string("./a"),
                                std::string("a/.."), std::string("a\\b"), std::string("a\0b", 3)}) {
    // The second argument is the noun used in the error text, as the expected message below shows.
    auto r = validate_relative_path(bad, "weights manifest file path");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid weights manifest file path: expected a canonical relative path");
    EXPECT_EQ(r.error().kind(), WeightsError::Kind::invalid);
  }
  EXPECT_TRUE(validate_relative_path("a/b.c", "x"));
  const std::vector<ManifestFile> files = {{"b", std::string(64, '1'), 10}, {"a", std::string(64, '2'), 0}};
  const std::vector<ManifestFile> reversed = {files[1], files[0]};
  // The digest must not depend on the order in which the files are listed.
  EXPECT_EQ(manifest_root_hash(files), manifest_root_hash(reversed));
  // Spells out the hashed text: files sorted by path, each giving path, digest and size on lines
  // of their own. "a" therefore comes first here although `files` lists "b" first.
  EXPECT_EQ(manifest_root_hash(files),
            base::crypto::sha256_hex("a\n" + std::string(64, '2') + "\n0\nb\n" + std::string(64, '1') + "\n10\n"));
  // The sizes 10 and 0 add up to the declared 10. Raising the total to 11 below must break
  // consistency even though the file list and root hash still match.
  WeightsManifest m{1, files, 10, manifest_root_hash(files)};
  EXPECT_TRUE(manifest_is_consistent(m));
  m.total_size = 11;
  EXPECT_FALSE(manifest_is_consistent(m));
  m.total_size = 10;
  m.files[0].size = std::numeric_limits<std::uint64_t>::max();  // overflowing sum
  EXPECT_FALSE(manifest_is_consistent(m));
}

TEST(CacheWeightsManifest, JsonFormsRoundTripStrictly) {
  const WeightsManifest m = manifest_of(kFiles);
  const auto json = serialize_weights_manifest(m);
  // The version is expected as the first key, so the form has a fixed key order.
  EXPECT_EQ(json.begin().key(), "version");
  EXPECT_EQ(decode_weights_manifest(json), m);
  // The same manifest as plain arrays: version, files, total and root, with each file as path,
  // digest and size. The root "r" is no real digest, so decoding checks the shape and leaves the
  // root hash to manifest_is_consistent.
  auto positional = base::json::parse(R"([1, [["a", ")" + std::string(64, 'f') + R"(", 3]], 3, "r"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(decode_weights_manifest(*positional)->files.at(0).size, 3u);
  // A key the manifest does not know is ignored, while a repeated or missing known key below is an
  // error that names the field.
  auto extra = base::json::parse(R"({"version":1,"files":[],"total_size":0,"root_sha256":"x","note":true})");
  EXPECT_TRUE(decode_weights_manifest(*extra));
  // The parser has to keep both copies of the key, or the decoder could not see the repeat.
  auto repeated = base::json::parse(R"({"version":1,"version":1,"files":[],"total_size":0,"root_sha256":"x"})");
  EXPECT_EQ(decode_weights_manifest(*repeated).error(), "duplicate field `version`");
  auto missing = base::json::parse(R"({"version":1,"files":[],"total_size":0})");
  EXPECT_EQ(decode_weights_manifest(*missing).error(), "missing field `root_sha256`");
}

TEST(CacheWeightsHash, ProgressAndCancellation) {
  TempDir tmp;
  // Five blocks of 1 MiB and a tail of 7 bytes, so six reads bring data and a seventh finds the
  // end of the file.
  testing::fill_file(tmp / "f", (5 << 20) + 7);
  std::uint64_t bytes = 0;
  int zero_calls = 0;
  // The callback gets the bytes just hashed, or zero when it is called merely as a chance to stop.
  // Adding up the values therefore gives the file size exactly.
  auto digest = sha256_file(tmp / "f", [&](std::uint64_t n) -> WeightsResult<void> {
    bytes += n;
    if (n == 0) ++zero_calls;
    return {};
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, base::crypto::sha256_hex(testing::read_text(tmp / "f")));
  EXPECT_EQ(bytes, (5u << 20) + 7);
  EXPECT_EQ(zero_calls, 1 + 6 + 1);  // before opening, before each of the 7 reads (the last one empty)
  int blocks = 0;
  // An error returned by the callback ends the hashing and becomes the result. Calls with zero
  // bytes are not counted, so the stop comes at the second block of data.
  auto stopped = sha256_file(tmp / "f", [&](std::uint64_t n) -> WeightsResult<void> {
    if (n > 0 && ++blocks == 2) return std::unexpected(WeightsError::canceled());
    return {};
  });
  EXPECT_EQ(stopped.error().text(), "Model transfer canceled by the operator");
  // Just the start of the message is compared, since the rest is the system's own error text.
  EXPECT_TRUE(sha256_file(tmp / "missing").error().text().starts_with("open " + (tmp / "missing").string() + ": "));
}

TEST(CacheWeightsVerify, GoodWeightsWriteAMarkerThatSkipsTheNextHash) {
  Model model;
  std::uint64_t hashed = 0;
  VerifyOptions options;
  // Adds up the bytes that were really hashed. A sum of zero after a successful check shows that
  // the marker was used instead.
  options.progress = [&](std::uint64_t n, std::uint64_t) { hashed += n; };
  ASSERT_TRUE(verify_model_weights(model.repo, model.snapshot, model.manifest, "node-1", options));
  EXPECT_EQ(hashed, model.manifest.total_size);
  // The marker lies in the hub beside the repository folder, not inside it, and its name is the
  // folder name plus a suffix.
  const stdfs::path marker_path = model.tmp / "hub" / "models--org--m.vrel.manifest.ok";
  EXPECT_EQ(verification_marker_path(model.repo), marker_path);
  ASSERT_TRUE(stdfs::exists(marker_path));
  // No temporary file may stay behind once the marker is in place.
  EXPECT_FALSE(stdfs::exists(marker_path.string() + ".tmp"));
  auto marker = read_verification_marker(model.repo);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, 2u);
  EXPECT_EQ(marker->node_id, "node-1");
  EXPECT_EQ(marker->files.size(), 3u);
  EXPECT_TRUE(marker_is_current(model.repo, model.snapshot, model.manifest));

  hashed = 0;
  ASSERT_TRUE(verify_model_weights(model.repo, model.snapshot, model.manifest, "node-1", options));
  EXPECT_EQ(hashed, 0u);  // trusted marker
  // With `force` the files are hashed again although the marker is current.
  options.force = true;
  ASSERT_TRUE(verify_model_weights(model.repo, model.snapshot, model.manifest, "node-1", options));
  EXPECT_EQ(hashed, model.manifest.total_size);

  // Touching a file makes the marker stale; the next check hashes everything again.
  touch(model.snapshot / "config.json", 100);
  // The bytes are the same as before and just the file times moved, so the marker is judged by
  // file metadata and not by content.
  EXPECT_FALSE(marker_is_current(model.repo, model.snapshot, model.manifest));
  options.force = false;
  hashed = 0;
  ASSERT_TRUE(verify_model_weights(model.repo, model.snapshot, model.manifest, "node-1", options));
  // One stale file costs a full hash of all three, not of config.json alone.
  EXPECT_EQ(hashed, model.manifest.total_size);
  EXPECT_TRUE(marker_is_current(model.repo, model.snapshot, model.manifest));
  remove_verification_marker(model.repo);
  // The second call finds no marker left and must cope with that.
  remove_verification_marker(model.repo);
  EXPECT_FALSE(marker_is_current(model.repo, model.snapshot, model.manifest));
}

TEST(CacheWeightsVerify, CorruptedAndMissingWeightsAreRefused) {
  // `spoil` damages either the files on disk or the manifest, and `error` is the exact message
  // that must follow.
  struct Case {
    std::string name;
    std::function<void(Model&)> spoil;
    std::string error;
  };
  // The rows also fix the order of the checks. The bad path changes the root hash as well, yet the
  // path error is expected, so paths are checked before consistency. The short file is reported by
  // its size and not by its digest.
  const std::vector<Case> cases = {
      {"flipped byte",
       [](Model& m) {
         // The snapshot entry is a link, so the path is resolved first and the damage goes into
         // the blob itself.
         const stdfs::path blob = stdfs::canonical(m.snapshot / "model.safetensors");
         std::string data = testing::read_text(blob);
         // Flips one bit and keeps the length, so the size check passes and the digest has to
         // catch it.
         data[12345] ^= 1;
         write_text(blob, data);
       },
       "file \"model.safetensors\" content does not match its sha256"},
      {"short file", [](Model& m) { write_text(stdfs::canonical(m.snapshot / "sub/tokenizer.json"), "to"); },
       "file \"sub/tokenizer.json\" has 2 bytes, the manifest declares 3"},
      {"missing file", [](Model& m) { stdfs::remove(m.snapshot / "config.json"); }, "missing file \"config.json\""},
      {"upper-case digest",
       [](Model& m) {
         for (auto& f : m.manifest.files) {
           for (auto& c : f.sha256) c = static_cast<char>(std::toupper(c));
         }
         // The root hash covers the digests, so it is computed anew. Without this the row would
         // fail as an inconsistent manifest and not show that digests are compared in lower case.
         m.manifest.root_sha256 = manifest_root_hash(m.manifest.files);
       },
       "file \"config.json\" content does not match its sha256"},
      {"inconsistent", [](Model& m) { m.manifest.total_size += 1; },
       "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> Import"},
      {"bad path", [](Model& m) { m.manifest.files[0].path = "../x"; },
       "invalid weights manifest file path: expected a canonical relative path"},
  };
  for (const auto& c : cases) {
    // Each row starts from an undamaged model, so no damage carries over to the next.
    Model model;
    c.spoil(model);
    auto verified = verify_model_weights(model.repo, model.snapshot, model.manifest, "n");
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().text(), c.error) << c.name;
    // A failed check must leave no marker, or the next check could skip the hash and accept the
    // bad files.
    EXPECT_FALSE(stdfs::exists(verification_marker_path(model.repo))) << c.name;
  }
}

TEST(CacheWeightsVerify, CancelEndsWithinABlockOnTheBlockingPool) {
  Model model;
  VerifyOptions options;
  // The copies in the options and in the callback must share one state with this flag, or the
  // cancel would not reach the running check.
  base::CancelFlag cancel;
  options.cancel = cancel;
  // Cancels at the first progress report, when hashing is under way and most of the bytes are
  // still to come.
  options.progress = [cancel](std::uint64_t, std::uint64_t) { cancel.cancel(); };
  auto verified = testing::test_runtime().block_on(
      verify_model_weights_async(model.repo, model.snapshot, model.manifest, "n", options));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), WeightsError::Kind::canceled);
  EXPECT_EQ(verified.error().text(), "Model transfer canceled by the operator");
}

TEST(CacheWeightsDescribe, SnapshotWalkLinksAndMarkerReuse) {
  Model model;
  // An entry with the worker's own name pattern, placed in the snapshot to show that it stays out
  // of the manifest.
  write_text(model.snapshot / ".vrel.partial", "ours");
  auto described = describe_model_snapshot(model.repo, model.snapshot, "n");
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ(*described, model.manifest);  // links into blobs are followed, ".vrel." entries skipped
  ASSERT_TRUE(marker_is_current(model.repo, model.snapshot, model.manifest));
  // A second description reuses the marker: a changed blob of the same size goes unnoticed.
  const stdfs::path blob = stdfs::canonical(model.snapshot / "config.json");
  // The file times are saved before the rewrite so that they can be put back afterwards.
  struct stat before {};
  ::stat(blob.c_str(), &before);
  // Both texts are 7 bytes long. With the old modification time restored below, size and time
  // match the marker again.
  write_text(blob, "{\"a\":2}");
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ::utimensat(AT_FDCWD, blob.c_str(), times, 0);
  // The old manifest is expected although the blob now holds other bytes, which shows that nothing
  // was hashed this time.
  EXPECT_EQ(describe_model_snapshot(model.repo, model.snapshot, "n"), model.manifest);

  stdfs::create_symlink("/etc/hostname", model.snapshot / "outside");
  auto refused = collect_snapshot_files(model.repo, model.snapshot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "model snapshot file \"outside\" resolves outside its repository");
  // Removed so that the next refusal can come from the folder link alone.
  stdfs::remove(model.snapshot / "outside");
  // The target lies inside the repository, so the refusal is about the kind of entry. A real
  // subfolder such as "sub" is walked normally.
  stdfs::create_directory_symlink(model.repo / "blobs", model.snapshot / "dirlink");
  EXPECT_EQ(collect_snapshot_files(model.repo, model.snapshot).error().text(),
            "unsupported non-file model snapshot entry \"dirlink\"");
  TempDir empty_repo;
  stdfs::create_directories(empty_repo / "snapshots" / "r");
  EXPECT_EQ(describe_model_snapshot(empty_repo.path(), empty_repo / "snapshots" / "r", "n").error().text(),
            "model snapshot contains no transferable files");
  // The folder passed as the snapshot is an ancestor of the repository, so it is not inside it.
  EXPECT_EQ(collect_snapshot_files(model.repo, model.tmp.path()).error().text(),
            "model snapshot resolves outside its repository");
}

// Builds metadata that passes validation as it stands, so a test can change one thing and know
// what caused a refusal. Apart from hidden_size, the architecture figures keep their defaults.
PrivateModelMetadata private_metadata(const WeightsManifest& manifest, std::string handle = "vrel/my-model") {
  PrivateModelMetadata m;
  m.handle = std::move(handle);
  m.manifest = manifest;
  m.architecture.hidden_size = 4096;
  return m;
}

TEST(CachePrivateModel, HandleAndManifestValidation) {
  const WeightsManifest manifest = manifest_of({{"w.bin", "abc"}});
  // The revision of a private model must equal its manifest's root hash. The all-zero revision
  // further down is refused for that reason.
  const std::string rev = manifest.root_sha256;
  EXPECT_TRUE(validate_private_metadata(private_metadata(manifest), "vrel/my-model", rev));
  // One and 64 characters are the shortest and longest names tried here that must pass. The list
  // below holds the empty name and one of 65.
  for (const std::string& name : std::vector<std::string>{"a", "a.b_c-1", std::string(64, 'a')}) {
    EXPECT_TRUE(validate_private_metadata(private_metadata(manifest, "vrel/" + name), "vrel/" + name, rev)) << name;
  }
  // The same handle is given as metadata and as expected value, so a refusal comes from the name's
  // form and not from a mismatch.
  for (const std::string& name :
       std::vector<std::string>{"My-model", "a--b", "a..b", "-a", "a_", "", std::string(65, 'a'), "a/b"}) {
    EXPECT_FALSE(validate_private_metadata(private_metadata(manifest, "vrel/" + name), "vrel/" + name, rev)) << name;
  }
  EXPECT_FALSE(validate_private_metadata(private_metadata(manifest), "vrel/other", rev));
  EXPECT_FALSE(validate_private_metadata(private_metadata(manifest), "vrel/my-model", std::string(64, '0')));
  // Both sides of the allowed range: zero is too small, and 2147483648 is one more than a signed
  // 32-bit integer can hold.
  for (const std::uint64_t figure : {0ull, 2147483648ull}) {
    auto m = private_metadata(manifest);
    m.architecture.num_hidden_layers = figure;
    EXPECT_FALSE(validate_private_metadata(m, "vrel/my-model", rev)) << figure;
  }
  // The worker's own name pattern is refused in a subfolder too, not just at the top of the
  // snapshot.
  const WeightsManifest own = manifest_of({{"a/.vrel.x", "abc"}});
  EXPECT_FALSE(validate_private_metadata(private_metadata(own), "vrel/my-model", own.root_sha256));
  EXPECT_FALSE(validate_private_metadata(private_metadata(manifest_of({})), "vrel/my-model", manifest_of({}).root_sha256));
  std::map<std::string, std::string> many;
  std::vector<ManifestFile> files;
  // The `<=` makes one file more than the limit. Each file is one byte long, so the file count is
  // also the total size.
  for (std::size_t i = 0; i <= kMaxModelFiles; ++i) files.push_back({"f" + std::to_string(i), std::string(64, 'a'), 1});
  WeightsManifest big{1, files, files.size(), manifest_root_hash(files)};
  EXPECT_FALSE(validate_private_metadata(private_metadata(big), "vrel/my-model", big.root_sha256));
  // Back to exactly the limit, which must pass. Total and root hash are computed again because the
  // old ones would make the manifest inconsistent.
  big.files.pop_back();
  big.total_size = big.files.size();
  big.root_sha256 = manifest_root_hash(big.files);
  EXPECT_TRUE(validate_private_metadata(private_metadata(big), "vrel/my-model", big.root_sha256));
}

TEST(CachePrivateModel, JsonForm) {
  const auto m = private_metadata(manifest_of({{"w.bin", "abc"}}));
  const auto json = serialize_private_metadata(m);
  // A figure that was not set is written as null, and its key is not left out.
  EXPECT_TRUE(json["architecture"]["numAttentionHeads"].is_null());
  EXPECT_EQ(json["architecture"]["hiddenSize"], 4096);
  EXPECT_EQ(deserialize_private_metadata(json.dump()), m);
  auto sparse = json;
  // Architecture figures may be missing altogether, and an unknown key at the top level does no
  // harm.
  sparse["architecture"] = base::json::Json::object();
  sparse["extra"] = 1;
  EXPECT_TRUE(deserialize_private_metadata(sparse.dump()));
  EXPECT_FALSE(deserialize_private_metadata(R"({"version":1,"handle":"vrel/x","handle":"vrel/x"})"));
}

TEST(CachePrivateModel, LoadingChecksTheFolder) {
  TempDir tmp;
  const std::map<std::string, std::string> files = {{"w.bin", "weights"}, {"cfg/config.json", "{}"}};
  const WeightsManifest manifest = manifest_of(files);
  // The snapshot folder is named after the manifest's root hash, as validation demands of the
  // revision.
  const stdfs::path repo = make_repo(tmp.path(), "vrel/my-model", manifest.root_sha256, files);
  const std::string text = serialize_private_metadata(private_metadata(manifest)).dump(2);
  write_text(repo / ".vrel-private.json", text);
  const std::string rev = manifest.root_sha256;
  ASSERT_TRUE(load_private_model_metadata(repo, "vrel/my-model", rev));
  EXPECT_FALSE(load_private_model_metadata(repo, "vrel/other", rev));

  // One snapshot file of another size: absent until restored.
  const stdfs::path blob = stdfs::canonical(repo / "snapshots" / rev / "w.bin");
  // Eight bytes where the manifest declares seven.
  write_text(blob, "weights!");
  EXPECT_FALSE(load_private_model_metadata(repo, "vrel/my-model", rev));
  write_text(blob, "weights");
  EXPECT_TRUE(load_private_model_metadata(repo, "vrel/my-model", rev));

  // A linked metadata file is refused even when its target is valid.
  stdfs::rename(repo / ".vrel-private.json", tmp / "meta.json");
  stdfs::create_symlink(tmp / "meta.json", repo / ".vrel-private.json");
  EXPECT_FALSE(load_private_model_metadata(repo, "vrel/my-model", rev));
  // The link must go first, because writing to this path would otherwise follow it and leave a
  // link in place, which is refused.
  stdfs::remove(repo / ".vrel-private.json");

  // The 64 MiB limit: exactly the limit is read, one byte more is not.
  std::string padded = text;
  // JSON allows blanks after the document, so the padded text means the same and its size alone
  // decides the outcome.
  padded.append(kMaxPrivateMetadataBytes - padded.size(), ' ');
  write_text(repo / ".vrel-private.json", padded);
  EXPECT_TRUE(load_private_model_metadata(repo, "vrel/my-model", rev));
  padded.push_back(' ');
  write_text(repo / ".vrel-private.json", padded);
  EXPECT_FALSE(load_private_model_metadata(repo, "vrel/my-model", rev));
}

}  // namespace
}  // namespace quorvel::cache
