// The connect loop against the TLS test controller with real sessions: URL rotation and
// back-off growth on connection errors, the waits after rejections and refused
// certificates, a leader redirect used once, a protocol mismatch, re-enrollment after the
// controller replaced its CA, and the parked state after a tokenless refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/async.hpp"
#include "core/frame_fixture.hpp"
#include "core/health.hpp"
#include "identity/identity.hpp"
#include "link/connect_loop.hpp"
#include "link/self_heal.hpp"
#include "identity/discovery_udp.hpp"
#include "support/controller_options.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/session_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::link {
namespace {

using namespace std::chrono_literals;
using testing::TestController;

// What the loop did: the URL of every attempt and every wait, in order.
struct Trace {
  // Guards `urls` and `waits`, which the loop's hooks fill in the background while the test thread
  // reads them.
  std::mutex lock;
  std::vector<std::string> urls;
  std::vector<std::chrono::milliseconds> waits;
  // Compared with the number of URLs just after one is added, so 0 can't match and leaves the loop
  // running until `stop_loop()`.
  std::size_t stop_after = 0;
  base::Notify stop;

  // Returns a copy taken under the lock, so a test can index it while the loop may still be adding
  // attempts.
  std::vector<std::string> attempt_urls() {
    std::lock_guard g(lock);
    return urls;
  }
  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard g(lock);
    return waits;
  }
};

// Replaces every wait of the loop, so a 900 s back-off costs about a millisecond. It still
// suspends, which gives the stop notification a chance to win.
boost::asio::awaitable<void> short_pause() { co_await steady_sleep(1ms); }

// Races the loop against the trace's stop notification. An error comes back only if the loop
// itself ended with one; a stop, or a loop that ended without an error, gives nullopt. Tests
// therefore read nullopt as "no error", not as proof of which side finished.
boost::asio::awaitable<std::optional<core::WorkerError>> run_until_stopped(core::WorkerConfig config,
                                                                            core::SharedGpuProvider gpu,
                                                                            ConnectLoopOptions options,
                                                                            std::shared_ptr<Trace> trace) {
  auto loop = controller_connect_loop(std::move(config), std::move(gpu), std::move(options));
  auto stopped = trace->stop.notified();
  auto first = co_await base::select(std::move(loop), std::move(stopped));
  if (first.index() == 0 && !std::get<0>(first)) co_return std::get<0>(first).error();
  co_return std::nullopt;
}

// Each test gets a running TLS controller and a stored identity that trusts it. Tests change the
// controller's replies or the loop's hooks, run the loop in the background and then compare the
// trace and the log lines.
class ConnectLoopTest : public testing::FrameTest {
 protected:
  ConnectLoopTest()
      : server_(ca_.server_leaf()),
        client_(ca_.client_leaf("worker-1")),
        controller_(testing::controller_options(ca_, server_)) {
    // Needs the controller's port and the temporary folder, so it runs in the constructor body,
    // after all members exist.
    persist_identity(ca_, client_);
    // The health state is reached through free functions and isn't part of the fixture, so a flag
    // left by a test that parked the loop has to be cleared here.
    core::set_health_awaiting_enrollment(false);
  }

  // Stores an identity the way an enrollment reply would. The root and its pin come from `ca`, so
  // calling it again with another CA moves the node's trust to that CA.
  void persist_identity(const testing::TestCa& ca, const testing::Issued& client) {
    identity::EnrollResponse reply{"worker-1", "org-1", "worker", client.chain(testing::Chain::LeafIntermediate),
                                   ca.root_pem(), ca.root_pin(), "2099-01-01T00:00:00Z"};
    auto stored = identity::persist_identity_in(identity_dir(), "127.0.0.1", controller_.port(), client.key_pem, reply);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  std::filesystem::path identity_dir() const { return dir_ / "identity"; }

  // Options recording every attempt and wait; the loop stops at attempt `stop_after`.
  ConnectLoopOptions options(std::size_t stop_after) {
    // The hooks below capture the Trace that `trace_` points to at this call. A test that swaps
    // `trace_` has to do so before asking for options.
    trace_->stop_after = stop_after;
    ConnectLoopOptions o;
    o.identity_dir = identity_dir();
    // Does nothing, so no renewal runs beside the loop.
    o.start_renewal = [](std::filesystem::path) {};
    o.now_unix_ms = [] { return std::int64_t{0}; };  // no jitter
    // Records the wait the loop asked for and then pauses only briefly. Tests compare the
    // requested durations, not elapsed time.
    o.sleep = [trace = trace_](std::chrono::steady_clock::duration d) {
      std::lock_guard g(trace->lock);
      trace->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return short_pause();
    };
    // The stop is signalled as attempt `stop_after` begins. That attempt may still fail and record
    // a wait, or even be followed by another one, before the stop wins. With 3, two waits are
    // certain and more are possible, so tests check for at least that many entries.
    o.on_attempt = [trace = trace_](const std::string& url) {
      std::lock_guard g(trace->lock);
      trace->urls.push_back(url);
      if (trace->urls.size() == trace->stop_after) trace->stop.notify_one();
    };
    // The default answer keeps tests away from real discovery; those that need another outcome
    // replace this hook.
    o.lan_reenroll = [](std::string, std::string, core::WorkerConfig, core::SharedGpuProvider) {
      return lan_result(LanReenrollResult::NotReady);
    };
    return o;
  }

  // The hooks are plain lambdas that return this coroutine's awaitable. The result is a by-value
  // parameter kept in the coroutine frame, so nothing depends on the lambda's captures once the
  // call has returned.
  static boost::asio::awaitable<LanReenrollResult> lan_result(LanReenrollResult r) { co_return r; }
  static boost::asio::awaitable<bool> done(bool r) { co_return r; }

  // The loop in the background until stop_loop().
  std::future<std::optional<core::WorkerError>> start_loop(core::WorkerConfig config, ConnectLoopOptions o) {
    // Shared because the promise has to live in the background coroutine after this function has
    // returned the future.
    auto promise = std::make_shared<std::promise<std::optional<core::WorkerError>>>();
    auto future = promise->get_future();
    // This lambda is a coroutine and must stay without captures: the lambda object dies when
    // `start_loop` returns, while its parameters live on in the coroutine frame.
    auto body = [](std::shared_ptr<std::promise<std::optional<core::WorkerError>>> promise,
                   boost::asio::awaitable<std::optional<core::WorkerError>> task) -> boost::asio::awaitable<void> {
      auto result = co_await std::move(task);
      promise->set_value(std::move(result));
    };
    auto task = run_until_stopped(std::move(config), gpu_, std::move(o), trace_);
    base::spawn(runtime_.executor(), body(promise, std::move(task)));
    return future;
  }
  std::optional<core::WorkerError> stop_loop(std::future<std::optional<core::WorkerError>>& future) {
    // Wakes the select in `run_until_stopped`, which drops the loop wherever it is waiting, also
    // when it is parked.
    trace_->stop.notify_one();
    // On a timeout `get()` is skipped, since it would block the test run for good. After a normal
    // return the future is used up, so a test stops its loop once.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "loop did not stop";
      return std::nullopt;
    }
    return future.get();
  }

  // Runs until the loop reaches attempt `stop_after` (or returns).
  std::optional<core::WorkerError> run_loop(core::WorkerConfig config, ConnectLoopOptions o) {
    // Suits tests whose loop ends by itself through `stop_after` or an error. With `options(0)`
    // and a loop that keeps retrying it would run into the timeout.
    auto future = start_loop(std::move(config), std::move(o));
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "loop did not reach its stop";
      // After the failure is noted the loop is still stopped, so that it doesn't go on using the
      // fixture.
      return stop_loop(future);
    }
    return future.get();
  }

  // Port 1 on the loopback address, where the tests count on the connection being refused.
  std::string closed_url() const { return "wss://127.0.0.1:1/ws/worker"; }

  // Declaration order matters here: the CA issues both certificates and the controller is built
  // from the CA and the server certificate, so `ca_` must come first and `controller_` after
  // `server_`.
  testing::TestCa ca_;
  testing::Issued server_;
  testing::Issued client_;
  TestController controller_;
  testing::TempDir dir_;
  // Built from the path of `dir_`, so it has to stay below it.
  testing::SessionEnv env_{dir_.path()};
  std::shared_ptr<testing::FakeGpuProvider> gpu_ = std::make_shared<testing::FakeGpuProvider>();
  // A shared pointer, because the hooks and the background coroutine hold the trace as well and
  // one test replaces it between cases.
  std::shared_ptr<Trace> trace_ = std::make_shared<Trace>();
};

TEST(ConnectLoopRules, ReconnectDelaysAndBackoffGrowth) {
  // These values are in seconds. Each one is the back-off that the next failure starts from, which
  // is why a plain reconnect resets it to 1.
  EXPECT_EQ(reconnect_delay(SessionOutcome{SessionOutcome::Reconnect{}}), 1u);
  EXPECT_EQ(reconnect_delay(SessionOutcome{SessionOutcome::Rejected{}}), 30u);
  EXPECT_EQ(reconnect_delay(SessionOutcome{SessionOutcome::CertificateRefused{"x"}}), 30u);
  // This isn't the pause before a redirect is followed; the redirect test below sees 250 ms for
  // that.
  EXPECT_EQ(reconnect_delay(SessionOutcome{SessionOutcome::Redirect{"u"}}), 1u);
  EXPECT_EQ(reconnect_delay(SessionOutcome{SessionOutcome::ProtocolMismatch{}}), 900u);
  // Jitter is the wall clock's milliseconds; the cap holds with it.
  EXPECT_EQ(next_backoff(1000ms, 1'700'000'000'999), 2999ms);
  // Doubling gives 32000 ms and the jitter adds 500 ms; the cap brings both down to 30000 ms.
  EXPECT_EQ(next_backoff(16000ms, 1'700'000'000'500), 30000ms);
  // Even the 15 minutes left by a protocol mismatch fall back to the 30 s cap on the next growth.
  EXPECT_EQ(next_backoff(900'000ms, 0), 30000ms);
  // A clock before the epoch adds no jitter and can't shorten the wait: 2 × 1000 + 0 = 2000 ms.
  EXPECT_EQ(next_backoff(1000ms, -5), 2000ms);
}

TEST_F(ConnectLoopTest, ConnectionErrorsAlternateUrlsAndBackOffToThirtySeconds) {
  core::WorkerConfig config;
  // Two spellings on purpose. A bare host and port and an https URL with a trailing slash must
  // both become the wss worker URL expected below.
  config.controller_urls = {"127.0.0.1:1", "https://127.0.0.1:2/"};
  // Nine attempts have eight waits between them, enough to go through the doubling and stay at the
  // cap for three.
  auto error = run_loop(config, options(9));
  EXPECT_FALSE(error);
  const std::vector<std::string> a_b = {"wss://127.0.0.1:1/ws/worker", "wss://127.0.0.1:2/ws/worker"};
  auto urls = trace_->attempt_urls();
  ASSERT_GE(urls.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(urls[i], a_b[i % 2]) << i;
  auto waits = trace_->recorded_waits();
  // A ninth wait may have been recorded before the stop won, so the list is cut to the eight that
  // are certain.
  waits.resize(8);
  // The wait doubles from 1 s to 16 s; the next step would be 32 s and is capped at 30 s. The
  // clock hook returns 0, so the values are exact.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms,
                                                           30000ms}));
  // Every failed attempt is logged; the ninth may or may not have failed before the stop won.
  auto errors = log_lines_with("connection error").size();
  // Eight attempts must have failed for the ninth to begin, and no attempt may log more than one
  // error.
  EXPECT_GE(errors, 8u);
  EXPECT_LE(errors, urls.size());
}

TEST_F(ConnectLoopTest, RejectionWaitsThirtySecondsAndMovesToTheNextUrl) {
  controller_.reply_register_rejected({{"reason", "node disabled"}});
  core::WorkerConfig config;
  // The rejecting controller comes first and a dead address second, so the trace shows both the
  // move after a rejection and the return to the start of the list.
  config.controller_urls = {controller_.ws_url(), closed_url()};
  EXPECT_FALSE(run_loop(config, options(3)));
  auto urls = trace_->attempt_urls();
  ASSERT_GE(urls.size(), 3u);
  EXPECT_EQ(urls[0], controller_.ws_url());
  EXPECT_EQ(urls[1], closed_url());
  EXPECT_EQ(urls[2], controller_.ws_url());
  auto waits = trace_->recorded_waits();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 30000ms);
  // The connection error right after a 30 s wait waits 30 s again (the doubling is capped).
  EXPECT_EQ(waits[1], 30000ms);
  EXPECT_EQ(log_lines_with("registration rejected — backing off 30s").size(), 1u);
}

TEST_F(ConnectLoopTest, RedirectIsUsedForOneAttemptAndKeepsTheBackoff) {
  // The rejection carries a leader address without a scheme; the loop has to build the full worker
  // URL from it. Nothing is expected to listen on port 3, so following it fails.
  controller_.reply_register_rejected({{"leader_addr", "127.0.0.1:3"}});
  core::WorkerConfig config;
  config.controller_urls = {controller_.ws_url()};
  EXPECT_FALSE(run_loop(config, options(4)));
  auto urls = trace_->attempt_urls();
  ASSERT_GE(urls.size(), 4u);
  EXPECT_EQ(urls[0], controller_.ws_url());
  EXPECT_EQ(urls[1], "wss://127.0.0.1:3/ws/worker");
  // With a single configured URL, coming back here shows that the redirect target wasn't added to
  // the rotation. The controller then redirects again, which explains the fourth URL.
  EXPECT_EQ(urls[2], controller_.ws_url());
  EXPECT_EQ(urls[3], "wss://127.0.0.1:3/ws/worker");
  auto waits = trace_->recorded_waits();
  ASSERT_GE(waits.size(), 3u);
  // Redirect pause, then the failed redirect target waits the untouched first back-off.
  EXPECT_EQ(waits[0], 250ms);
  EXPECT_EQ(waits[1], 1000ms);
  // The second redirect pauses for the same 250 ms; the failure in between did not lengthen it.
  EXPECT_EQ(waits[2], 250ms);
}

TEST_F(ConnectLoopTest, RefusedCertificateWithoutEnrollmentFileWaitsThirtySeconds) {
  // Answers the registration with a close frame instead of a message. Returning nullopt means that
  // no reply text is sent besides it.
  controller_.reply_to("worker:register", [this](const testing::RecordedMessage&) -> std::optional<std::string> {
    controller_.send_close(4401, "certificate revoked");
    return std::nullopt;
  });
  core::WorkerConfig config;
  // No `self_enroll_file` is set, so the loop has nothing to re-enroll with and has to wait.
  config.controller_urls = {controller_.ws_url()};
  auto o = options(2);
  EXPECT_FALSE(run_loop(config, std::move(o)));
  auto waits = trace_->recorded_waits();
  ASSERT_GE(waits.size(), 1u);
  EXPECT_EQ(waits[0], 30000ms);
  auto refused = log_lines_with("controller refused the connection");
  ASSERT_EQ(refused.size(), 1u);
  // The reason text of the close frame must reach the log field, where an operator can see why the
  // node was turned away.
  EXPECT_EQ(refused[0]["fields"]["reason"], "certificate revoked");
  EXPECT_EQ(log_lines_with(std::string("this node was removed or its certificate revoked — re-enroll with a fresh token "
                                       "(on the controller: Nodes & GPU → Add nodes; on this host: wipe the identity dir "
                                       "then 'sudo vrel install --mode worker --controller <url> --enroll-token "
                                       "<token>'). Backing off 30s."))
                .size(),
            1u);
}

TEST_F(ConnectLoopTest, RefusedCertificateRetriesAtOnceAfterLocalReenrollment) {
  controller_.reply_to("worker:register", [this](const testing::RecordedMessage& m) -> std::optional<std::string> {
    // Only the first connection is refused. The second stays open without a reply, which keeps the
    // loop inside a session until the test stops it.
    if (m.connection == 1) controller_.send_close(4401, "");
    return std::nullopt;
  });
  core::WorkerConfig config;
  config.controller_urls = {controller_.ws_url()};
  config.self_enroll_file = (dir_ / "token").string();
  // No attempt limit: the test itself decides when to stop, after it has seen the second
  // connection.
  auto o = options(0);
  auto seen = std::make_shared<std::vector<std::optional<std::string>>>();
  // Stands in for the real re-enrollment: it notes the pin it was given and reports success, so
  // the token file needn't exist.
  o.local_reenroll = [seen](core::WorkerConfig, std::string, std::optional<std::string> pin) {
    seen->push_back(pin);
    return done(true);
  };
  auto loop = start_loop(config, std::move(o));
  EXPECT_TRUE(controller_.wait_for_connections(2, 30s));
  EXPECT_FALSE(stop_loop(loop));
  // No recorded wait means that the retry followed the re-enrollment directly, without the 30 s of
  // the previous test.
  EXPECT_TRUE(trace_->recorded_waits().empty());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], std::nullopt);  // a refused certificate has no dead pin
}

TEST_F(ConnectLoopTest, ProtocolMismatchWithoutUsableOfferWaitsFifteenMinutes) {
  controller_.reply_register_rejected(
      {{"type", "protocol_mismatch"}, {"expectedRevision", "r9"}, {"receivedRevision", "r1"}, {"buildId", "  "}});
  // The build id in the reply above is just two blanks. It must count as no offer, so the loop
  // goes to the long wait instead of trying an update.
  core::WorkerConfig config;
  config.controller_urls = {controller_.ws_url()};
  EXPECT_FALSE(run_loop(config, options(2)));
  auto waits = trace_->recorded_waits();
  ASSERT_GE(waits.size(), 1u);
  EXPECT_EQ(waits[0], 900'000ms);
  // The mismatch is also published in the health state, with both revisions taken from the
  // controller's reply.
  auto report = core::health_state().protocol_mismatch();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->expected_revision, "r9");
  EXPECT_EQ(report->received_revision, "r1");
  auto warned = log_lines_with("worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 minutes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["fields"]["controller"], controller_.ws_url());
}

TEST_F(ConnectLoopTest, ProcessRuntimeRefusesTheOfferedBuildWithoutDownloading) {
  // No self-updater is supplied, as in the daemon: the configured runtime decides.
  testing::ScopedEnv runtime("VREL_ENGINE_RUNTIME", "process");
  testing::ScopedEnv release("VREL_CONTROLLER_RELEASE_URL", std::nullopt);
  // The self-heal code remembers earlier tries across calls. Clearing that before and after keeps
  // this test independent of others, and others independent of it.
  reset_self_heal_memory();
  controller_.reply_register_rejected({{"type", "protocol_mismatch"},
                                       {"expectedRevision", "r9"},
                                       {"receivedRevision", "r1"},
                                       {"releaseBase", "http://127.0.0.1:1/releases"},
                                       {"buildId", "20990101000000-offered"}});
  core::WorkerConfig config;
  config.controller_urls = {controller_.ws_url()};
  EXPECT_FALSE(run_loop(config, options(2)));
  reset_self_heal_memory();
  auto failed = log_lines_with("protocol self-heal failed");
  ASSERT_EQ(failed.size(), 1u);
  // This wording shows that the refusal came from the runtime setting. A download attempt from the
  // unreachable release address would have failed with a different error.
  EXPECT_EQ(failed[0]["fields"]["error"], "self-update unavailable in immutable process runtime");
  EXPECT_EQ(failed[0]["fields"]["build"], "20990101000000-offered");
  auto waits = trace_->recorded_waits();
  ASSERT_GE(waits.size(), 1u);
  // A failed self-heal ends in the same 15 minute wait as a mismatch without an offer.
  EXPECT_EQ(waits[0], 900'000ms);
}

TEST_F(ConnectLoopTest, ReplacedCaIsRecoveredByLanReenrollment) {
  testing::TestCa replacement;
  auto new_server = replacement.server_leaf();
  // From here the controller presents a chain of the new CA and checks clients against the new
  // bundle, while the stored identity still pins the old root. Both directions of the TLS
  // handshake would fail with the old identity.
  controller_.replace_ca({new_server.chain(testing::Chain::LeafIntermediateRoot), new_server.key_pem},
                         replacement.bundle_pem());
  auto o = options(0);
  auto dead = std::make_shared<std::string>();
  auto new_client = replacement.client_leaf("worker-1");
  // The replacement CA and certificate are captured by value, so the hook has its own copies when
  // it runs in the background. It must store the new identity before it reports success, because
  // the loop's next attempt relies on it.
  o.lan_reenroll = [this, dead, replacement, new_client](std::string url, std::string dead_pin, core::WorkerConfig,
                                                         core::SharedGpuProvider) {
    *dead = dead_pin;
    EXPECT_EQ(url, controller_.ws_url());
    persist_identity(replacement, new_client);
    return lan_result(LanReenrollResult::Reenrolled);
  };
  auto loop = start_loop(core::WorkerConfig{}, std::move(o));
  // The identity's own URL is used both times; the second attempt gets through.
  EXPECT_TRUE(controller_.wait_for_message("worker:register", 30s));
  // A registration message could arrive only after a full handshake with the new identity, so the
  // loop can be stopped now.
  EXPECT_FALSE(stop_loop(loop));
  // The pin handed to the hook is that of the old root, the one the controller no longer presents.
  EXPECT_EQ(*dead, ca_.root_pin());
  EXPECT_TRUE(trace_->recorded_waits().empty());
  EXPECT_EQ(trace_->attempt_urls(), (std::vector<std::string>{controller_.ws_url(), controller_.ws_url()}));
  EXPECT_EQ(log_lines_with("the controller does not present the pinned CA — this identity's trust anchor is dead").size(), 1u);
}

TEST_F(ConnectLoopTest, TokenRequiredAfterReplacedCaParksTheLoop) {
  testing::TestCa replacement;
  auto new_server = replacement.server_leaf();
  controller_.replace_ca({new_server.chain(testing::Chain::LeafIntermediateRoot), new_server.key_pem},
                         replacement.bundle_pem());
  // A second attempt would end the loop through `stop_after`, so a loop that is still running
  // below is further proof that none was made.
  auto o = options(2);
  o.lan_reenroll = [](std::string, std::string, core::WorkerConfig, core::SharedGpuProvider) {
    return lan_result(LanReenrollResult::TokenRequired);
  };
  auto loop = start_loop(core::WorkerConfig{}, std::move(o));
  // Parked: no second attempt comes; the loop is only dropped.
  for (int i = 0; i < 500 && log_lines_with("LAN re-enrollment was rejected — a fresh explicit enrollment token is required").empty(); ++i) {
    // Polls for up to 500 × 10 ms, about 5 s, and leaves early once the line is logged. The check
    // after the loop reports a line that did not come.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log_lines_with("LAN re-enrollment was rejected — a fresh explicit enrollment token is required").size(), 1u);
  // The loop must neither return nor retry. A short wait that times out shows that it is still
  // suspended.
  EXPECT_EQ(loop.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(trace_->attempt_urls().size(), 1u);
  EXPECT_TRUE(trace_->recorded_waits().empty());
  // A parked loop must still be droppable, and being dropped counts as a stop rather than an
  // error.
  EXPECT_FALSE(stop_loop(loop));
}

// Another controller with a CA of its own answers at the address of the node's controller,
// announces itself in automatic mode and signs whatever asks. Only a node whose operator
// chose LAN trust (discovery on) takes its identity; a node given controller URLs without
// discovery keeps its identity and pin and waits for an explicit token.
TEST_F(ConnectLoopTest, ReplacedCaAtTheControllersAddressIsTakenOnlyWithLanTrust) {
  // `discovery_enabled` is the setting under test and `reenrolls` the expected outcome; everything
  // else is the same in both cases.
  struct Case {
    std::string name;
    bool discovery_enabled;
    bool reenrolls;
  };
  const std::vector<Case> cases = {
      {"discovery on", true, true},
      {"controller URLs without discovery", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case replaces the identity, so each case starts from a freshly stored one that
    // pins the fixture's CA.
    std::filesystem::remove_all(identity_dir());
    persist_identity(ca_, client_);
    core::set_health_awaiting_enrollment(false);
    // A new Trace per case, so that URLs and waits of the previous one aren't counted. It has to
    // be set before `options()` and `start_loop()`, which take their own reference to it.
    trace_ = std::make_shared<Trace>();
    const std::uint16_t port = controller_.port();
    const std::string url = controller_.ws_url();
    // Maps file names to contents for the whole identity folder, so a changed, added or removed
    // file makes the comparison fail.
    auto read_identity = [this] {
      std::map<std::string, std::string> files;
      for (const auto& entry : std::filesystem::directory_iterator(identity_dir())) {
        files[entry.path().filename().string()] = testing::read_text(entry.path());
      }
      return files;
    };
    const auto before = read_identity();

    // The original controller has to release its port first, because the other one must listen at
    // exactly the same address.
    controller_.stop();
    testing::TestCa other_ca;
    const auto other_server = other_ca.server_leaf();
    auto options_for_other = testing::controller_options(other_ca, other_server);
    options_for_other.port = port;
    TestController other(options_for_other);
    // Signs whatever certificate request arrives, without asking for a token. The handler refers
    // to `other_ca`, which is declared before `other` and so outlives it.
    other.on_post("/enroll/discovery", [&other_ca](const testing::HttpRequest& r) {
      const auto request = nlohmann::ordered_json::parse(r.body);
      auto cert = other_ca.sign_csr(request.at("csr").get<std::string>());
      nlohmann::ordered_json reply = nlohmann::ordered_json::object();
      reply["worker_id"] = "worker-1";
      reply["org_id"] = "org-x";
      reply["role"] = "worker";
      reply["certificate"] = cert ? *cert : std::string();
      reply["ca"] = other_ca.root_pem();
      reply["spki_pin"] = other_ca.root_pin();
      reply["not_after"] = "2099-01-01T00:00:00Z";
      return testing::HttpResponse::json(201, reply);
    });

    // Its discovery responder answers every query with an automatic-mode announce.
    identity::test::UdpPeer responder;
    // Fatal checks are fine up to here. Once the thread below runs, an early return would destroy
    // it unjoined and terminate the process, so the later checks are the non-fatal EXPECT kind.
    ASSERT_TRUE(responder.bound());
    std::atomic<bool> stop_answering{false};
    std::atomic<int> queries{0};
    std::thread answering([&] {
      while (!stop_answering) {
        // The receive has a timeout, so the thread looks at `stop_answering` again even when no
        // query arrives.
        auto query = responder.receive(100);
        if (!query) continue;
        // Counted so that the second case can show that the node didn't even send a query.
        ++queries;
        nlohmann::ordered_json a = nlohmann::ordered_json::object();
        a["v"] = 2;
        a["kind"] = "dadirazodu.announce";
        a["cluster"] = "default";
        a["host"] = "127.0.0.1";
        a["mtls_port"] = port;
        // The announce names the other controller's own pin, so it is consistent with the
        // certificate that controller presents.
        a["spki_pin"] = other_ca.root_pin();
        a["enrollment_mode"] = "automatic";
        responder.send_to(a.dump(), query->from);
      }
    });

    core::WorkerConfig config;
    config.controller_urls = {url};
    config.discovery_enabled = c.discovery_enabled;
    // Directs the node's queries at the local responder instead of the usual discovery port.
    config.discovery_port = responder.port();
    auto o = options(0);
    // Removes the stub set by `options()`.
    o.lan_reenroll = nullptr;  // the real directed discovery and tokenless enrollment
    auto loop = start_loop(config, std::move(o));
    if (c.reenrolls) {
      // A registration at the other controller requires a certificate signed by its CA, so its
      // arrival proves that the re-enrollment went all the way through.
      EXPECT_TRUE(other.wait_for_message("worker:register", 60s));
      EXPECT_NE(read_identity(), before);
      EXPECT_EQ(core::health_state().mode(), core::HealthMode::Worker);
    } else {
      // The loop parks in the background, so the health mode is polled rather than read once.
      EXPECT_TRUE(testing::eventually(
          [] { return core::health_state().mode() == core::HealthMode::ExplicitTokenRequired; }, 60s));
      EXPECT_EQ(core::health_state().body(), R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
      // Waited for separately, since the log line may appear a moment after the health mode
      // changes. The checks below must not run before the loop has settled.
      EXPECT_TRUE(testing::eventually(
          [this] { return !log_lines_with("LAN re-enrollment was rejected — a fresh explicit enrollment token is required").empty(); },
          60s));
      // Parked: one attempt, nothing asked of the stranger, nothing written.
      EXPECT_EQ(trace_->attempt_urls().size(), 1u);
      EXPECT_EQ(queries.load(), 0);
      // A zero timeout is enough: the loop is already parked, so a request would have to be there
      // by now.
      EXPECT_FALSE(other.wait_for_request("/enroll/discovery", 0ms));
      EXPECT_EQ(other.connection_count(), 0u);
      EXPECT_EQ(read_identity(), before);
    }
    EXPECT_FALSE(stop_loop(loop));
    // The flag must be set before the join, otherwise the thread would go on answering and the
    // join would not return.
    stop_answering = true;
    answering.join();
    // Stopped first, so that the address is free again when the original controller starts for the
    // next case.
    other.stop();
    controller_.start();
  }
}

TEST_F(ConnectLoopTest, UnreadableIdentityEndsTheLoop) {
  // The rest of the identity folder stays in place; losing this one file is enough to make the
  // node count as not enrolled.
  std::filesystem::remove(identity_dir() / "identity.json");
  // Had an attempt been made, `stop_after` 1 would have ended the loop without an error, and the
  // next check would fail.
  auto error = run_loop(core::WorkerConfig{}, options(1));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), core::WorkerError::Kind::NotEnrolled);
  // The identity is read before the first attempt, so the error comes without any URL being tried.
  EXPECT_TRUE(trace_->attempt_urls().empty());
}

}  // namespace
}  // namespace quorvel::link
