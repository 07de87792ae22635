// The signed tool (local file, tool folder, release endpoint; signature, downgrade and staging
// rules) and the prompt corpus (cache, streamed download, digest and size checks).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "bench_fixture.hpp"
#include "benchmark/artifacts.hpp"

namespace quorvel::benchmark {
namespace {

using testing::BenchNode;
using testing::bench_runtime;
using testing::ReleaseServer;
using quorvel::testing::ScopedEnv;
namespace stdfs = std::filesystem;

// Gives each test its own node folder and release server, with environment overrides that point
// the tool lookup at both. A test then decides the outcome by what it places in the tools folder,
// serves over HTTP or passes as the key.
class BenchToolTest : public ::testing::Test {
 protected:
  // The release URL deliberately ends in "///". The server matches exact paths, so the download
  // test only passes if the trailing slashes are dropped before "/gpu-quorvel-bench" is appended.
  BenchToolTest()
      : exec_("VREL_BENCH_EXEC_DIR", (node_.dir() / "exec").string()),
        bin_("VREL_BENCH_BIN", nullptr),
        sig_("VREL_BENCH_SIG", nullptr),
        dir_("VREL_BENCH_DIR", (node_.dir() / "tools").string()),
        release_("VREL_CONTROLLER_RELEASE_URL", server_.base_url() + "///") {
    // Only the tools folder is made here. The exec folder is left to staging, which is why the
    // refusal test accepts it being absent.
    stdfs::create_directories(node_.dir() / "tools");
  }

  // Runs the coroutine to its end on the shared runtime, so call it from the test thread. A null
  // key stands for a worker built without a signing key.
  std::expected<VerifiedTool, std::string> resolve(std::optional<std::string> key) {
    return bench_runtime().block_on(resolve_bench_tool(std::move(key), node_.ctx()));
  }
  // The signature covers the comment as well as the bytes. The comment has the form
  // "artifact@build", and the artifact and downgrade checks rest on it.
  void place(const std::string& name, const std::string& bytes, const std::string& comment) {
    update::test::spit(node_.dir() / "tools" / name, bytes);
    update::test::spit(node_.dir() / "tools" / (name + ".minisig"), key_.sign(bytes, comment));
  }

  // Order matters: the overrides are initialised from node_.dir() and server_.base_url(), so both
  // must be declared before them.
  update::test::MinisignKey key_;
  BenchNode node_;
  ReleaseServer server_;
  ScopedEnv exec_, bin_, sig_, dir_, release_;
};

TEST_F(BenchToolTest, NewestBuildOfTheFolderIsStagedAsANewPrivateCopy) {
  place("gpu-quorvel-bench-20250101000000", "old tool", testing::current_tool_comment());
  // Both tools carry the same signed build id, so the signature cannot tell them apart; the bytes
  // read back show which one was picked.
  place("gpu-quorvel-bench-20990101000000", "new tool", testing::current_tool_comment());
  auto first = resolve(key_.public_key());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(update::test::slurp(first->path), "new tool");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps setuid, setgid and sticky, so any such bit would
  // fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(first->path.filename().string().starts_with("gpu-quorvel-bench.verified."));
  // The descriptor the tool is started from: that very file, read-only, not inherited by
  // children, and holding the verified bytes.
  struct stat held {};
  ASSERT_EQ(::fstat(first->fd.get(), &held), 0);
  // An inode number is unique only within one file system, so the device has to match as well.
  EXPECT_EQ(held.st_ino, st.st_ino);
  EXPECT_EQ(held.st_dev, st.st_dev);
  // The access mode is a small field, not a set of separate flags, so it must be masked with
  // O_ACCMODE before comparing.
  EXPECT_EQ(::fcntl(first->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(::fcntl(first->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char bytes[16] = {};
  // The buffer is larger than the eight expected bytes, so a file with extra bytes at its end
  // would return a higher count and fail.
  EXPECT_EQ(::pread(first->fd.get(), bytes, sizeof bytes, 0), 8);
  EXPECT_EQ(std::string(bytes, 8), "new tool");
  auto second = resolve(key_.public_key());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path, second->path) << "two copies in one millisecond stay apart";
  // A tool found in the folder settles the lookup, so the release endpoint is not asked.
  EXPECT_EQ(server_.hits("/gpu-quorvel-bench"), 0);
}

TEST_F(BenchToolTest, ReleaseEndpointServesTheToolWhenNoLocalOneExists) {
  const std::string bytes = "#!/bin/sh\necho fetched\n";
  server_.put("/gpu-quorvel-bench", bytes);
  // The tools folder is still empty here, so both the tool and its signature have to come from the
  // server.
  server_.put("/gpu-quorvel-bench.minisig", key_.sign(bytes, testing::current_tool_comment()));
  auto got = resolve(key_.public_key());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(update::test::slurp(got->path), bytes);
}

TEST_F(BenchToolTest, RefusalsAreFailClosed) {
  // No tool exists yet, but the error names the key: a missing key is reported ahead of a missing
  // tool.
  EXPECT_EQ(resolve(std::nullopt).error(), "bench execution refused: no signing key embedded (fail-closed)");

  // An older signed build, even as VREL_BENCH_BIN.
  update::test::spit(node_.dir() / "old", "old");
  // The signature itself is valid and names the right artifact; only the build stamp, from the
  // year 2000, is too old.
  update::test::spit(node_.dir() / "old.minisig", key_.sign("old", "gpu-quorvel-bench@" + update::test::build("20000101000000")));
  {
    // The override ends with this block, so the cases below go back to the tools folder.
    ScopedEnv bin("VREL_BENCH_BIN", (node_.dir() / "old").string());
    auto refused = resolve(key_.public_key());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("downgrade refused: the controller serves gpu-quorvel-bench build 20000101000000-"))
        << refused.error();
  }
  // A signature of another artifact, and a missing signature.
  place("gpu-quorvel-bench", "tool", "gpu-quorvel-worker@" + std::string(core::build_id()));
  // Key and build id are both right here, so only the artifact name before the "@" can cause the
  // refusal.
  auto other = resolve(key_.public_key());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "bench signature verification failed: signature is for gpu-quorvel-worker, not gpu-quorvel-bench");
  stdfs::remove(node_.dir() / "tools" / "gpu-quorvel-bench.minisig");
  auto unsigned_ = resolve(key_.public_key());
  ASSERT_FALSE(unsigned_);
  EXPECT_TRUE(unsigned_.error().starts_with("bench signature " + (node_.dir() / "tools" / "gpu-quorvel-bench").string() +
                                            ".minisig missing (fail-closed): "))
      << unsigned_.error();
  // None of the refusals above may leave a staged copy behind, whether or not the folder was
  // created.
  EXPECT_TRUE(!stdfs::exists(node_.dir() / "exec") || stdfs::is_empty(node_.dir() / "exec"));
}

TEST_F(BenchToolTest, CopyGoesOnlyIntoAFolderNobodyElseCanWrite) {
  const stdfs::path open_dir = node_.dir() / "open";
  stdfs::create_directories(open_dir);
  // Set explicitly because the umask would normally strip the write bits from a newly created
  // folder.
  stdfs::permissions(open_dir, stdfs::perms::all);
  auto refused = stage_verified_tool("bytes", {open_dir});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot stage bench binary in " + open_dir.string() + ": folder is writable by group or others");
  // An unsuitable candidate is skipped, not fatal, as long as a later one works. The "safe" folder
  // does not exist beforehand, so staging has to create it.
  auto staged = stage_verified_tool("bytes", {open_dir, node_.dir() / "safe"});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path.parent_path(), node_.dir() / "safe");
  EXPECT_EQ(stage_verified_tool("x", {}).error(), "no stage dir candidate");
}

class BenchCorpusTest : public ::testing::Test {
 protected:
  BenchCorpusTest()
      : roots_("VREL_BENCH_CORPUS_DIR", (node_.dir() / "corpus").string()),
        release_("VREL_CONTROLLER_RELEASE_URL", server_.base_url()) {}

  // Blocks the test thread until the corpus is ready or refused; on success the value is the
  // folder, not the file.
  std::expected<stdfs::path, std::string> prepare(std::string profile, CorpusSpec spec) {
    return bench_runtime().block_on(prepare_corpus(node_.ctx(), std::move(profile), std::move(spec)));
  }

  BenchNode node_;
  ReleaseServer server_;
  ScopedEnv roots_, release_;
};

TEST_F(BenchCorpusTest, DownloadIsCheckedPlacedAndThenReused) {
  const std::string body(300000, 'p');
  const std::string digest = base::crypto::sha256_hex(body);
  server_.put("/corpus/chat.jsonl", body);
  std::string sent = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : sent) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest goes in as upper case with a newline at its end, yet the folder below is named by
  // the first 16 digits of the plain lower-case form.
  auto dir = prepare("chat", CorpusSpec{sent + "\n", std::nullopt});
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, node_.dir() / "corpus" / digest.substr(0, 16));
  EXPECT_EQ(update::test::slurp(*dir / "chat.jsonl"), body);
  auto again = prepare("chat", CorpusSpec{digest, std::nullopt});
  ASSERT_TRUE(again) << again.error();
  // Still one request: the second call spelled the digest differently but found the same cached
  // file.
  EXPECT_EQ(server_.hits("/corpus/chat.jsonl"), 1);

  // A cached copy with the wrong digest is fetched again and replaced.
  update::test::spit(*dir / "chat.jsonl", "tampered");
  ASSERT_TRUE(prepare("chat", CorpusSpec{digest, std::nullopt}));
  EXPECT_EQ(server_.hits("/corpus/chat.jsonl"), 2);
  EXPECT_EQ(update::test::slurp(*dir / "chat.jsonl"), body);
  // The replacement must not leave a temporary file next to the corpus.
  for (const auto& e : stdfs::directory_iterator(*dir)) EXPECT_EQ(e.path().filename(), "chat.jsonl");
}

TEST_F(BenchCorpusTest, Refusals) {
  const std::string body = "{\"p\":1}\n";
  server_.put("/corpus/chat.jsonl", body);
  const std::string digest = base::crypto::sha256_hex(body);
  EXPECT_EQ(prepare("chat", CorpusSpec{"abc", std::nullopt}).error(), "controller sent a malformed corpus sha256 (\"abc\")");
  EXPECT_EQ(prepare("Chat", CorpusSpec{digest, std::nullopt}).error(), "invalid corpus profile name (\"Chat\")");
  // Well formed, so it passes the format check and fails only once the download has been hashed.
  const std::string wrong(64, 'a');
  auto mismatch = prepare("chat", CorpusSpec{wrong, std::nullopt});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "corpus chat.jsonl download hash mismatch (expected " + wrong + ", got " + digest +
                                  ") — refusing to bench on a divergent corpus");
  // The body is 8 bytes long, so a cap of 3 refuses it although the digest is right.
  auto capped = prepare("chat", CorpusSpec{digest, 3});
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("cap is 3"), std::string::npos) << capped.error();
  auto missing = prepare("other", CorpusSpec{digest, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP 404"), std::string::npos) << missing.error();
  // Nothing half-written stays behind.
  const stdfs::path shard = node_.dir() / "corpus" / digest.substr(0, 16);
  // The capped and the 404 case both asked for this digest, so this is the folder where their
  // leftovers would be.
  EXPECT_TRUE(!stdfs::exists(shard) || stdfs::is_empty(shard));
}

}  // namespace
}  // namespace quorvel::benchmark
