// Downloads against a real nginx on loopback: one stream and ranged parts, resumes, servers
// that ignore ranges, refuse, throttle or redirect, and a download dropped mid-way.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async_time.hpp"
#include "transfer/chunked_download.hpp"
#include "transfer/resume_file.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/units.hpp"
#include "transfer_fixture.hpp"

namespace quorvel::transfer {
namespace {

using testing::NginxPeer;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::write_bytes;
namespace stdfs = std::filesystem;

using quorvel::testing::kMiB;

// The counters are atomic so that callbacks may come from another thread than the one checking
// them. Added amounts are summed, while a set amount replaces the one before, so a restart shows
// in last_set and not in added.
struct RecordingObserver final : ChunkedDownloadObserver {
  std::atomic<std::uint64_t> added{0};
  // Starts at -1, a value no callback can sensibly report, so a test can tell progress set back to
  // 0 from progress that was never set.
  std::atomic<std::int64_t> last_set{-1};
  std::atomic<int> verifications{0};
  void add_transferred(std::uint64_t n) override { added += n; }
  void set_transferred(std::uint64_t n) override { last_set = static_cast<std::int64_t>(n); }
  void begin_verification() override { verifications += 1; }
};

// gtest builds a new fixture object for each test, so the destination folder and the observer's
// counts start fresh and no test sees another's partial files.
class DownloadPeerTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    client = *HttpClient::create();
  }

  // The observer is handed over as a bare pointer to the fixture's member, so a download must end
  // before the fixture goes. A test that wants separate counts swaps the pointer. No authorization
  // is set here.
  DownloadArgs args_for(const std::string& url, const stdfs::path& destination, std::uint64_t size) {
    DownloadArgs args;
    args.client = client;
    args.url = url;
    args.destination = destination;
    args.planned_size = size;
    args.observer = &observer;
    return args;
  }

  // Takes the one-stream path directly, whatever the size. The arguments go in by reference, and a
  // temporary built in the call lives until run has returned the result.
  DownloadResult stream(const DownloadArgs& args) { return run(download_part(args)); }
  // Leaves the choice between parts and one stream to the download, which depends on the size and
  // on the room in the budget.
  DownloadResult chunked(const DownloadArgs& args, std::shared_ptr<staging::ConnectionBudget> budget) {
    return run(chunked_download(args, budget));
  }

  // Members are destroyed from the last to the first, so the fixture lets go of its client before
  // the server stops.
  NginxPeer nginx;
  quorvel::testing::TempDir dest;
  std::shared_ptr<HttpClient> client;
  RecordingObserver observer;
};

// The result has two layers: the outer one holds an error or a success, the inner one a digest
// that is there when all bytes were hashed on the way. The odd 17 bytes keep the size off a MiB
// boundary.
TEST_F(DownloadPeerTest, OneStreamFromZeroReturnsTheDigest) {
  const std::string body = pattern_bytes(3 * kMiB + 17, 1);
  write_bytes(nginx.root() / "a.bin", body);
  const stdfs::path target = dest / "a.bin";
  const DownloadResult result = stream(args_for(nginx.url("hub", "a.bin"), target, body.size()));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, base::crypto::sha256_hex(body));
  EXPECT_EQ(read_bytes(target), body);
  // Equality, not a lower bound: a byte reported twice would fail here as much as one left out.
  EXPECT_EQ(observer.added.load(), body.size());
}

TEST_F(DownloadPeerTest, OneStreamResumesAPartialFileWithARange) {
  const std::string body = pattern_bytes(8 * kMiB, 2);
  write_bytes(nginx.root() / "b.bin", body);
  const stdfs::path target = dest / "b.bin";
  write_bytes(target, body.substr(0, 5 * kMiB));
  const DownloadResult result = stream(args_for(nginx.url("hub", "b.bin"), target, body.size()));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->has_value());  // bytes from before were not hashed
  EXPECT_EQ(read_bytes(target), body);
  // The partial holds 5 * 1048576 = 5242880 bytes, which is also the offset of the first missing
  // byte. The range has no end, so it asks for all the rest.
  EXPECT_NE(nginx.access_log().find("range=[bytes=5242880-]"), std::string::npos) << nginx.access_log();
}

TEST_F(DownloadPeerTest, ServerIgnoringTheResumeRangeRestartsFromZeroWithADigest) {
  const std::string body = pattern_bytes(6 * kMiB, 3);
  write_bytes(nginx.root() / "c.bin", body);
  const stdfs::path target = dest / "c.bin";
  write_bytes(target, pattern_bytes(kMiB, 99));  // stale bytes that must not survive
  const DownloadResult result = stream(args_for(nginx.url("norange", "c.bin"), target, body.size()));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, base::crypto::sha256_hex(body));
  EXPECT_EQ(read_bytes(target), body);
  // The last value set must be 0: what counted as resumed is void once the body comes from the
  // start. A value of -1 would mean the observer was never told.
  EXPECT_EQ(observer.last_set.load(), 0);
}

// A rejected grant has a kind of its own, so callers can tell it from the other failures without
// reading the text. The rest share one kind and differ in their message.
TEST_F(DownloadPeerTest, RefusalsMapToTheirErrors) {
  struct Case {
    std::string location;
    std::uint64_t partial;
    ChunkedDownloadError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"auth", 0, ChunkedDownloadError::Kind::grant_rejected, "peer transfer grant rejected"},
      {"missing", 0, ChunkedDownloadError::Kind::message, "source returned HTTP 404"},
      {"throttle", 0, ChunkedDownloadError::Kind::message, "source remained throttled after retries"},
      {"unsatisfiable", 0, ChunkedDownloadError::Kind::message, "source keeps restarting the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // A target per location, so that whatever one case leaves on disk can't turn the next one into
    // a resume.
    const stdfs::path target = dest / ("refused-" + c.location);
    const DownloadResult result = stream(args_for(nginx.url(c.location, "x.bin"), target, 4096));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// Both URLs point at the location that answers 404, so a request sent by mistake would fail the
// download and also show in the access log.
TEST_F(DownloadPeerTest, ZeroSizeAndCompleteFilesSendNoRequest) {
  // An empty file needs no request, but it must exist afterwards like any downloaded file.
  const stdfs::path empty = dest / "empty.bin";
  DownloadResult result = stream(args_for(nginx.url("missing", "empty.bin"), empty, 0));
  ASSERT_TRUE(result);
  // With an error code these calls don't throw when the file is missing; file_size then returns
  // its largest value, so the checks fail in the normal way.
  std::error_code ec;
  EXPECT_TRUE(stdfs::is_regular_file(empty, ec));
  EXPECT_EQ(stdfs::file_size(empty, ec), 0u);
  const stdfs::path full = dest / "full.bin";
  write_bytes(full, "abcd");
  result = stream(args_for(nginx.url("missing", "full.bin"), full, 4));
  ASSERT_TRUE(result);
  // Success without a digest: the four bytes were on disk already and nothing hashed them, so
  // checking them is left to the caller.
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(nginx.access_log().find("status=404"), std::string::npos);
}

// The parts arrive out of order, yet the digest has to match the whole file in order. The 3 extra
// bytes make the size indivisible by the five parts.
TEST_F(DownloadPeerTest, ManyPartsLandInPlaceWithTheDigestComputedBehind) {
  const std::string body = pattern_bytes(80 * kMiB + 3, 4);
  write_bytes(nginx.root() / "big.bin", body);
  const stdfs::path target = dest / "big.bin";
  auto budget = std::make_shared<staging::ConnectionBudget>(8);
  const DownloadResult result = chunked(args_for(nginx.url("hub", "big.bin"), target, body.size()), budget);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, base::crypto::sha256_hex(body));
  EXPECT_EQ(read_bytes(target), body);
  // The resume file must go on success, and the budget must have all its connections back.
  EXPECT_FALSE(stdfs::exists(sidecar_path(target)));
  EXPECT_EQ(budget->in_use(), 0u);
  const std::string log = nginx.access_log();
  // 80 MiB + 3 is 83886083 bytes; a fifth of that is 16777216.6, rounded up to 16777217. Range
  // ends are inclusive, so the first part ends at 16777216.
  EXPECT_NE(log.find("range=[bytes=0-16777216]"), std::string::npos) << log;  // first of 5 parts
}

// A destination whose filesystem fills up mid-way: the parts that cannot write end the
// download with the write error and ask the source for nothing more.
TEST_F(DownloadPeerTest, PartsThatCannotWriteEndTheDownloadWithoutRetrying) {
  const std::string body = pattern_bytes(80 * kMiB, 9);
  write_bytes(nginx.root() / "full-disk.bin", body);
  quorvel::testing::TmpfsMount small(24);
  // Mounting may be refused where the test runs, which says nothing about downloads, so the test
  // is skipped and not failed.
  if (!small.ok()) GTEST_SKIP() << "needs a tmpfs mount";
  auto budget = std::make_shared<staging::ConnectionBudget>(8);
  const DownloadResult result =
      chunked(args_for(nginx.url("hub", "full-disk.bin"), small.path() / "full-disk.bin", body.size()), budget);
  ASSERT_FALSE(result);
  // The system's own wording is looked up, since the message for a full device differs between C
  // libraries.
  EXPECT_EQ(result.error().text(), "write destination part: " + std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(budget->in_use(), 0u);
  // Each of the five parts asked once: a write failure is not retried. nginx logs an
  // abandoned request once it sees the connection closed.
  ASSERT_TRUE(quorvel::testing::eventually([&] { return nginx.timed_requests().size() >= 5; }));
  std::vector<std::string> ranges;
  for (const testing::TimedRequest& r : nginx.timed_requests()) ranges.push_back(r.range);
  // Sorting puts equal ranges side by side, where adjacent_find can see them. Five requests with
  // five different ranges mean one for each part; a retry would show as a sixth request or a
  // repeated range.
  std::ranges::sort(ranges);
  EXPECT_EQ(ranges.size(), 5u);
  EXPECT_EQ(std::ranges::adjacent_find(ranges), ranges.end());
}

// A loopback server that answers every ranged GET with 206 and the asked range of `body`
// followed by `extra` bytes of 'X' it was not asked for.
class OverlongRangeServer {
 public:
  // The port is left at 0 so the kernel picks a free one, and getsockname reads it back for url().
  // The accepting thread starts last, when the socket is listening and the port is known.
  OverlongRangeServer(std::string body, std::size_t extra) : body_(std::move(body)), extra_(extra) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Until the accepting thread is joined, it alone touches this vector, so no lock is
        // needed. A thread for each connection lets parts be served side by side.
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // On Linux, shutdown makes a blocked accept4 return with an error, which ends the accept loop;
  // closing the descriptor alone would not wake it.
  ~OverlongRangeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The accepting thread goes first: once it has ended, no connection can be added while the
    // loop below walks the vector. It isn't joinable when listening failed, as it was never
    // started.
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

 private:
  // Answers one request and closes the connection. The path is ignored, and a request without a
  // range gets no reply at all.
  void serve(int fd) {
    std::string head;
    char buf[4096];
    // A request head can arrive in several pieces, so reading goes on until the blank line that
    // ends it or until the peer closes.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = head.find("Range: bytes=");
    if (at != std::string::npos) {
      // The searched text is 13 characters long, so the number starts at + 13, and stoull stops at
      // the dash. "bytes=5-9" gives start 5 and end 9, hence 9 - 5 + 1 = 5 bytes. Both ends must
      // be present.
      const std::uint64_t start = std::stoull(head.substr(at + 13));
      const std::uint64_t end = std::stoull(head.substr(head.find('-', at + 13) + 1));
      std::string payload = body_.substr(start, end - start + 1) + std::string(extra_, 'X');
      // The length includes the surplus, so the reply is complete as HTTP and nothing but the
      // asked range tells the client where to stop.
      const std::string reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(payload.size()) +
                                "\r\nConnection: close\r\n\r\n" + payload;
      for (std::size_t sent = 0; sent < reply.size();) {
        // A client that has its range may hang up before the surplus is sent. Without MSG_NOSIGNAL
        // that would raise SIGPIPE and end the whole test process. One send may also take just a
        // part of the reply, hence the loop.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }

  // Set before any thread starts and not changed afterwards, so the connection threads read it and
  // extra_ without a lock.
  std::string body_;
  std::size_t extra_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> connections_;
};

// Parts write their bodies from the transfer's thread: what a source sends beyond a part's
// range is dropped without an error, the file keeps its planned length, and every byte is
// counted once.
TEST_F(DownloadPeerTest, PartsKeepOnlyTheirRangeOfAnOverlongBody) {
  const std::string body = pattern_bytes(64 * kMiB + 5, 11);
  // One byte over checks the exact edge of a part; 3 MiB over is a surplus that arrives across
  // many reads.
  for (const std::size_t extra : {std::size_t{1}, std::size_t{3 * kMiB}}) {
    SCOPED_TRACE(extra);
    OverlongRangeServer server(body, extra);
    const stdfs::path target = dest / ("overlong-" + std::to_string(extra) + ".bin");
    // Both rounds share the fixture's observer, so without the reset the second total would
    // include the first.
    observer.added = 0;
    auto budget = std::make_shared<staging::ConnectionBudget>(4);
    const DownloadResult result = chunked(args_for(server.url(), target, body.size()), budget);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, base::crypto::sha256_hex(body));
    // Surplus written after the last part would make the file longer, and surplus after an earlier
    // part could overwrite the start of the next one; the content check below covers that.
    EXPECT_EQ(stdfs::file_size(target), body.size());
    EXPECT_EQ(read_bytes(target), body);
    EXPECT_EQ(observer.added.load(), body.size());
    EXPECT_FALSE(stdfs::exists(sidecar_path(target)));
  }
}

// The digest is present because the fallback stream starts from zero and hashes the whole body,
// and the abandoned parts leave no resume file.
TEST_F(DownloadPeerTest, PartsFallBackToOneStreamWhenRangesAreIgnored) {
  const std::string body = pattern_bytes(70 * kMiB, 5);
  write_bytes(nginx.root() / "plain.bin", body);
  const stdfs::path target = dest / "plain.bin";
  auto budget = std::make_shared<staging::ConnectionBudget>(4);
  const DownloadResult result = chunked(args_for(nginx.url("norange", "plain.bin"), target, body.size()), budget);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, base::crypto::sha256_hex(body));
  EXPECT_EQ(read_bytes(target), body);
  EXPECT_FALSE(stdfs::exists(sidecar_path(target)));
}

TEST_F(DownloadPeerTest, TheRangeFallbackLogsTheUrlWithoutItsQuery) {
  const std::string body = pattern_bytes(70 * kMiB, 8);
  write_bytes(nginx.root() / "signed.bin", body);
  const stdfs::path target = dest / "signed.bin";
  auto budget = std::make_shared<staging::ConnectionBudget>(4);
  // A presigned URL: its query is a credential.
  const std::string url = nginx.url("norange", "signed.bin") + "?X-Amz-Credential=AKIDEXAMPLE&X-Amz-Signature=5ecret";
  // Has to exist before the download starts, or the fallback line would be missed.
  quorvel::testing::CapturedLog log;
  const DownloadResult result = chunked(args_for(url, target, body.size()), budget);
  ASSERT_TRUE(result) << result.error().text();
  std::vector<std::string> fallback;
  for (const auto& line : log.lines) {
    if (line.find("source does not honour byte ranges") != std::string::npos) fallback.push_back(line);
  }
  // Exactly one line, although up to four parts could have found out that ranges are ignored.
  ASSERT_EQ(fallback.size(), 1u);
  // The address itself must stay in the line, so dropping the URL altogether would not pass; the
  // two checks after it look for each credential in the query.
  EXPECT_NE(fallback[0].find(nginx.url("norange", "signed.bin")), std::string::npos) << fallback[0];
  EXPECT_EQ(fallback[0].find("5ecret"), std::string::npos) << fallback[0];
  EXPECT_EQ(fallback[0].find("AKIDEXAMPLE"), std::string::npos) << fallback[0];
}

// The size alone would allow parts, so it is the budget of one connection that decides here.
TEST_F(DownloadPeerTest, BudgetWithoutRoomForAllPartsGoesAsOneStream) {
  const std::string body = pattern_bytes(65 * kMiB, 6);
  write_bytes(nginx.root() / "one.bin", body);
  const stdfs::path target = dest / "one.bin";
  auto budget = std::make_shared<staging::ConnectionBudget>(1);
  const DownloadResult result = chunked(args_for(nginx.url("hub", "one.bin"), target, body.size()), budget);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read_bytes(target), body);
  // A first part would ask for "bytes=0-" and an end, while a stream from zero sends no range.
  EXPECT_EQ(nginx.access_log().find("range=[bytes=0-"), std::string::npos);
}

// Drops a rate-limited multi-part download after some parts made progress, then runs the
// same plan against the fast location: it resumes from the resume file.
TEST_F(DownloadPeerTest, DroppedDownloadResumesFromItsResumeFile) {
  const std::string body = pattern_bytes(64 * kMiB, 7);
  write_bytes(nginx.root() / "resume.bin", body);
  const stdfs::path target = dest / "resume.bin";
  auto local = std::make_shared<staging::ConnectionBudget>(4);
  const std::shared_ptr<staging::ConnectionBudget> budget = local;
  const DownloadArgs slow = args_for(nginx.url("slow", "resume.bin"), target, body.size());
  // The coroutine reaches its captures through the lambda object, so the lambda needs a name that
  // outlives the run.
  auto slow_run = [&]() -> boost::asio::awaitable<bool> {
    auto download = chunked_download(slow, budget);
    // An empty result means the deadline passed and the download was dropped. A 16 MiB part at 1
    // MiB/s needs 16 seconds, so at 12 seconds about 48 of the 64 MiB can be there at most.
    auto finished = co_await base::with_deadline(std::chrono::seconds(12), std::move(download));
    co_return finished.has_value();
  };
  EXPECT_FALSE(run(slow_run()));  // 64 MiB at 4 × 1 MiB/s cannot finish in time
  // A dropped download must give its connections back too, or the second run would find no room in
  // the same budget.
  EXPECT_EQ(local->in_use(), 0u);
  const auto state = load_sidecar_now(target, body.size());
  ASSERT_TRUE(state) << nginx.access_log();
  ASSERT_EQ(state->parts.size(), 4u);
  std::uint64_t recorded = 0;
  for (const PartState& part : state->parts) recorded += part.done;
  // The bound is far below the possible 48 MiB, leaving room for a slow machine and for progress
  // not yet recorded.
  EXPECT_GT(recorded, 8 * kMiB);
  // The file has its full length while parts of it are still missing, so the length doesn't show
  // what is done; the resume file does.
  EXPECT_EQ(stdfs::file_size(target), body.size());

  // A separate observer, so the bytes counted in the dropped run don't hide how much the second
  // one fetched.
  RecordingObserver second;
  DownloadArgs fast = args_for(nginx.url("hub", "resume.bin"), target, body.size());
  fast.observer = &second;
  const DownloadResult result = chunked(fast, budget);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_GT(second.last_set.load(), 0);  // resumed, minus the rewind
  EXPECT_LT(second.added.load(), body.size());
  // Unlike a resumed single stream, a resumed download in parts still returns a digest, and it has
  // to cover the bytes of the first run as well.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, base::crypto::sha256_hex(body));
  EXPECT_EQ(read_bytes(target), body);
}

TEST_F(DownloadPeerTest, RedirectsKeepCredentialsOnTheirHostAndStayOnHttp) {
  struct Case {
    std::string location;
    std::string expected_body;
  };
  // The final location answers with the authorization header it received, so the downloaded file
  // shows whether the credential was passed on. Its length is the planned size: 26 bytes with the
  // grant, 7 without.
  const std::vector<Case> cases = {
      {"redirect-same", "auth=[Bearer secret-grant]"},
      {"redirect-away", "auth=[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const stdfs::path target = dest / ("redirect-" + c.location);
    DownloadArgs args = args_for(nginx.url(c.location, "x"), target, c.expected_body.size());
    args.authorization = "Bearer secret-grant";
    const DownloadResult result = stream(args);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(read_bytes(target), c.expected_body);
  }
  // A redirect to another scheme fails as a request error, not as an HTTP status of the source.
  const stdfs::path target = dest / "redirect-ftp";
  const DownloadResult result = stream(args_for(nginx.url("redirect-ftp", "x"), target, 10));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("request failed: ")) << result.error().text();
}

TEST_F(DownloadPeerTest, NonHttpUrlsAreRefusedBeforeAnyRequest) {
  write_bytes(dest / "local.txt", "secret");
  const stdfs::path target = dest / "copied.txt";
  // The planned size matches the 6 bytes of "secret", so a size mismatch can't be what refuses the
  // download.
  const DownloadResult result = stream(args_for("file://" + (dest / "local.txt").string(), target, 6));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("request failed: ")) << result.error().text();
  // No destination file may appear either, not even an empty one.
  EXPECT_FALSE(stdfs::exists(target));
}

}  // namespace
}  // namespace quorvel::transfer
