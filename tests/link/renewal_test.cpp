// Certificate renewal: the expiry format, the schedule and retry delays, which failures are
// retried, and whole watchdog cycles against the HTTPS test controller (renewal at two
// thirds of the remaining life, transient replies retried, a refusal ending the process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "base/async.hpp"
#include "base/fs.hpp"
#include "core/frame_fixture.hpp"
#include "identity/identity.hpp"
#include "link/renewal.hpp"
#include "support/controller_options.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::link {
namespace {

using namespace std::chrono_literals;
using core::WorkerError;
using testing::HttpRequest;
using testing::HttpResponse;

TEST(RenewalRules, ExpiryTexts) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-02T03:04:05Z", 1893553445},
      {"2030-01-02T03:04:05.999Z", 1893553445},
      {"2024-02-29T00:00:00Z", 1709164800},  // leap year
      {"2000-02-29T00:00:00Z", 951782400},   // divisible by 400
      {"2030-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05+00:00", std::nullopt},
      {"2030-01-02t03:04:05z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-04-31T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:60:00Z", std::nullopt},
      {"2030-01-01T00:00:00.12Z", std::nullopt},
      {"2030-01-01T00:00:00.1a2Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_expiry(text), expected) << text;
}

TEST(RenewalRules, ScheduleAndBackoff) {
  const std::int64_t day = 86400;
  EXPECT_EQ(renewal_sleep(0, 90 * day), std::chrono::seconds(60 * day));
  EXPECT_EQ(renewal_sleep(100, 50), 1s);   // already expired
  EXPECT_EQ(renewal_sleep(100, 101), 1s);  // 2/3 of a second rounds to 0, then 1
  EXPECT_EQ(renewal_sleep(0, 4), 2s);
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> backoff = {
      {0, 30}, {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 600}, {7, 600}, {UINT32_MAX, 600}};
  for (const auto& [attempt, secs] : backoff) EXPECT_EQ(renewal_backoff(attempt), secs) << attempt;
}

TEST(RenewalRules, TransientFailures) {
  struct Case {
    WorkerError error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {WorkerError::io(core::IoError::from_errno(ECONNREFUSED)), true},
      {WorkerError::tls("SPKI pin not found in server chain"), true},
      {WorkerError::websocket("x"), true},
      {WorkerError::enroll_http(408, ""), true},
      {WorkerError::enroll_http(429, ""), true},
      {WorkerError::enroll_http(201, ""), true},
      {WorkerError::enroll_http(503, ""), true},
      {WorkerError::enroll_http(400, ""), false},
      {WorkerError::enroll_http(403, ""), false},
      {WorkerError::enroll_http(404, ""), false},
      {WorkerError::config("bad port in x"), false},
      {WorkerError::identity_store("renew response: x"), false},
      {WorkerError::not_enrolled(), false},
      {WorkerError::key_generation("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(renewal_failure_is_transient(c.error), c.transient) << c.error.message();
}

TEST(RenewalRules, ReplyShapes) {
  EXPECT_EQ(decode_renew_response(R"({"not_after":"N","certificate":"C","extra":1})"), (RenewResponse{"C", "N"}));
  EXPECT_EQ(decode_renew_response(R"(["C","N"])"), (RenewResponse{"C", "N"}));
  EXPECT_FALSE(decode_renew_response(R"({"certificate":"C"})"));
  EXPECT_FALSE(decode_renew_response(R"({"certificate":"C","certificate":"D","not_after":"N"})"));
  EXPECT_FALSE(decode_renew_response(R"({"certificate":1,"not_after":"N"})"));
  EXPECT_FALSE(decode_renew_response(R"({"certificate":"C","not_after":"N"} x)"));
}

boost::asio::awaitable<void> no_wait() { co_return; }

class RenewalWatchdogTest : public testing::FrameTest {
 protected:
  RenewalWatchdogTest()
      : server_(ca_.server_leaf()),
        client_(ca_.client_leaf("worker-1")),
        controller_(testing::controller_options(ca_, server_)) {}

  void persist(std::string not_after) {
    identity::EnrollResponse reply{"worker-1", "org-1", "worker", client_.chain(testing::Chain::LeafIntermediate),
                                   ca_.root_pem(), ca_.root_pin(), std::move(not_after)};
    auto stored = identity::persist_identity_in(dir(), "127.0.0.1", controller_.port(), client_.key_pem, reply);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  std::filesystem::path dir() const { return dir_ / "identity"; }

  // Runs the watchdog until it ends the process; the exit status it chose.
  int run_watchdog(std::int64_t now_ms) {
    RenewalHooks hooks;
    hooks.now_unix_ms = [now_ms] { return now_ms; };
    hooks.sleep = [this](std::chrono::steady_clock::duration d) {
      std::lock_guard g(lock_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return no_wait();
    };
    hooks.exit_process = [this](int status) { exit_status_ = status; };
    hooks.request_timeout = 5000ms;
    auto watchdog = cert_renewal_watchdog(dir(), std::move(hooks));
    run(std::move(watchdog));
    return exit_status_;
  }

  // "/renew" answers with `statuses` in turn (the last one from then on); 200 signs the CSR.
  void serve_renewals(std::vector<int> statuses, std::string not_after) {
    controller_.on_post("/renew", [this, statuses, not_after](const HttpRequest& request) {
      const std::size_t n = renew_calls_.fetch_add(1);
      const int status = statuses[std::min(n, statuses.size() - 1)];
      if (status != 200) return HttpResponse::text(status, "try later");
      auto body = nlohmann::ordered_json::parse(request.body);
      auto cert = ca_.sign_csr(body["csr"].get<std::string>(), {.common_name = "worker-1"});
      if (!cert) return HttpResponse::text(500, cert.error());
      return HttpResponse::json(200, {{"certificate", *cert}, {"not_after", not_after}});
    });
  }

  testing::TestCa ca_;
  testing::Issued server_;
  testing::Issued client_;
  testing::TestController controller_;
  testing::TempDir dir_;
  std::mutex lock_;
  std::vector<std::chrono::seconds> sleeps_;
  int exit_status_ = -1;
  std::atomic<std::size_t> renew_calls_{0};
};

TEST_F(RenewalWatchdogTest, RenewsAtTwoThirdsRetriesTransientRepliesAndStoresTheCertificate) {
  // 90 days left now; the renewed certificate has 90 days from "now" too, so the second
  // cycle sleeps 60 days again; its renewal is then refused to end the run.
  const std::int64_t now = 1'900'000'000;
  persist("2030-06-15T17:46:40Z");  // now + 90 days
  serve_renewals({429, 429, 429, 200, 403}, "2030-06-15T17:46:40.000Z");
  const std::string old_cert = *base::fs::read_file(dir() / "cert.pem");

  EXPECT_EQ(run_watchdog(now * 1000), 1);
  const std::chrono::seconds sixty_days(60 * 86400);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{sixty_days, 30s, 60s, 120s, sixty_days}));
  auto warnings = log_lines_with("cert renewal failed transiently — retrying");
  ASSERT_EQ(warnings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings[i]["fields"]["attempt"], i + 1);
    EXPECT_EQ(warnings[i]["fields"]["retry_in_secs"], 30u << i);
  }
  ASSERT_EQ(log_lines_with("client cert renewed").size(), 1u);
  ASSERT_EQ(log_lines_with("cert renewal refused — exiting, re-enroll required").size(), 1u);

  // The new certificate is on disk for the same key, with its expiry; nothing else moved.
  auto identity = identity::load_identity(dir());
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_NE(identity->cert_pem, old_cert);
  EXPECT_EQ(testing::subject_common_name(identity->cert_pem), "worker-1");
  EXPECT_EQ(identity->meta.not_after, "2030-06-15T17:46:40.000Z");
  EXPECT_EQ(identity->meta.worker_id, "worker-1");
  EXPECT_EQ(identity->key_pem, client_.key_pem);
  EXPECT_EQ(renew_calls_.load(), 5u);
  // The request was mutual TLS with the stored certificate.
  auto request = controller_.wait_for_request("/renew", 30s);
  ASSERT_TRUE(request);
  EXPECT_EQ(testing::subject_common_name(request->client_cert_pem), "worker-1");
  EXPECT_EQ(request->header("content-type"), "application/json");
}

TEST_F(RenewalWatchdogTest, InvalidExpiryRenewsAfterOneSecondAndRefusalExitsWithoutRetry) {
  persist("2030-02-29T00:00:00Z");
  serve_renewals({403}, "");
  EXPECT_EQ(run_watchdog(1'900'000'000'000), 1);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{1s}));
  auto invalid = log_lines_with("invalid certificate expiry from controller; renewing immediately");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["fields"]["expected"], "YYYY-MM-DDTHH:MM:SS[.SSS]Z");
  auto refused = log_lines_with("cert renewal refused — exiting, re-enroll required");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["error"], "enroll HTTP 403: try later");
  EXPECT_EQ(renew_calls_.load(), 1u);
}

TEST_F(RenewalWatchdogTest, UndecodableReplyIsRefusedAndMissingIdentityExits) {
  persist("2000-01-01T00:00:00Z");  // expired: renew after 1 s
  controller_.on_post("/renew", [](const HttpRequest&) { return HttpResponse::text(200, "not json"); });
  EXPECT_EQ(run_watchdog(1'900'000'000'000), 1);
  auto refused = log_lines_with("cert renewal refused — exiting, re-enroll required");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["error"].get<std::string>().rfind("identity store: renew response: ", 0), 0u)
      << refused[0]["fields"]["error"];

  std::filesystem::remove(dir() / "identity.json");
  exit_status_ = -1;
  EXPECT_EQ(run_watchdog(0), 1);
  EXPECT_EQ(log_lines_with("renewal watchdog: cannot load identity").size(), 1u);
}

}  // namespace
}  // namespace quorvel::link
