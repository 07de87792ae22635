// Release signatures made with the real minisign: what verifies, and the first failing check
// for each kind of bad artifact; the release endpoint's derivation and the capped download
// from a loopback HTTP server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/scoped_env.hpp"
#include "update/minisign_fixture.hpp"
#include "update/signed_release.hpp"
#include "base/runtime.hpp"

namespace quorvel::update {
namespace {

using test::build;

// Stands for the installed build in both verification tests. Signed ids are measured against its
// timestamp: 20231231235959 is refused as a downgrade, 20250102030405 passes.
const std::string kRunning = build("20240101000000");

TEST(SignedReleaseVerify, SignaturesOfEveryKind) {
  test::MinisignKey key;
  test::MinisignKey other;
  const std::string bytes = "#!/bin/sh\necho new build\n";
  const std::string newer = build("20250102030405");
  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    std::string expected_artifact;
    std::string result;  // the error, or "ok:" + the build id
  };
  // The "same timestamp" row repeats the 14 digits of kRunning with another commit and is
  // accepted, so an equal timestamp is no downgrade. The "dirty" row shows that the suffix stays
  // part of the returned build id.
  const std::vector<Case> cases = {
      {"prehashed", key.sign(bytes, "gpu-quorvel-worker@" + newer), bytes, "gpu-quorvel-worker", "ok:" + newer},
      {"legacy", key.sign(bytes, "gpu-quorvel-worker@" + newer, true), bytes, "gpu-quorvel-worker", "ok:" + newer},
      {"dirty kept", key.sign(bytes, "gpu-quorvel-worker@" + newer + "-dirty"), bytes, "gpu-quorvel-worker",
       "ok:" + newer + "-dirty"},
      {"same timestamp, other commit", key.sign(bytes, "gpu-quorvel-worker@20240101000000-" + std::string(40, 'f')),
       bytes, "gpu-quorvel-worker", "ok:20240101000000-" + std::string(40, 'f')},
      {"tampered", key.sign(bytes, "gpu-quorvel-worker@" + newer), bytes + " ", "gpu-quorvel-worker",
       "signature verification failed"},
      {"foreign key", other.sign(bytes, "gpu-quorvel-worker@" + newer), bytes, "gpu-quorvel-worker",
       "signature verification failed"},
      {"unbound", key.sign(bytes, "just a build"), bytes, "gpu-quorvel-worker",
       "signature is not bound to a release (trusted comment \"just a build\")"},
      {"upper-case commit", key.sign(bytes, "gpu-quorvel-worker@20250102030405-" + std::string(40, 'A')), bytes,
       "gpu-quorvel-worker",
       "signature binds no build id (trusted comment \"gpu-quorvel-worker@20250102030405-" + std::string(40, 'A') +
           "\")"},
      {"other artifact", key.sign(bytes, "gpu-quorvel-worker@" + newer), bytes, "gpu-quorvel-bench",
       "signature is for gpu-quorvel-worker, not gpu-quorvel-bench"},
      {"downgrade", key.sign(bytes, "gpu-quorvel-worker@" + build("20231231235959")), bytes, "gpu-quorvel-worker",
       "downgrade refused: signed gpu-quorvel-worker build " + build("20231231235959") + " is older than " + kRunning},
      {"three lines", "untrusted comment: x\nAAAA\ntrusted comment: y\n", bytes, "gpu-quorvel-worker",
       "invalid signature format: expected four lines"},
  };
  for (const auto& c : cases) {
    auto verified = verify_signed_artifact(key.public_key(), c.bytes, c.signature, c.expected_artifact, kRunning);
    // Success and refusal are folded into one string, so a single comparison covers both and also
    // catches a bad artifact that was accepted.
    const std::string got = verified ? "ok:" + verified->build_id : verified.error();
    EXPECT_EQ(got, c.result) << c.name;
    // The value may be read only on success. The accepted rows are all signed for the worker, so
    // one literal fits them.
    if (verified) { EXPECT_EQ(verified->artifact, "gpu-quorvel-worker") << c.name; }
  }
}

TEST(SignedReleaseVerify, KeyIsCheckedFirst) {
  test::MinisignKey key;
  // The signature itself is well formed and covers "x", which leaves the key text as the thing to
  // reject.
  const std::string sig = key.sign("x", "gpu-quorvel-worker@" + build("20250102030405"));
  auto bad = verify_signed_artifact("not-a-key", "x", sig, "gpu-quorvel-worker", kRunning);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this is a prefix test; the decoder's own
  // reason follows the prefix.
  EXPECT_EQ(bad.error().rfind("embedded public key invalid: ", 0), 0u) << bad.error();
  // A key of the right size under another algorithm tag is no key.
  EXPECT_FALSE(decode_update_key("WGQ" + key.public_key().substr(3)));
  // Blanks around the key are tolerated: two leading spaces and a trailing newline still decode.
  EXPECT_TRUE(decode_update_key("  " + key.public_key() + "\n"));
}

TEST(SignedReleaseEndpoint, FirstSourceWins) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> urls;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://rel.example/base///", {"wss://c:1/ws/worker"}, "https://rel.example/base"},
      {"", {"wss://c:8443/ws/worker"}, "https://c:8443/api/releases"},
      {std::nullopt, {"ws://c:80"}, "http://c:80/api/releases"},
      {std::nullopt, {"ws://c:80/"}, "http://c:80/api/releases"},
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so that one row's setting lives for one iteration.
    testing::ScopedEnv env("VREL_CONTROLLER_RELEASE_URL", c.env);
    EXPECT_EQ(release_base_url(c.urls), c.expected) << (c.urls.empty() ? "" : c.urls.front());
  }
}

// One canned response per connection, on loopback.
class CannedServer {
 public:
  // The socket is bound and listening before the thread starts, so url() can be used as soon as
  // the constructor returns; a client that connects early waits in the backlog.
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero from the initializer, which lets the kernel pick a free one; getsockname
    // then reads it back for url().
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the thread's way out; the destructor causes it.
        if (c < 0) return;
        std::string request;
        char buf[4096];
        // The whole text is searched again after each read, because the blank line that ends the
        // headers may be split across two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t off = 0;
        while (off < response_.size()) {
          // A client that hits its cap may hang up in the middle of the body. MSG_NOSIGNAL turns
          // that into an error return, where SIGPIPE would end the test process.
          const ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // On Linux, shutting the listening socket down wakes a blocked accept. The join has to come
  // after that, or it would wait forever, and it keeps response_ alive until the thread is done
  // with it.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/gpu-quorvel-worker"; }

 private:
  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Lets synchronous tests call the asynchronous download: a runtime is started for the call, and
// the call blocks until the result is there.
std::expected<std::string, std::string> download(const std::string& url, std::size_t cap) {
  base::Runtime runtime(2);
  runtime.start();
  return runtime.block_on(download_capped(url, cap));
}

TEST(SignedReleaseDownload, CapsAndStatuses) {
  const std::string body(64, 'b');
  {
    CannedServer exact("HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + body);
    // The cap is inclusive: 64 bytes pass a cap of 64, while a cap of 63 fails on the
    // Content-Length value.
    auto got = download(exact.url(), 64);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, body);
    auto announced = download(exact.url(), 63);
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error(), "download " + exact.url() + ": body announces 64 bytes, cap is 63");
  }
  {
    // Without a Content-Length the body ends when the connection closes, so the excess shows only
    // while bytes are counted, hence the other error text.
    CannedServer unannounced("HTTP/1.0 200 OK\r\n\r\n" + body);
    auto over = download(unannounced.url(), 63);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "download " + unannounced.url() + ": body exceeds the 63-byte cap");
    auto fits = download(unannounced.url(), 64);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->size(), 64u);
  }
  {
    CannedServer failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + body);
    // The cap is far above the 64-byte body, so the status alone must cause the failure.
    auto got = download(failing.url(), 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download " + failing.url() + ": HTTP 500");
  }
  auto refused = download("http://127.0.0.1:1/x", 10);
  ASSERT_FALSE(refused);
  // The reason after the prefix comes from the failed connection and is left open.
  EXPECT_EQ(refused.error().rfind("download http://127.0.0.1:1/x: ", 0), 0u) << refused.error();
}

// A redirect that cannot be followed is the last answer: its body is no artifact.
TEST(SignedReleaseDownload, FinalRedirectWithoutLocationFails) {
  const std::string body(32, 'r');
  for (const std::string status : {"301 Moved Permanently", "302 Found", "307 Temporary Redirect"}) {
    SCOPED_TRACE(status);
    // A 32-byte body must not be returned as the artifact, and an empty one must not count as an
    // empty download.
    for (const bool with_body : {true, false}) {
      CannedServer redirect("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(with_body ? body.size() : 0) +
                            "\r\nConnection: close\r\n\r\n" + (with_body ? body : std::string()));
      auto got = download(redirect.url(), 1024);
      ASSERT_FALSE(got) << *got;
      // The first three characters are the code: "302 Found" gives "302".
      EXPECT_EQ(got.error(), "download " + redirect.url() + ": HTTP " + status.substr(0, 3));
    }
  }
}

}  // namespace
}  // namespace quorvel::update
