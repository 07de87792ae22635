// The model-transfer listener as peers see it: curl over HTTP/1.1 and HTTP/2 (prior
// knowledge) against the running listener on loopback, with grants, ranges, link escapes,
// the manifest's permission, peer sessions, the listener states and the status command.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <array>
#include <atomic>
#include <thread>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "gateway/model_transfer_listener.hpp"
#include "gateway/model_transfer_module.hpp"
#include "gateway/peer_files.hpp"
#include "link/incoming.hpp"
#include "gateway_fixture.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gateway {
namespace {

namespace ts = testing_support;
using quorvel::testing::ScopedEnv;

// Forty hex digits. The form matters: a grant made for the revision "main" is answered with 403
// further down, so a test that expects its file to be served has to name a revision like this one.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
// Both sides depend on this value: start_ready() stores it as the listener's token and grant()
// makes grants from it. A test that rotates the token makes its new grants with ts::models_grant
// directly, because grant() stays tied to this one.
constexpr const char* kToken = "model-transfer-secret";

// Builds a small model cache, an identity and a manifest in a temporary directory, points the
// environment at them and runs the listener on its own runtime. A test starts the listener itself,
// through start_ready() or start_listener(), after it has adjusted the files it needs.
class PeerFilesListener : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ and port_ exist before the environment
  // values are built from them. The variables are in place before start_listener() asks for the
  // listener's configuration.
  PeerFilesListener()
      : port_(quorvel::testing::free_port()),
        identity_env_("VREL_IDENTITY_DIR", (dir_ / "identity").string()),
        port_env_("VREL_MODEL_TRANSFER_PORT", std::to_string(port_)),
        manifest_env_("VREL_MANIFEST_PATH", (dir_ / "manifest.json").string()),
        runtime_(2) {}

  // Lays out the cache like a model hub: blobs hold the bytes, a snapshot directory named by
  // revision holds links to them. "node-src" is also the source that grant() names; a grant for
  // another source gets 401.
  void SetUp() override {
    ts::write_identity(dir_ / "identity", ca_, "node-src");
    write_manifest(true, false, 1, 0);
    repo_ = dir_ / "cache" / "hub" / "models--org--model";
    const auto snapshot = repo_ / "snapshots" / kRevision;
    // Sixty bytes: the tests' content lengths, range limits and h2load byte totals are computed
    // from this size.
    ts::write_file(repo_ / "blobs" / "b1", std::string(60, 'x'));
    std::filesystem::create_directories(snapshot / "sub dir");
    // The target is resolved from the snapshot directory: two levels up is the repository, so this
    // reaches blobs/b1. An ordinary file is therefore a link that leaves the snapshot but stays
    // inside the repository.
    std::filesystem::create_symlink("../../blobs/b1", snapshot / "weights.bin");
    ts::write_file(snapshot / "sub dir" / "a.txt", "hello");
    // A real, readable file outside the cache. Both escape links lead to it, so refusing them
    // cannot be explained by a missing target.
    ts::write_file(dir_ / "outside.txt", "secret");
    std::filesystem::create_symlink((dir_ / "outside.txt").string(), snapshot / "escape-abs");
    // Five levels up from the revision directory: snapshots, models--org--model, hub, cache, then
    // the temporary directory that holds outside.txt.
    std::filesystem::create_symlink("../../../../../outside.txt", snapshot / "escape-rel");
    // The second repository exists on disk, so a 403 for it comes from the grant naming org/model
    // and not from an absent directory.
    std::filesystem::create_directories(dir_ / "cache" / "hub" / "models--org--other" / "snapshots" / kRevision);
    runtime_.start();
  }

  // The listener task is aborted while its runtime still runs, then the threads are stopped and
  // joined. Only after the join are the members destroyed, so no runtime thread is left using the
  // directory or the environment.
  void TearDown() override {
    task_.abort();
    runtime_.stop();
    runtime_.join();
  }

  // Replaces the whole manifest, so each call states all four settings again. sessions limits
  // concurrent peer sessions and mibps paces the bodies; tests also call this while the listener
  // is running.
  void write_manifest(bool enabled, bool rental, std::uint32_t sessions, std::uint32_t mibps) {
    ts::write_file(dir_ / "manifest.json", ts::peer_serve_manifest(dir_ / "data", dir_ / "cache", enabled, rental, sessions, mibps));
  }

  void start_listener(TransferClearance clearance = {}) {
    // The state is process-wide: a "ready" left by an earlier test must not count as this one's.
    set_model_transfer_state("waiting_for_credentials", port_, std::nullopt, std::nullopt);
    // The configuration is fetched anew at each start and the clearance is moved into the
    // listener. The handle is kept so that TearDown() can abort the task.
    task_ = base::spawn(runtime_.executor(),
                        model_transfer_listener(nullptr, model_transfer_listener_config(), std::move(clearance)));
  }

  // Stores the token before the start and returns once the listener reports "ready". The trailing
  // newline is deliberate: grants are made from kToken without it, so they match only if the
  // listener strips it. A failed ASSERT here leaves this helper, not the calling test.
  void start_ready(TransferClearance clearance = {}) {
    ts::write_file(dir_ / "identity" / "model_transfer_token", std::string(kToken) + "\n");
    start_listener(std::move(clearance));
    ASSERT_TRUE(ts::wait_until([] { return model_transfer_state().state == "ready"; }));
  }

  // The path is appended as it stands, so callers write percent escapes themselves.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // expires is relative to now: 60'000 gives a grant that is still valid, -1000 one that has
  // already run out. Destination, repository and revision together decide which peer session a
  // request belongs to.
  std::string grant(const std::string& repo = "org/model", std::int64_t expires = 60'000,
                    const std::string& dest = "node-dest", const std::string& revision = kRevision) const {
    return ts::models_grant(kToken, "node-src", repo, revision, expires, dest);
  }
  // Extra curl arguments go between the authorization header and the URL, which lets a test choose
  // the protocol or add a Range header without repeating the grant.
  ts::CurlResult get(const std::string& path, const std::string& grant_text, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Authorization: Bearer " + grant_text};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return ts::curl(args);
  }

  // Declared first because the initialisers of the environment members use it; being destroyed
  // last, it also outlives the runtime and the variables that point into it.
  quorvel::testing::TempDir dir_;
  quorvel::testing::TestCa ca_;
  std::uint16_t port_;
  ScopedEnv identity_env_;
  ScopedEnv port_env_;
  ScopedEnv manifest_env_;
  base::Runtime runtime_;
  base::TaskHandle task_;
  // Filled in by SetUp(), since the cache does not exist before that.
  std::filesystem::path repo_;
};

TEST_F(PeerFilesListener, WaitsForTokenThenServesProbe) {
  // A token file holding nothing but white space counts as no token: the listener has to go on
  // waiting instead of accepting grants made from an empty key.
  ts::write_file(dir_ / "identity" / "model_transfer_token", "  \n\t");
  start_listener();
  EXPECT_EQ(model_transfer_status_reply()["state"], "waiting_for_credentials");
  EXPECT_TRUE(model_transfer_status_reply()["boundPort"].is_null());
  // No signal follows this write, unlike in the rotation tests, so the listener must notice the
  // new token by itself.
  ts::write_file(dir_ / "identity" / "model_transfer_token", kToken);
  ASSERT_TRUE(ts::wait_until([] { return model_transfer_state().state == "ready"; }));
  const auto status = model_transfer_status_reply();
  EXPECT_EQ(status["boundPort"], port_);
  EXPECT_EQ(status["configuredPort"], port_);
  EXPECT_EQ(status["maxConnections"], 64);

  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto probe = ts::curl({mode, url("/__vrel_model_transfer_probe__")});
    EXPECT_EQ(probe.status, 204) << mode;
    EXPECT_TRUE(probe.body.empty());
    // curl's -I sends HEAD. The probe path answers GET only, and a HEAD gets the same 404 as an
    // unknown path.
    const auto head = ts::curl({mode, "-I", url("/__vrel_model_transfer_probe__")});
    EXPECT_EQ(head.status, 404) << mode;
  }
}

// The clearance the listener is handed (the staging traffic gate in the daemon) is asked before
// served bytes go out, over both protocols.
TEST_F(PeerFilesListener, ServedBytesAskTheClearanceTheListenerIsHanded) {
  // Shared, because the listener keeps its copy of the clearance until TearDown(), after this
  // function's locals are gone. Atomic, because it is raised on runtime threads and read on the
  // test's thread.
  auto asked = std::make_shared<std::atomic<int>>(0);
  start_ready([asked]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
    ++*asked;
    co_return std::nullopt;
  });
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    // Taken anew for each protocol, so calls made for HTTP/1.1 cannot satisfy the check for
    // HTTP/2.
    const int before = asked->load();
    const auto whole = get("/files/models/models--org--model/weights.bin", grant(), {mode});
    EXPECT_EQ(whole.status, 200) << mode;
    EXPECT_EQ(whole.body, std::string(60, 'x')) << mode;
    EXPECT_GT(asked->load(), before) << mode;
  }
}

TEST_F(PeerFilesListener, ServesSnapshotFilesAndRangesOverBothProtocols) {
  start_ready();
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto whole = get("/files/models/models--org--model/weights.bin", grant(), {mode});
    EXPECT_EQ(whole.status, 200) << mode;
    EXPECT_EQ(whole.body, std::string(60, 'x'));
    EXPECT_EQ(ts::header_value(whole, "accept-ranges"), "bytes");
    EXPECT_EQ(ts::header_value(whole, "content-length"), "60");

    // A suffix longer than the file is cut to the file: the last 100 of 60 bytes become 0-59. The
    // answer is still 206, not 200, although the body is the whole file.
    const auto suffix = get("/files/models/models--org--model/weights.bin", grant(), {mode, "-H", "Range: bytes=-100"});
    EXPECT_EQ(suffix.status, 206) << mode;
    EXPECT_EQ(ts::header_value(suffix, "content-range"), "bytes 0-59/60");
    EXPECT_EQ(suffix.body.size(), 60u);

    // Both ends of a range are inclusive, so 1-3 of "hello" is "ell". The escaped space also shows
    // that path segments are decoded before the file is looked up.
    const auto middle = get("/files/models/models--org--model/sub%20dir/a.txt", grant(), {mode, "-H", "Range: bytes=1-3"});
    EXPECT_EQ(middle.status, 206) << mode;
    EXPECT_EQ(middle.body, "ell");

    for (const char* bad : {"bytes=-0", "bytes=60-", "bytes=0-1,3-4"}) {
      const auto refused = get("/files/models/models--org--model/weights.bin", grant(), {mode, "-H", std::string("Range: ") + bad});
      EXPECT_EQ(refused.status, 416) << bad;
      EXPECT_EQ(ts::header_value(refused, "content-range"), "bytes */60");
    }
  }
}

TEST_F(PeerFilesListener, RefusesWhatTheGrantOrPathDoesNotAllow) {
  start_ready();
  struct Case {
    std::string path;
    std::string grant;
    int status;
  };
  // This grant and the next one differ from a good grant in one respect each, the key here and the
  // source node there, so each 401 has a single cause.
  const std::string wrong_key = ts::models_grant("other-key", "node-src", "org/model", kRevision);
  const std::string other_source = ts::models_grant(kToken, "node-elsewhere", "org/model", kRevision);
  const std::string file = "/files/models/models--org--model/weights.bin";
  // A grant that does not hold gives 401. With a valid grant, 403 marks a request outside what it
  // covers or a path that is not allowed: another repository, dot segments, an escaped slash or
  // NUL, an escaping link, a directory, a revision such as "main". 404 is left for a path without
  // a file part, a missing file and an unknown route.
  const std::vector<Case> cases = {
      {file, grant("org/model", -1000), 401},
      {file, wrong_key, 401},
      {file, other_source, 401},
      {"/files/models/models--org--model", grant(), 404},
      {"/files/models/models--org--other/x", grant(), 403},
      {"/files/models/models--org--model/%2e%2e/%2e%2e/x", grant(), 403},
      {"/files/models/models--org--model/a%2Fb", grant(), 403},
      {"/files/models/models--org--model/a%00", grant(), 403},
      {"/files/models/models--org--model/escape-abs", grant(), 403},
      {"/files/models/models--org--model/escape-rel", grant(), 403},
      {"/files/models/models--org--model/sub%20dir", grant(), 403},
      {"/files/models/models--org--model/missing", grant(), 404},
      {"/other", grant(), 404},
      {file, grant("org/model", 60'000, "node-dest", "main"), 403},
  };
  for (const auto& c : cases) {
    // --path-as-is stops curl from resolving dot segments itself, so the listener receives the
    // path exactly as the table writes it.
    const auto result = get(c.path, c.grant, {"--path-as-is"});
    EXPECT_EQ(result.status, c.status) << c.path;
    if (c.status == 401) { EXPECT_NE(result.body.find("\"code\":\"unauthorized\""), std::string::npos); }
  }
  const auto no_token = ts::curl({url(file)});
  EXPECT_EQ(no_token.status, 401);
  // The grant is valid here, so the 404 is about the method: files are not served to POST.
  const auto post = ts::curl({"-X", "POST", "-H", "Authorization: Bearer " + grant(), url(file)});
  EXPECT_EQ(post.status, 404);
}

// The listener is neither restarted nor signalled between the steps; each change to the manifest
// must show in the very next request.
TEST_F(PeerFilesListener, ManifestDecidesOnEveryRequest) {
  start_ready();
  const std::string file = "/files/models/models--org--model/weights.bin";
  EXPECT_EQ(get(file, grant()).status, 200);
  write_manifest(false, false, 1, 0);
  EXPECT_EQ(get(file, grant()).status, 403);
  // Enabled again, but with the rental flag set: that alone is enough to refuse.
  write_manifest(true, true, 1, 0);
  EXPECT_EQ(get(file, grant()).status, 403);
  // With no manifest there is no permission: a missing file must refuse rather than keep the last
  // known answer.
  std::filesystem::remove(dir_ / "manifest.json");
  EXPECT_EQ(get(file, grant()).status, 403);
}

// A raw HTTP/1.1 client that reads only the head of a response and keeps the body pending.
class SlowReader {
 public:
  // Connects, sends the request and returns when the blank line after the headers has arrived. The
  // calls without an error code throw, so a connection that ends before that line fails the test
  // from the constructor.
  SlowReader(std::uint16_t port, const std::string& request) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // A small receive buffer keeps the served body from fitting into the socket at once.
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    boost::asio::write(socket_, boost::asio::buffer(request));
    std::string head;
    char c = 0;
    // One byte per read, so that nothing of the body is taken along with the head; read_to_end()
    // can then count body bytes alone.
    while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(socket_, boost::asio::buffer(&c, 1)) == 1) {
      head += c;
    }
    head_ = head;
  }
  const std::string& head() const { return head_; }
  void close() { socket_.close(); }
  // Body bytes until the server closes the connection.
  std::size_t read_to_end() {
    std::size_t total = 0;
    std::array<char, 65536> buffer{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
      // Added before the error is looked at, so bytes delivered together with an error would still
      // count. End of stream arrives as an error too and is the normal way out of the loop.
      total += n;
      if (ec) return total;
    }
  }

 private:
  // Has to be declared before the socket, which is constructed from it and must be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string head_;
};

TEST_F(PeerFilesListener, SessionLimitAdmitsTheSameSessionOnly) {
  // Paced at 1 MiB/s: the first body stays open for seconds.
  write_manifest(true, false, 1, 1);
  // 8 MiB at 1 MiB/s takes about eight seconds, long enough for the requests below to meet an open
  // session.
  const std::string big(8 << 20, 'b');
  ts::write_file(repo_ / "snapshots" / kRevision / "big.bin", big);
  start_ready();
  const std::string request = "GET /files/models/models--org--model/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              grant() + "\r\n\r\n";
  SlowReader first(port_, request);
  // Once the head is here the session has been admitted, so the one slot the manifest allows is
  // taken before the next request starts.
  ASSERT_NE(first.head().find(" 200 "), std::string::npos) << first.head();
  // Same destination, repository and revision: the same session.
  EXPECT_EQ(get("/files/models/models--org--model/weights.bin", grant()).status, 200);
  const std::string other_revision = "1123456789abcdef0123456789abcdef01234567";
  // The other revision gets a real directory and file, so that the refusal below comes from the
  // session limit and not from a missing snapshot.
  std::filesystem::create_directories(repo_ / "snapshots" / other_revision);
  ts::write_file(repo_ / "snapshots" / other_revision / "f", "f");
  // Same destination and repository, but another revision, which makes it a second session; the
  // limit is one.
  const auto refused =
      get("/files/models/models--org--model/f", grant("org/model", 60'000, "node-dest", other_revision));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(ts::header_value(refused, "retry-after"), "1");
  first.close();
  // Polled, because the server learns of the closed connection only some time after close(). The
  // same request that got 429 must then succeed, which shows that the slot was given back.
  EXPECT_TRUE(ts::wait_until([&] {
    return get("/files/models/models--org--model/f", grant("org/model", 60'000, "node-dest", other_revision)).status == 200;
  }));
}

TEST_F(PeerFilesListener, ShrunkenFileAbortsTheBody) {
  // Paced at 1 MiB/s, so the file shrinks while its body is still being sent.
  write_manifest(true, false, 4, 1);
  ts::write_file(repo_ / "snapshots" / kRevision / "shrinks.bin", std::string(4 << 20, 'b'));
  start_ready();
  const std::string request =
      "GET /files/models/models--org--model/shrinks.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + grant() +
      "\r\n\r\n";
  SlowReader reader(port_, request);
  ASSERT_NE(reader.head().find("Content-Length: 4194304"), std::string::npos) << reader.head();
  // Cut from 4 MiB to 1 MiB only after the head has been read: the length is already announced and
  // can no longer be corrected, so ending the connection is the one way to tell the peer that the
  // body is incomplete.
  ASSERT_EQ(::truncate((repo_ / "snapshots" / kRevision / "shrinks.bin").c_str(), 1 << 20), 0);
  // The connection ends before the announced length instead of hanging or padding.
  EXPECT_LT(reader.read_to_end(), std::size_t{4} << 20);
}

TEST_F(PeerFilesListener, RotatedTokenIsTakenUpOnSignal) {
  start_ready();
  const std::string file = "/files/models/models--org--model/weights.bin";
  const auto token_path = dir_ / "identity" / "model_transfer_token";
  ts::write_file(token_path, "rotated-token");
  link::model_transfer_credentials_changed().notify_one();
  const std::string fresh = ts::models_grant("rotated-token", "node-src", "org/model", kRevision);
  EXPECT_TRUE(ts::wait_until([&] { return get(file, fresh).status == 200; }));
  // The new token replaces the old one instead of joining it: a grant made from the first token is
  // unexpired but no longer accepted.
  EXPECT_EQ(get(file, grant()).status, 401);

  // A token of the same length written within the same clock tick (here: the old time put
  // back) looks like the old file by its size and time; the signal still takes it up.
  struct stat before {};
  ASSERT_EQ(::stat(token_path.c_str(), &before), 0);
  // Only the last letter changes, so the size stays the same.
  ts::write_file(token_path, "rotated-tokeN");
  // utimensat expects the access time first, then the modification time.
  const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
  // The old times go back before the signal is sent, so the listener finds matching size and
  // modification time when it looks.
  ASSERT_EQ(::utimensat(AT_FDCWD, token_path.c_str(), times.data(), 0), 0);
  link::model_transfer_credentials_changed().notify_one();
  const std::string same_size = ts::models_grant("rotated-tokeN", "node-src", "org/model", kRevision);
  EXPECT_TRUE(ts::wait_until([&] { return get(file, same_size).status == 200; }));
  EXPECT_EQ(get(file, fresh).status, 401);
}

TEST_F(PeerFilesListener, BindFailureIsReportedAndRetried) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::any(), port_});
  ts::write_file(dir_ / "identity" / "model_transfer_token", kToken);
  start_listener();
  ASSERT_TRUE(ts::wait_until([] { return model_transfer_state().state == "bind_failed"; }));
  const auto detail = model_transfer_state().detail.value_or("");
  // Only the start is compared, since the text after the address is the system's own error
  // message.
  EXPECT_TRUE(detail.starts_with("bind 0.0.0.0:" + std::to_string(port_) + ": ")) << detail;
  // Nothing tells the listener that the port is free again; reaching "ready" depends on its own
  // retry.
  holder.close();
  EXPECT_TRUE(ts::wait_until([] { return model_transfer_state().state == "ready"; }));
}

// A snapshot's links climb out of "snapshots" with "..": the kernel may refuse such a
// resolution once when any rename on the machine races it, which must not turn into a missing file.
TEST(SnapshotFileOpen, LinksResolveWhileRenamesRunElsewhere) {
  quorvel::testing::TempDir dir;
  const auto repo = dir.path() / "models--org--model";
  std::filesystem::create_directories(repo / "snapshots" / kRevision);
  ts::write_file(repo / "blobs" / "b1", "weights");
  std::filesystem::create_symlink("../../blobs/b1", repo / "snapshots" / kRevision / "weights.bin");
  ts::write_file(dir.path() / "a", "");
  std::atomic<bool> stop{false};
  // Renames a file back and forth that has nothing to do with the repository. Each round ends with
  // the name "a" in place, so the next one can start the same way.
  std::thread renamer([&] {
    const auto a = dir.path() / "a";
    const auto b = dir.path() / "b";
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  int refused = 0;
  // The race is rare, so one open would prove little; many attempts make a collision with a rename
  // likely.
  for (int i = 0; i < 20000; ++i) {
    const auto opened = open_snapshot_file(repo, kRevision, {"weights.bin"});
    // A wrong size counts as a failure as well: "weights" has 7 bytes, and the size must be that
    // of the blob, not of the link.
    if (!opened || opened->size != 7) ++refused;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(refused, 0);
}

// nghttp (prior knowledge) and h2load over both protocols: exact bytes of whole files and
// ranges, many multiplexed streams of one session, and bodies larger than the flow-control
// windows.
TEST_F(PeerFilesListener, Http2ClientsNghttpAndH2load) {
  std::string big(5 << 20, '\0');
  // Gives varied content instead of one repeated byte, so that misplaced data can show up in the
  // comparison. Byte i is bits 13 to 20 of the product: byte 0 is 0, byte 1 is 187, and the
  // pattern repeats after 2 MiB.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ts::write_file(repo_ / "snapshots" / kRevision / "big.bin", big);
  start_ready();
  const std::string bearer = "authorization: Bearer " + grant();
  const std::string big_url = url("/files/models/models--org--model/big.bin");

  const auto whole = ts::nghttp({"-H", bearer, big_url});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not two bodies of
  // 5 MiB.
  EXPECT_TRUE(whole.out == big) << whole.out.size();
  // Inclusive ends again: 1000000 to 1999999 is exactly 1,000,000 bytes, hence the substr
  // arguments.
  const auto range = ts::nghttp({"-H", bearer, "-H", "range: bytes=1000000-1999999", big_url});
  EXPECT_TRUE(range.out == big.substr(1'000'000, 1'000'000)) << range.out.size();
  // The same range once more with -v, because nghttp's plain output is just the body; status and
  // headers appear only in the verbose log.
  const auto verbose = ts::nghttp({"-v", "-H", bearer, "-H", "range: bytes=1000000-1999999", big_url});
  EXPECT_NE(verbose.out.find(":status: 206"), std::string::npos) << verbose.out.substr(0, 4000);
  EXPECT_NE(verbose.out.find("content-range: bytes 1000000-1999999/5242880"), std::string::npos);
  const auto refused = ts::nghttp({"-v", "-H", "authorization: Bearer " + grant("org/model", -1000), big_url});
  EXPECT_NE(refused.out.find(":status: 401"), std::string::npos);

  const std::string small_url = url("/files/models/models--org--model/weights.bin");
  // 300 requests over 3 connections with up to 10 streams each. All carry the same grant and so
  // form one session, which is why the manifest's limit of one does not refuse them.
  const auto h2 = ts::h2load({"-n", "300", "-c", "3", "-m", "10", "-H", bearer, small_url});
  EXPECT_EQ(h2.protocol, "h2c") << h2.output;
  EXPECT_EQ(h2.succeeded, 300u) << h2.output;
  EXPECT_EQ(h2.status_2xx, 300u);
  EXPECT_EQ(h2.data_bytes, 300u * 60u);
  const auto h1 = ts::h2load({"--h1", "-n", "200", "-c", "4", "-H", bearer, small_url});
  EXPECT_EQ(h1.protocol, "http/1.1") << h1.output;
  EXPECT_EQ(h1.status_2xx, 200u) << h1.output;
  EXPECT_EQ(h1.data_bytes, 200u * 60u);

  // Up to six bodies of 5 MiB are under way at once, three on each connection, so the streams have
  // to share the connection's window. An exact total of 12 times the file size shows that none was
  // cut short.
  const auto large = ts::h2load({"-n", "12", "-c", "2", "-m", "3", "-H", bearer, big_url});
  EXPECT_EQ(large.status_2xx, 12u) << large.output;
  EXPECT_EQ(large.data_bytes, 12u * big.size());
}

// The model-transfer token rotated while h2load fetches (HTTP/1.1 keep-alive): grants of the old token keep
// working until the listener takes the new token up, then only new grants do; no request
// ends in an error other than 401. The load is paced (about 10 s) so that on a fast machine it
// is still running when the rotation is taken up, and on a slow one it only takes longer.
TEST_F(PeerFilesListener, TokenRotatedUnderH2loadLoadHttp11) {
  start_ready();
  const std::string file = url("/files/models/models--org--model/weights.bin");
  quorvel::testing::ProcessOptions options;
  // h2load applies --rps to each client: 4 clients at 150 per second make 600 requests per second,
  // so 6000 take about ten seconds.
  options.args = {"--h1", "-n", "6000", "-c", "4", "--rps", "150", "-H", "authorization: Bearer " + grant(), file};
  auto load = quorvel::testing::ChildProcess::start("/usr/bin/h2load", options);
  // Waiting for the first tenth makes sure that some requests were answered under the old token,
  // which the check for 2xx answers below needs.
  ASSERT_TRUE(load.wait_for_output("progress: 10% done", std::chrono::seconds(60))) << load.out() << load.err();
  // Written under another name and then renamed over the old file, so that the listener can read
  // the old token or the new one but never a half-written one.
  ts::write_file(dir_ / "identity" / "model_transfer_token.next", "rotated-under-load");
  std::filesystem::rename(dir_ / "identity" / "model_transfer_token.next", dir_ / "identity" / "model_transfer_token");
  link::model_transfer_credentials_changed().notify_one();
  const std::string fresh = ts::models_grant("rotated-under-load", "node-src", "org/model", kRevision);
  EXPECT_TRUE(ts::wait_until([&] { return get("/files/models/models--org--model/weights.bin", fresh).status == 200; }));
  // h2load prints "finished in" at its end. The output is sampled after the new grant has worked
  // and before wait(), so its absence means the load was still running at the changeover.
  const bool rotated_under_load = load.out().find("finished in") == std::string::npos;
  const auto result = load.wait(std::chrono::minutes(3));
  const auto figures = ts::parse_h2load(result.exit_code, result.out + result.err);
  EXPECT_TRUE(rotated_under_load) << "the load ended before the new token was taken up";
  EXPECT_EQ(figures.errored, 0u) << figures.output;
  EXPECT_EQ(figures.status_2xx + figures.status_4xx, 6000u) << figures.output;
  EXPECT_GT(figures.status_2xx, 0u);
  EXPECT_GT(figures.status_4xx, 0u);
  // Also supplies the length of a refusal body, which the byte total below needs.
  const auto stale = get("/files/models/models--org--model/weights.bin", grant());
  EXPECT_EQ(stale.status, 401);
  // Every body arrived whole: the file's or the refusal's.
  EXPECT_EQ(figures.data_bytes, figures.status_2xx * 60u + figures.status_4xx * stale.body.size());
}

// The same over HTTP/2 (prior knowledge, 8 streams per connection), where refused streams
// end while their tasks still run.
TEST_F(PeerFilesListener, TokenRotatedUnderH2loadLoadHttp2) {
  start_ready();
  const std::string file = url("/files/models/models--org--model/weights.bin");
  quorvel::testing::ProcessOptions options;
  // Without --h1 the client speaks HTTP/2; 4 connections with 8 streams allow 32 requests at once,
  // while the rate keeps the run at about ten seconds.
  options.args = {"-n", "6000", "-c", "4", "-m", "8", "--rps", "150", "-H", "authorization: Bearer " + grant(), file};
  auto load = quorvel::testing::ChildProcess::start("/usr/bin/h2load", options);
  ASSERT_TRUE(load.wait_for_output("progress: 10% done", std::chrono::seconds(60))) << load.out() << load.err();
  ts::write_file(dir_ / "identity" / "model_transfer_token.next", "rotated-under-load");
  std::filesystem::rename(dir_ / "identity" / "model_transfer_token.next", dir_ / "identity" / "model_transfer_token");
  link::model_transfer_credentials_changed().notify_one();
  const std::string fresh = ts::models_grant("rotated-under-load", "node-src", "org/model", kRevision);
  EXPECT_TRUE(ts::wait_until([&] { return get("/files/models/models--org--model/weights.bin", fresh).status == 200; }));
  const bool rotated_under_load = load.out().find("finished in") == std::string::npos;
  const auto result = load.wait(std::chrono::minutes(3));
  const auto figures = ts::parse_h2load(result.exit_code, result.out + result.err);
  EXPECT_TRUE(rotated_under_load) << "the load ended before the new token was taken up";
  EXPECT_EQ(figures.errored, 0u) << figures.output;
  EXPECT_EQ(figures.status_2xx + figures.status_4xx, 6000u) << figures.output;
  EXPECT_GT(figures.status_2xx, 0u);
  EXPECT_GT(figures.status_4xx, 0u);
  const auto stale = get("/files/models/models--org--model/weights.bin", grant());
  EXPECT_EQ(stale.status, 401);
  // Every file body arrived whole. A stream refused at the moment of the rotation may carry
  // another refusal than the stale grant's, so refusal bodies are bounded, not counted exactly.
  EXPECT_GE(figures.data_bytes, figures.status_2xx * 60u);
  // 1024 bytes per refusal is a generous ceiling, not an expected size.
  EXPECT_LE(figures.data_bytes, figures.status_2xx * 60u + figures.status_4xx * 1024u);
}

TEST(ModelTransferProbe, ClassifiesPeers) {
  base::Runtime runtime(2);
  runtime.start();
  // Runs the probe coroutine to its end on the runtime and hands back its JSON answer, so each
  // check below is synchronous.
  auto probe = [&](const std::string& host, std::uint16_t port, std::uint64_t timeout) {
    return runtime.block_on(probe_model_transfer({host, port, timeout}));
  };
  const auto invalid = probe("http://x", 1, 1000);
  EXPECT_EQ(invalid["code"], "invalid_address");
  // One character more than the 253 that a DNS name may have.
  EXPECT_EQ(probe(std::string(254, 'a'), 1, 1000)["code"], "invalid_address");
  EXPECT_EQ(probe("a/b", 1, 1000)["code"], "invalid_address");

  // A port that was just free and has no listener, so the connection attempt is refused at once
  // instead of running into the timeout.
  const std::uint16_t closed = quorvel::testing::free_port();
  const auto refused = probe("127.0.0.1", closed, 5000);
  EXPECT_EQ(refused["code"], "connection_refused");
  EXPECT_TRUE(refused["httpStatus"].is_null());

  // A silent peer: accepts and never answers.
  boost::asio::io_context io;
  // Port 0 lets the system choose. accept() is never called: the kernel completes the handshake
  // from the backlog, so the client connects and then waits for an answer in vain.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();
  // A timeout of 0 is raised to a minimum, as the expected detail shows with its 100 ms.
  const auto timeout = probe("127.0.0.1", silent_port, 0);
  EXPECT_EQ(timeout["code"], "timeout");
  EXPECT_EQ(timeout["detail"], "127.0.0.1:" + std::to_string(silent_port) + " did not answer within 100 ms");
  // An IPv6 literal in brackets is a valid address and is reported with a single pair of them.
  // Only the start of the detail is checked, since the reason depends on the machine's IPv6 setup.
  const auto bracketed = probe("[::1]", closed, 200);
  EXPECT_TRUE(bracketed["detail"].get<std::string>().starts_with("cannot connect to [::1]:")) << bracketed.dump();
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace quorvel::gateway
