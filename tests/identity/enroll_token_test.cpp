// Enrollment with a token against a real TLS controller: the address check, what is sent,
// what is persisted, every way a reply is refused (statuses, redirects, pins, size caps)
// and that the token never leaks into an error text.
#include "identity/enroll_token.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "enroll_fixture.hpp"
#include "identity/identity.hpp"
#include "identity/tls_config.hpp"

namespace quorvel::identity {
namespace {

using core::WorkerError;
using quorvel::testing::HttpRequest;
using quorvel::testing::HttpResponse;
using Kind = WorkerError::Kind;

// Each token in these tests that is long enough to parse carries this same secret, so the refusal
// test can search an error text for one known 43-character run.
const std::string kTokenSecret(43, 'S');

// Joins prefix, secret and pin with underscores. The pin is what the client later holds the
// controller and the returned CA against, so a test picks whom the token trusts by the pin it
// passes here.
std::string token_for(const std::string& pin) { return "gq_enroll_" + kTokenSecret + "_" + pin; }

TEST(CheckControllerUrl, AcceptsAuthoritiesAndTheWorkerPathOnly) {
  // Tail of the message for an address with a query or a fragment. The full text repeats the
  // address as it was given and then this, so "ctl.example#frag" gives "controller URL
  // ctl.example#frag carries a query/fragment ...".
  const std::string query_text =
      " carries a query/fragment — expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  // The accepted rows vary scheme, trailing slash, worker path and surrounding spaces.
  // "/ws/worker/x" shows that the worker path must match as a whole and not as a prefix, and
  // "/?a=1" that a query is refused even when the path is just "/".
  const Case cases[] = {
      {"wss://ctl.example:8443", ""},
      {"wss://ctl.example:8443/", ""},
      {"wss://ctl.example:8443/ws/worker", ""},
      {"https://ctl.example:8443", ""},
      {"ctl.example:8443", ""},
      {"  wss://ctl.example:8443/  ", ""},
      {"wss://ctl.example:8443/api",
       "controller URL wss://ctl.example:8443/api carries a path (/api) — expected authority only "
       "(scheme://host:port; the worker adds /ws/worker itself)"},
      {"wss://ctl.example:8443/ws/worker/x",
       "controller URL wss://ctl.example:8443/ws/worker/x carries a path (/ws/worker/x) — expected authority only "
       "(scheme://host:port; the worker adds /ws/worker itself)"},
      {"wss://ctl.example:8443/?a=1", "controller URL wss://ctl.example:8443/?a=1" + query_text},
      {"ctl.example#frag", "controller URL ctl.example#frag" + query_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto checked = check_controller_url(c.address);
    if (c.error.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so error() is not
      // called on an accepted address.
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      // ASSERT leaves the whole test at once, which keeps the lines below from reading the error
      // of a result that holds a value.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), Kind::Config);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

class EnrollWithToken : public test::EnrollFixture {
 protected:
  // Runs the enrollment to its end on the fixture's runtime and blocks until then, so handlers
  // that capture a test's locals by reference still find them alive during the exchange.
  std::expected<void, WorkerError> enroll(const std::string& token) {
    return runtime.block_on(enroll_with_token(controller.base_url(), token));
  }
};

TEST_F(EnrollWithToken, SendsTheRequestAndPersistsTheIdentity) {
  for (const int status : {200, 201}) {
    SCOPED_TRACE(status);
    // Without this the second round could load the files of the first and pass although nothing
    // new was persisted.
    std::filesystem::remove_all(dir / "identity");
    controller.on_post("/enroll", [&](const HttpRequest& r) {
      return HttpResponse::json(status, identity_reply(r.body, ca.root_pem(), ca.root_pin()));
    });
    const std::string token = token_for(ca.root_pin());
    const auto result = enroll(token);
    ASSERT_TRUE(result.has_value()) << result.error().message();

    // The list may still hold the request of the earlier round; the last entry is the one just
    // sent.
    const auto request = controller.requests().back();
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    const auto body = nlohmann::ordered_json::parse(request.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    // ordered_json keeps the keys as they stood in the text, so this comparison fixes their order
    // as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"csr", "token", "installation_id"}));
    EXPECT_EQ(body["token"], token);
    EXPECT_EQ(request.body, body.dump()) << "compact JSON";
    EXPECT_TRUE(body["csr"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

    const auto loaded = load_identity(dir / "identity");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->meta.worker_id, "w-17");
    EXPECT_EQ(loaded->meta.spki_pin, ca.root_pin());
    // The stored address is not the one passed in: it is rebuilt from host and port with the wss
    // scheme and the worker path, ready for the later connection.
    EXPECT_EQ(loaded->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", controller.port()));
    EXPECT_EQ(loaded->ca_pem, ca.root_pem());
    // The persisted key is the one the request was made for.
    EXPECT_EQ(quorvel::testing::spki_pin_of_pem(loaded->cert_pem),
              quorvel::testing::spki_pin_of_pem(ca.sign_csr(body["csr"].get<std::string>()).value()));
    // The machine id sent is the one kept on disk.
    std::ifstream id_file(dir / "machine-id");
    std::string kept;
    // Extraction stops at white space, so a line break at the end of the file does not take part
    // in the comparison.
    id_file >> kept;
    EXPECT_EQ(body["installation_id"], kept);
  }
}

TEST_F(EnrollWithToken, RefusedRepliesLeaveNoIdentityAndNeverEchoTheToken) {
  const std::string token = token_for(ca.root_pin());
  // A second CA with its own key, so its certificate and pin are well formed yet do not belong to
  // the controller under test.
  const quorvel::testing::TestCa other;
  struct Case {
    std::string name;
    std::function<HttpResponse(const HttpRequest&)> reply;
    Kind kind;
    std::string text;  // exact, or a prefix when it ends with "*"
    // Zero means the row does not check the HTTP status, as with replies that fail on their
    // content.
    std::uint16_t status = 0;
  };
  // The rows go from status, through the shape of the body, to the pins. In the echo row the reply
  // holds the token and then the bare secret; each becomes one "[redacted]", so the pin at the
  // token's end disappears with it. The pin rows break one condition at a time: first the pin
  // named in the reply, then the CA sent beside a correct pin.
  const std::vector<Case> cases = {
      {"202 is not success", [](const HttpRequest&) { return HttpResponse::text(202, "queued"); }, Kind::EnrollHttp,
       "queued", 202},
      {"redirects are not followed",
       [&](const HttpRequest&) {
         HttpResponse r = HttpResponse::text(307, "elsewhere");
         // Names a path on the same controller, so a client that followed the redirect would leave
         // a request there for the loop at the end to find.
         r.headers.emplace_back("Location", controller.base_url() + "/enroll-moved");
         return r;
       },
       Kind::EnrollHttp, "elsewhere", 307},
      {"a controller echoing the token",
       [&](const HttpRequest&) { return HttpResponse::text(400, "bad token " + token + " secret " + kTokenSecret); },
       Kind::EnrollHttp, "bad token [redacted] secret [redacted]", 400},
      {"not an enrollment reply", [](const HttpRequest&) { return HttpResponse::text(200, "{\"worker_id\":\"w\"}"); },
       Kind::IdentityStore, "enroll response: missing field `org_id`* — body={\"worker_id\":\"w\"}"},
      {"different pin named",
       [&](const HttpRequest& r) { return HttpResponse::json(200, identity_reply(r.body, ca.root_pem(), other.root_pin())); },
       Kind::PinVerification, "controller returned a different CA than the enrollment pin"},
      {"CA that does not hash to the pin",
       [&](const HttpRequest& r) { return HttpResponse::json(200, identity_reply(r.body, other.root_pem(), ca.root_pin())); },
       Kind::PinVerification, "returned CA PEM does not hash to the enrollment pin"},
      {"two CA certificates, pinned one second",
       [&](const HttpRequest& r) {
         // The pinned root is present but second, and the reply is still refused: only the first
         // certificate counts. The next test sends the same two in the other order.
         return HttpResponse::json(200, identity_reply(r.body, ca.intermediate_pem() + ca.root_pem(), ca.root_pin()));
       },
       Kind::PinVerification, "returned CA PEM does not hash to the enrollment pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.on_post("/enroll", c.reply);
    const auto result = enroll(token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
    // The star splits the expected text in two: the part before it must open the error and the
    // part after it must close it. For the incomplete reply that fixes the missing field and the
    // quoted body, and leaves the parser's wording between them free.
    if (c.text.find('*') != std::string::npos) {
      const auto star = c.text.find('*');
      EXPECT_TRUE(result.error().text().starts_with(c.text.substr(0, star))) << result.error().text();
      EXPECT_TRUE(result.error().text().ends_with(c.text.substr(star + 1))) << result.error().text();
    } else {
      EXPECT_EQ(result.error().text(), c.text);
    }
    if (c.status != 0) {
      EXPECT_EQ(result.error().http_status(), c.status);
    }
    // Searches for the secret alone, so a leak is caught even if the rest of the token was cut off
    // or changed.
    EXPECT_EQ(result.error().message().find(kTokenSecret), std::string::npos);
    // The folder is not cleared between rows, so a record left by one refusal would also fail the
    // rows after it.
    EXPECT_FALSE(enrolled());
  }
  for (const auto& request : controller.requests()) EXPECT_NE(request.path, "/enroll-moved");
}

TEST_F(EnrollWithToken, TwoCaCertificatesPassWhenThePinnedOneIsFirst) {
  controller.on_post("/enroll", [&](const HttpRequest& r) {
    return HttpResponse::json(200, identity_reply(r.body, ca.root_pem() + ca.intermediate_pem(), ca.root_pin()));
  });
  const auto result = enroll(token_for(ca.root_pin()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(enrolled());
}

// The token pins another CA than the one the controller's chain comes from. The handler would
// answer with the CA and pin the token expects, so the reply checks could not be what refuses; the
// failure has to come from the handshake, and no request is recorded.
TEST_F(EnrollWithToken, ControllerOutsideThePinIsRefusedBeforeAnyRequest) {
  const quorvel::testing::TestCa other;
  controller.on_post("/enroll", [&](const HttpRequest& r) {
    return HttpResponse::json(200, identity_reply(r.body, other.root_pem(), other.root_pin()));
  });
  const auto result = enroll(token_for(other.root_pin()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Kind::Tls);
  EXPECT_NE(result.error().text().find(kPinNotFound), std::string::npos) << result.error().text();
  EXPECT_TRUE(controller.requests().empty());
  EXPECT_FALSE(enrolled());
}

TEST_F(EnrollWithToken, InputErrorsComeBeforeAnyConnection) {
  struct Case {
    std::string address;
    std::string token;
    Kind kind;
    std::string text;
  };
  const std::string good = token_for(ca.root_pin());
  // Each row has one fault: the first pairs the live controller with a bad token, the others a
  // good token with a bad address. Port 99999 is above the highest possible port, 65535.
  const Case cases[] = {
      {controller.base_url(), "gq_enroll_short", Kind::TokenMalformed, "wrong length"},
      {"wss://:8443", good, Kind::Config, "no host in wss://:8443"},
      {"wss://127.0.0.1:99999", good, Kind::Config, "bad port in wss://127.0.0.1:99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.token);
    const auto result = runtime.block_on(enroll_with_token(c.address, c.token));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
  }
  // The first row names a controller that is listening, so an empty list shows that the token is
  // checked before anything is sent.
  EXPECT_TRUE(controller.requests().empty());
}

class PinOnIntermediate : public test::EnrollFixture {
 protected:
  // The chain is fixed when the controller is constructed, so the layout has to go through the
  // base constructor. The default layout also sends the root, which the tests that pin the root
  // depend on.
  PinOnIntermediate() : EnrollFixture(quorvel::testing::Chain::LeafIntermediate) {}
};

TEST_F(PinOnIntermediate, EnrollsWhenTheChainCarriesThePinnedIntermediate) {
  controller.on_post("/enroll", [&](const HttpRequest& r) {
    return HttpResponse::json(201, identity_reply(r.body, ca.intermediate_pem(), ca.intermediate_pin()));
  });
  // Passes the worker's WebSocket address instead of the base URL, so enrollment must also cope
  // with that form.
  const auto result = runtime.block_on(enroll_with_token(controller.ws_url(), token_for(ca.intermediate_pin())));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(enrolled());
}

// The exchange limits, through the client itself.
class EnrollmentHttps : public test::EnrollFixture {
 protected:
  // Calls the HTTPS client directly, below enroll_with_token, so a test sees the raw status, body
  // and error. The client stays alive in this frame until block_on returns.
  std::expected<HttpsReply, WorkerError> post(std::string path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto config = build_mtls_client_config(ca.root_pin(), std::nullopt);
    EXPECT_TRUE(config.has_value());
    auto client = build_enrollment_client(*config, timeout);
    EXPECT_TRUE(client.has_value());
    return runtime.block_on(client->post("127.0.0.1", controller.port(), std::move(path), "application/json", "{}"));
  }
  // Sets no headers of its own, so the head holds just the framing header that the byte counts
  // below assume.
  static HttpResponse bare(std::size_t body_bytes, bool chunked) {
    HttpResponse r;
    r.status = 200;
    r.body = std::string(body_bytes, 'x');
    r.chunked = chunked;
    return r;
  }
};

TEST_F(EnrollmentHttps, RepliesAreCappedAtOneMebibyteHeadIncluded) {
  // Head of "200 OK" with only Content-Length (7 digits): 17 + 2 + (14 + 7 + 4) = 44 bytes;
  // chunked instead: 17 + 2 + ("Transfer-Encoding" 17 + "chunked" 7 + 4) = 47 bytes.
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t body;
    bool chunked;
    bool accepted;
  };
  // Each pair sits one byte on either side of the cap: 44 + (1048576 - 44) is exactly 1 MiB and
  // passes, one byte more fails. The fixed 17 is "HTTP/1.1 " 9, the code 3, a space 1, and two
  // line ends of 2, the second closing the head. The chunked rows add no chunk-size lines to the
  // sum, so the body counts as decoded.
  const Case cases[] = {
      {kMiB - 44, false, true},
      {kMiB - 43, false, false},
      {kMiB - 47, true, true},
      {kMiB - 46, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("body {} chunked {}", c.body, c.chunked));
    // Copies the row into the handler, which the controller keeps beyond this pass of the loop.
    controller.on_post("/big", [c](const HttpRequest&) { return bare(c.body, c.chunked); });
    const auto reply = post("/big");
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body.size(), c.body);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind(), Kind::Io);
      EXPECT_EQ(reply.error().io_error().text, "enrollment HTTPS response exceeds 1 MiB");
    }
  }
}

TEST_F(EnrollmentHttps, ABigHeadShrinksTheBodyBudgetAndStatusIsNotJudged) {
  HttpResponse r;
  r.status = 404;
  r.headers.emplace_back("X-Pad", std::string(1000, 'p'));
  // 17 + "Not Found" 9 + (5 + 1000 + 4) + (14 + 7 + 4) = 1060.
  r.body = std::string(1024 * 1024 - 1060, 'y');
  controller.on_post("/pad", [r](const HttpRequest&) { return r; });
  const auto reply = post("/pad");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // The client hands a 404 back as an ordinary reply; turning a status into an error is left to
  // enroll_with_token.
  EXPECT_EQ(reply->status, 404);
  // One byte over: 1060 + 1047517 = 1048577. The length still has seven digits, so the head does
  // not change. The registered handler holds its own copy of the reply and must be set again.
  r.body.push_back('y');
  controller.on_post("/pad", [r](const HttpRequest&) { return r; });
  const auto over = post("/pad");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().io_error().text, "enrollment HTTPS response exceeds 1 MiB");
}

TEST_F(EnrollmentHttps, BodyIsDecodedLossilyAndTheExchangeIsTimeBounded) {
  // 0xFF cannot occur in UTF-8. It comes back as U+FFFD, which is three bytes, so this body grows
  // from 3 bytes to 5.
  controller.on_post("/bytes", [](const HttpRequest&) { return HttpResponse::text(200, "ok\xFF"); });
  const auto reply = post("/bytes");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "ok\xEF\xBF\xBD");

  controller.on_post("/slow", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, "late");
    r.delay = std::chrono::seconds(120);  // beyond any slowness of the machine
    return r;
  });
  // The handler holds its answer far longer than these 200 ms, so the call can only end through
  // the client's own limit.
  const auto slow = post("/slow", std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind(), Kind::Io);
  EXPECT_EQ(slow.error().io_error().code, std::make_error_code(std::errc::timed_out));
}

}  // namespace
}  // namespace quorvel::identity
