// Enrollment's HTTPS plumbing (one pinned TLS connection per request, capped replies) and
// enrollment with a token.
#include "identity/enroll_token.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/async_time.hpp"
#include "base/utf8.hpp"
#include "base/name_lookup.hpp"
#include "base/json.hpp"
#include "identity/controller_address.hpp"
#include "identity/keys.hpp"
#include "identity/machine_id.hpp"
#include "identity/pem.hpp"
#include "identity/token.hpp"

namespace quorvel::identity {
namespace {

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Makes each asio operation resume with its error code in a tuple instead of throwing, so a failed
// step can be turned into an expected value on the spot.
constexpr auto kTokenTuple = asio::as_tuple(asio::use_awaitable);

// Serves error texts only; the request itself sends just the path.
std::string request_url(std::string_view host, std::uint16_t port, std::string_view path) {
  return fmt::format("https://{}:{}{}", host, port, path);
}

// For an elapsed deadline, where no transport error code exists. It carries the same
// std::errc::timed_out code as the time-outs transport_error() sorts out, so callers can test for
// one value.
WorkerError timed_out(std::string_view url, std::string_view what) {
  return WorkerError::io(
      IoError{std::make_error_code(std::errc::timed_out), fmt::format("HTTPS request to {} failed: {}", url, what)});
}

// The error of one failed transport step, its chain written out.
WorkerError transport_error(std::string_view url, const boost::system::error_code& ec) {
  // The tests run from specific to general, and the first match picks the error kind. Time-outs
  // come first because some of their codes are in the system category and would otherwise leave
  // through the general branch below.
  if (ec == asio::error::operation_aborted) return timed_out(url, "operation timed out");
  std::string text = fmt::format("HTTPS request to {} failed: {}", url, ec.message());
  // An aborted step is the exchange's own deadline cancelling it.
  if (ec == asio::error::timed_out || ec == boost::beast::error::timeout || ec == asio::error::operation_aborted) {
    return WorkerError::io(IoError{std::make_error_code(std::errc::timed_out), std::move(text)});
  }
  // Beast reports its own limits when the parser hits them first. They get the same error as the
  // explicit size checks in exchange(), so a caller sees one text whichever check fires.
  if (ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    return response_too_large();
  }
  // The text is searched as well as the category, because a refused pin may be recognisable by its
  // message alone.
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated ||
      text.find(kPinNotFound) != std::string::npos) {
    return WorkerError::tls(std::move(text));
  }
  // Boost and std categories are distinct objects. Rebuilding the value in std::system_category()
  // lets callers compare the result with std::errc values.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return WorkerError::io(IoError{std::error_code(ec.value(), std::system_category()), std::move(text)});
  }
  // What remains are codes of other categories, for example Beast's HTTP parse errors or an end of
  // stream in the middle of a reply.
  return WorkerError::websocket(std::move(text));
}

// Held by shared_ptr so that connect_tcp() owns a share of the socket while it runs. The strand is
// declared before the stream because the stream is constructed from it and members initialise in
// declaration order.
struct Connection {
  Connection(Strand s, ssl::context& tls) : strand(std::move(s)), stream(strand, tls) {}
  Strand strand;
  ssl::stream<tcp::socket> stream;
  ClientTlsConfigPtr config;  // keeps the verifier alive for the connection
};

// Takes its arguments by value: a coroutine starts only when awaited and outlives temporaries, so
// reference parameters could dangle.
asio::awaitable<std::expected<void, WorkerError>> connect_tcp(std::shared_ptr<Connection> conn, std::string host,
                                                              std::string port, std::string url,
                                                              std::chrono::milliseconds connect_timeout) {
  const auto ec = co_await base::connect_by_name(conn->stream.next_layer(), std::move(host), std::move(port), connect_timeout);
  if (ec) co_return std::unexpected(transport_error(url, ec));
  co_return std::expected<void, WorkerError>{};
}

// Flattens the header into the plain pairs response_head_size() takes. A field name sent twice
// yields two entries, so both count towards the size.
std::vector<std::pair<std::string, std::string>> head_fields(const http::response_header<>& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : head) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// Runs one request from TCP connect through TLS handshake and write to the reply's head and body,
// returning at the first failure. Only the connect has its own limit here; the other steps rely on
// the deadline post() sets. With 10 s and 30 s, a stalled connect fails after 10 s, while a
// handshake that stalls after a 4 s connect ends at 30 s in total.
asio::awaitable<std::expected<HttpsReply, WorkerError>> exchange(Strand strand, ClientTlsConfigPtr config,
                                                                 std::string host, std::uint16_t port,
                                                                 std::string path, std::string content_type,
                                                                 std::string body,
                                                                 std::chrono::milliseconds connect_timeout) {
  const std::string url = request_url(host, port, path);
  // ssl::context adopts the handle and frees one reference when destroyed. Without the extra
  // reference, the end of this exchange would release the shared configuration's own.
  SSL_CTX_up_ref(config->native_handle());
  ssl::context tls(config->native_handle());  // the stream's SSL takes its own reference
  auto conn = std::make_shared<Connection>(strand, tls);
  conn->config = config;

  // Name lookup and the address test below need the bare form, whereas the URL and the Host header
  // keep the host as passed, for example "[::1]" there and "::1" here.
  const std::string address(unbracketed_host(host));
  const std::string service = std::to_string(port);
  auto connect_op = connect_tcp(conn, address, service, url, connect_timeout);
  // Two layers of result: an empty outer one means the deadline passed, and the inner one holds
  // the outcome of connect_tcp(). The outer must be tested before the inner is read.
  auto connected = co_await base::with_deadline(connect_timeout, std::move(connect_op));
  if (!connected) co_return std::unexpected(timed_out(url, "connection timed out"));
  if (!*connected) co_return std::unexpected(std::move(connected->error()));

  SSL* ssl_handle = conn->stream.native_handle();
  boost::system::error_code parse_ec;
  (void)asio::ip::make_address(address, parse_ec);
  if (parse_ec) SSL_set_tlsext_host_name(ssl_handle, address.c_str());
  auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::client, kTokenTuple);
  // An aborted handshake is a time-out and must leave before the next test, which reports every
  // other handshake failure as `Tls`.
  if (hec == asio::error::operation_aborted) co_return std::unexpected(transport_error(url, hec));
  if (hec) {
    co_return std::unexpected(WorkerError::tls(
        fmt::format("HTTPS request to {} failed: {}", url, tls_failure_text(hec.message(), ssl_handle))));
  }

  http::request<http::string_body> request{http::verb::post, path, 11};
  // Host is passed on with any brackets, which an IPv6 address needs to keep its colons apart from
  // the port.
  request.set(http::field::host, fmt::format("{}:{}", host, port));
  request.set(http::field::content_type, content_type);
  request.set(http::field::accept, "*/*");
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  auto [wec, written] = co_await http::async_write(conn->stream, request, kTokenTuple);
  (void)written;
  if (wec) co_return std::unexpected(transport_error(url, wec));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Until the head is read its size is unknown, so head and body each get the full cap for now.
  // The body limit is narrowed further down, once the head has been measured.
  parser.header_limit(static_cast<std::uint32_t>(kMaxEnrollmentReplyBytes));
  parser.body_limit(kMaxEnrollmentReplyBytes);
  auto [rec, head_bytes] = co_await http::async_read_header(conn->stream, buffer, parser, kTokenTuple);
  (void)head_bytes;
  if (rec) co_return std::unexpected(transport_error(url, rec));

  const auto& head = parser.get();
  // Head and body share one cap. A reply "200 OK" with the single header "Content-Length: 2" has a
  // head of 17 + 2 + (14 + 1 + 4) = 38 bytes, which leaves 1048576 - 38 = 1048538 for the body.
  const std::size_t head_size = response_head_size(head.reason(), head_fields(head.base()));
  if (head_size > kMaxEnrollmentReplyBytes) co_return std::unexpected(response_too_large());
  // Cannot wrap below zero, because a head above the cap has already returned.
  const std::size_t budget = kMaxEnrollmentReplyBytes - head_size;
  // Checked before the reserve below, so an announced length above the budget costs neither memory
  // nor a read. A chunked reply announces no length and is held back by the parser's limit
  // instead.
  if (const auto announced = parser.content_length(); announced && *announced > budget) {
    co_return std::unexpected(response_too_large());
  } else if (announced) {
    parser.get().body().reserve(static_cast<std::size_t>(*announced));
  }
  // Must be set before any body byte is parsed, which holds here because only the head has been
  // read from the parser so far.
  parser.body_limit(budget);
  // A reply without a body, such as one with Content-Length 0, is complete once its head is
  // parsed.
  if (!parser.is_done()) {
    auto [bec, body_bytes] = co_await http::async_read(conn->stream, buffer, parser, kTokenTuple);
    (void)body_bytes;
    if (bec) co_return std::unexpected(transport_error(url, bec));
  }
  // Measures the bytes as received, before the lossy conversion can change their number.
  if (parser.get().body().size() > budget) co_return std::unexpected(response_too_large());

  HttpsReply reply;
  reply.status = static_cast<std::uint16_t>(parser.get().result_int());
  reply.body = base::utf8_lossy(parser.get().body());
  // The connection serves a single request and the message is complete, so the socket is closed
  // without a TLS shutdown, and a failure to close does not spoil the reply.
  boost::system::error_code ignored;
  conn->stream.lowest_layer().close(ignored);
  co_return reply;
}

// Replaces every occurrence of each secret by a marker, so a controller echoing a secret
// cannot carry it into an error text.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  // Secrets are replaced in the order given. Callers list the longer one first, so a text that
  // contains a whole token loses all of it before its secret half is searched for alone.
  for (const auto secret : secrets) {
    // An empty string is found at every position, so the loop below would keep inserting markers
    // without end.
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      // Steps over the marker, which is 10 characters long. Searching inside it would loop forever
      // for a secret such as "red" that occurs in the marker itself.
      at += 10;
    }
  }
  return text;
}

// Built on first use and shared afterwards; initialisation of a function-local static is
// thread-safe. A reply lacking one of these keys fails to decode, while additional keys do no
// harm.
const base::json::Record<EnrollResponse>& enroll_response_record() {
  static const auto record = base::json::Record<EnrollResponse>("EnrollResponse")
                                 .required("worker_id", &EnrollResponse::worker_id)
                                 .required("org_id", &EnrollResponse::org_id)
                                 .required("role", &EnrollResponse::role)
                                 .required("certificate", &EnrollResponse::certificate)
                                 .required("ca", &EnrollResponse::ca)
                                 .required("spki_pin", &EnrollResponse::spki_pin)
                                 .required("not_after", &EnrollResponse::not_after)
                                 .ignore_unknown();
  return record;
}

}  // namespace

std::expected<void, WorkerError> check_controller_url(std::string_view address) {
  // The scheme has to go first: its "//" would otherwise be taken for the start of a path.
  const std::string_view rest = strip_controller_scheme(address);
  // Searched in the whole remainder before the path is split off, so "host:8443/ws/worker?x=1" is
  // reported for its query although its path would be accepted.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(WorkerError::config(fmt::format(
        "controller URL {} carries a query/fragment — expected authority only (scheme://host:port; the worker adds "
        "/ws/worker itself)",
        address)));
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view path = rest.substr(slash + 1);
  // A lone trailing slash gives an empty path and passes. The comparison is exact, so
  // "host:8443/ws/worker/" leaves "ws/worker/" and is refused.
  if (path.empty() || path == "ws/worker") return {};
  return std::unexpected(WorkerError::config(fmt::format(
      "controller URL {} carries a path (/{}) — expected authority only (scheme://host:port; the worker adds "
      "/ws/worker itself)",
      address, path)));
}

WorkerError response_too_large() { return WorkerError::io(IoError::invalid_data(std::string(kReplyTooLarge))); }

// The 17 covers "HTTP/1.1 200 " (13), the line break after the reason (2) and the blank line
// ending the head (2). The 4 per header are ": " and its line break.
std::size_t response_head_size(std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Tests against kMax - b because a + b itself could wrap round to a small number and slip under
  // the cap. A saturated size is above the cap and gets refused.
  auto add = [](std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; };
  std::size_t size = add(17, reason.size());
  for (const auto& [name, value] : headers) size = add(size, add(add(name.size(), value.size()), 4));
  return size;
}

EnrollmentClient::EnrollmentClient(ClientTlsConfigPtr config, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds connect_timeout)
    : config_(std::move(config)), timeout_(timeout), connect_timeout_(connect_timeout) {}

// Puts the whole-exchange deadline around exchange(). The client must outlive the await, since the
// coroutine starts lazily and reads its members after that.
boost::asio::awaitable<std::expected<HttpsReply, WorkerError>> EnrollmentClient::post(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::string path,
                                                                                       std::string content_type,
                                                                                       std::string body) const {
  // Built before host and path are moved into the exchange, because the time-out text still needs
  // it.
  const std::string url = request_url(host, port, path);
  // Everything of one exchange runs on its own strand; the deadline cancels the step in
  // progress and drops the connection.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  ClientTlsConfigPtr config = config_;
  auto op = asio::co_spawn(strand,
                           exchange(strand, std::move(config), std::move(host), port, std::move(path),
                                    std::move(content_type), std::move(body), connect_timeout_),
                           asio::use_awaitable);
  auto result = co_await base::with_deadline(timeout_, std::move(op));
  // As with the connect, the outer result tells whether the deadline passed; the inner one is the
  // exchange's own answer, error or reply.
  if (!result) co_return std::unexpected(timed_out(url, "operation timed out"));
  co_return std::move(*result);
}

std::expected<EnrollmentClient, WorkerError> build_enrollment_client(const ClientTlsConfigPtr& config,
                                                                     std::chrono::milliseconds timeout) {
  // exchange() dereferences the configuration unchecked and the constructor accepts a null one, so
  // clients should be obtained through this function.
  if (!config || config->native_handle() == nullptr) {
    return std::unexpected(WorkerError::tls("HTTPS client: no TLS configuration"));
  }
  return EnrollmentClient(config, timeout);
}

boost::asio::awaitable<std::expected<HttpsReply, WorkerError>> post_enrollment_json(ClientTlsConfigPtr config,
                                                                                     std::string host,
                                                                                     std::uint16_t port,
                                                                                     std::string path,
                                                                                     std::string body) {
  auto client = build_enrollment_client(config, kEnrollmentExchangeTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::string content_type = "application/json";
  // Awaited here rather than returned as an awaitable, which keeps `client` alive in this frame
  // until the exchange has ended.
  co_return co_await client->post(std::move(host), port, std::move(path), std::move(content_type), std::move(body));
}

std::expected<EnrollResponse, std::string> decode_enroll_response(std::string_view body) {
  return enroll_response_record().decode_text(body);
}

// Every local step that can fail comes before the request, so a malformed token or address is
// reported without contacting a controller. The new key stays in memory until the reply has passed
// both pin checks.
boost::asio::awaitable<std::expected<void, WorkerError>> enroll_with_token(std::string address, std::string token) {
  auto parsed = parse_enrollment_token(token);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto target = parse_controller_address(address);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto machine_id = load_or_create_machine_id();
  if (!machine_id) co_return std::unexpected(std::move(machine_id.error()));
  auto key_and_csr = generate_key_and_csr();
  if (!key_and_csr) co_return std::unexpected(std::move(key_and_csr.error()));
  auto config = build_mtls_client_config(parsed->pin_half, std::nullopt);
  if (!config) co_return std::unexpected(std::move(config.error()));

  base::json::Json request = base::json::Json::object();
  // Only the CSR, second of the pair, is sent. The private key, first of the pair, goes to
  // persist_identity() at the end.
  request["csr"] = key_and_csr->second;
  request["token"] = token;
  request["installation_id"] = *machine_id;
  std::string body = request.dump();
  std::string host = target->host;
  std::string path = "/enroll";
  auto reply = co_await post_enrollment_json(*config, std::move(host), target->port, std::move(path), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // Other 2xx codes are failures too: a 202 ends here with its body in the error, redacted because
  // a controller may echo the request.
  if (reply->status != 200 && reply->status != 201) {
    co_return std::unexpected(
        WorkerError::enroll_http(reply->status, redact(std::move(reply->body), {token, parsed->secret_half})));
  }
  auto decoded = decode_enroll_response(reply->body);
  if (!decoded) {
    co_return std::unexpected(WorkerError::identity_store(fmt::format(
        "enroll response: {} — body={}", decoded.error(), redact(reply->body, {token, parsed->secret_half}))));
  }
  // This compares only what the controller says its pin is. The next check computes the pin from
  // the returned CA, so a matching text beside a different certificate is still refused.
  if (decoded->spki_pin != parsed->pin_half) {
    co_return std::unexpected(WorkerError::pin_verification("controller returned a different CA than the enrollment pin"));
  }
  const auto ca_pin = spki_pin_from_pem(decoded->ca);
  // A PEM from which no pin can be computed is refused like one with the wrong pin.
  if (!ca_pin || *ca_pin != parsed->pin_half) {
    co_return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));
  }
  // Stores the parsed host and port, the ones the request went to, rather than the address text as
  // given.
  co_return persist_identity(target->host, target->port, key_and_csr->first, *decoded);
}

}  // namespace quorvel::identity
