// The enrollment phase with its discovery and enrollment operations replaced by scripted
// ones (so no broadcast leaves the host): configuration errors, the local file loop's
// reads and waits, the LAN loop's outcomes, back-off and health state.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "app/enrollment_phase.hpp"
#include "base/async.hpp"
#include "core/frame_fixture.hpp"
#include "core/health.hpp"
#include "support/fake_gpu_provider.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using core::WorkerError;
using identity::DiscoveredController;
using identity::EnrollmentMode;
using identity::LanSearchOutcome;

// Scripted enrollment world: what each search answers, what each enrollment returns, and
// what the phase asked for.
struct Script {
  // The scripted operations hold this while they touch the queues and the records. It is not
  // recursive and on_wait runs with it held, so a hook may change the script directly but must not
  // lock again.
  std::mutex lock;
  std::deque<LanSearchOutcome> searches;                          // broadcast answers in turn
  std::deque<std::optional<DiscoveredController>> directed;       // directed answers in turn
  std::deque<std::expected<void, WorkerError>> enrollments;       // enroll results in turn
  std::vector<std::string> tokens;
  std::vector<std::vector<std::string>> enroll_meta;              // host, cluster, hostname, display, summary
  // One entry per sleep, pushed together with modes_at_wait and counts_at_wait, so the same index
  // in all three describes the same wait.
  std::vector<std::chrono::milliseconds> waits;
  std::vector<core::HealthMode> modes_at_wait;
  std::vector<std::uint64_t> counts_at_wait;
  // Runs inside the sleep, after that wait is recorded and before the phase resumes. A test uses
  // it to change a file or queue a result between two attempts.
  std::function<void(std::size_t)> on_wait;                       // told the wait's index
};

// An empty queue gives the fallback, so a script lists just the answers that matter to its test.
// The caller holds the script's lock, since the emptiness check and the pop must be one step.
template <typename T>
T pop_or(std::deque<T>& q, T fallback) {
  if (q.empty()) return fallback;
  T v = std::move(q.front());
  q.pop_front();
  return v;
}

// These wrap a ready value as the awaitable the phase expects. An asio coroutine does not start
// until it is awaited, so the values are taken by copy: a reference to a caller's temporary could
// be dead by then.
boost::asio::awaitable<void> nothing() { co_return; }
boost::asio::awaitable<std::expected<void, WorkerError>> give(std::expected<void, WorkerError> r) { co_return r; }
boost::asio::awaitable<LanSearchOutcome> give_search(LanSearchOutcome r) { co_return r; }
boost::asio::awaitable<std::optional<DiscoveredController>> give_found(std::optional<DiscoveredController> r) { co_return r; }

// The pin is derived from the mode's word, and the port is fixed at 8443; tests vary just the host
// and the mode.
DiscoveredController controller(std::string host, EnrollmentMode mode) {
  return DiscoveredController{std::move(host), "pin-" + std::string(identity::enrollment_mode_word(mode)), std::nullopt,
                              8443, mode};
}

class EnrollmentPhaseTest : public testing::FrameTest {
 protected:
  // Builds the phase's options with each outside operation answered from script_. The limit counts
  // waits that may pass: with 100 the 101st wait throws, with 0 the very first one does.
  EnrollmentPhaseOptions options(std::size_t stop_after_waits = 100) {
    EnrollmentPhaseOptions o;
    // The lambdas hold their own reference to the script, so it stays alive for as long as the
    // phase keeps the options.
    auto s = script_;
    o.sleep = [s, stop_after_waits](std::chrono::steady_clock::duration d) {
      std::lock_guard g(s->lock);
      s->waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      // Health is sampled here because the phase goes on changing it; after the run only the last
      // mode and count could be seen.
      s->modes_at_wait.push_back(core::health_state().mode());
      s->counts_at_wait.push_back(core::health_state().controller_count());
      // The wait was pushed above, so the first one has index 0.
      if (s->on_wait) s->on_wait(s->waits.size() - 1);
      // A phase that keeps waiting past the script ends the test through an exception.
      if (s->waits.size() > stop_after_waits) throw std::runtime_error("too many waits");
      return nothing();
    };
    // Completes as soon as it is awaited, so a phase that idles until shutdown ends instead of
    // hanging the test.
    o.shutdown = [] { return nothing(); };
    o.enrollment.enroll_with_token = [s](std::string, std::string token) {
      std::lock_guard g(s->lock);
      s->tokens.push_back(token);
      // An attempt the script does not list fails with a config error, so an unexpected extra
      // attempt cannot pass for a success.
      return give(pop_or(s->enrollments, std::expected<void, WorkerError>(std::unexpected(WorkerError::config("no")))));
    };
    o.enrollment.search_lan_controllers = [s](std::chrono::milliseconds window, std::string, std::uint16_t) {
      EXPECT_EQ(window, 5000ms);
      std::lock_guard g(s->lock);
      // Once the scripted answers run out, the network looks empty and the phase goes back to
      // waiting.
      return give_search(pop_or(s->searches, LanSearchOutcome::not_found()));
    };
    o.enrollment.discover_controllers = [s](std::chrono::milliseconds window, std::string, std::vector<std::string> targets,
                                            std::uint16_t) {
      EXPECT_EQ(window, 5000ms);
      // A directed search needs at least one address to ask; having none would mean the phase
      // chose the wrong kind of search.
      EXPECT_FALSE(targets.empty());
      std::lock_guard g(s->lock);
      return give_found(pop_or(s->directed, std::optional<DiscoveredController>()));
    };
    o.enrollment.enroll_via_discovery = [s](DiscoveredController c, std::string cluster, std::string hostname,
                                            std::string display, std::string summary) {
      std::lock_guard g(s->lock);
      // Recorded before the result is taken, so failed attempts appear too. Tests read the fields
      // by position: 0 host, 1 cluster, 2 hostname, 3 display, 4 summary.
      s->enroll_meta.push_back({c.host, cluster, hostname, display, summary});
      return give(pop_or(s->enrollments, std::expected<void, WorkerError>(std::unexpected(WorkerError::config("no")))));
    };
    return o;
  }

  // Runs the phase to its end on the fixture's loop and returns its result. The GPU count is
  // passed beside the provider, so a test can claim 3 GPUs without setting up the fake.
  std::expected<EnrollmentOutcome, WorkerError> phase(core::WorkerConfig config, EnrollmentPhaseOptions o,
                                                      std::uint64_t gpus = 0) {
    auto body = enrollment_phase(std::move(config), gpu_, gpus, std::move(o));
    return run(std::move(body));
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<testing::FakeGpuProvider> gpu_ = std::make_shared<testing::FakeGpuProvider>();
  testing::TempDir dir_;
};

TEST_F(EnrollmentPhaseTest, ConfigurationsThatCannotWork) {
  core::WorkerConfig local;
  local.self_enroll_file = (dir_ / "token").string();
  // Discovery is on here to show that it does not make up for the missing URL: a token file
  // without a controller address is an error, not a reason to search the LAN.
  local.discovery_enabled = true;
  auto r = phase(local, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config: VREL_SELF_ENROLL_FILE requires a controller URL in VREL_CONTROLLER_URLS");

  core::WorkerConfig closed;
  closed.discovery_enabled = false;
  r = phase(closed, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config: worker is not enrolled and LAN discovery is disabled");
  // Both configurations share this script, so an empty list shows that each was refused before its
  // first sleep, not after some retries.
  EXPECT_TRUE(script_->waits.empty());
}

TEST_F(EnrollmentPhaseTest, LocalFileIsWaitedForThenItsTrimmedTokenEnrolls) {
  const auto path = dir_ / "token";
  core::WorkerConfig config;
  config.controller_urls = {"wss://127.0.0.1:1"};
  config.self_enroll_file = path.string();
  // Missing, then blank, then a failing token, then the token that works.
  script_->on_wait = [path](std::size_t i) {
    if (i == 0) std::ofstream(path) << " \n\t ";
    if (i == 1) std::ofstream(path) << "old-token";
    if (i == 2) std::ofstream(path) << "  new-token\n";
  };
  // Two results are enough for four reads: a missing or blank file never reaches enrollment, as
  // the two recorded tokens confirm.
  script_->enrollments = {std::unexpected(WorkerError::enroll_http(401, "stale")), {}};
  auto r = phase(config, options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, EnrollmentOutcome::Enrolled);
  EXPECT_EQ(script_->tokens, (std::vector<std::string>{"old-token", "new-token"}));
  // The delay doubles across all three causes; moving from a missing file to a blank one or to a
  // refused token does not start it again at 2 s.
  EXPECT_EQ(script_->waits, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 8000ms}));
  for (auto mode : script_->modes_at_wait) EXPECT_EQ(mode, core::HealthMode::AwaitingEnrollment);
  EXPECT_EQ(core::health_state().mode(), core::HealthMode::Worker);
  EXPECT_EQ(log_lines_with("waiting for the controller to publish local enrollment").size(), 1u);
  EXPECT_EQ(log_lines_with("local enrollment file is empty; waiting").size(), 1u);
  EXPECT_EQ(log_lines_with("local enrollment attempt ended; waiting for token rotation").size(), 1u);
  EXPECT_EQ(log_lines_with("local enrollment accepted and persisted").size(), 1u);
}

// The file keeps the same token throughout, so each read leads to another attempt with it.
TEST_F(EnrollmentPhaseTest, LocalWaitsGrowToThirtySecondsAndNeverShrink) {
  core::WorkerConfig config;
  config.controller_urls = {"wss://127.0.0.1:1"};
  config.self_enroll_file = (dir_ / "token").string();
  std::ofstream(dir_ / "token") << "tok";
  script_->on_wait = [this](std::size_t i) {
    // Attempts 1 to 7 fail by the fallback. This result, queued during the seventh wait, lets the
    // eighth succeed. The lock is already held here.
    if (i == 6) script_->enrollments.push_back({});
  };
  auto r = phase(config, options());
  ASSERT_TRUE(r);
  // Doubling from 2 s reaches 16 s, and the next step of 32 s is capped at 30 s, where it stays.
  EXPECT_EQ(script_->waits,
            (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms}));
  EXPECT_EQ(log_lines_with("local enrollment attempt ended; waiting for token rotation").size(), 7u);
}

TEST_F(EnrollmentPhaseTest, BroadcastOutcomesDriveBackoffHealthAndEnrollment) {
  core::WorkerConfig config;
  config.cluster = "lab";
  config.display_name = "";
  // The controller is listed twice because a failed enrollment returns to searching; the second
  // attempt uses a fresh answer, not the remembered one.
  script_->searches = {LanSearchOutcome::not_found(), LanSearchOutcome::ambiguous(2),
                       LanSearchOutcome::found(controller("10.0.0.5", EnrollmentMode::approval)),
                       LanSearchOutcome::found(controller("10.0.0.5", EnrollmentMode::approval))};
  script_->enrollments = {std::unexpected(WorkerError::enroll_http(503, "busy")), {}};
  auto r = phase(config, options(), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, EnrollmentOutcome::Enrolled);
  // Nothing (2 s), ambiguous (4 s), a failed attempt resets to 2 s, then success.
  EXPECT_EQ(script_->waits, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 2000ms}));
  // The count is published just for the ambiguous wait. It is back to 0 by the wait after the
  // failed attempt, so a stale 2 does not linger in the health state.
  EXPECT_EQ(script_->counts_at_wait, (std::vector<std::uint64_t>{0, 2, 0}));
  ASSERT_EQ(script_->enroll_meta.size(), 2u);
  const auto& meta = script_->enroll_meta[0];
  EXPECT_EQ(meta[0], "10.0.0.5");
  EXPECT_EQ(meta[1], "lab");
  // The host name depends on the machine running the test, so it is checked for presence and then
  // used as the expected display name.
  EXPECT_FALSE(meta[2].empty());
  EXPECT_EQ(meta[3], meta[2]);  // empty display name: the host name
  EXPECT_EQ(meta[4], "0 GPU(s)");
  auto ambiguous = log_lines_with("automatic LAN enrollment is ambiguous; choose a cluster or controller address");
  ASSERT_EQ(ambiguous.size(), 1u);
  EXPECT_EQ(ambiguous[0]["fields"]["controller_count"], 2);
  EXPECT_EQ(log_lines_with("awaiting LAN enrollment").size(), 1u);
  EXPECT_EQ(log_lines_with("LAN enrollment attempt ended; retrying discovery").size(), 1u);
  EXPECT_EQ(core::health_state().mode(), core::HealthMode::Worker);
  EXPECT_EQ(core::health_state().controller_count(), 0u);
}

TEST_F(EnrollmentPhaseTest, DirectedDisabledControllerKeepsPollingWithGrowingWaits) {
  core::WorkerConfig config;
  config.controller_urls = {"wss://127.0.0.1:1"};
  // With a controller URL set, turning discovery off is not an error: the phase asks that address
  // directly. The same setting without a URL is refused.
  config.discovery_enabled = false;
  // The two closed answers cause the 2 s and 4 s waits and no enrollment; the third opens it,
  // which is why a single attempt is recorded.
  script_->directed = {controller("c", EnrollmentMode::disabled), controller("c", EnrollmentMode::disabled),
                       controller("c", EnrollmentMode::automatic)};
  script_->enrollments = {{}};
  auto r = phase(config, options(), 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(script_->waits, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
  EXPECT_EQ(log_lines_with("controller found; LAN enrollment is closed").size(), 2u);
  ASSERT_EQ(script_->enroll_meta.size(), 1u);
  EXPECT_EQ(script_->enroll_meta[0][4], "3 GPU(s)");
}

TEST_F(EnrollmentPhaseTest, TokenlessRefusalIdlesInTheExplicitTokenModeUntilShutdown) {
  core::WorkerConfig config;
  script_->searches = {LanSearchOutcome::found(controller("h", EnrollmentMode::automatic))};
  script_->enrollments = {std::unexpected(WorkerError::tokenless_refused("admin said no"))};
  // No wait is allowed: a refusal must end the retries, and a phase that backed off and searched
  // again would throw at its first sleep.
  auto o = options(0);
  auto mode_at_shutdown = std::make_shared<std::optional<core::HealthMode>>();
  // The mode is read when the phase asks for shutdown, which is while it idles; reading it after
  // the return could miss a later change.
  o.shutdown = [mode_at_shutdown] {
    *mode_at_shutdown = core::health_state().mode();
    return nothing();
  };
  auto r = phase(config, std::move(o));
  ASSERT_TRUE(r);
  // Being stopped while idle is an ordinary outcome, so the result holds a value and no error.
  EXPECT_EQ(*r, EnrollmentOutcome::Stopped);
  EXPECT_EQ(*mode_at_shutdown, core::HealthMode::ExplicitTokenRequired);
  auto refused = log_lines_with("tokenless LAN enrollment was rejected; waiting for explicit token enrollment");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["reason"], "admin said no");
  EXPECT_TRUE(log_lines_with("shutting down").empty());
}

}  // namespace
}  // namespace quorvel::app
