// Health endpoint: the body table, and the listener probed by curl and raw TCP clients
// over loopback (idle clients, the connection cap, bind failures and handover yields).
#include "core/health.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"

namespace quorvel::core {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;

// ---- bodies ----

struct BodyCase {
  // Printed when a case fails, so a failing row of the table can be found without counting.
  const char* name;
  // Runs against a state that has just been constructed, so a case has to build everything it
  // depends on itself.
  std::function<void(HealthState&)> steps;
  // The exact text expected, with key order and number format included, since it is compared as a
  // string.
  std::string body;
};

// The cases set precedence as well as wording: a mismatch hides the awaiting and explicit-token
// bodies, while setting either of those afterwards removes the mismatch. A new setter or mode
// needs rows for both orders, because the last call can decide the result.
TEST(HealthBody, FollowsTheStateTable) {
  const std::string worker = R"({"status":"healthy","mode":"worker"})";
  const std::string awaiting = R"({"status":"healthy","mode":"awaiting_enrollment"})";
  // Eight cases share this text, so they all end with the revisions aaa and bbb whatever was set
  // before.
  const std::string degraded =
      R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"aaa","received_revision":"bbb"})";
  const std::vector<BodyCase> cases = {
      {"initial", [](HealthState&) {}, worker},
      {"awaiting", [](HealthState& s) { s.set_awaiting_enrollment(true); }, awaiting},
      {"awaiting, one controller",
       [](HealthState& s) {
         // A count of 1 adds no detail, since a single controller is not ambiguous. The next case
         // shows 3 adding both the detail and the number.
         s.set_awaiting_enrollment(true);
         s.set_controller_count(1);
       },
       awaiting},
      {"awaiting, three controllers",
       [](HealthState& s) {
         s.set_awaiting_enrollment(true);
         s.set_controller_count(3);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"},
      {"count kept by awaiting",
       [](HealthState& s) {
         // This is 2^64 - 1, the largest unsigned 64-bit value. It must come out digit for digit,
         // which a signed integer or a double on the way to the text would not manage. The count
         // is set first here, so switching awaiting on must not reset it.
         s.set_controller_count(18446744073709551615ull);
         s.set_awaiting_enrollment(true);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":18446744073709551615})"},
      {"count only shown while awaiting", [](HealthState& s) { s.set_controller_count(5); }, worker},
      {"explicit token",
       [](HealthState& s) { s.set_explicit_token_required(); },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
      {"explicit token resets the count",
       [](HealthState& s) {
         // The count of 4 would show as ambiguous_controllers after the last call if the
         // explicit-token step had kept it.
         s.set_controller_count(4);
         s.set_explicit_token_required();
         s.set_awaiting_enrollment(true);
       },
       awaiting},
      {"enrolled resets the count",
       [](HealthState& s) {
         s.set_awaiting_enrollment(true);
         s.set_controller_count(4);
         // Leaving the awaiting state drops the count, so entering it again on the next line
         // starts without the earlier 4.
         s.set_awaiting_enrollment(false);
         s.set_awaiting_enrollment(true);
       },
       awaiting},
      {"mismatch wins over worker", [](HealthState& s) { s.set_protocol_mismatch("aaa", "bbb"); }, degraded},
      {"mismatch wins over awaiting",
       [](HealthState& s) {
         s.set_awaiting_enrollment(true);
         s.set_controller_count(3);
         s.set_protocol_mismatch("aaa", "bbb");
       },
       degraded},
      {"mismatch wins over explicit token",
       [](HealthState& s) {
         s.set_explicit_token_required();
         s.set_protocol_mismatch("aaa", "bbb");
       },
       degraded},
      {"later mismatch replaces the earlier",
       [](HealthState& s) {
         s.set_protocol_mismatch("x", "y");
         s.set_protocol_mismatch("aaa", "bbb");
       },
       degraded},
      {"enrolled keeps the mismatch",
       [](HealthState& s) {
         // The two arguments of set_awaiting_enrollment treat a mismatch differently: false leaves
         // it in place, as here, while true removes it, as in the next case.
         s.set_protocol_mismatch("aaa", "bbb");
         s.set_awaiting_enrollment(false);
       },
       degraded},
      {"awaiting removes the mismatch",
       [](HealthState& s) {
         s.set_protocol_mismatch("aaa", "bbb");
         s.set_awaiting_enrollment(true);
       },
       awaiting},
      {"explicit token removes the mismatch",
       [](HealthState& s) {
         s.set_protocol_mismatch("aaa", "bbb");
         s.set_explicit_token_required();
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
      {"register ack clears the mismatch",
       [](HealthState& s) {
         // The calls follow a node from waiting through enrolment to a mismatch. Clearing the
         // mismatch must uncover the plain worker body and not the awaiting one that came first.
         s.set_awaiting_enrollment(true);
         s.set_awaiting_enrollment(false);
         s.set_protocol_mismatch("aaa", "bbb");
         s.clear_protocol_mismatch();
       },
       worker},
      {"revisions are JSON strings",
       [](HealthState& s) { s.set_protocol_mismatch("a\"b\\c", "line\nnext"); },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"a\"b\\c","received_revision":"line\nnext"})"},
  };
  for (const auto& c : cases) {
    // A new state for each row keeps one case's count or mismatch out of the next.
    HealthState state;
    c.steps(state);
    EXPECT_EQ(state.body(), c.body) << c.name;
    // The comparison above would accept a malformed body if the expected literal had the same
    // mistake, so the text is also checked as JSON.
    EXPECT_TRUE(nlohmann::json::accept(state.body())) << c.name;
  }
}

// The free functions act on one state shared by the whole process, so what this test leaves behind
// is visible to later tests in the same run. The listener tests avoid that by passing a state of
// their own.
TEST(HealthBody, ProcessWideSettersDriveTheSharedState) {
  set_health_awaiting_enrollment(true);
  set_health_controller_count(2);
  EXPECT_EQ(health_state().body(),
            R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})");
  // The mismatch is laid over an awaiting state with two controllers, and is read back through the
  // getter as the pair of strings that went in.
  set_protocol_mismatch("e", "r");
  EXPECT_EQ(health_state().protocol_mismatch(), (ProtocolMismatchReport{"e", "r"}));
  clear_protocol_mismatch();
  set_health_explicit_token_required();
  EXPECT_EQ(health_state().mode(), HealthMode::ExplicitTokenRequired);
  // This puts the shared state back to the plain worker body. It also drops the count of 2, as the
  // table test shows for a state of its own.
  set_health_awaiting_enrollment(false);
  EXPECT_EQ(health_state().body(), R"({"status":"healthy","mode":"worker"})");
}

// The 36 in the expected header is the byte length of the worker body. Changing that body means
// changing the number, because the header text is written out here and not computed.
TEST(HealthBody, ResponseCarriesExactlyTheFourLinesAndTheBody) {
  const std::string body = R"({"status":"healthy","mode":"worker"})";
  EXPECT_EQ(health_response(body),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
            "Connection: close\r\n\r\n" +
                body);
  // Multi-byte text counts in bytes.
  const std::string wide = "{\"x\":\"\xC3\xA9\"}";
  // The text has nine characters, but the accented letter takes two bytes in UTF-8, so the length
  // must be 10. A count of characters would make clients cut off the closing brace.
  EXPECT_NE(health_response(wide).find("Content-Length: 10\r\n"), std::string::npos);
}

// Ten values are enough to see the cap hold: 3200 would double to 6400, is cut to 5000, and then
// stays there for the remaining steps.
TEST(HealthBackoff, DoublesFromFiftyMillisecondsAndStaysAtFiveSeconds) {
  std::vector<long> seen;
  std::chrono::milliseconds b = kHealthBackoffStart;
  for (int i = 0; i < 10; ++i) {
    // The value is recorded before it is advanced, so the first entry is the starting delay
    // itself.
    seen.push_back(static_cast<long>(b.count()));
    b = next_health_backoff(b);
  }
  EXPECT_EQ(seen, (std::vector<long>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

// ---- listener ----

// Collects the log lines of the process while a test runs.
class LogCapture {
 public:
  LogCapture() {
    log::install_for_tests(log::Config{});
    // The sink keeps a pointer to this object, so the capture must stay at one address for as long
    // as the sink is installed. Lines can arrive from the context's threads, hence the lock.
    log::set_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    // The sink goes first, while the mutex and the vector still exist. The members are destroyed
    // after this body has run.
    log::set_sink_for_tests({});
    log::uninstall_for_tests();
  }
  // Counts lines and not occurrences: a line that holds the text twice still adds one.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Counts every line kept since construction, so a line logged before the call satisfies the wait
  // at once. For the same reason `times` is a total: waiting for a second listening line takes 2,
  // not 1. Returns false when the limit runs out.
  bool wait_for(std::string_view needle, std::size_t times = 1, std::chrono::milliseconds limit = 30s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
      return n >= times;
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    return lines_;
  }

 private:
  // Mutable so that the const query methods can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A loopback TCP client on plain sockets, so the test owns every byte it sends.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    // Close-on-exec keeps this descriptor out of programs started by the test. An inherited copy
    // would hold the connection open after close().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded here, so the test decides whether it is fatal.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  // Loops because one call may take only part of the bytes. An error ends the loop silently, since
  // the server may answer and close before it has taken the whole request. MSG_NOSIGNAL makes that
  // case an error return instead of a SIGPIPE that would end the test process.
  void send(std::string_view bytes) const {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Closes the sending direction only: the server sees the end of the request at once, while this
  // side can still receive the answer.
  void shutdown_send() const { ::shutdown(fd_, SHUT_WR); }
  void close() {
    // The destructor calls close() again after an explicit one. The -1 set below makes the second
    // call do nothing, so a descriptor number reused elsewhere is not closed by mistake.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything until the server closes, or what came before `limit` ran out.
  struct Reply {
    std::string bytes;
    // Stays false when the time limit ended the read, which tells a server that closed from one
    // that went quiet.
    bool closed = false;  // end of stream or reset seen
  };
  // The limit covers the whole read and not each receive. The remaining time is worked out again
  // on every round, so a server that trickles bytes cannot stretch it.
  Reply read_all(std::chrono::milliseconds limit = 5s) const {
    Reply r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions of a millisecond, so less than one millisecond left counts as
      // none.
      if (left.count() <= 0) return r;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly end of stream and a negative value an error such as a reset. Both count
      // as closed, and the bytes received before are kept.
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

using testing::free_port;

// A listening socket held by the test (a stand-in for another process on the port).
class PortSquatter {
 public:
  explicit PortSquatter(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Holding the port needs both steps: the squatter counts as bound only when it is also
    // listening.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortSquatter() { release(); }
  bool bound() const { return bound_; }
  // Frees the port for the endpoint. The destructor may call it again, which does nothing once the
  // descriptor is -1.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

testing::ProcessResult curl(std::vector<std::string> args) {
  testing::ProcessOptions options;
  options.args = std::move(args);
  // Bounds the run so that an endpoint that does not answer fails the test instead of hanging it.
  options.timeout = 10s;
  return testing::run_process("/usr/bin/curl", options);
}

// A handover whose flags the test flips; waiters poll, which is enough for a test double.
class FakeHandover : public HealthHandover {
 public:
  explicit FakeHandover(bool replacement) : replacement_(replacement) {}
  bool is_replacement() const override { return replacement_; }
  bool yield_requested() const override { return yield_.load(); }
  // Like a notifier with one stored permit: a change made while nobody waited is not lost.
  asio::awaitable<void> changed() override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Compares the number of changes made with the number already reported. With version_ at 3 and
    // seen_ at 2 it returns without waiting, which is how a change made between two waits is kept.
    while (version_.load() == seen_.load()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Takes the current version and not seen_ + 1, so several changes between two waits wake the
    // waiter once. A cancelled timer wait throws before this line, which leaves the change pending
    // for the next call.
    seen_ = version_.load();
  }
  asio::awaitable<void> wait_idle() override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Looks at the in-progress flag alone, so the yield flag has no effect on this wait.
    while (in_progress_.load()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  void set(bool in_progress, bool yield) {
    in_progress_ = in_progress;
    yield_ = yield;
    // Raised after both flags are stored, so a waiter that sees the new version also reads the new
    // flags. Raised first, it could wake the waiter to old values.
    ++version_;
  }

 private:
  bool replacement_;
  // These are atomic because the test's thread writes them while coroutines read them on the
  // context's threads.
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> yield_{false};
  std::atomic<unsigned> version_{0};
  std::atomic<unsigned> seen_{0};
};

class HealthEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several threads, as the runtime's main context has: the endpoint must not rely on
    // being started from a strand.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  void TearDown() override {
    // Stopping makes run() return even though the endpoint is still waiting for clients. Joining
    // comes next, so no thread is inside the context when the members are destroyed.
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts serve_health on 127.0.0.1:`port` (0: any); returns the first bound port, or 0
  // when the endpoint ended without binding.
  std::uint16_t start(HealthEndpointOptions options, std::uint16_t port = 0) {
    options.state = &state_;
    // Shared with the callbacks because they can outlive this call: an endpoint that yields its
    // port reports listening again later, long after start() has returned.
    auto first = std::make_shared<std::promise<std::uint16_t>>();
    auto fulfilled = std::make_shared<std::atomic<bool>>(false);
    options.on_listening = [first, fulfilled](std::uint16_t p) {
      // Setting a promise twice throws. The exchange lets the first caller through, so a second
      // listening report, or the end of the endpoint after it has listened, is ignored.
      if (!fulfilled->exchange(true)) first->set_value(p);
    };
    asio::co_spawn(ctx_, serve_health("127.0.0.1", port, std::move(options)),
                   [this, first, fulfilled](std::exception_ptr) {
                     // Stored before the promise is set, so a caller that gets 0 because the
                     // endpoint ended can rely on ended_ being true.
                     ended_ = true;
                     if (!fulfilled->exchange(true)) first->set_value(0);
                   });
    auto f = first->get_future();
    // A timeout also gives 0, so 0 alone does not prove that the endpoint ended. Tests that need
    // to know look at ended_ too.
    if (f.wait_for(10s) != std::future_status::ready) return 0;
    return f.get();
  }

  // Built from the state as it is now, so a test must not change the state between a request and
  // the comparison.
  std::string expected_response() const { return health_response(state_.body()); }

  // Declared before the context on purpose. Members are destroyed in reverse order, so coroutines
  // still suspended in the context go away while the state and the log capture they use exist.
  HealthState state_;
  LogCapture logs_;
  std::atomic<bool> ended_{false};
  asio::io_context ctx_;
  // Without this guard the threads' run() calls would return at once, since they start before any
  // work is posted.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
};

TEST_F(HealthEndpoint, CurlGetsTheSameAnswerForEveryMethodAndPath) {
  const std::uint16_t port = start({});
  ASSERT_NE(port, 0);
  EXPECT_EQ(logs_.count("health endpoint listening"), 1u);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Changed after the endpoint is listening, so the answers show that the body is made from the
  // current state and not fixed at start.
  state_.set_awaiting_enrollment(true);
  state_.set_controller_count(3);
  const std::vector<std::vector<std::string>> invocations = {
      {"-sS", "-i", url + "/"},
      {"-sS", "-i", url + "/some/deep/path?x=1"},
      {"-sS", "-i", "-X", "POST", "--data", "{\"a\":1}", url + "/health"},
      {"-sS", "-i", "-X", "DELETE", url + "/"},
  };
  for (const auto& args : invocations) {
    auto r = curl(args);
    ASSERT_TRUE(r.exited) << args.back();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The -i option puts the status line and headers on standard output, so this compares the
    // whole response byte for byte.
    EXPECT_EQ(r.out, expected_response()) << args.back();
  }
}

TEST_F(HealthEndpoint, RawClientsGetTheAnswerAndTheServerCloses) {
  const std::uint16_t port = start({});
  ASSERT_NE(port, 0);
  state_.set_protocol_mismatch("expected-rev", "received-rev");
  struct Case {
    const char* name;
    std::string request;
    // Ends the request for the case that sends nothing. Without it that client would wait for the
    // endpoint's read timeout.
    bool shut_send;
  };
  const std::vector<Case> cases = {
      {"nothing, send side shut", "", true},
      {"garbage", "\x01\x02 not http at all\r\n\r\n", false},
      {"more than 1024 bytes", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", false},
      {"HEAD request", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.request);
    if (c.shut_send) client.shutdown_send();
    auto reply = client.read_all();
    // The HEAD request is held to the same text as the others, so it gets the body too. The
    // endpoint does not interpret the method.
    EXPECT_EQ(reply.bytes, expected_response()) << c.name;
    EXPECT_TRUE(reply.closed) << c.name;
  }
  // Both sides of the comparison above come from the same state, so this confirms that the text
  // compared was really the degraded one.
  EXPECT_NE(expected_response().find(R"("status":"degraded")"), std::string::npos);
}

TEST_F(HealthEndpoint, SilentClientIsAnsweredAfterTheReadTimeout) {
  HealthEndpointOptions options;
  // Far below the ten seconds the client is ready to wait, so a reply shows the endpoint's own
  // timeout at work.
  options.read_timeout = 150ms;
  const std::uint16_t port = start(options);
  ASSERT_NE(port, 0);
  RawClient idle(port);
  ASSERT_TRUE(idle.connected());
  // The client keeps its side open and sends nothing.
  auto reply = idle.read_all(10s);
  EXPECT_EQ(reply.bytes, expected_response());
  EXPECT_TRUE(reply.closed);
}

TEST_F(HealthEndpoint, ConnectionsBeyondTheCapAreClosedUnanswered) {
  HealthEndpointOptions options;
  // Longer than the test should last, so the silent clients keep their slots until the test
  // releases them.
  options.read_timeout = 60s;
  options.max_connections = 2;
  const std::uint16_t port = start(options);
  ASSERT_NE(port, 0);
  // Both stay silent and fill the two slots. The server has to take them in before the third
  // client, which is why they connect first.
  RawClient first(port), second(port);
  ASSERT_TRUE(first.connected() && second.connected());

  RawClient over(port);
  ASSERT_TRUE(over.connected());
  auto refused = over.read_all(5s);
  EXPECT_TRUE(refused.closed);
  // An empty reply together with closed set tells a refusal from a read that merely timed out.
  EXPECT_EQ(refused.bytes, "");

  // A client that goes away frees its slot; new clients are answered again.
  first.shutdown_send();
  EXPECT_EQ(first.read_all().bytes, expected_response());
  first.close();
  std::string answered;
  // The slot may be freed slightly after the client has seen the close, so a new client can still
  // be refused for a moment. A refusal reads as an empty reply and is tried again after 10 ms, up
  // to 100 times.
  for (int attempt = 0; attempt < 100 && answered.empty(); ++attempt) {
    RawClient next(port);
    next.shutdown_send();
    answered = next.read_all().bytes;
    if (answered.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered, expected_response());

  // The client that stayed inside the cap still gets its answer.
  second.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(second.read_all().bytes, expected_response());
}

TEST_F(HealthEndpoint, PortInUseDisablesTheEndpointOnce) {
  const std::uint16_t port = free_port();
  PortSquatter squatter(port);
  ASSERT_TRUE(squatter.bound());
  // The 0 comes from the completion handler in start(): with no handover given, a failed bind ends
  // the endpoint instead of being retried.
  EXPECT_EQ(start({}, port), 0);
  EXPECT_TRUE(ended_.load());
  EXPECT_EQ(logs_.count("health port unavailable, endpoint disabled"), 1u);
  EXPECT_EQ(logs_.count("health endpoint listening"), 0u);
  const auto lines = logs_.lines();
  ASSERT_FALSE(lines.empty());
  // The failure must be the last line logged, and it has to carry the log target and the port.
  EXPECT_NE(lines.back().find("gpu_quorvel_worker::health"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("port=" + std::to_string(port)), std::string::npos) << lines.back();
}

TEST_F(HealthEndpoint, BindTextIsAnyAddressOfTheHost) {
  // IPv6 loopback listens; an address this host does not have disables the endpoint.
  HealthEndpointOptions options;
  // Set by hand because this test starts the endpoint without start(), which would fill it in.
  options.state = &state_;
  std::promise<std::uint16_t> v6_port;
  options.on_listening = [&](std::uint16_t p) { v6_port.set_value(p); };
  // The options are passed as a copy, since the second endpoint below uses them again.
  asio::co_spawn(ctx_, serve_health("::1", 0, options), asio::detached);
  auto f = v6_port.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const std::string url = "http://[::1]:" + std::to_string(f.get()) + "/";
  // The -g option stops curl from reading the brackets of the IPv6 address as a range pattern.
  auto r = curl({"-sS", "-i", "-g", url});
  EXPECT_EQ(r.out, expected_response()) << r.err;

  std::promise<void> done;
  // Cleared because the callback sets a promise that is already fulfilled, and a second call would
  // throw.
  options.on_listening = nullptr;
  asio::co_spawn(ctx_, serve_health("192.0.2.1", 0, options), [&](std::exception_ptr) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(logs_.count("health port unavailable, endpoint disabled"), 1u);
}

TEST_F(HealthEndpoint, ReplacementRetriesUntilThePredecessorLetsGo) {
  const std::uint16_t port = free_port();
  PortSquatter predecessor(port);
  ASSERT_TRUE(predecessor.bound());
  HealthEndpointOptions options;
  // Being a replacement is what turns the bind failure into a retry. The same failure without a
  // handover ends the endpoint in the port-in-use test.
  options.handover = std::make_shared<FakeHandover>(/*replacement=*/true);
  std::promise<std::uint16_t> listening;
  std::atomic<bool> once{false};
  options.state = &state_;
  options.on_listening = [&](std::uint16_t p) {
    if (!once.exchange(true)) listening.set_value(p);
  };
  asio::co_spawn(ctx_, serve_health("127.0.0.1", port, options), asio::detached);
  // The port is released only after this line shows that an attempt has failed. Released earlier,
  // the first bind could succeed and the retry would go untested.
  ASSERT_TRUE(logs_.wait_for("health port unavailable during handover, retrying"));
  EXPECT_EQ(logs_.count("health endpoint listening"), 0u);
  predecessor.release();
  auto f = listening.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), port);
  RawClient client(port);
  client.shutdown_send();
  EXPECT_EQ(client.read_all().bytes, expected_response());
}

TEST_F(HealthEndpoint, YieldsThePortDuringAHandoverAndTakesItBack) {
  auto handover = std::make_shared<FakeHandover>(/*replacement=*/false);
  HealthEndpointOptions options;
  options.handover = handover;
  const std::uint16_t port = free_port();
  // A known port is used instead of 0 because the squatter below has to bind the same one.
  ASSERT_EQ(start(options, port), port);

  handover->set(/*in_progress=*/true, /*yield=*/true);
  ASSERT_TRUE(logs_.wait_for("health endpoint yielded to handover replacement"));
  // The replacement can bind the port now (the socket closes right after the log line).
  std::optional<PortSquatter> replacement;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The previous squatter is destroyed before the new one is built, so a failed attempt closes
    // its socket before the port is tried again.
    replacement.emplace(port);
    if (replacement->bound()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(replacement->bound());

  // The handover is abandoned while the replacement still holds the port: retry, then
  // listen again once it is free.
  handover->set(/*in_progress=*/false, /*yield=*/false);
  ASSERT_TRUE(logs_.wait_for("health port unavailable during handover, retrying")) << ::testing::PrintToString(logs_.lines());
  replacement->release();
  // The total is 2 because start() already caused one listening line. The second one proves that
  // the port was taken back.
  ASSERT_TRUE(logs_.wait_for("health endpoint listening", 2, 10s));
  RawClient client(port);
  client.shutdown_send();
  EXPECT_EQ(client.read_all().bytes, expected_response());
}

// Every accept races a handover-flag wait; the loser of each round is cancelled while the
// winner completes, from whichever of the context's threads ran it. Flags flip all the
// while, so both orders happen many times; each client must still get its answer.
TEST_F(HealthEndpoint, AnswersEveryClientWhileHandoverFlagsKeepChanging) {
  auto handover = std::make_shared<FakeHandover>(/*replacement=*/false);
  HealthEndpointOptions options;
  options.handover = handover;
  const std::uint16_t port = start(options);
  ASSERT_NE(port, 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      // Both flags stay false, so the endpoint is woken by the change count alone and has no
      // reason to give up the port.
      handover->set(/*in_progress=*/false, /*yield=*/false);
      // Much shorter than the 5 ms poll in FakeHandover, so nearly every poll finds a change.
      std::this_thread::sleep_for(200us);
    }
  });
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    RawClient client(port);
    // Leaves the loop instead of asserting. An early return with the flipper still running would
    // destroy a joinable thread, which ends the process.
    if (!client.connected()) break;
    client.shutdown_send();
    if (client.read_all().bytes == expected_response()) ++answered;
  }
  stop = true;
  // The thread uses local variables of this test, so it must be finished before they go out of
  // scope.
  flipper.join();
  EXPECT_EQ(answered, 300);
}

}  // namespace
}  // namespace quorvel::core
