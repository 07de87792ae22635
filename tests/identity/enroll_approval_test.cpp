// Enrollment by approval against a real TLS controller: immediate enrollment, the claim loop
// through pending/approved answers with its doubling waits, every refusal, and that the
// claim secret stays out of error texts.
#include "identity/enroll_approval.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "enroll_fixture.hpp"
#include "identity/identity.hpp"

namespace quorvel::identity {
namespace {

using core::WorkerError;
using quorvel::testing::HttpRequest;
using quorvel::testing::HttpResponse;
using Kind = WorkerError::Kind;
using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

// Runs enrollment through a discovered controller against the fixture's TLS controller, whose
// replies each test scripts by path. The first POST brings either an identity or a pending reply;
// a pending reply leads to repeated claims until an identity, a refusal or an error ends the
// attempt. enroll() blocks until then, so handlers must be registered before it is called, and the
// recorded waits and requests are compared afterwards. This secret goes into the pending replies
// so that it can be searched for in the error messages.
const std::string kClaimSecret = "cs-0123456789-very-secret";

TEST(ClaimPacing, DelaysDoubleUpToTheCap) {
  std::vector<long> waits;
  milliseconds delay{1000};
  for (int i = 0; i < 7; ++i) {
    // Recorded before it is doubled, so the list starts with the initial delay. After 8000 the
    // double would be 16000, which the cap cuts to 10000, and there it stays.
    waits.push_back(delay.count());
    delay = next_claim_delay(delay, milliseconds(10000));
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(ClaimPath, RequestIdIsOnePercentEncodedSegment) {
  EXPECT_EQ(claim_path("req-1_a.b~c"), "/enroll/requests/req-1_a.b~c/claim");
  // Only the slash needs to be encoded to keep "../" from leaving the path: the dots stay as they
  // are, but "..%2Fx" is one segment.
  EXPECT_EQ(claim_path("../x/y z?q#"), "/enroll/requests/..%2Fx%2Fy%20z%3Fq%23/claim");
  EXPECT_EQ(gpu_summary_text(4), "4 GPU(s)");
}

class EnrollViaDiscovery : public test::EnrollFixture {
 protected:
  // Carries the pin and port of the fixture's running controller, so a test that changes nothing
  // else gets a matching CA.
  DiscoveredController announced(EnrollmentMode mode = EnrollmentMode::approval) const {
    return DiscoveredController{"127.0.0.1", ca.root_pin(), std::nullopt, controller.port(), mode};
  }
  std::expected<void, WorkerError> enroll(DiscoveredController c) {
    ClaimPacing pacing;
    // Waits of 1 to 8 ms keep the claim loop quick and still show both the doubling and the cap.
    pacing.initial = milliseconds(1);
    pacing.max = milliseconds(8);
    pacing.on_wait = [this](milliseconds d) {
      // The callback runs on behalf of the enrollment while the test thread is blocked, hence the
      // lock. Tests read waits only after enroll() has returned.
      std::lock_guard lock(mu);
      waits.push_back(d.count());
    };
    return runtime.block_on(enroll_via_discovery(std::move(c), "blue", "node-a", "Node A", "2 GPU(s)", std::move(pacing)));
  }
  static HttpResponse pending(std::string status = "pending", std::string pin = "") {
    Json body = Json::object();
    // The slash is there on purpose: it makes the encoding of the id visible in the path of the
    // claim.
    body["request_id"] = "req/7";
    body["claim_secret"] = kClaimSecret;
    body["status"] = std::move(status);
    body["expires_at"] = "2030-01-01T00:00:00Z";
    body["spki_pin"] = std::move(pin);
    return HttpResponse::json(202, body);
  }
  static HttpResponse claim_status(std::string status, std::optional<std::string> reason = std::nullopt) {
    Json body = Json::object();
    body["status"] = std::move(status);
    // Without a reason the key is missing altogether, and the error text is then the status word
    // itself, such as "rejected".
    if (reason) body["reason"] = *reason;
    return HttpResponse::json(202, body);
  }

  std::mutex mu;
  std::vector<long> waits;
};

TEST_F(EnrollViaDiscovery, ImmediateIdentityEnrollsWithoutClaiming) {
  controller.on_post("/enroll/discovery", [&](const HttpRequest& r) {
    return HttpResponse::json(201, identity_reply(r.body, ca.root_pem(), ca.root_pin()));
  });
  const auto result = enroll(announced(EnrollmentMode::automatic));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(enrolled());
  ASSERT_EQ(controller.requests().size(), 1u);
  const auto body = Json::parse(controller.requests()[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "cluster", "installation_id", "metadata"}));
  EXPECT_EQ(body["cluster"], "blue");
  // The delimiter j is needed because the text contains a closing parenthesis followed by a quote,
  // in "2 GPU(s)", which would end a plain raw string early.
  EXPECT_EQ(body["metadata"].dump(), R"j({"hostname":"node-a","display_name":"Node A","gpu_summary":"2 GPU(s)"})j");
  EXPECT_TRUE(waits.empty());
  // Reads the identity back from disk, so the test also covers what was stored. The controller URL
  // is built from the announced host and port.
  const auto loaded = load_identity(dir / "identity");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->meta.controller_url, "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker");
}

TEST_F(EnrollViaDiscovery, ClaimsUntilTheIdentityArrives) {
  controller.on_post("/enroll/discovery", [&](const HttpRequest&) { return pending("pending", ca.root_pin()); });
  // An "approved" answer does not end the loop, because it carries no identity. The client goes on
  // claiming until a reply brings one.
  std::vector<HttpResponse> script = {claim_status("pending"), claim_status("approved"), claim_status("pending")};
  std::size_t next = 0;
  controller.on_post("/enroll/requests/{id}/claim", [&](const HttpRequest&) {
    if (next < script.size()) return script[next++];
    // A claim holds only the secret, so the identity has to be built from the first request, the
    // one with the CSR.
    return HttpResponse::json(200, identity_reply(controller.requests().front().body, ca.root_pem(), ca.root_pin()));
  });
  const auto result = enroll(announced());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(enrolled());
  // One wait comes before each claim: three scripted answers and the final identity make four
  // claims. With the discovery POST that gives the five requests checked below.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8}));
  const auto requests = controller.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/enroll/requests/req%2F7/claim");
    EXPECT_EQ(requests[i].body, R"({"claim_secret":")" + kClaimSecret + R"("})");
  }
}

TEST_F(EnrollViaDiscovery, WaitsStayAtTheCapWhilePending) {
  controller.on_post("/enroll/discovery", [&](const HttpRequest&) { return pending("pending", ca.root_pin()); });
  int claims = 0;
  controller.on_post("/enroll/requests/{id}/claim", [&](const HttpRequest&) {
    // Nine claims get "pending" and the tenth "expired". With a wait before each, the list has ten
    // entries: 1, 2, 4 and then 8 seven times.
    return ++claims < 10 ? claim_status("pending") : claim_status("expired", std::string("window closed"));
  });
  const auto result = enroll(announced());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::EnrollHttp);
  // The claim reply itself had HTTP status 202. An expired request is still reported as 403.
  EXPECT_EQ(result.error().http_status(), 403);
  EXPECT_EQ(result.error().text(), "window closed");
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 8, 8, 8, 8, 8, 8}));
}

TEST_F(EnrollViaDiscovery, RefusalsEndTheAttemptWithTheirOwnError) {
  // A second, unrelated CA that supplies a well-formed pin which does not match the announced one.
  const quorvel::testing::TestCa other;
  struct Case {
    std::string name;
    HttpResponse discovery;          // status 0: answer with pending
    std::optional<HttpResponse> claim;
    Kind kind;
    std::string text;  // prefix match when it ends with "*"
    std::uint16_t status = 0;
  };
  // This error code alone turns a 403 into TokenlessRefused. The next reply, with another code,
  // stays an EnrollHttp error with its body as the text.
  HttpResponse blocked = HttpResponse::json(403, Json::parse(R"({"error":{"code":"discovery_ip_blocked"}})"));
  HttpResponse forbidden = HttpResponse::text(403, R"({"error":{"code":"other"}})");
  // Cut off after the secret, so a parse error that quoted its input would reveal it. The search
  // through the message below would then fail.
  HttpResponse cut_pending = HttpResponse::text(202, R"({"request_id":"r","claim_secret":")" + kClaimSecret + R"(","stat)");
  const std::vector<Case> cases = {
      {"source address blocked", blocked, std::nullopt, Kind::TokenlessRefused,
       "this source IP was rejected by the controller"},
      {"other 403", forbidden, std::nullopt, Kind::EnrollHttp, R"({"error":{"code":"other"}})", 403},
      {"pending reply already approved", pending("approved", ca.root_pin()), std::nullopt, Kind::PinVerification,
       "pending enrollment response changed the discovery CA pin"},
      {"pending reply with another pin", pending("pending", other.root_pin()), std::nullopt, Kind::PinVerification,
       "pending enrollment response changed the discovery CA pin"},
      {"pending reply cut off", cut_pending, std::nullopt, Kind::IdentityStore, "pending enrollment response: *"},
      {"rejected without reason", pending("pending", ca.root_pin()), claim_status("rejected"), Kind::TokenlessRefused,
       "rejected"},
      {"rejected with reason", pending("pending", ca.root_pin()), claim_status("rejected", std::string("not ours")),
       Kind::TokenlessRefused, "not ours"},
      {"expired without reason", pending("pending", ca.root_pin()), claim_status("expired"), Kind::EnrollHttp,
       "expired", 403},
      {"unknown claim word", pending("pending", ca.root_pin()), claim_status("paused"), Kind::IdentityStore,
       "unknown enrollment claim status: paused"},
      {"claim reply not JSON", pending("pending", ca.root_pin()), HttpResponse::text(202, "busy"), Kind::IdentityStore,
       "claim response: *"},
      {"claim failing", pending("pending", ca.root_pin()), HttpResponse::text(500, "boom"), Kind::EnrollHttp, "boom",
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the reply into the handler, so the handler does not depend on the loop variable.
    // Registering the path again gives each case its own reply.
    controller.on_post("/enroll/discovery", [r = c.discovery](const HttpRequest&) { return r; });
    // Cases without a claim reply must fail before claiming. Should one claim anyway, this text
    // ends up in the error and the comparison fails.
    const HttpResponse claim = c.claim.value_or(HttpResponse::text(599, "unexpected claim"));
    controller.on_post("/enroll/requests/{id}/claim", [claim](const HttpRequest&) { return claim; });
    const auto result = enroll(announced());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
    // The tail of such a text comes from the JSON parser, so only the part before the "*" is
    // compared.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(result.error().text().starts_with(c.text.substr(0, c.text.size() - 1))) << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), c.text);
    }
    // 0 marks the cases where the HTTP status is left unchecked.
    if (c.status != 0) {
      EXPECT_EQ(result.error().http_status(), c.status);
    }
    // Looks through the whole message, not just text(), for every kind of refusal.
    EXPECT_EQ(result.error().message().find(kClaimSecret), std::string::npos) << result.error().message();
    EXPECT_FALSE(enrolled());
  }
}

TEST_F(EnrollViaDiscovery, IdentityMustHashToTheAnnouncedPin) {
  const quorvel::testing::TestCa other;
  struct Case {
    std::string ca_pem;
    std::string pin;
    std::string text;
  };
  // The CA certificate and the pin sent beside it are checked separately. The first case sends a
  // foreign certificate with the right pin, the second the right certificate with a foreign pin,
  // and the two texts tell which check failed.
  const Case cases[] = {
      {other.root_pem(), ca.root_pin(), "returned CA PEM does not hash to the discovery pin"},
      {ca.root_pem(), other.root_pin(), "controller returned a different CA than the discovery pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    controller.on_post("/enroll/discovery", [&](const HttpRequest& r) {
      return HttpResponse::json(200, identity_reply(r.body, c.ca_pem, c.pin));
    });
    const auto result = enroll(announced());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::PinVerification);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_FALSE(enrolled());
  }
}

TEST_F(EnrollViaDiscovery, DisabledModeSendsNothing) {
  const auto result = enroll(announced(EnrollmentMode::disabled));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::EnrollHttp);
  EXPECT_EQ(result.error().http_status(), 403);
  // No handler is registered and the controller sees no request, so both this text and the 403
  // come from the client itself.
  EXPECT_EQ(result.error().text(), "controller discovery enrollment is disabled");
  EXPECT_TRUE(controller.requests().empty());
}

}  // namespace
}  // namespace quorvel::identity
