// The containerd client against a containerd that takes calls and then goes silent: the
// process's blocking pool stays free for everything else, and a stream ends with its error
// once it has sent nothing for its inactivity deadline, while a slow but moving one is read to
// its end. A reader that gives up waiting loses no chunk, and one that drops the stream while
// the next chunk is still being read ends the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_time.hpp"
#include "base/runtime.hpp"
#include "fake_containerd.hpp"
#include "registry/containerd_client.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::registry {
namespace {

using fake::FakeContainerd;
using fake::ReadScript;

// For anything that should happen at once, on a loaded two-core machine under sanitizers.
constexpr auto kPatience = std::chrono::seconds(120);

template <class T>
std::future<T> start_on(base::Runtime& runtime, asio::awaitable<T> work) {
  return asio::co_spawn(runtime.executor(), std::move(work), asio::use_future);
}

// What a future can carry: a stream, or why there is none.
struct OpenedStream {
  std::optional<ContentStream> stream;
  std::string error;
};

asio::awaitable<OpenedStream> open_stream(std::string socket, std::string digest,
                                          std::chrono::steady_clock::duration inactivity) {
  std::vector<std::string> candidates;
  candidates.push_back(std::move(socket));
  auto channel = co_await connect_containerd(std::move(candidates));
  if (!channel) co_return OpenedStream{std::nullopt, channel.error()};
  auto stream = co_await containerd_read_content(*channel, std::move(digest), inactivity);
  if (!stream) co_return OpenedStream{std::nullopt, stream.error()};
  co_return OpenedStream{std::move(*stream), {}};
}

struct StallCounts {
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> ended{0};
};

asio::awaitable<void> wait_for_chunk(ContentStream* stream, StallCounts* counts) {
  ++counts->waiting;
  static_cast<void>(co_await stream->next());
  ++counts->ended;
}

struct ProbeSeen {
  std::size_t streams_ended = 0;
  std::size_t reads_open = 0;
};

// Every stream starts waiting for a chunk; once all of them have queued their wait, one plain
// blocking job goes to the process's pool and reports what it saw when it ran.
asio::awaitable<ProbeSeen> probe_behind(std::vector<ContentStream>* streams, StallCounts* counts,
                                        const FakeContainerd* containerd) {
  const auto ex = co_await asio::this_coro::executor;
  for (ContentStream& stream : *streams) asio::co_spawn(ex, wait_for_chunk(&stream, counts), asio::detached);
  // On a one-thread runtime a wait is queued by the handler that counted it.
  while (counts->waiting < streams->size()) co_await asio::post(ex, asio::use_awaitable);
  auto look = [counts, containerd] { return ProbeSeen{counts->ended.load(), containerd->reads_open()}; };
  co_return co_await base::run_blocking(std::move(look));
}

TEST(RegistryContainerdStall, SilentStreamsLeaveTheBlockingPoolToOthers) {
  quorvel::testing::TempDir dir;
  const std::string socket = (dir / "containerd.sock").string();
  StallCounts counts;
  std::vector<ContentStream> streams;
  FakeContainerd containerd(socket, {{"silent", ReadScript{.stall = true}}});
  // One runtime thread: what a handler queues is queued before the next handler runs.
  base::Runtime runtime(1);
  runtime.start();
  // The silent streams end before the runtime stops, whatever the test's outcome.
  struct Release {
    FakeContainerd& containerd;
    StallCounts& counts;
    ~Release() {
      containerd.stop();
      EXPECT_TRUE(quorvel::testing::eventually([this] { return counts.ended == counts.waiting; }, kPatience));
    }
  } release{containerd, counts};

  // As many as the process's blocking pool ever has threads.
  constexpr std::size_t kSilent = 64;
  for (std::size_t i = 0; i < kSilent; ++i) {
    auto opened = start_on(runtime, open_stream(socket, "silent", kContainerdStreamInactivity)).get();
    ASSERT_TRUE(opened.stream.has_value()) << opened.error;
    streams.push_back(std::move(*opened.stream));
  }
  ASSERT_TRUE(quorvel::testing::eventually([&] { return containerd.reads_started() == kSilent; }, kPatience));

  auto probe = start_on(runtime, probe_behind(&streams, &counts, &containerd));
  ASSERT_EQ(probe.wait_for(kPatience), std::future_status::ready)
      << "a blocking job waited behind streams that containerd keeps silent";
  const ProbeSeen seen = probe.get();
  // It ran while every stream was still open and waiting, not because they had given up.
  EXPECT_EQ(seen.streams_ended, 0u);
  EXPECT_EQ(seen.reads_open, kSilent);
}

struct StreamOutcome {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
};

// With `hand_back`, each chunk's storage goes back to the stream once it has been copied,
// scribbled over first: storage handed back must never alias a chunk still to come.
asio::awaitable<StreamOutcome> read_to_end(ContentStream* stream, bool hand_back = false) {
  StreamOutcome outcome;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) {
      outcome.error = chunk.error();
      co_return outcome;
    }
    if (!*chunk) co_return outcome;
    if (!hand_back) {
      outcome.chunks.push_back(std::move(**chunk));
      continue;
    }
    outcome.chunks.push_back(**chunk);
    std::fill((*chunk)->begin(), (*chunk)->end(), '#');
    stream->reuse(std::move(**chunk));
  }
}

TEST(RegistryContainerdStall, StreamsEndWhenSilentForTheirDeadline) {
  quorvel::testing::TempDir dir;
  const std::string socket = (dir / "containerd.sock").string();
  // The deadline these streams are read with; the slow stream takes longer than it in all,
  // with pauses far shorter than it.
  constexpr auto kInactivity = std::chrono::seconds(3);
  FakeContainerd containerd(socket, {
                                        {"silent", ReadScript{.stall = true}},
                                        {"stops", ReadScript{.chunks = 2, .stall = true}},
                                        {"slow", ReadScript{.chunks = 15, .gap = std::chrono::milliseconds(300)}},
                                    });
  base::Runtime runtime(1);
  runtime.start();
  struct Case {
    const char* digest;
    std::size_t chunks;
    bool silent;
  };
  for (const Case& c : {Case{"silent", 0, true}, Case{"stops", 2, true}, Case{"slow", 15, false}}) {
    SCOPED_TRACE(c.digest);
    auto opened = start_on(runtime, open_stream(socket, c.digest, kInactivity)).get();
    ASSERT_TRUE(opened.stream.has_value()) << opened.error;
    auto reading = start_on(runtime, read_to_end(&*opened.stream));
    if (reading.wait_for(kPatience) != std::future_status::ready) {
      containerd.stop();  // lets the read end, so the test can
      reading.wait();
      FAIL() << "the stream was still being read";
    }
    const StreamOutcome outcome = reading.get();
    ASSERT_EQ(outcome.chunks.size(), c.chunks);
    for (std::size_t i = 0; i < c.chunks; ++i) EXPECT_EQ(outcome.chunks[i], fake::fake_chunk(i));
    if (c.silent) {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(*outcome.error, "no data from containerd for 3 s");
    } else {
      EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    }
  }
  // Nothing of the fake is left waiting on a stream the client has given up.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return containerd.reads_open() == 0; }, kPatience));
}

TEST(RegistryContainerdStall, ChunksHandedBackAreFilledAgainWithLaterChunks) {
  quorvel::testing::TempDir dir;
  const std::string socket = (dir / "containerd.sock").string();
  FakeContainerd containerd(socket, {{"quick", ReadScript{.chunks = 40}}});
  base::Runtime runtime(1);
  runtime.start();
  auto opened = start_on(runtime, open_stream(socket, "quick", kContainerdStreamInactivity)).get();
  ASSERT_TRUE(opened.stream.has_value()) << opened.error;
  auto reading = start_on(runtime, read_to_end(&*opened.stream, true));
  if (reading.wait_for(kPatience) != std::future_status::ready) {
    containerd.stop();
    reading.wait();
    FAIL() << "the stream was still being read";
  }
  const StreamOutcome outcome = reading.get();
  EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
  ASSERT_EQ(outcome.chunks.size(), 40u);
  for (std::size_t i = 0; i < outcome.chunks.size(); ++i) EXPECT_EQ(outcome.chunks[i], fake::fake_chunk(i)) << i;
}

// Reads the whole stream, each wait for a chunk given up after `wait` and started again.
asio::awaitable<StreamOutcome> read_impatiently(ContentStream* stream, std::chrono::milliseconds wait,
                                                std::size_t* given_up) {
  StreamOutcome outcome;
  for (;;) {
    auto chunk = co_await base::with_deadline(wait, stream->next());
    if (!chunk) {
      ++*given_up;
      continue;
    }
    if (!*chunk) {
      outcome.error = chunk->error();
      co_return outcome;
    }
    if (!**chunk) co_return outcome;
    outcome.chunks.push_back(std::move(***chunk));
  }
}

TEST(RegistryContainerdStall, WaitsGivenUpAndStreamsDroppedWhileTheNextChunkIsRead) {
  quorvel::testing::TempDir dir;
  const std::string socket = (dir / "containerd.sock").string();
  // Longer than any test may take: only the client's own cancellation ends these reads.
  constexpr auto kInactivity = std::chrono::hours(1);
  FakeContainerd containerd(socket, {
                                        {"stops", ReadScript{.chunks = 2, .stall = true}},
                                        {"slow", ReadScript{.chunks = 6, .gap = std::chrono::milliseconds(300)}},
                                    });
  base::Runtime runtime(1);
  runtime.start();
  // A stuck read ends once the fake stops, so a failing case cannot hang the test.
  auto finish = [&](std::future<StreamOutcome>& reading) {
    if (reading.wait_for(kPatience) == std::future_status::ready) return true;
    containerd.stop();
    reading.wait();
    return false;
  };

  {
    SCOPED_TRACE("waits far shorter than the chunks' pauses");
    auto opened = start_on(runtime, open_stream(socket, "slow", kInactivity)).get();
    ASSERT_TRUE(opened.stream.has_value()) << opened.error;
    std::size_t given_up = 0;
    auto reading = start_on(runtime, read_impatiently(&*opened.stream, std::chrono::milliseconds(20), &given_up));
    ASSERT_TRUE(finish(reading)) << "a wait given up on did not end";
    const StreamOutcome outcome = reading.get();
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    ASSERT_EQ(outcome.chunks.size(), 6u);
    for (std::size_t i = 0; i < outcome.chunks.size(); ++i) EXPECT_EQ(outcome.chunks[i], fake::fake_chunk(i));
    EXPECT_GT(given_up, 0u);
  }

  {
    SCOPED_TRACE("dropped while containerd keeps the next chunk back");
    auto opened = start_on(runtime, open_stream(socket, "stops", kInactivity)).get();
    ASSERT_TRUE(opened.stream.has_value()) << opened.error;
    auto reading = start_on(runtime, [](ContentStream* stream) -> asio::awaitable<StreamOutcome> {
      StreamOutcome outcome;
      for (int i = 0; i < 2; ++i) {
        auto chunk = co_await stream->next();
        if (!chunk || !*chunk) co_return outcome;
        outcome.chunks.push_back(std::move(**chunk));
      }
      // The third chunk never comes: the client gives up on it, as on a peer gone mid-body.
      if (co_await base::with_deadline(std::chrono::milliseconds(50), stream->next())) {
        outcome.error = "a third chunk or the end came";
      }
      co_return outcome;
    }(&*opened.stream));
    ASSERT_TRUE(finish(reading)) << "the wait for a chunk that does not come could not be given up";
    const StreamOutcome outcome = reading.get();
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    ASSERT_EQ(outcome.chunks.size(), 2u);
    EXPECT_EQ(containerd.reads_open(), 1u);
    opened.stream.reset();
  }
  // Dropping the stream cancelled its call, the read in flight included.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return containerd.reads_open() == 0; }, kPatience));
}

}  // namespace
}  // namespace quorvel::registry
