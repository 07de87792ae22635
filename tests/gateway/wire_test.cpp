// Decoders and fixed answers of the listeners: error responses, grants, bearer tokens, byte
// ranges, path segments, relay targets, hop-by-hop headers, caps, admission, socket classes;
// and when the HTTP/1.1 and HTTP/2 servers let a streamed body go.
#include <netinet/in.h>
#include <poll.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/http_server.hpp"
#include "gateway/grant.hpp"
#include "gateway/listener.hpp"
#include "gateway/wire.hpp"
#include "gateway_fixture.hpp"
#include "h2_frames.hpp"

namespace quorvel::gateway {
namespace {

using testing_support::sign_grant;
using Kind = GatewayError::Kind;

// Bodies are compared as whole strings, so the order of the JSON fields and the escaping count
// too: the detail x "y" has to come back with its quotes escaped inside the message.
TEST(GatewayErrorResponse, StatusCodeBodyAndExtraHeaders) {
  struct Case {
    GatewayError error;
    unsigned status;
    std::string body;
    // An empty extra_name means content-type has to be the sole header; otherwise exactly one
    // further header with this value is expected.
    std::string extra_name, extra_value;
  };
  const Case cases[] = {
      {GatewayError::of(Kind::not_found), 404,
       R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})", "", ""},
      {GatewayError::of(Kind::unauthorized), 401,
       R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})", "", ""},
      {GatewayError::bad_gateway("x \"y\""), 502,
       R"({"error":{"message":"engine unavailable: x \"y\"","type":"gateway_error","code":"bad_gateway"}})", "", ""},
      {GatewayError::of(Kind::payload_too_large), 413,
       R"({"error":{"message":"request body exceeds the 67108864-byte cap","type":"gateway_error","code":"payload_too_large"}})",
       "", ""},
      {GatewayError::of(Kind::too_many_requests), 429,
       R"({"error":{"message":"another peer transfer session is active","type":"gateway_error","code":"too_many_requests"}})",
       "Retry-After", "1"},
      {GatewayError::range_not_satisfiable(0), 416,
       R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})",
       "Content-Range", "bytes */0"},
      {GatewayError::range_not_satisfiable(10), 416,
       R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})",
       "Content-Range", "bytes */10"},
      {GatewayError::of(Kind::registry_unauthorized), 401,
       R"({"error":{"message":"registry authentication required","type":"gateway_error","code":"unauthorized"}})",
       "WWW-Authenticate", "Basic realm=\"vrel\""},
      {GatewayError::of(Kind::draining), 503,
       R"({"error":{"message":"gateway generation is draining","type":"gateway_error","code":"gateway_draining"}})", "",
       ""},
  };
  for (const auto& c : cases) {
    const HttpResponse response = gateway_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    ASSERT_NE(find_header(response.headers, "content-type"), nullptr);
    EXPECT_EQ(find_header(response.headers, "content-type")->value, "application/json");
    // The count catches a header that no case names, for example a Retry-After on an error other
    // than the 429.
    EXPECT_EQ(response.headers.size(), c.extra_name.empty() ? 1u : 2u) << c.body;
    if (!c.extra_name.empty()) {
      ASSERT_NE(find_header(response.headers, c.extra_name), nullptr);
      EXPECT_EQ(find_header(response.headers, c.extra_name)->value, c.extra_value);
    }
  }
}

// The time is passed to the verifier as an argument, so the expiry cases give the same result
// whenever the test runs.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Builds the payload as plain text so that a case controls key order and can repeat a key. The
// extra text is placed just before the closing brace and so has to start with a comma; source and
// dest go in without escaping.
std::string grant_json(std::string_view extra = "", std::string source = "node-1", std::string dest = "node-2",
                       std::uint64_t expires = kNow + 60'000) {
  return "{\"sourceNodeId\":\"" + source + "\",\"destNodeId\":\"" + dest +
         "\",\"kind\":\"models\",\"hfRepo\":\"org/m\",\"revision\":\"abc\",\"expiresAt\":" + std::to_string(expires) +
         std::string(extra) + "}";
}

TEST(TransferGrantVerify, ValidGrantReturnsEveryField) {
  const auto grant = verify_transfer_grant(sign_grant(grant_json(), "mt-key"), "mt-key", "node-1", kNow);
  ASSERT_TRUE(grant.has_value());
  // The whole struct is compared, so a field that the verifier dropped or swapped would fail here.
  EXPECT_EQ(*grant, (TransferGrant{"node-1", "node-2", "models", "org/m", "abc", kNow + 60'000}));
  // A correctly signed grant is refused under another key, which keeps a holder of one token from
  // issuing grants for the other.
  EXPECT_FALSE(verify_transfer_grant(sign_grant(grant_json(), "mt-key"), "data-key", "node-1", kNow));
  // A key longer than the hash block is hashed first, as the issuer's HMAC does.
  const std::string long_key(100, 'k');
  // SHA-256 works on 64-byte blocks, so a 100-byte key takes the path where HMAC replaces the key
  // by its 32-byte digest.
  EXPECT_TRUE(verify_transfer_grant(sign_grant(grant_json(), long_key), long_key, "node-1", kNow));
}

// The cases vary one good grant or sign a flawed payload properly. Those signed with the right key
// get past the signature, so their refusal has to come from the check of the payload.
TEST(TransferGrantVerify, RefusedGrants) {
  const std::string good = sign_grant(grant_json(), "k");
  // A grant is the base64url payload, a dot and the base64url signature. That alphabet has no dot,
  // so the first one found is the separator.
  const auto dot = good.find('.');
  const std::string payload = good.substr(0, dot), signature = good.substr(dot + 1);
  // Same JSON with its keys in another order, carrying the old signature.
  const std::string reordered =
      base::crypto::base64url_encode(R"({"destNodeId":"node-2","sourceNodeId":"node-1","kind":"models","hfRepo":"org/m","revision":"abc","expiresAt":)" +
                                     std::to_string(kNow + 60'000) + "}");
  // The MAC is taken over the encoded payload text, not the decoded JSON. HMAC-SHA256 gives 32
  // bytes; cutting it to 31 or adding one to make 33 shows that a matching prefix is not enough
  // and the length has to be exact.
  const std::string mac31 = base::crypto::base64url_encode(base::crypto::hmac_sha256("k", payload).substr(0, 31));
  const std::string mac33 = base::crypto::base64url_encode(base::crypto::hmac_sha256("k", payload) + "x");
  // The numeric expiries are chosen so that time is not the reason for refusal where the form is
  // at issue: 9.5e15 lies far after kNow, so that case turns on its floating-point spelling. The
  // duplicate key case ends up with two kind members, models and registry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"re-ordered payload", reordered + "." + signature},
      {"padded payload", payload + "=." + signature},
      {"padded signature", payload + "." + signature + "="},
      {"second dot", good + ".x"},
      {"no dot", payload},
      {"empty signature", payload + "."},
      {"31-byte mac", payload + "." + mac31},
      {"33-byte mac", payload + "." + mac33},
      {"source in other case", sign_grant(grant_json("", "Node-1"), "k")},
      {"blank destination", sign_grant(grant_json("", "node-1", " \t"), "k")},
      {"empty destination", sign_grant(grant_json("", "node-1", ""), "k")},
      {"expires now", sign_grant(grant_json("", "node-1", "node-2", kNow), "k")},
      {"kind a number", sign_grant(R"({"sourceNodeId":"node-1","destNodeId":"d","kind":1,"expiresAt":99999999999999})", "k")},
      {"missing expiry", sign_grant(R"({"sourceNodeId":"node-1","destNodeId":"d","kind":"models"})", "k")},
      {"fractional expiry", sign_grant(R"({"sourceNodeId":"node-1","destNodeId":"d","kind":"models","expiresAt":9.5e15})", "k")},
      {"negative expiry", sign_grant(R"({"sourceNodeId":"node-1","destNodeId":"d","kind":"models","expiresAt":-1})", "k")},
      {"duplicate key", sign_grant(grant_json(R"(,"kind":"registry")"), "k")},
      {"not json", sign_grant("not json", "k")},
  };
  for (const auto& [name, text] : cases) {
    // Key, node and time stay the same for all the cases, so a difference in outcome can only come
    // from the grant's text.
    EXPECT_FALSE(verify_transfer_grant(text, "k", "node-1", kNow).has_value()) << name;
  }
}

TEST(TransferGrantVerify, AcceptedVariants) {
  // Together with the refused "expires now" case this fixes the boundary: a grant holds while now
  // is less than expiresAt, so kNow + 1 passes and kNow does not.
  EXPECT_TRUE(verify_transfer_grant(sign_grant(grant_json("", "node-1", "node-2", kNow + 1), "k"), "k", "node-1", kNow));
  // Members the verifier does not know, even nested ones, do not spoil a grant, so an issuer may
  // add fields.
  EXPECT_TRUE(verify_transfer_grant(sign_grant(grant_json(R"(,"extra":{"a":1})"), "k"), "k", "node-1", kNow));
  // The repository is an explicit null and the revision is absent; both have to read as no value
  // rather than as an error or an empty string.
  const auto bare = verify_transfer_grant(
      sign_grant(R"({"sourceNodeId":"node-1","destNodeId":"d","kind":"registry","hfRepo":null,"expiresAt":99999999999999})",
                 "k"),
      "k", "node-1", kNow);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->hf_repo.has_value());
  EXPECT_FALSE(bare->revision.has_value());
}

// The scheme is matched without regard to case and the spaces around the token are dropped, but a
// tab does not separate the two. A control byte such as 0x7f or a non-ASCII byte voids the whole
// value instead of being cut out.
TEST(BearerToken, Forms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},      {"bEaReR abc", "abc"},      {"Bearer    abc  ", "abc"},
      {"Bearer", std::nullopt},   {"Bearer ", std::nullopt},  {"Basic abc", std::nullopt},
      {"Bearer\tabc", std::nullopt}, {"Bearer ab\x7f", std::nullopt}, {"Bearer \xc3\xa9", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(bearer_token({{"Authorization", value}}), expected) << value;
  }
  EXPECT_EQ(bearer_token({{"X", "Bearer a"}}), std::nullopt);
  // Header names match in either case, and of two Authorization headers the first one decides.
  EXPECT_EQ(bearer_token({{"authorization", "Bearer first"}, {"Authorization", "Bearer second"}}), "first");
  // The unequal pairs differ only in the last byte or only in length, so a comparison that stopped
  // early or at the shorter string would wrongly accept one of them.
  EXPECT_TRUE(tokens_equal_ct("token", "token"));
  EXPECT_FALSE(tokens_equal_ct("tokem", "token"));
  EXPECT_FALSE(tokens_equal_ct("token1", "token"));
}

// An expected ByteRange holds the start, the length and whether a range was asked for; nullopt
// means the header is refused. For bytes=-10 of 60 the start is 60 - 10 = 50 and the length 10.
TEST(ByteRangeParse, Table) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    std::optional<ByteRange> expected;
  };
  // Ends are inclusive, so 3-3 is one byte. An end or suffix beyond the file is cut to it
  // (0-999999 of 10 gives 10 bytes), while a start beyond it is refused: 60 is already past the
  // last byte, 59. An empty file has no first byte, so even 0- fails there.
  const Case cases[] = {
      {std::nullopt, 60, ByteRange{0, 60, false}},
      {std::nullopt, 0, ByteRange{0, 0, false}},
      {"bytes=-100", 60, ByteRange{0, 60, true}},
      {"bytes=-10", 60, ByteRange{50, 10, true}},
      {"bytes=-0", 60, std::nullopt},
      {"bytes=60-", 60, std::nullopt},
      {"bytes=0-999999", 10, ByteRange{0, 10, true}},
      {"bytes=5-", 10, ByteRange{5, 5, true}},
      {"bytes=3-3", 10, ByteRange{3, 1, true}},
      {"bytes=4-3", 10, std::nullopt},
      {"bytes=0-1,3-4", 10, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=5", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"bytes= 0-1", 10, std::nullopt},
      {"bytes=+1-2", 10, std::nullopt},
      {"bytes=99999999999999999999-", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty when the case has no header, which is different from a header with bad text: the
    // first yields the whole file, the second nullopt. The view borrows from the case, which
    // outlives the call.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(parse_byte_range(header, c.size), c.expected) << c.header.value_or("(none)") << " of " << c.size;
  }
}

TEST(SafePathSegments, Table) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(safe_path_segments("models--a--b/config.json"), (Segments{"models--a--b", "config.json"}));
  // Segments come back percent-decoded: %20 becomes a space and %41 the letter A.
  EXPECT_EQ(safe_path_segments("models--a--b/sub%20dir/x%41"), (Segments{"models--a--b", "sub dir", "xA"}));
  // The checks have to hold for the decoded text: %2e%2e turns into the parent directory, and %2F
  // and %5C would put a separator inside a single segment. The byte %ff is not valid UTF-8. A
  // doubled or trailing slash is refused because it leaves an empty segment.
  for (const char* bad : {"models--a/..", "models--a/%2e%2e", "models--a/a%2Fb", "models--a/a%00", "models--a/a\\b",
                          "models--a/a%5Cb", "models--a//b", "models--a/b/", "models--a/.", "models--a/%ff", ""}) {
    EXPECT_FALSE(safe_path_segments(bad).has_value()) << bad;
  }
}

TEST(RelayTargetParse, Table) {
  // The tail starts at the slash after the port and keeps the query, so it can serve as the
  // request target at the engine.
  const auto ok = parse_relay_target("/engine/8000/v1/models?x=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 8000);
  EXPECT_EQ(ok->tail, "/v1/models?x=1");
  EXPECT_EQ(parse_relay_target("/engine/+8000/metrics")->port, 8000);
  // Refused are a port with nothing after it, zero, a value above 65535, text that is not a
  // number, an empty port and a negative one.
  for (const char* bad : {"/engine/8000", "/engine/0/x", "/engine/70000/x", "/engine/abc/x", "/other", "/engine//x",
                          "/engine/-1/x", ""}) {
    EXPECT_FALSE(parse_relay_target(bad).has_value()) << bad;
  }
}

TEST(HopByHopHeaders, ConnectionTokensAndFixedNames) {
  // Covers the splitting rules in one list: tokens are trimmed and lowercased, the empty ones
  // between commas are dropped, and repeated Connection headers add up. The value with a control
  // byte contributes no token.
  const std::vector<HttpHeader> headers = {{"Connection", "keep-alive, X-Trace ,, "}, {"connection", "Foo"},
                                           {"Connection", "bad\x01"}};
  const auto tokens = connection_header_tokens(headers);
  EXPECT_EQ(tokens, (std::vector<std::string>{"keep-alive", "x-trace", "foo"}));
  // The last two names, x-trace and foo, are hop-by-hop only because the Connection headers above
  // listed them; the others are fixed.
  for (const char* name : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
                           "te", "trailers", "transfer-encoding", "upgrade", "x-trace", "foo"}) {
    EXPECT_TRUE(is_hop_by_hop(name, tokens)) << name;
  }
  EXPECT_FALSE(is_hop_by_hop("content-type", tokens));
  // This name appeared only in the Connection value that was skipped, so it must not count as
  // listed.
  EXPECT_FALSE(is_hop_by_hop("bad\x01", tokens));
}

TEST(ListenerLimit, Table) {
  struct Case {
    std::optional<std::string> text;
    std::size_t expected;
  };
  // A value outside 1 to 4096 falls back to the default instead of being clamped: 4097 gives 256,
  // not 4096. A leading plus is accepted, surrounding spaces are not, and a number too large to
  // hold is treated like other bad text.
  const Case cases[] = {{std::nullopt, 256}, {"4096", 4096}, {"+64", 64}, {"1", 1},   {"4097", 256},
                        {"0", 256},          {"-1", 256},    {" 64", 256}, {"64 ", 256}, {"", 256},
                        {"99999999999999999999999", 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_listener_limit("VREL_DATA_GATEWAY_MAX_CONNS", c.text, 256, 4096), c.expected)
        << c.text.value_or("(unset)");
  }
  // A second default and maximum show that the bounds come from the arguments: 1024 is still
  // allowed here, and 1025 falls back to 64.
  EXPECT_EQ(parse_listener_limit("VREL_MODEL_TRANSFER_MAX_CONNS", std::string("1024"), 64, 1024), 1024u);
  EXPECT_EQ(parse_listener_limit("VREL_MODEL_TRANSFER_MAX_CONNS", std::string("1025"), 64, 1024), 64u);
}

TEST(ListenerAdmission, CapCountsRejectionsAndFreesSlots) {
  ListenerConfig config;
  config.max_connections = 2;
  config.counters = std::make_shared<ListenerCounters>();
  // The semaphore has as many permits as max_connections, so the third connection is the first one
  // refused.
  config.slots = std::make_shared<base::AsyncSemaphore>(2);
  auto first = admit_connection(config, "model_transfer");
  // The extra optional around the result lets the test destroy this admission on its own with
  // reset(), as a connection that ends would.
  auto second = std::make_optional(admit_connection(config, "model_transfer"));
  ASSERT_TRUE(first && *second);
  EXPECT_EQ(config.counters->active_connections.load(), 2u);
  // Refusal comes at once rather than by waiting for a slot; a waiting call would hang here, since
  // both admissions are held by this same thread.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(admit_connection(config, "model_transfer").has_value());
  EXPECT_EQ(config.counters->rejected_connections.load(), 7u);
  // Destroying the admission gives back its slot and lowers the active count from 2 to 1.
  second.reset();
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
  // The slot is free again. This admission is a temporary that dies at the end of the statement,
  // which is why the count below is back at 1.
  EXPECT_TRUE(admit_connection(config, "model_transfer").has_value());
  EXPECT_EQ(config.counters->active_connections.load(), 1u);
}

TEST(SocketPriority, BulkAndInteractiveValues) {
  for (const bool bulk : {true, false}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The result is false on success and true on failure, as the bad descriptor at the end shows.
    EXPECT_FALSE(apply_socket_priority(fd, bulk));
    int priority = -1, tos = -1;
    socklen_t len = sizeof priority;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, &len), 0);
    // getsockopt writes the size it used back into len, so len is set again before the second
    // call.
    len = sizeof tos;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    // Priority 6 needs CAP_NET_ADMIN; without it only the TOS byte sticks, which still counts.
    if (bulk || ::geteuid() == 0) { EXPECT_EQ(priority, bulk ? 1 : 6); }
    EXPECT_EQ(tos, bulk ? 0x20 : 0x88);
    ::close(fd);
  }
  EXPECT_TRUE(apply_socket_priority(-1, true));
}

// A streamed body of one piece that reports when it is let go.
class OnePiece final : public BodyStream {
 public:
  // The callback runs from the destructor. The response owns the body through a unique_ptr, so the
  // callback marks the moment the server drops it. It must not throw, since destructors are
  // noexcept.
  explicit OnePiece(std::function<void()> let_go) : let_go_(std::move(let_go)) {}
  ~OnePiece() override { let_go_(); }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    // An empty optional inside a successful result tells the server that the body is over; the
    // error side is not used here.
    if (sent_) co_return std::optional<std::string>{};
    sent_ = true;
    co_return std::optional<std::string>("data: 1\n\n");
  }

 private:
  std::function<void()> let_go_;
  bool sent_ = false;
};

// A client socket connected to a server-side socket on `io`, over loopback.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_pair(boost::asio::io_context& io) {
  using tcp = boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // Connecting before accept() works on a single thread because the kernel completes the handshake
  // for a listening socket. Both sockets belong to io, so callers have to keep it alive longer
  // than the pair.
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  return {std::move(client), std::move(served)};
}

// Whatever the client can read within a generous bound, stopping once `complete` holds.
std::string read_client(int fd, const std::function<bool(const std::string&)>& complete) {
  std::string got;
  // The deadline turns an answer that stays incomplete into a failed comparison instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!complete(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again; a timeout or an
    // interrupted poll just goes round once more.
    if (::poll(&p, 1, 50) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero means the peer closed and a negative value is an error; either way the bytes gathered
    // so far are returned for the caller to judge.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A streamed body (a relayed engine stream holds the drain's count with it) is let go only
// once the end of the answer was written: let go earlier, a draining generation could exit
// before the client had the chunked body's end (or, for HEAD, the head). The server runs on
// this one thread, so what the client can read while the body goes is exactly what had been
// written by then.
TEST(StreamedBodyEnd, LetGoOnlyAfterTheLastChunkWasWritten) {
  namespace asio = boost::asio;
  struct Case {
    std::string_view method;
    std::string_view answer_end;
  };
  // The GET ending is the blank line after the head, one chunk of 9 bytes (data: 1 is 7
  // characters, plus two newlines) and the zero chunk. HEAD has no body, so its answer ends with
  // the head's blank line.
  for (const Case& c : {Case{"GET", "\r\n9\r\ndata: 1\n\n\r\n0\r\n\r\n"}, Case{"HEAD", "\r\n\r\n"}}) {
    asio::io_context io;
    auto [client, served] = connected_pair(io);
    // The request is written before the server runs; it waits in the socket buffer, so this
    // blocking write needs no second thread. Connection: close lets io.run() return after one
    // answer.
    asio::write(client, asio::buffer(std::string(c.method) + " /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));

    std::string seen_when_let_go;
    // Were the body let go too early, this would stay false: the callback holds the server's only
    // thread, so nothing more could be written until read_client gives up.
    const auto answered = [&](const std::string& got) { return got.ends_with(c.answer_end); };
    HttpHandler handler = [&](HttpRequest) -> asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.stream =
          std::make_unique<OnePiece>([&] { seen_when_let_go = read_client(client.native_handle(), answered); });
      co_return response;
    };
    asio::co_spawn(io, serve_plain_http(std::move(served), HttpServeOptions{}, handler), asio::detached);
    io.run();
    EXPECT_TRUE(seen_when_let_go.starts_with("HTTP/1.1 200")) << c.method << ": " << seen_when_let_go;
    EXPECT_TRUE(seen_when_let_go.ends_with(c.answer_end)) << c.method << ": " << seen_when_let_go;
  }
}

// A whole answer, exactly as an HTTP/1 client reads it: the status line with the version the
// client spoke and the status's reason, the handler's fields in order without those the
// transport frames itself, the Connection field only where the version's default is not what
// happens, and a length except for statuses that never carry a body.
TEST(WholeAnswer, Http1WritesTheStatusFieldsAndBodyAsTheProtocolFramesThem) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
    std::string expected;
    // Tells the client how to find the end of the answer: by the connection closing, or by the
    // expected number of bytes.
    bool server_closes;
  };
  // The handler's own framing fields are wrong on purpose. They have to vanish from the answer,
  // whose length is taken from the body: 5 for hello, not 99.
  const std::vector<HttpHeader> fields = {{"X-First", "1"}, {"content-length", "99"}, {"Transfer-Encoding", "chunked"},
                                          {"X-Second", "two words"}};
  const Case cases[] = {
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "hello",
       "HTTP/1.1 200 OK\r\nX-First: 1\r\nX-Second: two words\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       true},
      {"HTTP/1.1 kept alive, a status without a reason of its own", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 299, "",
       "HTTP/1.1 299 <unknown-status>\r\nX-First: 1\r\nX-Second: two words\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 kept alive, 304", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 304, "",
       "HTTP/1.1 304 Not Modified\r\nX-First: 1\r\nX-Second: two words\r\n\r\n", false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 404, "{}",
       "HTTP/1.0 404 Not Found\r\nX-First: 1\r\nX-Second: two words\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.0 kept alive, 204", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 204, "",
       "HTTP/1.0 204 No Content\r\nX-First: 1\r\nX-Second: two words\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [client, served] = connected_pair(io);
    asio::write(client, asio::buffer(c.request));
    HttpHandler handler = [&](HttpRequest) -> asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.status = c.status;
      response.headers = fields;
      response.body = c.body;
      co_return response;
    };
    asio::co_spawn(io, serve_plain_http(std::move(served), HttpServeOptions{}, handler), asio::detached);
    // The server needs its own thread here, because on a kept connection io.run() does not return
    // until the client has left, and the client has to read first.
    std::thread serving([&io] { io.run(); });
    // A kept connection is read up to the expected length; a closed one to its end.
    const std::string got = read_client(client.native_handle(), [&](const std::string& seen) {
      // A read may bring more than was expected; the surplus stays in the result and makes the
      // comparison below fail.
      return !c.server_closes && seen.size() >= c.expected.size();
    });
    // The client leaving ends a kept connection, and with it the serving.
    boost::system::error_code ignored;
    // This has to come before the join, which would otherwise wait on a kept connection. An error
    // is ignored since the server may already have closed its side.
    client.shutdown(tcp::socket::shutdown_both, ignored);
    serving.join();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The same over HTTP/2: the body goes only once the stream's last frame (END_STREAM on its
// DATA, or on its HEADERS for HEAD) is on the socket, whether the request had ended or its
// body was still open (then a reset of the stream follows, which must not release it early).
TEST(StreamedBodyEnd, Http2LetsGoOnlyAfterTheStreamsLastFrameWasWritten) {
  namespace asio = boost::asio;
  namespace h2 = testing_support;
  struct Case {
    const char* name;
    std::string_view method;
    // Without END_STREAM among these flags the request's body stays open while the answer is sent.
    std::uint8_t request_flags;
  };
  const Case cases[] = {
      {"GET", "GET", h2::kH2EndHeaders | h2::kH2EndStream},
      {"GET with its body still open", "GET", h2::kH2EndHeaders},
      {"HEAD", "HEAD", h2::kH2EndHeaders | h2::kH2EndStream},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [client, served] = connected_pair(io);
    // A client opens with the fixed preface and a SETTINGS frame on stream 0; an empty one keeps
    // the defaults. The request then uses stream 1, the first a client may open.
    const std::string opening = std::string(h2::kH2Preface) + h2::h2_frame(h2::kH2Settings, 0, 0, "") +
                                h2::h2_frame(h2::kH2Headers, c.request_flags, 1, h2::h2_request_block("/s", c.method));
    asio::write(client, asio::buffer(opening));

    std::vector<h2::H2Frame> seen_when_let_go;
    bool let_go = false;
    const auto stream_ended = [](const std::string& got) {
      // Parsing works on a copy, so the gathered bytes stay whole for the next call, which starts
      // again from the first frame.
      std::string bytes = got;
      for (const auto& frame : h2::take_frames(bytes)) {
        // The type is checked along with the flag because the same bit means something else on
        // other frames, such as the acknowledgement on SETTINGS.
        if (frame.stream == 1 && (frame.flags & h2::kH2EndStream) != 0 &&
            (frame.type == h2::kH2Headers || frame.type == h2::kH2Data)) {
          return true;
        }
      }
      return false;
    };
    HttpHandler handler = [&](HttpRequest) -> asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.stream = std::make_unique<OnePiece>([&] {
        std::string got = read_client(client.native_handle(), stream_ended);
        seen_when_let_go = h2::take_frames(got);
        // Tells a body that was not released at all from one released before anything could be
        // read.
        let_go = true;
        // The connection ends with the client.
        client.close();
      });
      co_return response;
    };
    asio::co_spawn(io, serve_plain_http(std::move(served), HttpServeOptions{}, handler), asio::detached);
    // The time limit makes a body that is not let go fail at the assertion below instead of
    // blocking the run.
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(let_go) << c.name;
    std::string data;
    bool ended = false;
    for (const auto& frame : seen_when_let_go) {
      // Connection-level frames and a reset of the stream are passed over; only the frames that
      // carry the answer are judged.
      if (frame.stream != 1 || (frame.type != h2::kH2Headers && frame.type != h2::kH2Data)) continue;
      // Checked before ended is updated, so the frame that ends the stream passes and a HEADERS or
      // DATA frame after it fails.
      EXPECT_FALSE(ended) << c.name << ": more of the answer after the stream's end";
      if (frame.type == h2::kH2Data) data += frame.payload;
      ended = (frame.flags & h2::kH2EndStream) != 0;
    }
    EXPECT_TRUE(ended) << c.name << ": let go before the end of the stream was written";
    // Payloads are joined first, so it does not matter how the server splits the body or whether
    // an empty DATA frame carries the end.
    EXPECT_EQ(data, c.method == "HEAD" ? "" : "data: 1\n\n") << c.name;
  }
}

}  // namespace
}  // namespace quorvel::gateway
