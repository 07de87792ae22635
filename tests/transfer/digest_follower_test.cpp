// The digest that follows a copy: the follower hashing a file one writer appends to, and a
// shared-origin fetch verifying with it (a mounted-path origin, whose copy loop feeds the same
// follower as the NFS one).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "base/async_time.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "cache/cache_fixture.hpp"
#include "cache/copy.hpp"
#include "cache/layout.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "transfer/digest_follower.hpp"
#include "transfer/peer_file.hpp"
#include "transfer/plan_progress.hpp"

namespace quorvel::transfer {
namespace {

namespace stdfs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return out;
}

std::string blob_sha1(const std::string& content) {
  std::string framed = "blob " + std::to_string(content.size());
  framed.push_back('\0');
  return base::crypto::sha1_hex(framed + content);
}

void append(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// What the writer does to the file between its appends and at its end.
enum class Twist { none, fails, shrinks, replaced, grows_past_plan, ends_short, canceled };

struct WriterScript {
  std::string prefix;  // on disk before the writer starts (a resumed partial)
  std::string content;  // the whole file as planned
  Twist twist = Twist::none;
  bool hands_over = false;  // each append is also handed to the follower, as the NFS copy does
};

// Appends `bytes` at `at` and tells the follower, handing them over when the script says so.
// The follower must let go of every stretch handed over by the time it has finished.
struct Appender {
  const stdfs::path& path;
  DigestFollower& follower;
  bool hands_over;
  std::vector<std::weak_ptr<const void>> handed;

  void operator()(std::size_t at, std::string_view bytes) {
    append(path, bytes);
    if (!hands_over) {
      follower.wrote();
      return;
    }
    auto kept = std::make_shared<const std::string>(bytes);
    handed.push_back(kept);
    const auto* data = reinterpret_cast<const std::uint8_t*>(kept->data());
    follower.accept(cache::OriginWrittenBytes{at, std::span<const std::uint8_t>(data, kept->size()), kept});
  }
  bool all_let_go() const {
    return std::all_of(handed.begin(), handed.end(), [](const auto& weak) { return weak.expired(); });
  }
};

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Appends the rest of `script.content` after its prefix in uneven chunks, yielding between
// them so that the follower runs alongside, then ends as the twist says.
asio::awaitable<void> run_writer(const stdfs::path& path, const WriterScript& script, DigestFollower& follower,
                                 std::atomic<bool>& canceled, Appender& appender) {
  const std::size_t sizes[] = {700 * 1024, 1, 1024 * 1024, 333 * 1024, 2 * 1024 * 1024};
  std::size_t at = script.prefix.size();
  const std::size_t stop = script.twist == Twist::ends_short ? script.content.size() - 10 : script.content.size();
  for (std::size_t i = 0; at < stop; ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], stop - at);
    appender(at, std::string_view(script.content).substr(at, n));
    at += n;
    co_await yield_once();
  }
  switch (script.twist) {
    case Twist::fails:
      follower.finish(false);
      co_return;
    case Twist::shrinks:
      stdfs::resize_file(path, 100);
      appender(100, std::string_view(script.content).substr(100, 100));
      break;
    case Twist::replaced: {
      // Once the follower holds the file it follows: a file replaced before it ever looked
      // is the only one it has seen (on a small machine the writer can be done by then).
      for (int i = 0; follower.hashed_bytes() == 0 && i < 30000; ++i) co_await base::sleep_for(std::chrono::milliseconds(1));
      const stdfs::path other = path.string() + ".other";
      testing::write_text(other, script.content);
      stdfs::rename(other, path);
      break;
    }
    case Twist::grows_past_plan:
      appender(script.content.size(), "x");
      break;
    case Twist::canceled:
      canceled = true;
      break;
    default:
      break;
  }
  follower.finish(true);
}

std::optional<std::string> follow_writer(const WriterScript& script, bool git_blob) {
  testing::TempDir dir;
  const stdfs::path path = dir.path() / "file.bin";
  if (!script.prefix.empty()) testing::write_text(path, script.prefix);
  std::atomic<bool> canceled{false};
  DigestFollower follower(path, git_blob, script.content.size(), [&] { return canceled.load(); });
  Appender appender{path, follower, script.hands_over, {}};
  base::Runtime runtime(2);
  runtime.start();
  auto both = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (run_writer(path, script, follower, canceled, appender) && follower.follow());
  };
  runtime.block_on(both());
  runtime.stop();
  runtime.join();
  EXPECT_TRUE(appender.all_let_go());
  return follower.digest();
}

TEST(DigestFollower, HashesAFileWhileItIsAppendedToWithOrWithoutAPrefix) {
  const std::string content = pattern(6 * 1024 * 1024 + 4321, 1);
  const struct {
    std::size_t prefix;
    bool git_blob;
  } cases[] = {{0, false}, {0, true}, {1536 * 1024 + 7, false}, {1536 * 1024 + 7, true}, {content.size(), false}};
  for (const bool hands_over : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "prefix " << c.prefix << " blob " << c.git_blob << " handed " << hands_over);
      const auto digest = follow_writer({content.substr(0, c.prefix), content, Twist::none, hands_over}, c.git_blob);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, c.git_blob ? blob_sha1(content) : base::crypto::sha256_hex(content));
    }
  }
}

TEST(DigestFollower, GivesUpWhenTheWriterFailsOrTheFileIsNotTheOneFollowed) {
  const std::string content = pattern(5 * 1024 * 1024 + 99, 2);
  for (const bool hands_over : {false, true}) {
    for (const Twist twist :
         {Twist::fails, Twist::shrinks, Twist::replaced, Twist::grows_past_plan, Twist::ends_short, Twist::canceled}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(twist) << " handed " << hands_over);
      EXPECT_FALSE(follow_writer({{}, content, twist, hands_over}, false));
    }
  }
}

// Handed-over bytes are hashed as they were handed over, not read back from the file, and
// only a run of stretches that goes on exactly where the digest stands is taken.
TEST(DigestFollower, HandedOverStretchesAreHashedInPlaceAndMustFollowOneAnother) {
  const std::string content = pattern(3 * 1024 * 1024 + 17, 8);
  const std::size_t prefix = 512 * 1024 + 3;
  enum class Hand { as_written, other_bytes_than_the_file, skips_a_stretch, repeats_a_stretch };
  const struct {
    Hand hand;
    bool digest;
  } cases[] = {{Hand::as_written, true}, {Hand::other_bytes_than_the_file, true}, {Hand::skips_a_stretch, false},
               {Hand::repeats_a_stretch, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hand));
    testing::TempDir dir;
    const stdfs::path path = dir.path() / "file.bin";
    testing::write_text(path, content.substr(0, prefix));
    DigestFollower follower(path, false, content.size(), {});
    // What is handed over: the content, or (to tell an in-place hash from a read-back) the
    // same length of other bytes while the file gets the content.
    std::string handed = content;
    if (c.hand == Hand::other_bytes_than_the_file) std::fill(handed.begin() + prefix, handed.end(), 'h');
    std::vector<std::weak_ptr<const void>> kept;
    auto writer = [&]() -> asio::awaitable<void> {
      constexpr std::size_t kStretch = 256 * 1024 + 1;
      for (std::size_t at = prefix, i = 0; at < content.size(); ++i) {
        const std::size_t n = std::min(kStretch, content.size() - at);
        append(path, std::string_view(content).substr(at, n));
        std::size_t told = at;
        if (c.hand == Hand::repeats_a_stretch && i == 3) told = at - n;
        auto bytes = std::make_shared<const std::string>(handed.substr(told, n));
        kept.push_back(bytes);
        if (!(c.hand == Hand::skips_a_stretch && i == 2)) {
          const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
          follower.accept(cache::OriginWrittenBytes{told, std::span<const std::uint8_t>(data, n), bytes});
        } else {
          follower.wrote();
        }
        at += n;
        co_await yield_once();
      }
      follower.finish(true);
    };
    base::Runtime runtime(2);
    runtime.start();
    auto both = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (writer() && follower.follow());
    };
    runtime.block_on(both());
    runtime.stop();
    runtime.join();
    EXPECT_EQ(testing::read_text(path), content);
    if (c.digest) {
      ASSERT_TRUE(follower.digest());
      EXPECT_EQ(*follower.digest(), base::crypto::sha256_hex(handed));
    } else {
      EXPECT_FALSE(follower.digest());
    }
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const auto& weak) { return weak.expired(); }));
  }
}

TEST(DigestFollower, AFileThatNeverAppearsGivesNoDigest) {
  testing::TempDir dir;
  DigestFollower follower(dir.path() / "missing", false, 10, {});
  base::Runtime runtime(2);
  runtime.start();
  follower.finish(true);
  runtime.block_on(follower.follow());
  runtime.stop();
  runtime.join();
  EXPECT_FALSE(follower.digest());
}

// A writer paced by the follower: held while it is more than 32 MiB ahead of the digest,
// never held by a follower that stopped or has not started.
TEST(DigestFollower, APacedWriterStaysNearTheDigestAndIsLetGoWhenFollowingStops) {
  constexpr std::size_t kChunk = 1024 * 1024;
  constexpr std::uint64_t kLead = 32ull * 1024 * 1024;
  const std::string content = pattern(72 * kChunk + 11, 7);
  enum class Follower { follows, gives_up, never_runs };
  for (const Follower mode : {Follower::follows, Follower::gives_up, Follower::never_runs}) {
    SCOPED_TRACE(static_cast<int>(mode));
    testing::TempDir dir;
    const stdfs::path path = dir.path() / "file.bin";
    const std::size_t prefix = 3 * kChunk + 5;
    testing::write_text(path, content.substr(0, prefix));
    std::atomic<bool> canceled{false};
    DigestFollower follower(path, false, content.size(), [&] { return canceled.load(); });
    std::uint64_t handed_out = prefix;
    std::uint64_t inner_calls = 0;
    std::uint64_t furthest_ahead = 0;
    cache::ByteLimiter inner([&](std::uint64_t bytes) -> asio::awaitable<void> {
      ++inner_calls;
      handed_out += bytes;
      furthest_ahead = std::max(furthest_ahead, handed_out - std::min(handed_out, follower.hashed_bytes()));
      co_return;
    });
    const cache::ByteLimiter limiter = follower.paced(inner, prefix);
    // Appends without yielding between chunks: only the limiter can hold it back.
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t at = prefix; at < content.size();) {
        const std::size_t n = std::min(kChunk, content.size() - at);
        co_await limiter(n);
        append(path, std::string_view(content).substr(at, n));
        at += n;
        if (mode == Follower::gives_up && at >= 40 * kChunk) canceled = true;
        follower.wrote();
      }
      follower.finish(true);
    };
    base::Runtime runtime(2);
    runtime.start();
    auto both = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      if (mode == Follower::never_runs) {
        co_await writer();
      } else {
        // The follower first: until it runs, nothing holds the writer.
        co_await (follower.follow() && writer());
      }
    };
    runtime.block_on(both());
    runtime.stop();
    runtime.join();
    EXPECT_EQ(inner_calls, (content.size() - prefix + kChunk - 1) / kChunk);
    EXPECT_EQ(testing::read_text(path), content);
    if (mode == Follower::follows) {
      ASSERT_TRUE(follower.digest());
      EXPECT_EQ(*follower.digest(), base::crypto::sha256_hex(content));
      EXPECT_LE(furthest_ahead, kLead + kChunk);
    } else {
      EXPECT_FALSE(follower.digest());
    }
  }
}

// A mounted-path origin holding "org/m" with the file "w.bin".
struct OriginFetch {
  testing::TempDir dir;
  std::string revision = std::string(40, 'd');
  PlanFetchContext ctx;
  PlanFile file;
  stdfs::path destination;

  OriginFetch(const std::string& content, const std::string& planned_digest, IntegrityAlgorithm algorithm) {
    const stdfs::path origin = dir.path() / "origin";
    cache::testing::make_repo(origin, "org/m", revision, {{"w.bin", content}}, false);
    ctx.staging_dir = dir.path() / "staging";
    stdfs::create_directories(ctx.staging_dir);
    ctx.hf_repo = "org/m";
    ctx.revision = revision;
    ctx.origin = core::SharedOriginPath{origin.string()};
    file.rel_path = "w.bin";
    file.size = content.size();
    file.algorithm = algorithm;
    file.digest = planned_digest;
    file.sources.push_back(PlanSource{});
    destination = ctx.staging_dir / "w.bin";
  }

  std::expected<FetchedFile, PeerFileError> run() {
    base::Runtime runtime(2);
    runtime.start();
    auto fetched = runtime.block_on(fetch_peer_file(ctx, file));
    runtime.stop();
    runtime.join();
    return fetched;
  }
};

// The digest is the one taken while copying: bytes changed on disk after the size check and
// before the digest is used are not read again. A full read-back would see the change.
TEST(OriginDigestFollow, TheDigestTakenWhileCopyingIsTheOneChecked) {
  const std::string content = pattern(3 * 1024 * 1024 + 123, 3);
  for (const IntegrityAlgorithm algorithm : {IntegrityAlgorithm::sha256, IntegrityAlgorithm::git_blob_sha1}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    const std::string digest =
        algorithm == IntegrityAlgorithm::sha256 ? base::crypto::sha256_hex(content) : blob_sha1(content);
    OriginFetch fetch(content, digest, algorithm);
    fetch.ctx.progress = std::make_shared<PlanProgress>(PlanProgressSettings{}, std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{{"w.bin", content.size(), 0}});
    int guards = 0;
    OperationHooks hooks;
    hooks.is_canceled = [] { return false; };
    hooks.begin_transfer = [&]() -> std::expected<BlockingWorkGuard, std::string> {
      ++guards;
      const int fd = ::open(fetch.destination.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, "ZZZZ", 4, 1000), 4);
      ::close(fd);
      return BlockingWorkGuard{};
    };
    fetch.ctx.operation = hooks;
    const auto fetched = fetch.run();
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(fetched->kind, SourceKind::origin);
    EXPECT_EQ(guards, 1);
    EXPECT_EQ(testing::read_text(fetch.destination).substr(1000, 4), "ZZZZ");
  }
}

TEST(OriginDigestFollow, AnOriginThatDiffersFromThePlanFailsItsDigest) {
  const std::string content = pattern(2 * 1024 * 1024 + 5, 4);
  const std::string other = pattern(content.size(), 5);
  const struct {
    IntegrityAlgorithm algorithm;
    std::string digest;
    std::string text;
  } cases[] = {{IntegrityAlgorithm::sha256, base::crypto::sha256_hex(other), "origin integrity check: sha256 mismatch"},
               {IntegrityAlgorithm::git_blob_sha1, blob_sha1(other), "origin integrity check: git blob sha1 mismatch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OriginFetch fetch(content, c.digest, c.algorithm);
    const auto fetched = fetch.run();
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().text().find(c.text), std::string::npos) << fetched.error().text();
    EXPECT_FALSE(stdfs::exists(fetch.destination));
  }
}

TEST(OriginDigestFollow, AResumedPartialVerifiesAndACanceledOperationStops) {
  const std::string content = pattern(4 * 1024 * 1024 + 77, 6);
  {
    OriginFetch fetch(content, base::crypto::sha256_hex(content), IntegrityAlgorithm::sha256);
    testing::write_text(fetch.destination, content.substr(0, 1024 * 1024 + 3));
    const auto fetched = fetch.run();
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(base::crypto::sha256_hex(testing::read_text(fetch.destination)), base::crypto::sha256_hex(content));
  }
  {
    // A partial whose prefix is not the origin's: the digest covers the prefix too.
    OriginFetch fetch(content, base::crypto::sha256_hex(content), IntegrityAlgorithm::sha256);
    testing::write_text(fetch.destination, std::string(1024 * 1024, 'q'));
    const auto fetched = fetch.run();
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().text().find("origin integrity check: sha256 mismatch"), std::string::npos)
        << fetched.error().text();
  }
  {
    OriginFetch fetch(content, base::crypto::sha256_hex(content), IntegrityAlgorithm::sha256);
    OperationHooks hooks;
    std::atomic<bool> canceled{false};
    hooks.is_canceled = [&] { return canceled.load(); };
    fetch.ctx.operation = hooks;
    fetch.ctx.limiter = [&](std::uint64_t) -> asio::awaitable<void> {
      canceled = true;  // from the first chunk on
      co_return;
    };
    const auto fetched = fetch.run();
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().text().find("origin integrity check: " + std::string(kCanceledText)), std::string::npos)
        << fetched.error().text();
  }
}

// A copy that fails leaves its partial for a resume, whatever the follower had read of it.
TEST(OriginDigestFollow, AFailedCopyKeepsItsPartial) {
  const std::string content = pattern(3 * 1024 * 1024, 7);
  OriginFetch fetch(content, base::crypto::sha256_hex(content), IntegrityAlgorithm::sha256);
  const stdfs::path source = cache::hub_repo_dir(fetch.dir.path() / "origin", "org/m") / "snapshots" / fetch.revision / "w.bin";
  int chunks = 0;
  fetch.ctx.limiter = [&](std::uint64_t) -> asio::awaitable<void> {
    // The chunk asking now was read whole already: the copy ends after it.
    if (++chunks == 2) stdfs::resize_file(source, 1024 * 1024 + 512 * 1024);
    co_return;
  };
  const auto fetched = fetch.run();
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().text().find("origin file ended before the planned size"), std::string::npos)
      << fetched.error().text();
  EXPECT_EQ(base::crypto::sha256_hex(testing::read_text(fetch.destination)),
            base::crypto::sha256_hex(content.substr(0, 2 * 1024 * 1024)));
}

}  // namespace
}  // namespace quorvel::transfer
